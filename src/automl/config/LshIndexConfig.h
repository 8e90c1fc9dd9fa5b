#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "automl/types/ArgumentMap.h"
#include "hashing/HashFunction.h"
#include "hashing/LshLabelIndex.h"

namespace kestrin::automl::config {

// "MinHash" or "DensifiedMinHash", in any case, seeded by the process-wide
// generator.
std::shared_ptr<hashing::HashFunction> hashFunction(const std::string& name, uint32_t num_tables,
                                                    uint32_t hashes_per_table, uint32_t range);

// The label index of a JSON configuration: "num_tables", "hashes_per_table",
// "range", "hash_fn" and an optional "reservoir_size", each a literal or a
// reference to `user_parameters`.
std::unique_ptr<hashing::LshLabelIndex> lshLabelIndex(const nlohmann::json& config,
                                                      const pax::ArgumentMap& user_parameters);

}  // namespace kestrin::automl::config
