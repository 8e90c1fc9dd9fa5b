#include "data/transformations/tabular/NumericalColumnSpec.h"

#include <cmath>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/transformations/tabular/TabularColumnSalt.h"
#include "hashing/HashCombine.h"
#include "utils/parsing/NumberParsing.h"

namespace kestrin::data {

namespace {

// 2^63, the first magnitude a signed 64-bit integer cannot hold.
constexpr float kPastInt64 = 9223372036854775808.0F;

// A bin position as a 32-bit id, converted as x86-64 converts a float to a
// 32-bit unsigned integer, through a signed 64-bit one: saved models hold
// tokens of bins made so. NaN, infinities and magnitudes of 2^63 or more
// give 0; anything else is truncated and wraps modulo 2^32.
uint32_t truncateToId(float position) {
  if (!(std::fabs(position) < kPastInt64)) {
    return 0;
  }
  return static_cast<uint32_t>(static_cast<int64_t>(position));
}

}  // namespace

NumericalColumnSpec::NumericalColumnSpec(std::string name, double min, double max,
                                         uint32_t num_bins)
    : name(std::move(name)),
      min(static_cast<float>(min)),
      max(static_cast<float>(max)),
      binsize((this->max - this->min) / static_cast<float>(num_bins)),
      num_bins(num_bins),
      salt(tabularColumnSalt(this->name)) {}

NumericalColumnSpec::NumericalColumnSpec(std::string name, float min, float max, float binsize,
                                         uint32_t num_bins, uint32_t salt)
    : name(std::move(name)), min(min), max(max), binsize(binsize), num_bins(num_bins), salt(salt) {}

NumericalColumnSpec::NumericalColumnSpec(const ar::Archive& archive)
    : NumericalColumnSpec(archive.getAs<std::string>("name"), archive.getAs<float>("min"),
                          archive.getAs<float>("max"), archive.getAs<float>("binsize"),
                          static_cast<uint32_t>(archive.getAs<uint64_t>("num_bins")),
                          static_cast<uint32_t>(archive.getAs<uint64_t>("salt"))) {}

ar::ArchivePtr NumericalColumnSpec::toArchive() const {
  auto map = ar::Map::make();
  map->set("name", ar::str(name));
  map->set("min", ar::f32(min));
  map->set("max", ar::f32(max));
  map->set("binsize", ar::f32(binsize));
  map->set("num_bins", ar::u64(num_bins));
  map->set("salt", ar::u64(salt));
  return map;
}

uint32_t NumericalColumnSpec::token(const std::string& cell) const {
  float value = 0;
  if (!cell.empty()) {
    const auto parsed = util::parseFloatPrefix(cell);
    if (!parsed) {
      throw std::invalid_argument("Cannot cast '" + cell + "' to a float");
    }
    value = *parsed;
  }
  return hashing::combineHashes(bin(value), salt);
}

uint32_t NumericalColumnSpec::bin(float value) const {
  if (value <= min) {
    return 0;
  }
  if (value >= max) {
    return num_bins - 1;
  }
  // Not clamped: float rounding may give num_bins itself, and saved models
  // hold the token of that bin. Bounds and widths are stored unchecked, so
  // the position may also be infinite, NaN or negative; truncateToId gives
  // each a 32-bit bin.
  return truncateToId((value - min) / binsize);
}

}  // namespace kestrin::data
