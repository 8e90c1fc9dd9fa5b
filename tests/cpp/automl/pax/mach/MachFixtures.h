#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/FeaturizerTesting.h"
#include "automl/pax/BackendFixtures.h"
#include "automl/pax/mach/PAXMach.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax::testing {

// The backend as its constructor builds it.
using ConstructedMach = PAXMach;

inline std::shared_ptr<CategoricalDataType> target(std::optional<size_t> n_classes,
                                                   const std::string& type = "int") {
  return std::make_shared<CategoricalDataType>(n_classes, type, std::nullopt, nullptr);
}

// A small default model unless the options say otherwise.
inline ArgumentMap smallModel(ArgumentMap options = {}) {
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{16});
  }
  return options;
}

// Text in "text" (words), document ids in "id".
inline ConstructedMach build(const std::shared_ptr<CategoricalDataType>& target_type,
                             ArgumentMap options = smallModel(),
                             const TabularOptions& tabular = smallInput()) {
  ColumnDataTypes types = {{"text", kestrin::testing::textType()}, {"id", target_type}};
  return ConstructedMach(types, {}, "id", target_type, tabular, std::nullopt, std::move(options));
}

// A "text,id" CSV source: row r reads "word<id> filler" and names
// ids[r].
inline std::shared_ptr<kestrin::testing::VectorDataSource> documents(
    const std::vector<uint32_t>& ids) {
  std::vector<std::string> lines{"text,id"};
  for (uint32_t id : ids) {
    lines.push_back("word" + std::to_string(id) + " filler," + std::to_string(id));
  }
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

inline MapInputBatch textRows(const std::vector<std::string>& texts) {
  MapInputBatch rows;
  for (const auto& text : texts) {
    rows.push_back({{"text", text}});
  }
  return rows;
}

inline TrainOptions quiet() { return testing::quietTrainOptions(); }

}  // namespace kestrin::automl::pax::testing
