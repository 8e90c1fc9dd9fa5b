#include "archive/BinaryArchives.h"

#include "data/transformations/tabular/BinningTransformation.h"

#include <cereal/types/string.hpp>

#include <limits>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/ExplanationMap.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

const Transformation::ArchiveReaders::Registration kBinningTransformationReader(
    "binning", Transformation::ArchiveReaders::construct<BinningTransformation>);

// 2^32, the first float that does not convert to uint32.
constexpr float kPastUint32 = 4294967296.0F;

}  // namespace

BinningTransformation::BinningTransformation(std::string input_column, std::string output_column,
                                             float min, float max, float binsize, uint32_t num_bins)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _min(min),
      _max(max),
      _binsize(binsize),
      _num_bins(num_bins) {
  validate();
}

BinningTransformation::BinningTransformation(const ar::Archive& archive)
    : BinningTransformation(
          archive.getAs<std::string>("input_column"), archive.getAs<std::string>("output_column"),
          archive.getAs<float>("min"), archive.getAs<float>("max"), archive.getAs<float>("binsize"),
          static_cast<uint32_t>(archive.getAs<uint64_t>("num_bins"))) {}

ColumnMap BinningTransformation::apply(ColumnMap columns, State&) const {
  auto values = columns.getValueColumn<float>(_input_column);
  std::vector<uint32_t> bins(columns.numRows(), 0);
  forEachRow(columns.numRows(), [&](size_t row) { bins[row] = bin(values->value(row)); });
  columns.setColumn(_output_column, ValueColumn<uint32_t>::make(std::move(bins), _num_bins));
  return columns;
}

void BinningTransformation::buildExplanationMap(const ColumnMap& input, State&,
                                                ExplanationMap& explanations) const {
  const float value = input.getValueColumn<float>(_input_column)->value(0);
  explanations.store(_output_column, bin(value), explanations.explain(_input_column, 0));
}

ar::ArchivePtr BinningTransformation::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("binning"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("min", ar::f32(_min));
  map->set("max", ar::f32(_max));
  map->set("binsize", ar::f32(_binsize));
  map->set("num_bins", ar::u64(_num_bins));
  return map;
}

// num_bins may be 0: every bin is then refused by the output column's
// dimension check in apply. A width that is not above 0 would make positions
// negative, which have no defined conversion to an id.
void BinningTransformation::validate() const { util::validatePositive(_binsize, "binsize"); }

uint32_t BinningTransformation::bin(float value) const {
  if (value < _min) {
    return 0;
  }
  if (value >= _max) {
    return _num_bins - 1;
  }
  const float position = (value - _min) / _binsize;
  // A NaN or a position past 32 bits has no defined conversion; both become
  // an id that the output column's dimension check refuses.
  return position < kPastUint32 ? static_cast<uint32_t>(position)
                                : std::numeric_limits<uint32_t>::max();
}

}  // namespace kestrin::data

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::BinningTransformation,
                               "kestrin::data::BinningTransformation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::BinningTransformation)
