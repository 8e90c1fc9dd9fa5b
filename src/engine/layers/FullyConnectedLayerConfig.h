#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/ActivationFunction.h"
#include "engine/sampling/SamplingConfig.h"

namespace kestrin::vorn {

// The validated description a fully connected layer is built from: its
// output dimension, the fraction of outputs computed per sample (in (0, 1]),
// its activation, and the sampling configuration that builds its neuron
// index, which a sparse layer must have.
class FullyConnectedLayerConfig {
 public:
  // The activation name is checked before the sparsity.
  FullyConnectedLayerConfig(uint64_t dim, float sparsity, const std::string& activation,
                            SamplingConfigPtr sampling_config);

  uint64_t dim() const { return _dim; }
  float sparsity() const { return _sparsity; }
  ActivationFunction activation() const { return _activation; }
  const SamplingConfigPtr& samplingConfig() const { return _sampling_config; }

 private:
  uint64_t _dim;
  float _sparsity;
  ActivationFunction _activation;
  SamplingConfigPtr _sampling_config;
};

}  // namespace kestrin::vorn
