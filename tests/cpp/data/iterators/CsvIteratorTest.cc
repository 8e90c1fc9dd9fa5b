/*
 * Feeds CsvIterator in-memory lines and checks the chunks it yields, the columns it builds and the
 * input it refuses. The source helper wraps literal lines in a data source named data.csv, and
 * drain pulls chunks until next returns nullopt, so that chunk borders and row order are compared
 * at once. Since drain uses the iterator up, a second read of the same data needs restart first.
 * The last test reads a real temporary file instead.
 */
#include "data/iterators/CsvIterator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using testing::VectorDataSource;
using Lines = std::vector<std::string>;

std::shared_ptr<VectorDataSource> source(Lines lines) {
  return std::make_shared<VectorDataSource>(std::move(lines), "data.csv");
}

// The values of column "id" in every chunk left, one list per chunk.
std::vector<Lines> drain(CsvIterator& iterator) {
  std::vector<Lines> chunks;
  while (auto chunk = iterator.next()) {
    chunks.push_back(valuesOf<std::string>(*chunk, "id"));
  }
  return chunks;
}

TEST(CsvIterator, ReadsChunksOfRowsPerLoadAndRestartsPastTheHeader) {
  auto lines = source({"id,text", "1,a", "2,b", "3,c", "4,d", "5,e"});
  CsvIterator iterator(lines, ',', 2);
  // Five data rows at two per load give chunks of 2, 2 and 1 rows; the header is not counted as a
  // row.
  const std::vector<Lines> chunks = {{"1", "2"}, {"3", "4"}, {"5"}};
  EXPECT_EQ(drain(iterator), chunks);
  EXPECT_EQ(iterator.next(), std::nullopt);

  iterator.restart();
  EXPECT_EQ(drain(iterator), chunks);
  // The source is rewound twice although the test restarts once, so the count also pins a rewind
  // the iterator makes by itself.
  EXPECT_EQ(lines->restarts(), 2u);
  EXPECT_EQ(iterator.resourceName(), "data.csv");
}

TEST(CsvIterator, SplitsRecordsIntoStringColumnsByTheHeader) {
  // One quoted field holds a newline and another the delimiter, and both must stay whole. Blank
  // lines add no rows, so the five lines after the header give two rows.
  auto map = CsvIterator::all(
      source({"id|text|id", "1|\"two\nlines\"|x", "", "2|\"a|b\"|y", "", ""}), '|');
  EXPECT_EQ(map.numRows(), 2u);
  EXPECT_EQ(valuesOf<std::string>(map, "text"), (Lines{"two\nlines", "a|b"}));
  // A name repeated in the header keeps its last column.
  EXPECT_EQ(valuesOf<std::string>(map, "id"), (Lines{"x", "y"}));
  EXPECT_EQ(map.getColumn("text")->dim(), std::nullopt);

  Lines many = {"id,text"};
  for (int i = 0; i < 3000; i++) {
    many.push_back(std::to_string(i) + ",t" + std::to_string(i));
  }
  auto large = CsvIterator::all(source(many), ',');
  auto ids = valuesOf<std::string>(large, "id");
  auto texts = valuesOf<std::string>(large, "text");
  ASSERT_EQ(ids.size(), 3000u);
  // Checks that row order and the pairing of both columns survive a large load; ASSERT stops at
  // the first mismatch instead of reporting thousands.
  for (size_t i = 0; i < ids.size(); i++) {
    ASSERT_EQ(ids[i], std::to_string(i));
    ASSERT_EQ(texts[i], "t" + std::to_string(i));
  }
}

TEST(CsvIterator, RefusesEmptySourcesHeaderOnlyDataAndRaggedRows) {
  // Having only blank lines counts as empty too, and the constructor already refuses it.
  for (const auto& lines : {Lines{}, Lines{"", ""}}) {
    expectError<std::invalid_argument>([&] { CsvIterator(source(lines), ',', 10); },
                                       "DataSource was found to be empty.");
  }
  expectError<std::invalid_argument>([] { CsvIterator(source({"a"}), ',', 0); },
                                     "Invalid parameter: rows_per_load must be greater than 0.");

  // A header alone is enough to construct an iterator, which then yields no chunk, whereas all()
  // treats the same data as an error.
  CsvIterator header_only(source({"a,b"}), ',', 10);
  EXPECT_EQ(header_only.next(), std::nullopt);
  expectError<std::invalid_argument>([] { CsvIterator::all(source({"a,b"}), ','); },
                                     "Unable to load data from 'data.csv'.");

  Lines lines = {"id,text"};
  for (int i = 0; i < 100; i++) {
    lines.push_back(i == 57 ? "57,x,\"y\"" : std::to_string(i) + ",x");
  }
  // Rows 0 to 99 fill the first chunk exactly, so this row is alone in the second and shows where
  // reading resumes.
  lines.push_back("100,x");
  CsvIterator iterator(source(lines), ',', 100);
  expectError<std::invalid_argument>(
      [&] { iterator.next(); },
      "Expected 2 columns. But received row '57,x,\"y\"' with 3 columns.");
  // The failed chunk's lines are spent.
  EXPECT_EQ(drain(iterator), std::vector<Lines>{{"100"}});
}

TEST(CsvIterator, OpensFilesByName) {
  // The process id keeps concurrent runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrin_csv_iterator_" + std::to_string(::getpid()) + ".csv");
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // iterator opens it.
  std::ofstream(path) << "id,text\n1,a\n\n2,b\n";
  CsvIterator iterator(path.string(), ',', 10);
  EXPECT_EQ(drain(iterator), (std::vector<Lines>{{"1", "2"}}));
  EXPECT_EQ(iterator.resourceName(), path.string());
  std::filesystem::remove(path);

  expectError<std::runtime_error>([&] { CsvIterator(path.string(), ',', 10); },
                                  "Unable to open input file '" + path.string() + "'");
}

}  // namespace
}  // namespace kestrin::data
