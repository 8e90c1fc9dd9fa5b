#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns a decimal column into bin ids: [min, max) is cut into num_bins bins
// of width binsize; values below the range go to bin 0 and values at or above
// max to the last bin. The output is a token column of dimension num_bins.
class BinningTransformation final : public Transformation {
 public:
  // Fails with std::invalid_argument unless binsize is above 0; num_bins 0 is
  // taken, and every apply then fails.
  // binsize is kept as given, even when it is not (max - min) / num_bins.
  BinningTransformation(std::string input_column, std::string output_column, float min, float max,
                        float binsize, uint32_t num_bins);

  explicit BinningTransformation(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // The bin carries the explanation of the input decimal.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_input_column, _output_column, _min, _max, _binsize, _num_bins);
    if constexpr (BinaryArchive::is_loading::value) {
      validate();
    }
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  BinningTransformation() = default;

  void validate() const;

  uint32_t bin(float value) const;

  std::string _input_column;
  std::string _output_column;
  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint32_t _num_bins = 0;
};

}  // namespace kestrin::data
