#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"

namespace kestrin::automl::cold_start {

// The augmentation that turns each row's strong and weak columns into text
// samples written to text_column: variable-length samples when a
// configuration is given, else the default fixed configuration. Each call
// draws a fresh seed from the process-wide generator.
data::TransformationPtr makeAugmentation(
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const std::string& text_column,
    const std::optional<data::VariableLengthConfig>& variable_length);

}  // namespace kestrin::automl::cold_start
