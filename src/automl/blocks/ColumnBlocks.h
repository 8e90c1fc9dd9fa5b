#pragma once

#include <set>
#include <string>
#include <vector>

#include "automl/blocks/TemporalBlocks.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "dataset/blocks/Block.h"

namespace kestrin::automl {

// The per-column blocks of an input group, in order of the column names,
// then one tabular hash block over every single-valued categorical and
// every numerical column (possibly none). Columns a temporal configuration
// tracks get no block unless they are tracking keys themselves; excluded
// columns get none. Blocks name their columns and leave folding their
// features to the group's hash range.
std::vector<dataset::BlockPtr> buildColumnBlocks(const ColumnDataTypes& data_types,
                                                 const std::set<std::string>& excluded_columns,
                                                 const TemporalRelationships& temporal_configs,
                                                 const MetadataVectors& metadata_vectors,
                                                 const TabularOptions& options);

}  // namespace kestrin::automl
