/*
 * Describes a delimited sequence column and guards its length limit. The constructor and load both
 * pass through checkMaxLength, so a limit of 0 is refused from either source.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/SequenceDataType.h"

#include <cereal/types/optional.hpp>

#include <stdexcept>

namespace kestrin::automl {
namespace {

void checkMaxLength(std::optional<uint32_t> max_length) {
  // An empty optional never equals 0, so "no limit" passes.
  if (max_length == 0U) {
    throw std::invalid_argument("Sequence max_length cannot be 0.");
  }
}

}  // namespace

SequenceDataType::SequenceDataType(std::optional<size_t> n_classes, char delimiter,
                                   std::optional<uint32_t> max_length)
    : _n_classes(n_classes), _delimiter(delimiter), _max_length(max_length) {
  checkMaxLength(max_length);
}

template <class Archive>
void SequenceDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this), _delimiter, _max_length);
}

template <class Archive>
void SequenceDataType::load(Archive& archive) {
  char delimiter = ' ';
  std::optional<uint32_t> max_length;
  // Read into locals first: when the check below throws, the delimiter and limit held so far stay
  // unchanged.
  archive(cereal::base_class<DataType>(this), delimiter, max_length);
  checkMaxLength(max_length);
  _delimiter = delimiter;
  _max_length = max_length;
}

}  // namespace kestrin::automl

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::SequenceDataType,
                               "kestrin::automl::data::SequenceDataType")
