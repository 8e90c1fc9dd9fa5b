#pragma once

// Featurizers built from blocks, which Python cannot build; shared by the
// test modules that hand them to the dataset loader.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/blocks/BlockGroup.h"
#include "dataset/blocks/DenseArrayBlock.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/featurizers/TabularFeaturizer.h"

namespace kestrin::test_hooks {

// One dataset per entry of `widths`, each a dense array of that many
// consecutive columns, the datasets' columns one after another.
inline dataset::FeaturizerPtr denseColumnsFeaturizer(const std::vector<uint32_t>& widths,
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

// One dataset per list of blocks, in order.
inline dataset::FeaturizerPtr blocksFeaturizer(
    const std::vector<std::vector<dataset::BlockPtr>>& block_lists, bool has_header) {
  std::vector<dataset::BlockGroup> groups;
  for (const auto& blocks : block_lists) {
    groups.emplace_back(blocks);
  }
  return std::make_shared<dataset::TabularFeaturizer>(std::move(groups), has_header);
}

inline void defineFeaturizerHooks(pybind11::module_& module) {
  namespace py = pybind11;
  module.def("dense_columns_featurizer", &denseColumnsFeaturizer, py::arg("widths"),
             py::arg("has_header") = false);
  module.def("blocks_featurizer", &blocksFeaturizer, py::arg("block_lists"),
             py::arg("has_header") = false);
}

}  // namespace kestrin::test_hooks
