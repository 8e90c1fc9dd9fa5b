#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/columns/MapInput.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// Turns batches of text lines into activation vectors, one list per output
// dataset (inputs, labels, ...), for the dataset loader.
//
// Binary archives: the base contributes no bytes.
class Featurizer {
 public:
  // One list per output dataset, each holding the batch's output rows in
  // line order.
  virtual std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) = 0;

  // One text column of the lines, keyed by a new name. Throws
  // exceptions::NotImplemented unless the featurizer provides it.
  virtual MapInputBatch convertToMapInputBatch(const std::vector<std::string>& lines,
                                               const std::string& output_column_name,
                                               const std::string& input_column_name,
                                               const std::string& header);

  // The source's first line is a header to hand to setHeader, not a row.
  virtual bool hasHeader() const = 0;

  virtual void setHeader(const std::string& header) = 0;

  virtual size_t numDatasets() const = 0;

  virtual ~Featurizer() = default;

  // The width of each output dataset's vectors.
  virtual std::vector<uint32_t> getDimensions() = 0;

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using FeaturizerPtr = std::shared_ptr<Featurizer>;

}  // namespace kestrin::dataset
