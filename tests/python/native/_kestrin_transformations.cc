// Test-only module: native objects the `data` submodule has no Python class
// or constructor for yet. Import `_kestrin` first, so that the returned
// indexes and columns find their Python classes.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/text/StringIDLookup.h"
#include "dataset/mach/MachIndex.h"

namespace py = pybind11;
namespace data = kestrin::data;

PYBIND11_MODULE(_kestrin_transformations, module) {
  module.def(
      "string_id_lookup_bytes", [](const std::string& input_column,
                                   const std::string& output_column, const std::string& vocab_key) {
        return py::bytes(
            data::StringIDLookup(input_column, output_column, vocab_key, std::nullopt, std::nullopt)
                .serialize());
      });
  module.def("mach_label_bytes",
             [](const std::string& input_column, const std::string& output_column) {
               return py::bytes(data::MachLabel(input_column, output_column).serialize());
             });
  // The bytes of a tree that names `type` and holds nothing else.
  module.def("tree_bytes_of_type", [](const std::string& type) {
    auto map = kestrin::ar::Map::make();
    map->set("type", kestrin::ar::str(type));
    std::ostringstream output;
    kestrin::ar::serialize(map, output);
    return py::bytes(output.str());
  });
  module.def("mach_index", &kestrin::dataset::mach::MachIndex::make, py::arg("num_buckets"),
             py::arg("num_hashes"), py::arg("num_entities"), py::arg("seed") = 341);
  // A column kind with no Python class of its own.
  module.def("offset_pair_column", []() -> data::ColumnPtr {
    return data::ArrayColumn<std::pair<size_t, size_t>>::make({{{0, 1}}, {}});
  });
}
