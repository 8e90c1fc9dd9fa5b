/*
 * Archives a date column without any bytes of its own, so the name registered at the end is all
 * that identifies it.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/DateDataType.h"

namespace kestrin::automl {

template <class Archive>
void DateDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this));
}

template <class Archive>
void DateDataType::load(Archive& archive) {
  archive(cereal::base_class<DataType>(this));
}

}  // namespace kestrin::automl

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::DateDataType, "kestrin::automl::data::DateDataType")
