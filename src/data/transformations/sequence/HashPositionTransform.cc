/*
 * Gives each token a feature that depends on where it stands, by hashing position and token
 * together and folding the hash into a fixed range. Output rows keep the length and order of the
 * input rows, and the input column needs no dimension. The output range is checked to be nonzero
 * on construction and after binary loading, since apply divides by it.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/sequence/HashPositionTransform.h"

#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/sequence/PositionExplanation.h"
#include "hashing/HashCombine.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kHashPositionTransformReader(
    "hashed_position", Transformation::ArchiveReaders::construct<HashPositionTransform>);

}  // namespace

HashPositionTransform::HashPositionTransform(std::string input_column, std::string output_column,
                                             uint64_t dim)
    : _input_column(std::move(input_column)), _output_column(std::move(output_column)), _dim(dim) {
  validate();
}

HashPositionTransform::HashPositionTransform(const ar::Archive& archive)
    : HashPositionTransform(archive.getAs<std::string>("input_column"),
                            archive.getAs<std::string>("output_column"),
                            archive.getAs<uint64_t>("dim")) {}

ColumnMap HashPositionTransform::apply(ColumnMap columns, State&) const {
  auto tokens = columns.getArrayColumn<uint32_t>(_input_column);
  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto input = tokens->row(row);
    rows[row].reserve(input.size());
    for (size_t position = 0; position < input.size(); position++) {
      // Position is an argument of the hash, so token 5 at position 0 and at position 2 is hashed
      // from different pairs. Different pairs may still land on the same feature.
      const uint32_t hash =
          hashing::combineHashes(static_cast<uint32_t>(position), input[position]);
      // The remainder is below dim: a hash of 1003 with a dim of 100 gives 3. It also never
      // exceeds the 32-bit hash, so the cast loses nothing even for a larger dim.
      rows[row].push_back(static_cast<uint32_t>(hash % _dim));
    }
  });
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows), _dim));
  return columns;
}

void HashPositionTransform::buildExplanationMap(const ColumnMap& input, State& state,
                                                ExplanationMap& explanations) const {
  // OffsetPositionTransform delegates in the same way, so a change to this helper affects the
  // explanations of both.
  explainPositions(*this, _input_column, _output_column, input, state, explanations);
}

ar::ArchivePtr HashPositionTransform::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("hashed_position"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("dim", ar::u64(_dim));
  return map;
}

template <class BinaryArchive>
void HashPositionTransform::serialize(BinaryArchive& archive) {
  archive(_input_column, _output_column, _dim);
  // Binary loading starts from the default constructor, which leaves dim at 0 and checks nothing.
  // Without this step a stored 0 would reach the modulo in apply.
  if constexpr (BinaryArchive::is_loading::value) {
    validate();
  }
}

void HashPositionTransform::validate() const { util::validateGreaterThanZero(_dim, "dim"); }

KESTRIN_AR_INSTANTIATE_SERIALIZE(HashPositionTransform)

}  // namespace kestrin::data

// cereal ties a registered type to the archives included before this point, which is why the
// archive header comes first. The name identifies the type in saved data, so it must stay stable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::HashPositionTransform,
                               "kestrin::data::HashPositionTransform")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::HashPositionTransform)
