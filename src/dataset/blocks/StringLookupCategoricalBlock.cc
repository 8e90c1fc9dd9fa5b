/*
 * Turns the category strings of a column into sparse features whose index is the string's id in a
 * vocabulary object. addCategory asks the vocabulary for an id and categoryName asks it for the
 * string back, so an index has a meaning only together with that vocabulary, which is why the
 * archive carries it.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/StringLookupCategoricalBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <limits>
#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

// The base class is initialised before _vocab, so the null check has to sit in the base's
// argument, ahead of the first dereference. The pointer is moved from only afterwards, when _vocab
// takes it.
StringLookupCategoricalBlock::StringLookupCategoricalBlock(ColumnIdentifier col,
                                                           ThreadSafeVocabularyPtr vocab,
                                                           std::optional<char> delimiter,
                                                           bool normalize_categories)
    : CategoricalBlock(util::requireNonNull(vocab, "Invalid parameter: vocab must not be null.")
                           ->maxVocabSize()
                           .value_or(std::numeric_limits<uint32_t>::max()),
                       std::move(col), delimiter),
      _vocab(std::move(vocab)),
      _normalize_categories(normalize_categories) {}

std::string StringLookupCategoricalBlock::categoryName(uint32_t index_within_block,
                                                       std::string_view /* category */) {
  return _vocab->getString(index_within_block);
}

void StringLookupCategoricalBlock::addCategory(std::string_view category,
                                               uint32_t num_categories_in_row,
                                               SegmentedFeatureVector& vector) {
  const uint32_t id = _vocab->getUid(std::string(category));
  vector.addSparseFeatureToSegment(id,
                                   categoryWeight(_normalize_categories, num_categories_in_row));
}

template <class Archive>
void StringLookupCategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _vocab, _normalize_categories);
}

template <class Archive>
void StringLookupCategoricalBlock::load(Archive& archive) {
  // Read into a local so that a null pointer is refused before it can replace _vocab; the base
  // part and the flag have already been overwritten by then.
  ThreadSafeVocabularyPtr vocab;
  archive(cereal::base_class<CategoricalBlock>(this), vocab, _normalize_categories);
  _vocab = util::requireNonNull(std::move(vocab),
                                "Corrupt archive: a string-lookup block has no vocabulary.");
}

}  // namespace kestrin::dataset

// Archives store this name with polymorphic pointers, so changing it makes existing ones
// unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::StringLookupCategoricalBlock,
                               "kestrin::dataset::StringLookupCategoricalBlock")
