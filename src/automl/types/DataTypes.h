/*
 * Gathers the column type headers behind one include and finds out which concrete class a shared
 * column type is. The helpers go by the object's runtime class, not by typeName, which works
 * because DataType has virtual methods. A successful result shares ownership with the argument, so
 * it keeps the object alive by itself. Callers have to test it for null before using it.
 */
#pragma once

#include <memory>

#include "automl/types/CategoricalDataType.h"
#include "automl/types/CategoricalMetadataConfig.h"
#include "automl/types/DataType.h"
#include "automl/types/DateDataType.h"
#include "automl/types/NeighborsDataType.h"
#include "automl/types/NodeIDDataType.h"
#include "automl/types/NumericalDataType.h"
#include "automl/types/SequenceDataType.h"
#include "automl/types/TextDataType.h"
#include "automl/types/TokenTagsDataType.h"

// Every column type, with the checked downcasts that tell them apart: null
// for a null pointer or a type of another class, never an error.
namespace kestrin::automl {

// The result points to the column's own object, not a copy, so metadata reached through it is the
// same shared configuration.
inline std::shared_ptr<CategoricalDataType> asCategorical(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<CategoricalDataType>(type);
}

inline std::shared_ptr<NumericalDataType> asNumerical(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NumericalDataType>(type);
}

inline std::shared_ptr<TextDataType> asText(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<TextDataType>(type);
}

// A date type has no fields, so the result mostly serves as a yes or no answer.
inline std::shared_ptr<DateDataType> asDate(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<DateDataType>(type);
}

inline std::shared_ptr<SequenceDataType> asSequence(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<SequenceDataType>(type);
}

inline std::shared_ptr<NeighborsDataType> asNeighbors(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NeighborsDataType>(type);
}

inline std::shared_ptr<NodeIDDataType> asNodeID(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<NodeIDDataType>(type);
}

inline std::shared_ptr<TokenTagsDataType> asTokenTags(const DataTypePtr& type) {
  return std::dynamic_pointer_cast<TokenTagsDataType>(type);
}

}  // namespace kestrin::automl
