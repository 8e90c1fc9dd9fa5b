// Test-only module: the conversion of the auto-model's option dictionaries,
// whose only caller is the model constructor, and what a reader of the
// resulting map finds under each key.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "ner/features/FeatureEnhancementConfig.h"
#include "python/automl/CreateArgumentMap.h"

namespace py = pybind11;
namespace pax = kestrin::automl::pax;
namespace data = kestrin::data;

namespace {

// The kind of the value stored under `key`, found as readers find it: each
// typed read succeeds for exactly one alternative.
py::tuple stored(const pax::ArgumentMap& map, const std::string& key) {
  auto readable = [&](auto read) {
    try {
      read();
      return true;
    } catch (const std::invalid_argument&) {
      return false;
    }
  };
  if (readable([&] { map.get<bool>(key, "boolean"); })) {
    return py::make_tuple("bool", map.get<bool>(key, "boolean"));
  }
  if (readable([&] { map.get<uint32_t>(key, "integer"); })) {
    return py::make_tuple("uint", map.get<uint32_t>(key, "integer"));
  }
  if (readable([&] { map.get<float>(key, "float"); })) {
    return py::make_tuple("float", map.get<float>(key, "float"));
  }
  if (readable([&] { map.get<std::string>(key, "str"); })) {
    return py::make_tuple("str", map.get<std::string>(key, "str"));
  }
  if (readable([&] { map.get<std::vector<int32_t>>(key, "List[int]"); })) {
    return py::make_tuple("int_list", map.get<std::vector<int32_t>>(key, "List[int]"));
  }
  using Tokenizers = std::vector<std::shared_ptr<kestrin::dataset::TextTokenizer>>;
  if (readable([&] { map.get<Tokenizers>(key, "List[Tokenizer]"); })) {
    return py::make_tuple("tokenizers", map.get<Tokenizers>(key, "List[Tokenizer]"));
  }
  // The configuration's switches, by name.
  py::dict switches;
  auto tree = map.get<data::FeatureEnhancementConfig>(key, "NerFeatureConfig").toArchive();
  for (const auto& [name, node] : tree->map()) {
    switches[py::str(name)] = node->as<bool>();
  }
  return py::make_tuple("ner_config", switches);
}

py::dict describe(const py::dict& options, const pax::ArgumentMap& map) {
  py::dict result;
  for (const auto& [key, value] : options) {
    if (py::isinstance<py::str>(key) && map.contains(key.cast<std::string>())) {
      result[key] = stored(map, key.cast<std::string>());
    }
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(_kestrin_automl_options, module) {
  py::module_::import("_kestrin");
  // The stored kind and value of every key the map holds.
  module.def("option_map", [](const py::dict& options) {
    return describe(options, pax::python::createArgumentMap(options));
  });
  // The same, of a map made before `change` runs.
  module.def("option_map_after", [](const py::dict& options, const py::function& change) {
    pax::ArgumentMap map = pax::python::createArgumentMap(options);
    change();
    return describe(options, map);
  });
  // A typed read as a backend makes it.
  module.def("read_uint", [](const py::dict& options, const std::string& key) {
    return pax::python::createArgumentMap(options).get<uint32_t>(key, "integer");
  });
  module.def("read_bool", [](const py::dict& options, const std::string& key) {
    return pax::python::createArgumentMap(options).get<bool>(key, "boolean");
  });
  // Changes a configuration that Python holds in place.
  module.def("switch_everything_off", [](data::FeatureEnhancementConfig& config) {
    config = data::FeatureEnhancementConfig(false, false, false, false, false, false, false);
  });
}
