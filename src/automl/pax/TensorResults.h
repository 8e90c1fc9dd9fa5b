#pragma once

#include <cstdint>

#include "automl/pax/BackendResult.h"
#include "engine/Tensor.h"

namespace kestrin::automl::pax {

// A tensor with a fixed number of nonzeros in flat storage as a result: its
// values, with the active neurons' ids when it is sparse. Fails with
// std::runtime_error for any other tensor.
Activations tensorActivations(const vorn::Tensor& tensor, bool single);

// Every row's best k entries, best first, with their ids; k must lie
// between 1 and the tensor's nonzeros.
Activations tensorTopK(const vorn::Tensor& tensor, bool single, uint32_t k);

}  // namespace kestrin::automl::pax
