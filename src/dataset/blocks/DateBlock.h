#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/Block.h"

namespace kestrin::dataset {

// The English name of day `day` (0 = Sunday); refuses 7 and above.
std::string dayOfWeekName(uint32_t day);

// The English name of month `month` (0 = January); refuses 12 and above.
std::string monthName(uint32_t month);

// A "%Y-%m-%d" date column as four one-hot features out of 77: the day of
// the week (position 0 is Thursday, the weekday of 1970-01-01), the month
// (7 + month), the week of the month (19 + ...) and the week of the year
// (24 + ...). Every fourth year counts as a leap year and the day count
// wraps on 32-bit seconds, so positions outside 1970 to 2100-02-28 follow
// that arithmetic rather than the calendar.
class DateBlock final : public Block {
 public:
  static constexpr uint32_t kFeatureDim = 77;

  explicit DateBlock(ColumnIdentifier col) : _col(std::move(col)) {}

  uint32_t featureDim() const final { return kFeatureDim; }

  bool isDense() const final { return false; }

  // The feature's meaning; the row is not read.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

 private:
  friend class cereal::access;

  DateBlock() = default;

  // The column identifier alone.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  ColumnIdentifier _col;
};

}  // namespace kestrin::dataset
