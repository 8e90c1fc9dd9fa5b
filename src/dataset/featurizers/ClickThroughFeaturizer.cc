/*
 * Turns click-through lines into three parallel lists: dense numerical vectors, sparse categorical
 * vectors and one-element label vectors. featurize has featurizeClickThroughLine parse each line
 * and deals its three vectors out to the lists, so entry k of each list comes from line k. A line
 * with too few fields throws, and the batch then yields no output.
 */
#include "dataset/featurizers/ClickThroughFeaturizer.h"

#include <cmath>
#include <stdexcept>

#include "dataset/CsvParser.h"
#include "utils/Exceptions.h"
#include "utils/parsing/NumberParsing.h"

namespace kestrin::dataset {

// The sum starts from a 64-bit 1, for the label column, so large 32-bit counts cannot wrap. Counts
// of 2 and 3 give 6 expected columns.
ClickThroughFeaturizer::ClickThroughFeaturizer(uint32_t num_numerical_features,
                                               uint32_t max_categorical_features, char delimiter)
    : _num_numerical_features(num_numerical_features),
      _expected_num_columns(uint64_t{1} + num_numerical_features + max_categorical_features),
      _delimiter(delimiter) {}

std::vector<std::vector<VornVector>> ClickThroughFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  std::vector<std::vector<VornVector>> outputs(numDatasets());
  for (auto& output : outputs) {
    output.reserve(lines.size());
  }
  for (const std::string& line : lines) {
    auto vectors = featurizeClickThroughLine(line);
    // The order in which the line's vectors were pushed decides which list each joins.
    for (size_t i = 0; i < outputs.size(); i++) {
      outputs[i].push_back(std::move(vectors[i]));
    }
  }
  return outputs;
}

std::vector<uint32_t> ClickThroughFeaturizer::getDimensions() {
  throw exceptions::NotImplemented("Cannot get the dimensions for this featurizer");
}

std::vector<VornVector> ClickThroughFeaturizer::featurizeClickThroughLine(
    const std::string& line) const {
  auto fields = parseCsvLine(line, _delimiter);
  // With 2 numerical features a line needs at least 4 fields: the label, two numbers and one id.
  // Passing this check keeps the fixed positions read below in range.
  if (fields.size() <= static_cast<size_t>(_num_numerical_features) + 1) {
    throw std::invalid_argument("Expected at least " + std::to_string(_expected_num_columns) +
                                " columns in click through dataset, received line with " +
                                std::to_string(fields.size()) + " columns.");
  }
  // Text that is no number reads as 0, as the C conversions read it.
  auto label = static_cast<uint32_t>(util::parseIntegerPrefix(fields[0]).value_or(0));

  std::vector<float> numerical(_num_numerical_features);
  for (uint32_t i = 0; i < _num_numerical_features; i++) {
    const std::string& field = fields[i + 1];
    // Adding 1 before the logarithm maps 0 to 0, the same value an empty field gets; a field of 1
    // becomes about 0.69.
    numerical[i] = field.empty() ? 0.0F : std::log(util::readFloatPrefix(field).value_or(0) + 1);
  }

  std::vector<uint32_t> ids;
  std::vector<float> values;
  for (size_t i = size_t{_num_numerical_features} + 1; i < fields.size(); i++) {
    const char* end = nullptr;
    ids.push_back(static_cast<uint32_t>(util::parseUnsignedPrefix(fields[i].c_str(), end)));
    // An empty field keeps its entry but with value 0, so the sparse vector has one entry per
    // categorical field present in the line.
    values.push_back(fields[i].empty() ? 0.0F : 1.0F);
  }

  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeDenseVector(numerical));
  vectors.push_back(VornVector::makeSparseVector(ids, values));
  // The label is the index, not the value: label 1 becomes a single 1.0 at index 1.
  vectors.push_back(VornVector::singleElementSparseVector(label, 1.0F));
  return vectors;
}

}  // namespace kestrin::dataset
