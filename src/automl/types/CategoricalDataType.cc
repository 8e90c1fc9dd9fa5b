/*
 * Describes a categorical column as text, interprets its type name and archives the part of it
 * that is kept.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/CategoricalDataType.h"

#include <fmt/format.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <stdexcept>
#include <utility>

#include "utils/Ascii.h"

namespace kestrin::automl {

CategoricalDataType::CategoricalDataType(std::optional<size_t> n_classes, std::string type,
                                         std::optional<char> delimiter,
                                         CategoricalMetadataConfigPtr metadata)
    : _n_classes(n_classes),
      _type(std::move(type)),
      _delimiter(delimiter),
      _metadata(std::move(metadata)) {}

std::string CategoricalDataType::toString() const {
  if (!_delimiter) {
    return fmt::format(R"({{"type": "categorical"}})");
  }
  return fmt::format(R"({{"type": "categorical", "delimiter": "{}"}})", *_delimiter);
}

// The constructor accepts any type text, so an unknown one is first refused here, with an
// exception.
bool CategoricalDataType::isInteger() const {
  const std::string type = ascii::toLower(_type);
  if (type == "int" || type == "integer") {
    return true;
  }
  if (type == "str" || type == "string") {
    return false;
  }
  throw std::invalid_argument("Invalid categorical type. Must be either 'int' or 'str'.");
}

template <class Archive>
void CategoricalDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this), _delimiter, _metadata);
}

template <class Archive>
void CategoricalDataType::load(Archive& archive) {
  // Leaves the class count and type untouched: an object made by the default constructor keeps no
  // count and "str", so isInteger gives false for it.
  archive(cereal::base_class<DataType>(this), _delimiter, _metadata);
}

}  // namespace kestrin::automl

// Archives identify the class by this string, which differs from the C++ namespace; changing it
// would make existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::CategoricalDataType,
                               "kestrin::automl::data::CategoricalDataType")
