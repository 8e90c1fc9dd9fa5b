/*
 * Checks a fully connected layer's settings while storing them, so that a constructed config has a
 * sparsity in (0, 1] and, below 1, a sampling config that is not null.
 */
#include "engine/layers/FullyConnectedLayerConfig.h"

#include <stdexcept>

namespace kestrin::vorn {

FullyConnectedLayerConfig::FullyConnectedLayerConfig(uint64_t dim, float sparsity,
                                                     const std::string& activation,
                                                     SamplingConfigPtr sampling_config)
    : _dim(dim),
      _sparsity(sparsity),
      _activation(activationFunctionFromStr(activation)),
      _sampling_config(std::move(sampling_config)) {
  // Written so that a NaN sparsity is refused too.
  if (!(_sparsity > 0.0F && _sparsity <= 1.0F)) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  // A dense layer, at sparsity 1.0, may pass null; 0.1 with null throws.
  if (_sparsity < 1.0F && !_sampling_config) {
    throw std::invalid_argument("SamplingConfig cannot be provided as null if sparsity < 1.0.");
  }
}

}  // namespace kestrin::vorn
