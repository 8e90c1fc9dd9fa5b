/*
 * Checks the conversion of column maps into batches of sparse tensors. Each output record names an
 * indices column and either a values column or a fill rule; the rows are cut into batches, and
 * each batch holds one tensor per record. rows builds input with uneven row lengths and
 * expectedIds works out the same ids for a window of it. The remaining tests cover batch counts,
 * fill rules, mismatched rows and columns that cannot be converted.
 */
#include "data/TensorConversion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::tensorIds;
using testing::tensorValues;
using IdRows = std::vector<std::vector<uint32_t>>;
using ValueRows = std::vector<std::vector<float>>;

// Row r of "ids" is [r, r + 1, ...] of length r % 3 (so rows 0, 3, 6 and 9
// are empty) and row r of "vals" holds r + 0.5 for each of its ids.
ColumnMap rows(size_t num_rows) {
  IdRows ids(num_rows);
  ValueRows vals(num_rows);
  for (uint32_t r = 0; r < num_rows; r++) {
    for (uint32_t k = 0; k < r % 3; k++) {
      ids[r].push_back(r + k);
      vals[r].push_back(float(r) + 0.5F);
    }
  }
  return ColumnMap({{"ids", ArrayColumn<uint32_t>::make(std::move(ids), 100)},
                    {"vals", ArrayColumn<float>::make(std::move(vals))}});
}

// Repeats the rule of rows for the window from first up to, but not including, end, so a batch can
// be compared by its bounds in the whole map.
IdRows expectedIds(size_t first, size_t end) {
  IdRows expected;
  for (uint32_t r = first; r < end; r++) {
    // Added before its ids are known, so a row with r % 3 == 0 still counts as an empty row.
    expected.emplace_back();
    for (uint32_t k = 0; k < r % 3; k++) {
      expected.back().push_back(r + k);
    }
  }
  return expected;
}

TEST(ToTensors, CutsRowsIntoBatchesOfOneRaggedTensorPerRecord) {
  const auto columns = rows(10);
  const std::vector<OutputColumns> records = {OutputColumns("ids", "vals"), OutputColumns("ids")};
  auto batches = toTensors(columns, records, 4);
  ASSERT_EQ(batches.size(), 3u);
  // Batch w covers rows bounds[w] up to bounds[w + 1]: 0-3, 4-7 and the short 8-9.
  const size_t bounds[] = {0, 4, 8, 10};
  for (size_t w = 0; w < 3; w++) {
    ASSERT_EQ(batches[w].size(), 2u);
    const auto& with_values = *batches[w][0];
    EXPECT_EQ(with_values.batchSize(), bounds[w + 1] - bounds[w]);
    EXPECT_EQ(with_values.dim(), 100u);
    // Rows hold 0, 1 or 2 ids, so no single nonzero count describes the tensor.
    EXPECT_FALSE(with_values.nonzeros().has_value());
    EXPECT_EQ(with_values.gradientsPtr(), nullptr);
    EXPECT_EQ(tensorIds(with_values), expectedIds(bounds[w], bounds[w + 1]));
    EXPECT_EQ(tensorIds(*batches[w][1]), expectedIds(bounds[w], bounds[w + 1]));
  }

  // Batch 1 is rows 4 to 7: its vectors are views, row after row, of the
  // tensor's two flat arrays.
  const auto& tensor = *batches[1][0];
  // Rows 4 to 7 have 1, 2, 0 and 1 entries, which puts the ids 4, 5, 6, 7 side by side in the flat
  // array.
  EXPECT_EQ(tensorValues(tensor), (ValueRows{{4.5F}, {5.5F, 5.5F}, {}, {7.5F}}));
  // The second record names no values column, so its entries are filled with ones.
  EXPECT_EQ(tensorValues(*batches[1][1]), (ValueRows{{1.0F}, {1.0F, 1.0F}, {}, {1.0F}}));
  EXPECT_EQ(tensor.getVector(0).active_neurons, tensor.activeNeuronsPtr());
  EXPECT_EQ(tensor.getVector(1).activations, tensor.activationsPtr() + 1);
  // Vector 3 starts after 1 + 2 + 0 entries; the empty row 6 takes no room.
  EXPECT_EQ(tensor.getVector(3).active_neurons, tensor.activeNeuronsPtr() + 3);
  for (size_t i = 0; i < tensor.batchSize(); i++) {
    // The vectors point into the tensor's arrays and must not free them, so they are usable only
    // while the tensor lives.
    EXPECT_FALSE(tensor.getVector(i).owns_memory);
  }
}

TEST(ToTensors, BatchCountFollowsTheRowsAndTheBatchSize) {
  struct Case {
    size_t num_rows;
    size_t batch_size;
    std::vector<size_t> sizes;
  };
  // Covers a remainder, an exact fit, a batch size above the row count, single-row batches and no
  // rows, which gives no batches rather than one empty batch.
  for (const auto& [num_rows, batch_size, sizes] : std::vector<Case>{
           {10, 4, {4, 4, 2}}, {10, 10, {10}}, {10, 64, {10}}, {3, 1, {1, 1, 1}}, {0, 4, {}}}) {
    auto batches = toTensors(rows(num_rows), {OutputColumns("ids")}, batch_size);
    std::vector<size_t> actual;
    for (const auto& batch : batches) {
      actual.push_back(batch.at(0)->batchSize());
    }
    EXPECT_EQ(actual, sizes) << num_rows << " rows, batches of " << batch_size;
  }

  // The batch count comes from the rows, not the records: ten rows by 4 still make three batches,
  // each without tensors.
  EXPECT_EQ(toTensors(rows(10), {}, 4), TensorBatches(3));
  expectError<std::invalid_argument>([] { toTensors(rows(10), {OutputColumns("ids")}, 0); },
                                     "Invalid parameter: batch_size must be greater than 0.");
}

