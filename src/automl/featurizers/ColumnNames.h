#pragma once

#include <cstdint>
#include <string>

#include "automl/types/DataType.h"

// The columns the featurizers add to a column map. Every one of them begins
// and ends with two underscores, and user columns may not, so the two never
// meet.
namespace kestrin::automl {

inline constexpr const char* kFeaturizedInputIndices = "__featurized_input_indices__";
inline constexpr const char* kFeaturizedInputValues = "__featurized_input_values__";
inline constexpr const char* kTabularColumns = "__tabular_columns__";
inline constexpr const char* kTimestampColumn = "__timestamp__";
inline constexpr const char* kLabelsColumn = "__labels__";
inline constexpr const char* kMachLabelsColumn = "__mach_labels__";
inline constexpr const char* kMachDocIdsColumn = "__mach_doc_ids__";
inline constexpr const char* kGraphNeighborFeaturesColumn = "__graph_nbr_features__";
inline constexpr const char* kGraphNeighborIdsColumn = "__graph_nbr_ids__";
inline constexpr const char* kSequentialTargetColumn = "__sequential_target__";
inline constexpr const char* kSpladeTokensColumn = "__splade_tokens__";
inline constexpr const char* kFeaturizedSentenceTokensColumn = "__featurized_sentence_tokens__";

// The suffixes of derivedColumnName.
inline constexpr const char* kTokenizedSuffix = "tokenized";
inline constexpr const char* kCategoricalSuffix = "categorical";
inline constexpr const char* kSequenceSuffix = "sequence";
inline constexpr const char* kDateSuffix = "date";
inline constexpr const char* kItemIdsSuffix = "item_ids";
inline constexpr const char* kNumericalValueSuffix = "numerical_value";

// At least four bytes, "__" at both ends and no line feed or carriage return
// between them.
bool isReservedColumnName(const std::string& name);

// Fails with std::invalid_argument for the first reserved name in key order.
void checkNoReservedColumnNames(const ColumnDataTypes& data_types);

// "__<column>_<suffix>__", the column name as it is.
std::string derivedColumnName(const std::string& column, const std::string& suffix);

// The output column and history key of the n-th temporal tracker, of
// either kind.
std::string temporalColumnName(uint32_t n);

}  // namespace kestrin::automl
