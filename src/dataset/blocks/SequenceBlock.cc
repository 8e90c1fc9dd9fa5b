/*
 * Hashes each element of a delimited cell together with its position into one of dim indices, so
 * the order of the elements matters and not just their presence. Writing and explaining both go
 * through elements and positionHashes, which keeps the explained index equal to the written one.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/SequenceBlock.h"

#include <cereal/types/base_class.hpp>

#include <utility>

#include "dataset/CsvParser.h"
#include "dataset/TokenHashing.h"
#include "hashing/HashCombine.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

SequenceBlock::SequenceBlock(ColumnIdentifier col, char delimiter, uint32_t dim)
    : _col(std::move(col)), _delimiter(delimiter), _dim(dim) {
  util::validateGreaterThanZero(_dim, "dim");
}

std::vector<std::string> SequenceBlock::elements(const ColumnarInputSample& row) const {
  return parseCsvLine(row.column(_col), _delimiter);
}

std::vector<uint32_t> SequenceBlock::positionHashes(
    const std::vector<std::string>& elements) const {
  std::vector<uint32_t> hashes = hashTokens(elements);
  for (uint32_t position = 0; position < hashes.size(); position++) {
    // Equal tokens at different positions are hashed with different inputs. The modulo needs a
    // non-zero dim, hence the checks in the constructor and load.
    hashes[position] = hashing::combineHashes(position, hashes[position]) % _dim;
  }
  return hashes;
}

Explanation SequenceBlock::explainFeature(uint32_t index_within_block,
                                          const ColumnarInputSample& row) {
  const std::vector<std::string> sequence = elements(row);
  const std::vector<uint32_t> hashes = positionHashes(sequence);
  std::string keyword;
  for (size_t i = 0; i < hashes.size(); i++) {
    if (hashes[i] == index_within_block) {
      // There is no break, so a later element that collides on the same index replaces an earlier
      // one.
      keyword = sequence[i];
    }
  }
  return {_col, std::move(keyword)};
}

void SequenceBlock::writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) {
  std::vector<uint32_t> hashes = positionHashes(elements(row));
  // Elements that collide on an index are merged into one feature whose value is their count, for
  // instance 2 for two of them.
  for (const auto& [index, count] : countIndices(hashes)) {
    vector.addSparseFeatureToSegment(index, count);
  }
}

template <class Archive>
void SequenceBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _col, _delimiter, _dim);
}

template <class Archive>
void SequenceBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _col, _delimiter, _dim);
  util::validateGreaterThanZero(_dim, "dim");
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::SequenceBlock, "kestrin::dataset::SequenceBlock")
