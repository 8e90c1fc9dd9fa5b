/*
 * Parses each date string once per row and maps it to four ids that share one output space, by
 * adding a fixed offset to each calendar part. The part order is set in dateParts, and the offsets
 * and names are indexed by that same order. Explaining a row runs the transformation on the input
 * and then computes the raw parts again, because the stored ids already contain their offsets. The
 * State is never read or changed.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/temporal/Date.h"

#include <cereal/types/string.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/Timestamp.h"

namespace kestrin::data {

namespace {

// The name is the string toArchive writes as "type", so the two must stay equal.
const Transformation::ArchiveReaders::Registration kDateReader(
    "date", Transformation::ArchiveReaders::construct<Date>);

// The last offset, 24, plus 53 weeks (0 to 52) gives 77, so a change to the offsets changes this
// too.
constexpr size_t kDateFeatures = 77;

// Where each part's ids start in the output space.
constexpr std::array<uint32_t, 4> kOffsets = {0, 7, 19, 24};

constexpr std::array<const char*, 4> kPartNames = {"day of the week", "month of the year",
                                                   "week of the month", "week of the year"};

// The day of the week (0 for Thursday, the weekday of 1970-01-01), the
// month, the week of the month and the week of the year, before offsets.
std::array<uint32_t, 4> dateParts(const std::string& date, const std::string& format) {
  // With "%Y-%m-%d", "1970-02-10" is day 40 since the epoch and gives weekday 5, month 1, week of
  // the month 1 and week of the year 5, which become the ids 5, 8, 20 and 29.
  const std::tm calendar = dataset::parseTimestamp(date, format);
  const int64_t weekday = dataset::daysSinceEpoch(calendar) % 7;
  // The remainder of a negative number is negative in C++, so dates before 1970 need the shift:
  // day -1 becomes 6, a Wednesday.
  return {static_cast<uint32_t>(weekday < 0 ? weekday + 7 : weekday),
          static_cast<uint32_t>(calendar.tm_mon),
          // A format without the day leaves it 0, which still counts as week 0.
          static_cast<uint32_t>((calendar.tm_mday - 1) / 7),
          static_cast<uint32_t>(dataset::dayOfYear(calendar) / 7)};
}

}  // namespace

Date::Date(std::string input_column, std::string output_column, std::string format)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _format(std::move(format)) {}

Date::Date(const ar::Archive& archive)
    : Date(archive.getAs<std::string>("input_column"), archive.getAs<std::string>("output_column"),
           archive.getAs<std::string>("format")) {}

ColumnMap Date::apply(ColumnMap columns, State&) const {
  auto dates = columns.getValueColumn<std::string>(_input_column);
  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  // Each call fills only its own slot, so the result does not depend on the order of the rows.
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto parts = dateParts(dates->value(row), _format);
    rows[row].reserve(parts.size());
    for (size_t part = 0; part < parts.size(); part++) {
      rows[row].push_back(kOffsets[part] + parts[part]);
    }
  });
  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows), kDateFeatures));
  return columns;
}

void Date::buildExplanationMap(const ColumnMap& input, State& state,
                               ExplanationMap& explanations) const {
  // Only row 0 is explained, whatever the number of rows in the input.
  const auto output = apply(input, state).getArrayColumn<uint32_t>(_output_column);
  const auto tokens = output->row(0);
  const auto& date = input.getValueColumn<std::string>(_input_column)->value(0);
  const auto parts = dateParts(date, _format);
  const auto& source = explanations.explainString(_input_column, date);
  for (size_t part = 0; part < parts.size(); part++) {
    explanations.store(
        _output_column, tokens[part],
        std::string(kPartNames[part]) + " = " + std::to_string(parts[part]) + " from " + source);
  }
}

ar::ArchivePtr Date::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("date"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("format", ar::str(_format));
  return map;
}

}  // namespace kestrin::data

// cereal stores this name with objects saved through a base pointer and looks it up on loading, so
// renaming it makes existing binary archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::Date, "kestrin::data::Date")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::data::Date)
