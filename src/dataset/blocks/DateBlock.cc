/*
 * Turns a date cell into four sparse features of value 1, one in each of four index ranges laid
 * end to end, and maps an index back to a readable name. Writing and explaining share the offsets
 * below, so a change to one range must reach both. The weekday comes from a day count with its own
 * leap-year and wrapping arithmetic, while the other three come straight from the parsed date.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/DateBlock.h"

#include <cereal/types/base_class.hpp>

#include <array>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "dataset/Timestamp.h"

namespace kestrin::dataset {
namespace {

// Each range starts where the one before it ends: 7 weekdays, then 12 months (7 + 12 = 19), then 5
// weeks of a month (19 + 5 = 24). The remaining 53 weeks of the year fill the block up to 77.
constexpr uint32_t kMonthOffset = 7;
constexpr uint32_t kWeekOfMonthOffset = 19;
constexpr uint32_t kWeekOfYearOffset = 24;

const std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

const std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

// Days since 1970-01-01 through seconds kept to 32 bits, as saved models
// were trained with: the day sum in 32 bits, the seconds product in 64 bits
// before it is cut, so no signed overflow occurs on the way.
uint32_t wrappedDayNumber(int32_t years, int64_t day_of_year) {
  // Counts the leap days of earlier years only: 1972 (years = 72) gives floor(0.75) = 0, and 1973
  // gives floor(1.0) = 1.
  const auto leap_days = static_cast<int64_t>(std::floor((static_cast<float>(years) - 69) * 0.25F));
  const int64_t day_sum = int64_t{365} * years + day_of_year + 1 + leap_days;
  // The constant makes 1970-01-01 land on zero: its day sum is 365 * 70 + 0 + 1 = 25551, and 25551
  // * 86400 + 2087360896 is exactly 2^32, which the cut to 32 bits turns into 0.
  const auto seconds = static_cast<uint32_t>(static_cast<uint64_t>(
      static_cast<int64_t>(static_cast<int32_t>(day_sum)) * 86400 + 2087360896));
  return seconds / 86400;
}

}  // namespace

std::string dayOfWeekName(uint32_t day) {
  if (day >= kDayNames.size()) {
    throw std::invalid_argument("Day number must be between 0 and 6. Received " +
                                std::to_string(day) + ".");
  }
  return kDayNames[day];
}

std::string monthName(uint32_t month) {
  if (month >= kMonthNames.size()) {
    throw std::invalid_argument("Month number must be between 0 and 11. Received " +
                                std::to_string(month) + ".");
  }
  return kMonthNames[month];
}

Explanation DateBlock::explainFeature(uint32_t index_within_block,
                                      const ColumnarInputSample& /* row */) {
  if (index_within_block >= kFeatureDim) {
    throw std::invalid_argument("index is out of bounds for date block.");
  }
  std::string keyword;
  if (index_within_block < kMonthOffset) {
    // Position 0 is Thursday but the name table starts at Sunday, so the index is rotated: 0
    // becomes 4 (Thursday), 3 becomes 0 (Sunday) and 6 becomes 3 (Wednesday).
    keyword =
        dayOfWeekName(index_within_block >= 3 ? index_within_block - 3 : index_within_block + 4);
  } else if (index_within_block < kWeekOfMonthOffset) {
    keyword = monthName(index_within_block - kMonthOffset);
  } else if (index_within_block < kWeekOfYearOffset) {
    keyword = "week_of_month";
  } else {
    keyword = "week_of_year";
  }
  return {_col, std::move(keyword)};
}

void DateBlock::writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) {
  const std::tm date = parseTimestamp(row.column(_col), "%Y-%m-%d");
  const int64_t day_of_year = dayOfYear(date);
  vector.addSparseFeatureToSegment(wrappedDayNumber(date.tm_year, day_of_year) % 7, 1.0);
  vector.addSparseFeatureToSegment(kMonthOffset + date.tm_mon, 1.0);
  // Days 1 to 7 are week 0 and days 29 to 31 are week 4, so the highest index here is 23.
  vector.addSparseFeatureToSegment(kWeekOfMonthOffset + (date.tm_mday - 1) / 7, 1.0);
  vector.addSparseFeatureToSegment(kWeekOfYearOffset + day_of_year / 7, 1.0);
}

template <class Archive>
void DateBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _col);
}

template <class Archive>
void DateBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _col);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::DateBlock, "kestrin::dataset::DateBlock")
