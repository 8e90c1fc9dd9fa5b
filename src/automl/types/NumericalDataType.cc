/*
 * Holds a numerical column's range and granularity name, and turns that name into a bin count when
 * asked. The constructor and load store the name unchecked, so an unknown one surfaces as the
 * exception from numBins. Saving and loading list the same fields in the same order, which the
 * binary form relies on.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/NumericalDataType.h"

#include <fmt/format.h>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "utils/Ascii.h"

namespace kestrin::automl {

NumericalDataType::NumericalDataType(std::pair<double, double> range, std::string granularity,
                                     std::optional<size_t> explicit_granularity)
    : _range(range),
      _granularity(std::move(granularity)),
      _explicit_granularity(explicit_granularity) {}

std::string NumericalDataType::toString() const {
  // Doubled braces are fmt's escape for literal ones; the single pairs take the values.
  return fmt::format(R"({{"type": "numerical", "range": [{}, {}], "granularity": "{}"}})",
                     _range.first, _range.second, _granularity);
}

uint32_t NumericalDataType::numBins() const {
  // Lowercases a copy, so "XL" gives 3000 while the error below still quotes the caller's
  // spelling.
  const std::string granularity = ascii::toLower(_granularity);
  if (granularity == "xs" || granularity == "extrasmall") {
    return 10;
  }
  if (granularity == "s" || granularity == "small") {
    return 75;
  }
  if (granularity == "m" || granularity == "medium") {
    return 300;
  }
  if (granularity == "l" || granularity == "large") {
    return 1000;
  }
  if (granularity == "xl" || granularity == "extralarge") {
    return 3000;
  }
  throw std::invalid_argument(
      "Invalid numerical granularity \"" + _granularity +
      "\". Choose one of \"extrasmall\"/\"xs\", \"small\"/\"s\", \"medium\"/\"m\", "
      "\"large\"/\"l\", or \"extralarge\"/\"xl\".");
}

template <class Archive>
void NumericalDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this), _range.first, _range.second, _granularity);
}

template <class Archive>
void NumericalDataType::load(Archive& archive) {
  archive(cereal::base_class<DataType>(this), _range.first, _range.second, _granularity);
}

}  // namespace kestrin::automl

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::NumericalDataType,
                               "kestrin::automl::data::NumericalDataType")
