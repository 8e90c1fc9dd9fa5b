#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/featurizers/Featurizer.h"

namespace kestrin::dataset {

// Click-through lines: a label, `num_numerical_features` numerical fields,
// then categorical feature ids, split by the CSV parser. Outputs the dense
// numerical vectors, the categorical vectors and the labels. Lines run on the
// calling thread; no state changes, so one instance may serve many loaders.
// The delimiter is checked where a line is split, so a featurizer with a
// delimiter the parser refuses fails only on its first line.
class ClickThroughFeaturizer final : public Featurizer {
 public:
  ClickThroughFeaturizer(uint32_t num_numerical_features, uint32_t max_categorical_features,
                         char delimiter);

  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) final;

  bool hasHeader() const final { return false; }

  void setHeader(const std::string& /* header */) final {}

  size_t numDatasets() const final { return 3; }

  std::vector<uint32_t> getDimensions() final;

 private:
  // Numerical, categorical and label vector of one line. A line needs at
  // least one categorical field; fewer than the maximum is accepted.
  std::vector<VornVector> featurizeClickThroughLine(const std::string& line) const;

  uint32_t _num_numerical_features;
  uint64_t _expected_num_columns;
  char _delimiter;
};

}  // namespace kestrin::dataset
