#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/VectorDataSource.h"
#include "data/OutputColumns.h"
#include "data/transformations/sequence/DyadicInterval.h"
#include "dataset/featurizers/TextGenerationFeaturizer.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::testing {

inline constexpr uint32_t kVocabSize = 12;

// One embedding per input, joined, then a softmax over the vocabulary; every
// input takes token ids below the vocabulary size.
inline vorn::ModelPtr nextTokenModel(size_t num_inputs, size_t num_outputs = 1) {
  vorn::ComputationList inputs;
  vorn::ComputationList embedded;
  for (size_t i = 0; i < num_inputs; i++) {
    inputs.push_back(vorn::Input::make(kVocabSize));
    embedded.push_back(vorn::Embedding::make(8, kVocabSize, "relu", true)->apply(inputs.back()));
  }
  auto joined = num_inputs == 1 ? embedded.front() : vorn::Concatenate::make()->apply(embedded);
  vorn::ComputationList outputs;
  std::vector<vorn::LossPtr> losses;
  for (size_t i = 0; i < num_outputs; i++) {
    outputs.push_back(vorn::FullyConnected::make(kVocabSize, 8 * num_inputs, 1.0F, "softmax",
                                                 nullptr, true, 4, 100)
                          ->apply({joined}));
    losses.push_back(
        vorn::CategoricalCrossEntropy::make(outputs.back(), vorn::Input::make(kVocabSize)));
  }
  return vorn::Model::make(inputs, outputs, losses, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// A mid context of one token has no pair ids and no position is added, so
// every view stays below the vocabulary size.
inline dataset::TextGenerationFeaturizerPtr smallFeaturizer() {
  return std::make_shared<dataset::TextGenerationFeaturizer>(3, 1, 2, kVocabSize, false, false);
}

inline data::DyadicInterval dyadicInterval(uint64_t n_intervals,
                                           std::optional<std::string> prompt_column) {
  return data::DyadicInterval("tokens", std::nullopt, std::move(prompt_column), "interval_", "next",
                              n_intervals, false);
}

// The window columns of dyadicInterval, one model input each.
inline std::vector<data::OutputColumns> windowColumns(uint64_t n_intervals) {
  std::vector<data::OutputColumns> columns;
  for (uint64_t i = 0; i < n_intervals; i++) {
    columns.emplace_back("interval_from_end_" + std::to_string(uint64_t(1) << i));
  }
  return columns;
}

inline std::shared_ptr<VectorDataSource> lines(std::vector<std::string> rows,
                                               std::string name = "lines") {
  return std::make_shared<VectorDataSource>(std::move(rows), std::move(name));
}

// Rows of a repeating count, each starting at another token.
inline std::vector<std::string> countingRows(const std::string& key, size_t rows, size_t length,
                                             const std::string& extra = "") {
  std::vector<std::string> result;
  for (size_t r = 0; r < rows; r++) {
    std::string tokens;
    for (size_t i = 0; i < length; i++) {
      tokens += (i > 0 ? " " : "") + std::to_string((r + i) % kVocabSize);
    }
    result.push_back("{\"" + key + "\": \"" + tokens + "\"" + extra + "}");
  }
  return result;
}

}  // namespace kestrin::testing
