#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/blocks/CategoricalBlock.h"

namespace kestrin::dataset {

// Category strings as ids of a shared vocabulary, handed out in order of
// first appearance (so, with parallel rows, in no fixed order). The width is
// the vocabulary's maximum, or 2^32 - 1 when it has none.
class StringLookupCategoricalBlock final : public CategoricalBlock {
 public:
  // Refuses a null vocabulary.
  StringLookupCategoricalBlock(ColumnIdentifier col, ThreadSafeVocabularyPtr vocab,
                               std::optional<char> delimiter = std::nullopt,
                               bool normalize_categories = false);

  // The id's string, "[UNSEEN CLASS]" for an id without one.
  std::string categoryName(uint32_t index_within_block, std::string_view category) final;

  void addCategory(std::string_view category, uint32_t num_categories_in_row,
                   SegmentedFeatureVector& vector) final;

  const ThreadSafeVocabularyPtr& vocab() const { return _vocab; }

 private:
  friend class cereal::access;

  StringLookupCategoricalBlock() = default;

  // The categorical part, the vocabulary as a tracked shared pointer, then
  // normalize_categories; reading refuses a null vocabulary.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  ThreadSafeVocabularyPtr _vocab;
  bool _normalize_categories = false;
};

}  // namespace kestrin::dataset
