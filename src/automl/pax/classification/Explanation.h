#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/Featurizer.h"
#include "data/columns/MapInput.h"
#include "engine/Model.h"

namespace kestrin::automl::pax {

// Every input feature of the row, described by the featurizer's inference
// chain, with its gradient towards `neuron` (the dense prediction when
// absent) as a share of the total magnitude, largest magnitude first.
// Fails when every gradient is zero; changes no parameter.
std::vector<std::pair<std::string, float>> explainRow(Featurizer& featurizer,
                                                      const vorn::ModelPtr& model,
                                                      const MapInput& row,
                                                      std::optional<uint32_t> neuron);

}  // namespace kestrin::automl::pax
