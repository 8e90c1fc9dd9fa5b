#include "dataset/cold_start/ColdStartDataSource.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/columns/ValueColumn.h"
#include "dataset/CsvParser.h"

namespace kestrin::dataset::cold_start {
namespace {

using Lines = std::vector<std::string>;

ColdStartDataSource source(Lines labels, Lines texts) {
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make(std::move(labels))},
                           {"text", data::ValueColumn<std::string>::make(std::move(texts))},
                           {"id", data::ValueColumn<uint32_t>::make({1, 2}, 3)}});
  return ColdStartDataSource(columns, "text", "label", ',', ' ', "augmented.csv");
}

Lines readLines(ColdStartDataSource& source) {
  Lines lines;
  while (auto line = source.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

TEST(ColdStartDataSourceTest, ServesTheHeaderThenEveryRow) {
  auto lines = source({"1", "2"}, {"a b", "c"});
  EXPECT_EQ(lines.resourceName(), "augmented.csv");
  EXPECT_EQ(lines.labelDelimiter(), ' ');
  const Lines expected = {"label,text", "1,a b", "2,c"};
  EXPECT_EQ(readLines(lines), expected);
  EXPECT_EQ(lines.nextLine(), std::nullopt);
  lines.restart();
  EXPECT_EQ(readLines(lines), expected);
}

TEST(ColdStartDataSourceTest, BatchesCountTheHeader) {
  auto lines = source({"1", "2"}, {"a b", "c"});
  EXPECT_EQ(lines.nextBatch(2), (Lines{"label,text", "1,a b"}));
  EXPECT_EQ(lines.nextBatch(2), (Lines{"2,c"}));
  EXPECT_EQ(lines.nextBatch(2), std::nullopt);

  auto fresh = source({"1", "2"}, {"a b", "c"});
  EXPECT_EQ(fresh.nextBatch(0), (Lines{"label,text", "1,a b", "2,c"}));
  EXPECT_EQ(fresh.nextBatch(0), std::nullopt);
}

TEST(ColdStartDataSourceTest, AnEmptyMapServesOnlyTheHeader) {
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make({})},
                           {"text", data::ValueColumn<std::string>::make({})}});
  ColdStartDataSource lines(columns, "text", "label", ',', std::nullopt, "empty");
  EXPECT_EQ(readLines(lines), Lines{"label,text"});
}

TEST(ColdStartDataSourceTest, QuotesFieldsThatWouldShiftColumns) {
  struct Case {
    std::string label, text, line;
    Lines fields;
  };
  const std::vector<Case> cases = {
      {"1", "x, y", "1,\"x, y\"", {"1", "x, y"}},
      {"1,2", "z", "\"1,2\",z", {"1,2", "z"}},
      {"1", "two\nlines", "1,\"two\nlines\"", {"1", "two\nlines"}},
      {"1", "cr\r", "1,\"cr\r\"", {"1", "cr\r"}},
      {"1", "say \"a, b\"", "1,\"say \"\"a, b\"\"\"", {"1", "say \"\"a, b\"\""}},
      // Without a delimiter or line break a field is served as it is.
      {"1", "say \"hi\"", "1,say \"hi\"", {"1", "say \"hi\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto lines = source({c.label, "2"}, {c.text, "c"});
    lines.nextLine();
    auto line = lines.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(parseCsvLine(*line, ','), c.fields);
  }
}

TEST(ColdStartDataSourceTest, RefusesMissingAndNonStringColumns) {
  data::ColumnMap columns({{"label", data::ValueColumn<std::string>::make({"1"})},
                           {"id", data::ValueColumn<uint32_t>::make({1}, 3)}});
  EXPECT_THROW(ColdStartDataSource(columns, "text", "label", ',', std::nullopt, "x"),
               std::invalid_argument);
  EXPECT_THROW(ColdStartDataSource(columns, "id", "label", ',', std::nullopt, "x"),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::dataset::cold_start
