/*
 * Turns the user's tracking relationships into explicit configurations, key by key. A column given
 * by name is looked up in the data types and expanded according to its type, while a ready
 * configuration is copied as it is. Configurations keep the order of the user's list, and a column
 * listed twice contributes twice.
 */
#include "automl/types/TemporalAutotuning.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/types/DataTypes.h"

namespace kestrin::automl {
namespace {

// 4 × max(1, lookahead) windows, which must fit the history's 32-bit length.
uint32_t numericalHistoryLength(uint32_t lookahead) {
  // Widened before multiplying so the check sees the true product: lookahead 0 gives 4, 7 gives
  // 28, and 2^30 gives 2^32, which is refused.
  const uint64_t length = uint64_t{4} * std::max<uint32_t>(1, lookahead);
  if (length > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "Invalid parameter: lookahead must be less than 2^30, so that a history of 4 * "
        "lookahead windows fits in 32 bits.");
  }
  return static_cast<uint32_t>(length);
}

void appendAutotuned(const ColumnDataTypes& data_types, const std::string& name, uint32_t lookahead,
                     std::vector<TemporalConfig>& configs) {
  auto found = data_types.find(name);
  if (found == data_types.end()) {
    throw std::invalid_argument("The tracked column '" + name + "' is not found in data_types.");
  }
  if (asNumerical(found->second)) {
    configs.push_back(TemporalConfig::numerical(name, numericalHistoryLength(lookahead)));
    return;
  }
  if (asCategorical(found->second)) {
    for (uint32_t track_last_n : {1, 2, 5, 10, 25}) {
      // The false marks the column as not known during inference; a user who needs otherwise
      // passes an explicit configuration.
      configs.push_back(TemporalConfig::categorical(name, track_last_n, false, track_last_n == 5));
    }
    return;
  }
  throw std::invalid_argument(
      name +
      " is neither numerical nor categorical. Only numerical and categorical columns can be "
      "tracked temporally.");
}

}  // namespace

TemporalRelationships autotuneTemporalRelationships(const ColumnDataTypes& data_types,
                                                    const UserTemporalRelationships& relationships,
                                                    uint32_t lookahead) {
  TemporalRelationships tuned;
  for (const auto& [key, tracked] : relationships) {
    std::vector<TemporalConfig> configs;
    for (const TemporalTrackedColumn& column : tracked) {
      if (const auto* config = std::get_if<TemporalConfig>(&column)) {
        // Not checked against data_types: an explicit configuration may name a column that is
        // absent there, whereas a bare name would throw.
        configs.push_back(*config);
      } else {
        appendAutotuned(data_types, std::get<std::string>(column), lookahead, configs);
      }
    }
    if (!configs.empty()) {
      tuned.emplace(key, std::move(configs));
    }
  }
  return tuned;
}

}  // namespace kestrin::automl
