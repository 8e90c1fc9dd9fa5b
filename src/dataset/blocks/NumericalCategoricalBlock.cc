#include "archive/BinaryArchives.h"

#include "dataset/blocks/NumericalCategoricalBlock.h"

#include <cereal/types/base_class.hpp>

#include <limits>
#include <stdexcept>

#include "utils/Ascii.h"

namespace kestrin::dataset {
namespace {

// strtoul in base 10 on a 64-bit platform: blanks skipped, a sign, the
// digits up to the first other byte (none give 0), a minus negating modulo
// 2^64 and a value beyond 64 bits saturating, whatever the sign.
uint64_t parseUnsignedPrefix(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && ascii::isSpace(text[pos])) {
    pos++;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    pos++;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  bool overflow = false;
  for (; pos < text.size() && ascii::isDigit(text[pos]); pos++) {
    const auto digit = static_cast<uint64_t>(text[pos] - '0');
    if (value > (kMax - digit) / 10) {
      overflow = true;
    }
    value = value * 10 + digit;
  }
  if (overflow) {
    return kMax;
  }
  return negative ? 0 - value : value;
}

}  // namespace

std::string NumericalCategoricalBlock::categoryName(uint32_t index_within_block,
                                                    std::string_view /* category */) {
  return std::to_string(index_within_block);
}

void NumericalCategoricalBlock::addCategory(std::string_view category,
                                            uint32_t num_categories_in_row,
                                            SegmentedFeatureVector& vector) {
  const auto id = static_cast<uint32_t>(parseUnsignedPrefix(category));
  if (id >= _dim) {
    throw std::invalid_argument("Received label " + std::to_string(id) +
                                " larger than or equal to n_classes");
  }
  const float weight =
      _normalize_categories ? static_cast<float>(1.0 / num_categories_in_row) : 1.0F;
  vector.addSparseFeatureToSegment(id, weight);
}

template <class Archive>
void NumericalCategoricalBlock::save(Archive& archive) const {
  archive(cereal::base_class<CategoricalBlock>(this), _normalize_categories);
}

template <class Archive>
void NumericalCategoricalBlock::load(Archive& archive) {
  archive(cereal::base_class<CategoricalBlock>(this), _normalize_categories);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::NumericalCategoricalBlock,
                               "kestrin::dataset::NumericalCategoricalBlock")
