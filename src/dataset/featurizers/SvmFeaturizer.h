#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/featurizers/Featurizer.h"

namespace kestrin::dataset {

// svmlight lines: comma-separated labels, one separator, then index:value
// pairs separated by spaces or tabs. Outputs the data vectors and the label
// vectors; lines run on the OpenMP pool and share nothing.
class SvmFeaturizer final : public Featurizer {
 public:
  explicit SvmFeaturizer(bool softmax_for_multiclass = false)
      : _softmax_for_multiclass(softmax_for_multiclass) {}

  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) final;

  bool hasHeader() const final { return false; }

  void setHeader(const std::string& /* header */) final {}

  size_t numDatasets() const final { return 2; }

  std::vector<uint32_t> getDimensions() final;

 private:
  // The data vector and the label vector of one line. Text that is no number
  // reads as 0, as the C conversions read it.
  std::pair<VornVector, VornVector> featurizeSvmLine(const std::string& line) const;

  // With it, every label of a line gets 1 / (number of labels) instead of 1.
  bool _softmax_for_multiclass;
};

}  // namespace kestrin::dataset
