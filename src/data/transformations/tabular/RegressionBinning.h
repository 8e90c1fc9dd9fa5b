#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns a regression target into classification labels: [min, max] is cut
// into num_bins bins of width binsize, and each row's labels are its value's
// bin and every bin within correct_label_radius of it, in increasing order.
// Values outside the range fall into the end bins.
class RegressionBinning final : public Transformation {
 public:
  // binsize = (max - min) / num_bins. Fails with std::invalid_argument when
  // max <= min, for a num_bins of 0 or of 2^32 or more, for a min, max or
  // binsize that is not finite, for a binsize that is not above 0, and when
  // a bin's centre would not be a finite float.
  RegressionBinning(std::string input_column, std::string output_column, float min, float max,
                    uint64_t num_bins, uint32_t correct_label_radius);

  // Takes binsize as stored, without checking min < max (saved binnings
  // may hold max <= min), but with the other checks of construction.
  explicit RegressionBinning(const ar::Archive& archive);

  // A NaN target fails the call with std::invalid_argument; rows whose labels
  // the machine cannot hold fail it with exceptions::OutOfMemory naming
  // correct_label_radius, before any is written.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  // The bin of one value; a NaN has none.
  uint32_t bin(float value) const;

  // The value a predicted bin stands for, min + (bin + 0.5) * binsize:
  // finite for every bin below num_bins.
  float binCenter(uint32_t bin) const;

  // What apply allocates for these columns once their values fall in these
  // bins (the bins included): the memory check's count, saturating at the
  // largest uint64.
  uint64_t applyBytes(const std::vector<uint32_t>& centers, const ColumnMap& columns) const;

  float min() const { return _min; }
  float binsize() const { return _binsize; }
  uint64_t numBins() const { return _num_bins; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  RegressionBinning() = default;

  RegressionBinning(std::string input_column, std::string output_column, float min, float max,
                    float binsize, uint64_t num_bins, uint64_t correct_label_radius);

  void validate() const;

  // The first and last label of a row whose value falls in bin `center`.
  std::pair<uint32_t, uint32_t> labelRange(uint32_t center) const;

  std::string _input_column;
  std::string _output_column;
  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint64_t _num_bins = 0;
  uint32_t _correct_label_radius = 0;
};

}  // namespace kestrin::data
