/*
 * Encodes position by giving each one its own block of the output range, as wide as the input
 * dimension, and shifting the token into it. Positions past the last block share that block.
 * Unlike hashing, this keeps different tokens and blocks apart, as long as tokens stay below the
 * input dimension. The sizes are checked before the row loop, so the arithmetic inside it can work
 * on 32-bit results.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/sequence/OffsetPositionTransform.h"

#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/sequence/PositionExplanation.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kOffsetPositionTransformReader(
    "encode_position", Transformation::ArchiveReaders::construct<OffsetPositionTransform>);

}  // namespace

OffsetPositionTransform::OffsetPositionTransform(std::string input_column,
                                                 std::string output_column, uint64_t max_tokens)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _max_tokens(max_tokens) {
  validate();
}

OffsetPositionTransform::OffsetPositionTransform(const ar::Archive& archive)
    : OffsetPositionTransform(archive.getAs<std::string>("input_column"),
                              archive.getAs<std::string>("output_column"),
                              archive.getAs<uint64_t>("max_tokens")) {}

ColumnMap OffsetPositionTransform::apply(ColumnMap columns, State&) const {
  auto tokens = columns.getArrayColumn<uint32_t>(_input_column);
  // The block width is the input dimension, so without one there is no way to place the blocks.
  if (!tokens->dim()) {
    throw std::invalid_argument("OffsetPositionTransform: input column must have a dimension.");
  }
  const std::string product = "input dimension * max_tokens";
  const uint32_t block = util::checkedNarrow(*tokens->dim(), product);
  // The output dimension is the number of blocks times their width and has to fit 32 bits, because
  // the features are 32-bit values. An input dimension of 100 and a max_tokens of 3 give 300.
  const uint32_t dim =
      util::checkedProduct(block, util::checkedNarrow(_max_tokens, product), product);
  // The subtraction cannot wrap, because validate refuses 0, and the cast loses nothing, because
  // max_tokens has just passed checkedNarrow.
  const auto last_block = static_cast<uint32_t>(_max_tokens - 1);

  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto input = tokens->row(row);
    rows[row].reserve(input.size());
    for (size_t position = 0; position < input.size(); position++) {
      // With a width of 100 and 3 blocks, token 7 at positions 0, 1, 2 and 5 becomes 7, 107, 207
      // and 207. The product is computed in 64 bits and is at most the output dimension less one
      // block, so it fits the 32-bit offset.
      const uint32_t offset = std::min<uint64_t>(position, last_block) * block;
      rows[row].push_back(offset + input[position]);
    }
  });
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows), dim));
  return columns;
}

void OffsetPositionTransform::buildExplanationMap(const ColumnMap& input, State& state,
                                                  ExplanationMap& explanations) const {
  // The transformation passes itself and its two column names to the helper, and keeps no
  // explanation logic of its own.
  explainPositions(*this, _input_column, _output_column, input, state, explanations);
}

ar::ArchivePtr OffsetPositionTransform::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("encode_position"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("max_tokens", ar::u64(_max_tokens));
  return map;
}

template <class BinaryArchive>
void OffsetPositionTransform::serialize(BinaryArchive& archive) {
  // Field order is the stored layout, so reading and writing must share this one line.
  archive(_input_column, _output_column, _max_tokens);
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void OffsetPositionTransform::validate() const {
  // Zero would leave no block to put a token in. The check runs from the constructor and after
  // binary loading, which bypasses that constructor.
  util::validateGreaterThanZero(_max_tokens, "max_tokens");
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(OffsetPositionTransform)

}  // namespace kestrin::data

// This must follow the archive header, since cereal binds the type to the archives known by then.
// The string is the type's name in saved data.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::OffsetPositionTransform,
                               "kestrin::data::OffsetPositionTransform")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::OffsetPositionTransform)
