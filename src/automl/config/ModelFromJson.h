#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <vector>

#include "automl/types/ArgumentMap.h"
#include "engine/Model.h"

namespace kestrin::automl::config {

// The model a JSON configuration describes: named inputs, one per entry of
// `input_dims`, then nodes built in order, each over a name defined before
// it, one output and its loss. Values may refer to `user_parameters`. With
// `extra_label` the model carries one more label input of the largest
// dimension, for ids without a bound.
//
// Each node's arrays are counted before it is built: one beyond 2^40 bytes
// is refused naming the setting that sized it ("Invalid parameter: 'dim' of
// node 'out' asks for more than 2^40 bytes."), and, with `max_bytes`, a
// model whose arrays would together pass it fails with std::length_error.
vorn::ModelPtr modelFromJson(const nlohmann::json& config, const pax::ArgumentMap& user_parameters,
                             const std::vector<uint32_t>& input_dims, bool extra_label,
                             uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

}  // namespace kestrin::automl::config
