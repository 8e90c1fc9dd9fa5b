/*
 * Turns label cells into sparse bucket features through a shared index, and stores that index
 * along with the block. The block's width is fixed from the first index, so a later index must
 * have the same bucket count.
 */
#include "archive/BinaryArchives.h"

#include "dataset/mach/MachBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <utility>

#include "utils/Exceptions.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset::mach {

// The base class is initialised before `_index`, so the bucket count is read before the pointer is
// moved from.
MachBlock::MachBlock(ColumnIdentifier col, std::shared_ptr<MachIndex> index,
                     std::optional<char> delimiter)
    : CategoricalBlock(
          util::requireNonNull(index, "Invalid parameter: index must not be null.")->numBuckets(),
          std::move(col), delimiter),
      _index(std::move(index)) {}

std::string MachBlock::categoryName(uint32_t /* index_within_block */,
                                    std::string_view /* category */) {
  throw exceptions::NotImplemented("Explainability not supported.");
}

void MachBlock::addCategory(std::string_view category, uint32_t /* num_categories_in_row */,
                            SegmentedFeatureVector& vector) {
  // The cast keeps the low 32 bits: 4294967301 (2^32 + 5) is looked up as entity 5.
  const auto entity = static_cast<uint32_t>(util::parseUnsignedPrefix(std::string(category)));
  // getHashes throws for an entity the index does not hold, so an unknown label fails instead of
  // leaving the row without buckets.
  for (uint32_t bucket : _index->getHashes(entity)) {
    vector.addSparseFeatureToSegment(bucket, 1.0);
  }
}

void MachBlock::setIndex(std::shared_ptr<MachIndex> index) {
  util::requireNonNull(index, "Invalid parameter: index must not be null.");
  if (index->numBuckets() != _index->numBuckets()) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(_index->numBuckets()) +
        " but provided an index with range = " + std::to_string(index->numBuckets()) + ".");
  }
  _index = std::move(index);
}

template <class Archive>
void MachBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _index);
}

template <class Archive>
void MachBlock::load(Archive& archive) {
  // Read into a local first, so a null pointer is refused before it can replace `_index`.
  std::shared_ptr<MachIndex> index;
  archive(cereal::base_class<CategoricalBlock>(this), index);
  _index = util::requireNonNull(std::move(index), "Corrupt archive: a MACH block has no index.");
}

// The older MACH backend's body holds its label block by its own class;
// the tests and seeds that write such bodies reach these from other sources.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(MachBlock)

}  // namespace kestrin::dataset::mach

// cereal writes this name for blocks saved through a base pointer, so changing it would make
// stored archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::mach::MachBlock,
                               "kestrin::dataset::mach::MachBlock")