TEST(ToTensors, FillsValuesByTheRecordsRule) {
  ColumnMap columns({{"ids", ArrayColumn<uint32_t>::make({{1, 2, 3}, {}, {4, 4}}, 10)},
                     {"one", ValueColumn<uint32_t>::make({7, 8, 9}, 10)}});
  // The values are compared exactly, so the expected third has to be the same float the conversion
  // produces.
  const float third = static_cast<float>(1.0 / 3.0);
  auto batch = toSingleTensorBatch(columns, {OutputColumns("ids", ValueFillType::SumToOne),
                                             OutputColumns("ids", ValueFillType::Ones),
                                             OutputColumns("one", ValueFillType::SumToOne)});
  ASSERT_EQ(batch.size(), 3u);
  // SumToOne gives each entry 1 / row length: a third for three ids, 0.5 for two. The repeated id
  // 4 counts twice and is not merged, and an empty row stays empty instead of dividing by zero.
  EXPECT_EQ(tensorValues(*batch[0]), (ValueRows{{third, third, third}, {}, {0.5F, 0.5F}}));
  EXPECT_EQ(tensorIds(*batch[0]), (IdRows{{1, 2, 3}, {}, {4, 4}}));
  EXPECT_EQ(tensorValues(*batch[1]), (ValueRows{{1.0F, 1.0F, 1.0F}, {}, {1.0F, 1.0F}}));
  // A token value column gives vectors of exactly one entry.
  EXPECT_EQ(tensorIds(*batch[2]), (IdRows{{7}, {8}, {9}}));
  EXPECT_EQ(tensorValues(*batch[2]), (ValueRows{{1.0F}, {1.0F}, {1.0F}}));

  auto empty_rows =
      toSingleTensorBatch(ColumnMap({{"ids", ArrayColumn<uint32_t>::make({{}, {}}, 10)}}),
                          {OutputColumns("ids", ValueFillType::SumToOne)});
  EXPECT_EQ(tensorIds(*empty_rows[0]), (IdRows{{}, {}}));
  // Two rows without a single entry still form a batch of two, but there are no values for the
  // pointer to refer to.
  EXPECT_EQ(empty_rows[0]->activationsPtr(), nullptr);
}

TEST(ToTensors, ARowWhoseValuesDoNotMatchItsIdsFailsWhateverTheBatchSize) {
  IdRows ids(10, std::vector<uint32_t>{1, 2});
  ValueRows vals(10, std::vector<float>{0.1F, 0.2F});
  // Row 7 keeps two ids but only one value.
  vals[7].pop_back();
  ColumnMap columns({{"ids", ArrayColumn<uint32_t>::make(std::move(ids), 5)},
                     {"vals", ArrayColumn<float>::make(std::move(vals))}});
  // The message must give the row's position in the whole map. With batches of 4, row 7 is row 3
  // of the second batch, yet the error still says 7.
  for (size_t batch_size : {1, 3, 4, 10}) {
    expectError<std::invalid_argument>(
        [&] { toTensors(columns, {OutputColumns("ids", "vals")}, batch_size); },
        "Indices size does not batch values size in row 7.");
  }
}

TEST(ToTensors, RefusesRecordsTheMapCannotServe) {
  ColumnMap columns({{"ids", ArrayColumn<uint32_t>::make({{1}}, 5)},
                     {"free", ArrayColumn<uint32_t>::make({{1}})},
                     {"text", ValueColumn<std::string>::make({"a"})}});
  expectError<std::invalid_argument>(
      [&] { toTensors(columns, {OutputColumns("free")}, 1); },
      "No dimension found for column 'free'. Indices must have dimension to convert to tensor.");
  expectError<std::invalid_argument>([&] { toTensors(columns, {OutputColumns("text")}, 1); },
                                     "Column 'text' cannot be converted to ArrayColumn.");
  // "ids" exists but holds integers, and a values column must hold floats, so the type is refused
  // just as text is.
  expectError<std::invalid_argument>([&] { toTensors(columns, {OutputColumns("ids", "ids")}, 1); },
                                     "Column 'ids' cannot be converted to ArrayColumn.");
  // The first record is valid, so one good record does not hide a missing column in a later one.
  EXPECT_THROW(toTensors(columns, {OutputColumns("ids"), OutputColumns("missing")}, 1),
               std::invalid_argument);

  // The columns are looked up and checked even without rows.
  ColumnMap no_rows({{"free", ArrayColumn<uint32_t>::make({})}});
  EXPECT_THROW(toTensors(no_rows, {OutputColumns("free")}, 4), std::invalid_argument);
  // Zero rows make zero batches, so there is no first batch to return.
  EXPECT_THROW(toSingleTensorBatch(rows(0), {OutputColumns("ids")}), std::out_of_range);
}

TEST(ToInputLabelTensors, ConvertsInputsAndLabelsOverTheSameRows) {
  auto [inputs, labels] =
      toInputLabelTensors(rows(5), {OutputColumns("ids", "vals")}, {OutputColumns("ids")}, 2);
  ASSERT_EQ(inputs.size(), 3u);
  ASSERT_EQ(labels.size(), 3u);
  for (size_t w = 0; w < 3; w++) {
    // Both sides read "ids", so equal ids in each batch show that inputs and labels were cut at
    // the same rows.
    EXPECT_EQ(tensorIds(*inputs[w][0]), tensorIds(*labels[w][0]));
  }
  // Five rows by 2 leave row 4 alone in the last batch, with one entry of 4.5.
  EXPECT_EQ(tensorValues(*inputs[2][0]), (ValueRows{{4.5F}}));
}

}  // namespace
}  // namespace kestrin::data
