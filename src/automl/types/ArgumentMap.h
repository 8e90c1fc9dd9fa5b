#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dataset/tokenizers/TextTokenizer.h"
#include "ner/features/FeatureEnhancementConfig.h"

namespace kestrin::automl::pax {

// One option value, as the Python surface converts it from its Python type.
// The order of the alternatives is never saved.
using ArgumentValue = std::variant<bool, uint32_t, float, std::string, std::vector<int32_t>,
                                   data::FeatureEnhancementConfig,
                                   std::vector<std::shared_ptr<dataset::TextTokenizer>>>;

// The typed options of the auto-model front and its backends. Values are
// never converted between alternatives: an int stored for a float option or
// a bool stored for an integer option is a type error.
class ArgumentMap {
 public:
  // Replaces any value already stored under `key`.
  void set(const std::string& key, ArgumentValue value) {
    _values.insert_or_assign(key, std::move(value));
  }

  bool contains(const std::string& key) const { return _values.contains(key); }

  // The value of `key` as `T`, or `default_value` when the key is absent.
  // `type_name` only names the type in the wrong-type message.
  template <typename T>
  T get(const std::string& key, const std::string& type_name,
        std::optional<T> default_value = std::nullopt) const {
    auto found = _values.find(key);
    if (found != _values.end()) {
      if (const T* value = std::get_if<T>(&found->second)) {
        return *value;
      }
      throw std::invalid_argument("Expected parameter '" + key + "' to have type " + type_name +
                                  ".");
    }
    if (default_value) {
      return std::move(*default_value);
    }
    throw std::invalid_argument("No value specified for parameter '" + key + "'.");
  }

 private:
  std::unordered_map<std::string, ArgumentValue> _values;
};

}  // namespace kestrin::automl::pax
