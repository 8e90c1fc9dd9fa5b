/*
 * Archives just the DataType base, as the type has no fields of its own.
 */
#include "archive/BinaryArchives.h"

#include "automl/types/NodeIDDataType.h"

namespace kestrin::automl {

template <class Archive>
void NodeIDDataType::save(Archive& archive) const {
  archive(cereal::base_class<DataType>(this));
}

template <class Archive>
void NodeIDDataType::load(Archive& archive) {
  archive(cereal::base_class<DataType>(this));
}

}  // namespace kestrin::automl

// Binds the type to the archives included above; the name is written for saves through a base
// pointer, so changing it breaks existing archives.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::NodeIDDataType,
                               "kestrin::automl::data::NodeIDDataType")
