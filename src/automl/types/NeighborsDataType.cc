/*
 * Archives a neighbors column through its base alone, which writes nothing, so a reader picks the
 * class by the name registered at the end.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/NeighborsDataType.h"

namespace kestrin::automl {

template <class Archive>
void NeighborsDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this));
}

template <class Archive>
void NeighborsDataType::load(Archive& archive) {
  archive(cereal::base_class<DataType>(this));
}

}  // namespace kestrin::automl

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::NeighborsDataType,
                               "kestrin::automl::data::NeighborsDataType")
