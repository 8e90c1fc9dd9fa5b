#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "automl/types/ArgumentMap.h"
#include "engine/Model.h"

namespace kestrin::automl::config {

// The model a JSON configuration describes: named inputs, one per entry of
// `input_dims`, then nodes built in order, each over a name defined before
// it, one output and its loss. Values may refer to `user_parameters`. With
// `extra_label` the model carries one more label input of the largest
// dimension, for ids without a bound.
vorn::ModelPtr modelFromJson(const nlohmann::json& config, const pax::ArgumentMap& user_parameters,
                             const std::vector<uint32_t>& input_dims, bool extra_label);

}  // namespace kestrin::automl::config
