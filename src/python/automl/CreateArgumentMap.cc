#include "python/automl/CreateArgumentMap.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/tokenizers/TextTokenizer.h"
#include "ner/features/FeatureEnhancementConfig.h"

namespace py = pybind11;

namespace kestrin::automl::pax::python {

namespace {

using Tokenizers = std::vector<std::shared_ptr<dataset::TextTokenizer>>;

// A list is an integer list when every element converts to a signed 32-bit
// integer, and a tokenizer list when every element is a tokenizer; the
// tokenizer reading wins, so an empty list is a tokenizer list.
ArgumentValue listValue(const std::string& key, const py::handle& list) {
  std::optional<ArgumentValue> value;
  try {
    value = list.cast<std::vector<int32_t>>();
  } catch (const std::exception&) {
  }
  try {
    value = list.cast<Tokenizers>();
  } catch (const std::exception&) {
  }
  if (!value) {
    throw std::invalid_argument("Invalid type for argument '" + key +
                                "'. Must be either List[int] or List[dataset.Tokenizer].");
  }
  return std::move(*value);
}

}  // namespace

ArgumentMap createArgumentMap(const py::dict& options) {
  ArgumentMap map;
  for (const auto& [key, value] : options) {
    if (!py::isinstance<py::str>(key)) {
      throw std::invalid_argument("Keys of parameters map must be strings.");
    }
    const auto name = key.cast<std::string>();
    // bool before int, of which it is a subclass.
    if (PyBool_Check(value.ptr())) {
      map.set(name, value.cast<bool>());
    } else if (PyLong_Check(value.ptr())) {
      // Refuses what does not fit in 32 unsigned bits with pybind11's
      // cast_error.
      map.set(name, value.cast<uint32_t>());
    } else if (PyFloat_Check(value.ptr())) {
      map.set(name, value.cast<float>());
    } else if (PyUnicode_Check(value.ptr())) {
      map.set(name, value.cast<std::string>());
    } else if (PyList_Check(value.ptr())) {
      map.set(name, listValue(name, value));
    } else if (py::isinstance<data::FeatureEnhancementConfig>(value)) {
      map.set(name, value.cast<const data::FeatureEnhancementConfig&>());
    } else if (!value.is_none()) {
      throw std::invalid_argument(
          "Invalid type '" + py::str(py::type::of(value)).cast<std::string>() +
          "'. Values of parameters dictionary must be bool, int, float, str, list of integers or "
          "PAXConfig.");
    }
  }
  return map;
}

}  // namespace kestrin::automl::pax::python
