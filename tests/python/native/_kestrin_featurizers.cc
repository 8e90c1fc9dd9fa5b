// Test-only module: featurizers for the dataset loader, which `_kestrin`
// registers no class for, plus native objects that only other operations
// return (explanations, MACH indexes) and a view of an index's buckets.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/blocks/BlockGroup.h"
#include "dataset/blocks/DenseArrayBlock.h"
#include "dataset/blocks/Explanation.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/mach/MachIndex.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

// One dataset per entry of `widths`, each a dense array of that many
// consecutive columns, the datasets' columns one after another.
dataset::FeaturizerPtr denseColumnsFeaturizer(const std::vector<uint32_t>& widths,
                                              bool has_header) {
  std::vector<dataset::BlockGroup> groups;
  uint32_t start = 0;
  for (uint32_t width : widths) {
    groups.emplace_back(std::vector<dataset::BlockPtr>{
        std::make_shared<dataset::DenseArrayBlock>(dataset::ColumnIdentifier(start), width)});
    start += width;
  }
  return std::make_shared<dataset::TabularFeaturizer>(std::move(groups), has_header);
}

dataset::Explanation makeExplanation(std::string column_name, std::string keyword,
                                     float percentage_significance) {
  dataset::Explanation explanation(dataset::ColumnIdentifier(std::move(column_name)),
                                   std::move(keyword));
  explanation.percentage_significance = percentage_significance;
  return explanation;
}

}  // namespace

PYBIND11_MODULE(_kestrin_featurizers, module) {
  py::module_::import("_kestrin");
  py::class_<dataset::Featurizer, dataset::FeaturizerPtr>(module, "Featurizer");
  module.def("dense_columns_featurizer", &denseColumnsFeaturizer, py::arg("widths"),
             py::arg("has_header") = false);
  module.def("make_explanation", &makeExplanation);
  module.def("make_mach_index", &dataset::mach::MachIndex::make, py::arg("num_buckets"),
             py::arg("num_hashes"), py::arg("num_entities"), py::arg("seed") = 341);
  module.def("entity_buckets", [](const dataset::mach::MachIndex& index, uint32_t entity) {
    return index.getHashes(entity);
  });
}
