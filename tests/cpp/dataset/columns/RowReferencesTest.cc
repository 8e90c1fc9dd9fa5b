/*
 * Checks the row views that give featurizers one interface over CSV lines, split fields and string
 * maps. Batches hand out samples by index and samples hand out fields by ColumnIdentifier: CSV and
 * split rows need its number, map rows its name. The tests cover reuse of parsed rows, width
 * checks and the errors for bad columns and indices.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/columns/CsvBatchRef.h"
#include "dataset/columns/CsvSampleRef.h"
#include "dataset/columns/MapBatchRef.h"
#include "dataset/columns/RowSampleRef.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

TEST(CsvBatchRef, ParsesEachLineOnceAndChecksItsWidth) {
  // The quoted comma keeps the third line at three fields, so only the middle line breaks the
  // width of 3.
  const std::vector<std::string> lines{"a,b,c", "a,b,c,d", "x,\"y,z\",w"};
  CsvBatchRef batch(lines, ',', 3);
  EXPECT_EQ(batch.size(), 3u);

  ColumnarInputSample& first = batch.at(0);
  // Equal addresses show that the second access returns the row already parsed, which also keeps
  // the reference first valid.
  EXPECT_EQ(&batch.at(0), &first);
  EXPECT_EQ(first.column(ColumnIdentifier(2)), "c");
  EXPECT_EQ(batch.at(2).column(ColumnIdentifier(1)), "y,z");

  // A failed line is not kept: it fails again on the next access.
  for (int attempt = 0; attempt < 2; attempt++) {
    expectError<std::invalid_argument>(
        [&] { batch.at(1); },
        "Expected 3 columns in each row of the dataset. Found row with 4 columns: \"a\" \"b\" "
        "\"c\" \"d\"");
  }
}

TEST(RowViews, ReadColumnsByTheirOwnKindOfIdentifier) {
  const std::vector<std::string> lines{"p,q,r"};
  // No expected width is given, so the 3 columns reported below come from the line itself.
  CsvBatchRef csv(lines, ',', std::nullopt);
  const std::vector<std::string> fields{"p", "q", "r"};
  RowSampleRef row(fields);
  const MapInputBatch maps{{{"name", "kim"}, {"age", "4"}}};
  MapBatchRef map_batch(maps);

  // The cast gives both list elements the same pointer type, which deduction of the list requires.
  for (const ColumnarInputSample* sample : {&csv.at(0), static_cast<ColumnarInputSample*>(&row)}) {
    EXPECT_EQ(sample->size(), 3u);
    EXPECT_EQ(sample->column(ColumnIdentifier(1)), "q");
    expectError<std::invalid_argument>(
        [&] { sample->column(ColumnIdentifier(5)); },
        "Tried to access 5-th column but this row only has 3 columns:\n \"p\" \"q\" \"r\"");
    // The row knows no header, so a name that was never resolved to a number cannot select a
    // field, even when it equals a field's text.
    expectError<std::runtime_error>([&] { sample->column(ColumnIdentifier(std::string("q"))); },
                                    "Tried to get missing column number from ColumnIdentifier.");
  }

  const ColumnarInputSample& map_row = map_batch.at(0);
  EXPECT_EQ(map_row.size(), 2u);
  EXPECT_EQ(map_row.column(ColumnIdentifier(std::string("age"))), "4");
  // An absent key reads as an empty string, unlike an out-of-range number in the other views,
  // which throws.
  EXPECT_EQ(map_row.column(ColumnIdentifier(std::string("city"))), "");
  expectError<std::runtime_error>([&] { map_row.column(ColumnIdentifier(0)); },
                                  "Tried to get missing column name from ColumnIdentifier.");
}

TEST(ColumnarInputBatch, RefusesAnIndexPastTheRows) {
  const std::vector<std::string> lines{"a", "b"};
  // Two maps without keys still make two rows, so the batch size does not depend on their content.
  const MapInputBatch maps{{}, {}};
  const std::vector<std::string> no_lines;
  CsvBatchRef csv(lines, ',', std::nullopt);
  MapBatchRef map_batch(maps);
  CsvBatchRef empty(no_lines, ',', std::nullopt);
  struct Case {
    ColumnarInputBatch* batch;
    uint32_t index;
    std::string message;
  };
  // Each index equals the batch size, the first value past the end. For the empty batch that is
  // already 0.
  for (const auto& [batch, index, message] : std::vector<Case>{
           {&csv, 2, "Attempted to access 2-th sample but this batch only contains 2 samples."},
           {&map_batch, 2,
            "Attempted to access 2-th sample but this batch only contains 2 samples."},
           {&empty, 0, "Attempted to access 0-th sample but this batch only contains 0 samples."},
       }) {
    expectError<std::invalid_argument>([&] { batch->at(index); }, message);
  }
}

}  // namespace
}  // namespace kestrin::dataset
