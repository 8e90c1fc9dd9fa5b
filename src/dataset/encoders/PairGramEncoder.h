#pragma once

#include <memory>

#include "dataset/encoders/TextEncoder.h"

namespace kestrin::dataset {

// The pair-grams of the token ids: every pair of positions, each position
// with itself included; the unigrams themselves are not kept. Explains
// nothing.
class PairGramEncoder final : public TextEncoder {
 public:
  static std::shared_ptr<PairGramEncoder> make() { return std::make_shared<PairGramEncoder>(); }

  std::vector<uint32_t> encode(std::vector<uint32_t> tokens) const final;

  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t feature, uint32_t dim) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);
};

}  // namespace kestrin::dataset
