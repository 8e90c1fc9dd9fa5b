#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sampling/SamplingConfig.h"

namespace kestrin::vorn {

// Sampling without looking at the weights: a sample's labels, then a run of
// a fixed shuffle of all neurons (a `RandomSampler`).
class RandomSamplingConfig final : public SamplingConfig {
 public:
  RandomSamplingConfig() = default;

  // `input_dim` plays no part.
  std::shared_ptr<NeuronIndex> makeNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

  uint64_t indexBytes(uint32_t dim, uint32_t input_dim, const std::string& name) const final;

  template <class Archive>
  void serialize(Archive&) {}
};

}  // namespace kestrin::vorn
