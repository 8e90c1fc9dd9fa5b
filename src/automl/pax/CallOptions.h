#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "data/transformations/text/SpladeConfig.h"

namespace kestrin::automl::pax {

// One keyword argument of a call, converted only when a backend reads it, so
// that a keyword no backend of the model reads is never converted and a
// value of the wrong type fails only where it is used. Absent unless set; a
// value set natively converts to itself.
template <class T>
class CallOption {
 public:
  // Absent, or the value converted, or the conversion's own error.
  using Reader = std::function<std::optional<T>()>;

  CallOption() = default;
  CallOption(T value) : _reader([value = std::move(value)] { return std::optional<T>(value); }) {}

  static CallOption deferred(Reader reader) {
    CallOption option;
    option._reader = std::move(reader);
    return option;
  }

  std::optional<T> read() const { return _reader ? _reader() : std::nullopt; }

 private:
  Reader _reader;
};

// The keyword arguments a backend reads beyond its declared arguments. The
// Python surface fills them from a call's remaining keywords: a None value
// stays absent, "threshold" is taken only from a float and "as_unicode" only
// from a bool, "return_offsets" is the value's truth.
struct CallOptions {
  // Training and cold start of text-to-category models: SPLADE expansion.
  CallOption<data::SpladeConfig> splade_config;
  CallOption<bool> use_splade_in_validation;

  // Query reformulation's evaluation: how many candidates count as a hit.
  CallOption<uint32_t> top_k;

  // Named-entity prediction.
  CallOption<float> threshold;
  CallOption<bool> as_unicode;
  CallOption<bool> return_offsets;
};

// "splade_config": absent when not given or None.
inline std::optional<data::SpladeConfig> getSpladeConfig(const CallOptions& kwargs) {
  return kwargs.splade_config.read();
}

// "use_splade_in_validation": false when not given or None.
inline bool getUseSpladeInValidation(const CallOptions& kwargs) {
  return kwargs.use_splade_in_validation.read().value_or(false);
}

}  // namespace kestrin::automl::pax
