#pragma once

#include <cstdint>
#include <optional>

#include "data/transformations/text/SpladeConfig.h"

namespace kestrin::automl::pax {

// The keyword arguments a backend reads beyond its declared arguments. The
// Python surface fills them from a call's remaining keywords: a None value
// stays absent, "threshold" is taken only from a float and "as_unicode" only
// from a bool, "return_offsets" is the value's truth.
struct CallOptions {
  // Training and cold start of text-to-category models: SPLADE expansion.
  std::optional<data::SpladeConfig> splade_config;
  bool use_splade_in_validation = false;

  // Query reformulation's evaluation: how many candidates count as a hit.
  std::optional<uint32_t> top_k;

  // Named-entity prediction.
  std::optional<float> threshold;
  std::optional<bool> as_unicode;
  bool return_offsets = false;
};

}  // namespace kestrin::automl::pax
