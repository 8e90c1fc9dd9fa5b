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
  //
  // Every way of making a spec refuses, with std::invalid_argument, a min or
  // max that is not finite and, when min < max, a binsize that is not a
  // finite number above 0: cells between the bounds are divided by it. An
  // empty or reversed range puts every cell in an end bin, so its binsize
  // is never used.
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
    if constexpr (BinaryArchive::is_loading::value) {
      validate();
    }
  }

  std::string name;
  float min = 0;
  float max = 0;
  float binsize = 0;
  uint32_t num_bins = 0;
  uint32_t salt = 0;

 private:
  void validate() const;

  uint32_t bin(float value) const;
};

}  // namespace kestrin::data
