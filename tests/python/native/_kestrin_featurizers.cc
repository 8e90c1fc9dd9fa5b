// Test-only module: featurizers for the dataset loader, native objects that
// only other operations return (explanations, MACH indexes, text dataset
// configurations), and views of
// what Python cannot read (an index's buckets, a text block's parts, a
// tokenizer's delimiter).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FeaturizerHooks.h"
#include "automl/featurizers/TextDatasetConfig.h"
#include "dataset/blocks/Explanation.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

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
  test_hooks::defineFeaturizerHooks(module);
  module.def("make_explanation", &makeExplanation);
  module.def("make_text_dataset_config", [](std::string text_column, std::string label_column,
                                            std::optional<unsigned char> label_delimiter) {
    return automl::TextDatasetConfig{std::move(text_column), std::move(label_column),
                                     label_delimiter};
  });
  module.def("make_mach_index", &dataset::mach::MachIndex::make, py::arg("num_buckets"),
             py::arg("num_hashes"), py::arg("num_entities"), py::arg("seed") = 341);
  module.def("entity_buckets", [](const dataset::mach::MachIndex& index, uint32_t entity) {
    return index.getHashes(entity);
  });
  // A raw pointer parameter, which no binding of `_kestrin` has.
  module.def(
      "entities_behind", [](const dataset::mach::MachIndex* index) { return index->numEntities(); },
      py::arg("index"));
  module.def("text_block_parts", [](const dataset::TextBlock& block) {
    return py::make_tuple(block.tokenizer(), block.encoder());
  });
  module.def("split_delimiter", [](const dataset::NaiveSplitTokenizer& tokenizer) {
    return static_cast<unsigned char>(tokenizer.delimiter());
  });
}
