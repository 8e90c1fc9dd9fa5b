#pragma once

#include <cstdint>

#include "automl/types/DataType.h"
#include "automl/types/TemporalConfig.h"

namespace kestrin::automl {

// The user's relationships with every column name replaced by the
// configurations chosen for its type: one count history of 4 x max(1,
// lookahead) periods for a numerical column, five item histories (the last
// 1, 2, 5, 10 and 25 items, metadata on the 5) for a categorical one.
// Explicit configurations pass unchanged; keys with nothing tracked are left
// out.
TemporalRelationships autotuneTemporalRelationships(const ColumnDataTypes& data_types,
                                                    const UserTemporalRelationships& relationships,
                                                    uint32_t lookahead);

}  // namespace kestrin::automl
