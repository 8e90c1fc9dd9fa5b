#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/blocks/CategoricalBlock.h"

namespace kestrin::dataset {

// A numeric target as a window of neighbouring bins: the value's bin among
// num_bins between min and max, and up to correct_label_radius bins on
// either side below dim, each set to label_weight. Saved models hold it;
// nothing builds one but the archive reader and tests.
class RegressionCategoricalBlock final : public CategoricalBlock {
 public:
  struct Bins {
    float min;
    float max;
    float binsize;
    uint32_t num_bins;
    float label_weight;
    uint32_t correct_label_radius;
  };

  // Refuses a dim or num_bins of 0 and a binsize of 0 or NaN.
  RegressionCategoricalBlock(uint32_t dim, ColumnIdentifier col, std::optional<char> delimiter,
                             const Bins& bins);

  // The centre of the bin, "%f"-formatted.
  std::string categoryName(uint32_t index_within_block, std::string_view category) final;

  void addCategory(std::string_view category, uint32_t num_categories_in_row,
                   SegmentedFeatureVector& vector) final;

 private:
  friend class cereal::access;

  RegressionCategoricalBlock() = default;

  // The categorical part, then min, max, binsize, num_bins, label_weight and
  // correct_label_radius; reading refuses what the constructor refuses.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint32_t binOf(float value) const;

  Bins _bins{};
};

}  // namespace kestrin::dataset
