/*
 * Tests how CSV records are formed from the lines of an in-memory source. `over` wraps the lines,
 * and records come out through `readAll` or direct calls. The tests cover joined and skipped
 * lines, both error cases, and batches with a restart.
 */
#include "dataset/CsvDataSource.h"

#include <gtest/gtest.h>

#include "common/ExpectError.h"
#include "common/VectorDataSource.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::VectorDataSource;
using Lines = std::vector<std::string>;

CsvDataSource over(Lines lines, char delimiter = ',') {
  return CsvDataSource(std::make_shared<VectorDataSource>(std::move(lines), "data.csv"), delimiter);
}

std::vector<std::string> readAll(DataSource& source) {
  std::vector<std::string> records;
  while (auto record = source.nextLine()) {
    records.push_back(*record);
  }
  return records;
}

TEST(CsvDataSource, JoinsQuotedLineBreaksAndSkipsBlankLines) {
  struct Case {
    Lines lines;
    Lines records;
  };
  // A quote left open carries the record on to the next line, with a line break put back between
  // the parts. Blank lines vanish between records but count inside quotes, so the fourth case
  // keeps two line breaks in a row.
  for (const auto& c : std::vector<Case>{
           {{"a,\"b", "c\",d"}, {"a,\"b\nc\",d"}},
           {{"", "x,y", "", "", "z"}, {"x,y", "z"}},
           {{"", ""}, {}},
           {{"\"one", "", "two\",3", "4"}, {"\"one\n\ntwo\",3", "4"}},
           {{"a,\"b,", "c\""}, {"a,\"b,\nc\""}},
       }) {
    auto source = over(c.lines);
    EXPECT_EQ(readAll(source), c.records) << c.lines.front();
  }
}

TEST(CsvDataSource, FailsWhenTheDataEndsInsideAQuote) {
  auto source = over({"x", "a,\"b"});
  EXPECT_EQ(source.nextLine(), "x");
  expectError<std::invalid_argument>([&] { source.nextLine(); },
                                     "Reached EOF without closing quoted column.");
}

TEST(CsvDataSource, RefusesABadDelimiterAtTheFirstRead) {
  auto source = over({"a"}, '"');
  // The source is built outside the checked call, so its constructor must accept the delimiter and
  // leave the error to the first read.
  expectError<std::invalid_argument>([&] { source.nextBatch(1); },
                                     "Cannot use double quotes '\"' as delimiter.");
}

TEST(CsvDataSource, BatchesRestartsAndNamesItsSource) {
  auto source = over({"1", "2", "3", "4", "5"});
  // A batch of 0 gives nullopt and uses up no line: the next batch still starts at "1".
  EXPECT_EQ(source.nextBatch(0), std::nullopt);
  EXPECT_EQ(source.nextBatch(3), (Lines{"1", "2", "3"}));
  EXPECT_EQ(source.nextBatch(3), (Lines{"4", "5"}));
  EXPECT_EQ(source.nextBatch(3), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextLine(), "1");
  EXPECT_EQ(source.resourceName(), "data.csv");
}

}  // namespace
}  // namespace kestrin::dataset
