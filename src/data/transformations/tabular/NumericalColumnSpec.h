#pragma once

#include <cstdint>
#include <string>

#include "archive/Archive.h"

namespace kestrin::data {

// A numerical column of a tabular featurization: a cell is parsed as a
// float, cut into one of num_bins bins of width binsize over [min, max], and
// the bin is mixed with the column's salt into the cell's token.
struct NumericalColumnSpec {
  // Only the target of loading.
  NumericalColumnSpec() = default;

  // From a column description: min and max narrowed to float, binsize
  // (max - min) / num_bins in float, and the salt hashed from the name.
  // No way of making a spec checks its fields: any bounds and width bin
  // every cell (see bin).
  NumericalColumnSpec(std::string name, double min, double max, uint32_t num_bins);

  // As saved: nothing is derived; the stored binsize need not be
  // (max - min) / num_bins.
  NumericalColumnSpec(std::string name, float min, float max, float binsize, uint32_t num_bins,
                      uint32_t salt);

  explicit NumericalColumnSpec(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // An empty cell reads as 0. A cell that does not start with a float, or
  // holds one outside the float range, fails with std::invalid_argument
  // "Cannot cast '<cell>' to a float".
  uint32_t token(const std::string& cell) const;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(name, min, max, binsize, num_bins, salt);
  }

  std::string name;
  float min = 0;
  float max = 0;
  float binsize = 0;
  uint32_t num_bins = 0;
  uint32_t salt = 0;

 private:
  uint32_t bin(float value) const;
};

}  // namespace kestrin::data
