/*
 * Encodes a numeric target as a run of equally weighted sparse features around the bin its value
 * falls in. The base class splits the cell, addCategory parses each piece, binOf picks the bin,
 * and the window around it is cut to the block's width. categoryName goes the other way, from an
 * index to the middle of its bin. The constructor and load apply the same checks, on which the
 * divisions and index arithmetic depend.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/RegressionCategoricalBlock.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {
namespace {

// A binsize of 0 or NaN makes the bin an undefined float conversion, and a
// dim or num_bins of 0 wraps their last index.
void validate(uint32_t dim, const RegressionCategoricalBlock::Bins& bins) {
  util::validateGreaterThanZero(dim, "dim");
  util::validateGreaterThanZero(bins.num_bins, "num_bins");
  if (bins.binsize == 0 || std::isnan(bins.binsize)) {
    throw std::invalid_argument("Invalid parameter: binsize must be a non-zero number.");
  }
}

}  // namespace

RegressionCategoricalBlock::RegressionCategoricalBlock(uint32_t dim, ColumnIdentifier col,
                                                       std::optional<char> delimiter,
                                                       const Bins& bins)
    : CategoricalBlock(dim, std::move(col), delimiter), _bins(bins) {
  validate(dim, bins);
}

std::string RegressionCategoricalBlock::categoryName(uint32_t index_within_block,
                                                     std::string_view /* category */) {
  // With min 0 and binsize 2, index 3 gives 3.5 * 2 + 0 = 7.
  const float centre = (static_cast<float>(index_within_block) + 0.5F) * _bins.binsize + _bins.min;
  return std::to_string(centre);
}

uint32_t RegressionCategoricalBlock::binOf(float value) const {
  // Infinite targets end up at min or max here; NaN passes through, as both comparisons are false.
  const float clamped = value < _bins.min ? _bins.min : (value > _bins.max ? _bins.max : value);
  const float q = (clamped - _bins.min) / _bins.binsize;
  // Clamped before the conversion, which is undefined outside the integer
  // range. The cap is compared in double: as a float, a last bin above 2^24
  // would round and catch values of the bins below it.
  if (!(q > 0)) {
    // Also reached by a NaN target, and by a negative binsize, which makes q zero or negative.
    return 0;
  }
  const uint32_t last = _bins.num_bins - 1;
  // With min 0, max 10, binsize 2 and 5 bins, 7 gives q = 3.5 and bin 3, while 10 gives q = 5 and
  // is held to bin 4.
  return static_cast<double>(q) >= static_cast<double>(last) ? last : static_cast<uint32_t>(q);
}

void RegressionCategoricalBlock::addCategory(std::string_view category,
                                             uint32_t /* num_categories_in_row */,
                                             SegmentedFeatureVector& vector) {
  const auto value = util::readFloatPrefix(std::string(category));
  if (!value) {
    throw std::invalid_argument("Missing float data in regression target column.");
  }
  // 64 bits keep bin + radius from wrapping for a large radius.
  const uint64_t bin = binOf(*value);
  const uint64_t radius = _bins.correct_label_radius;
  const uint64_t first = bin >= radius ? bin - radius : 0;
  // With dim 5 and radius 1, bin 3 sets 2 to 4 and bin 4 sets 3 to 4. A bin further past dim than
  // the radius sets nothing, because first then exceeds last.
  const uint64_t last = std::min<uint64_t>(bin + radius, _dim - 1);
  for (uint64_t i = first; i <= last; i++) {
    vector.addSparseFeatureToSegment(static_cast<uint32_t>(i), _bins.label_weight);
  }
}

template <class Archive>
void RegressionCategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _bins.min, _bins.max, _bins.binsize,
          _bins.num_bins, _bins.label_weight, _bins.correct_label_radius);
}

template <class Archive>
void RegressionCategoricalBlock::load(Archive& archive) {
  Bins bins{};
  archive(cereal::base_class<CategoricalBlock>(this), bins.min, bins.max, bins.binsize,
          bins.num_bins, bins.label_weight, bins.correct_label_radius);
  // _dim was filled by the base part of the archive call above, so this check must follow it.
  validate(_dim, bins);
  _bins = bins;
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::RegressionCategoricalBlock,
                               "kestrin::dataset::RegressionCategoricalBlock")
