/*
 * Builds the small text-to-label classifiers and matching data that the classification tests
 * share. A target type made by targetType goes into textClassifier, which uses it both in the
 * column table and as the target argument. labelledLines makes delimited rows that source wraps
 * for train, while rowsOf makes in-memory rows for the batch calls.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/pax/BackendFixtures.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/types/DataTypes.h"
#include "common/VectorDataSource.h"

namespace kestrin::automl::pax::testing {

inline std::shared_ptr<CategoricalDataType> targetType(std::optional<size_t> n_classes,
                                                       const std::string& type = "str",
                                                       std::optional<char> delimiter = {}) {
  return std::make_shared<CategoricalDataType>(n_classes, type, delimiter, nullptr);
}

// text (words) to label.
inline ColumnDataTypes textTable(const std::shared_ptr<CategoricalDataType>& target) {
  return {{"text", std::make_shared<TextDataType>("words", "none", true)}, {"label", target}};
}

inline ArgumentMap smallModelOptions() {
  ArgumentMap options;
  // A narrow embedding keeps the models small; tests that read an output neuron's weights expect
  // this width of 16.
  options.set("embedding_dimension", uint32_t{16});
  return options;
}

inline std::unique_ptr<PAXClassifier> textClassifier(
    const std::shared_ptr<CategoricalDataType>& target,
    const ArgumentMap& options = smallModelOptions()) {
  return std::make_unique<PAXClassifier>(textTable(target), UserTemporalRelationships{}, "label",
                                         *target, smallInput(), std::nullopt, options);
}

// Rows "word<c> filler" labelled c (or its name from `names`), in turn.
inline std::vector<std::string> labelledLines(size_t rows, uint32_t n_classes,
                                              const std::vector<std::string>& names = {}) {
  std::vector<std::string> lines{"text,label"};
  for (size_t row = 0; row < rows; row++) {
    const uint32_t label = row % n_classes;
    // With names given, there must be one for each label below n_classes, as the lookup is
    // unchecked. For n_classes 3, rows 0 to 3 give labels 0, 1, 2, 0.
    lines.push_back("word" + std::to_string(label) + " filler," +
                    (names.empty() ? std::to_string(label) : names[label]));
  }
  return lines;
}

inline DataSourcePtr source(std::vector<std::string> lines) {
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

inline MapInputBatch rowsOf(const std::vector<std::string>& texts,
                            const std::vector<std::string>& labels) {
  MapInputBatch rows;
  // The length of texts sets the row count, so labels needs at least as many entries.
  for (size_t i = 0; i < texts.size(); i++) {
    rows.push_back({{"text", texts[i]}, {"label", labels[i]}});
  }
  return rows;
}

}  // namespace kestrin::automl::pax::testing
