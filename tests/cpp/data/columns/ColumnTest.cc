/*
 * Exercises the two kinds of column, value columns with one entry per row and array columns with a
 * list per row, through make, row access, shuffle, permute, concat and split. Columns are built
 * with make, put through an operation and read back by the helpers below. A refused call must
 * leave its inputs as they were. A successful concat or split spends its inputs, and what a spent
 * column still shows depends on its element type, its partner and the operation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;

// Reads either kind of column as lists, since a value column also offers its rows, each of length
// one. The reference cast throws std::bad_cast when T is not the element type, so a wrong guess
// fails the test.
template <class T>
std::vector<std::vector<T>> rowsOf(const Column& column) {
  const auto& rows = dynamic_cast<const ArrayColumnBase<T>&>(column);
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < rows.numRows(); i++) {
    auto row = rows.row(i);
    out.emplace_back(row.begin(), row.end());
  }
  return out;
}

ValueColumnPtr<std::string> abc() { return ValueColumn<std::string>::make({"a", "b", "c"}); }

// The strings are returned as a copy, so a later shuffle or concat cannot change what was read.
std::vector<std::string> valuesOf(const ColumnPtr& column) {
  return dynamic_cast<const ValueColumn<std::string>&>(*column).data();
}

TEST(ColumnMake, ChecksIdsAndRowLengthsAgainstTheDimension) {
  expectError<std::invalid_argument>(
      [] {
        // Ids must be below the dimension, so 10 is refused for dimension 10, while 9 is accepted
        // further down.
        ArrayColumn<uint32_t>::make({{1, 2}, {10}}, 10);
      },
      "Invalid index 10 for TokenArrayColumn with dimension 10.");
  expectError<std::invalid_argument>(
      [] {
        // Both 7 and 9 are too large for dimension 5, and the message names the first of them.
        ValueColumn<uint32_t>::make({1, 7, 9}, 5);
      },
      "Invalid index 7 for TokenColumn with dimension 5.");
  // For decimal rows a given dimension is the exact row length: a row of two does not match 3, and
  // neither does an empty row.
  for (auto rows :
       {std::vector<std::vector<float>>{{1, 2, 3}, {1, 2}}, std::vector<std::vector<float>>{{}}}) {
    expectError<std::invalid_argument>(
        [&] { ArrayColumn<float>::make(std::move(rows), 3); },
        "Not all rows in DecimalArray column match provided dimension.");
  }

  // For token rows the dimension bounds the ids and not the row length, so rows of two and of zero
  // ids can stand together.
  EXPECT_NO_THROW(ArrayColumn<uint32_t>::make({{9, 0}, {}}, 10));
  // With no dimension given there is nothing to check against: the id 500 passes, and so do the
  // decimal rows of different lengths below.
  EXPECT_EQ(ArrayColumn<uint32_t>::make({{10, 500}})->dim(), std::nullopt);
  EXPECT_EQ(ArrayColumn<float>::make({{1}, {1, 2, 3}})->numRows(), 2u);
  // For strings the dimension is recorded without being compared with the row length, which is 1
  // here and not 7.
  EXPECT_EQ(ArrayColumn<std::string>::make({{"x"}}, 7)->dim(), 7u);
}

TEST(ColumnMake, SetsTheDimensionOfValueKinds) {
  // Float values get dimension 1 without being asked, which is what lets them be appended to
  // decimal arrays of dimension 1.
  EXPECT_EQ(ValueColumn<float>::make({0.5f})->dim(), 1u);
  EXPECT_EQ(ValueColumn<std::string>::make({"x"})->dim(), std::nullopt);
  EXPECT_EQ(ValueColumn<int64_t>::make({-3})->dim(), std::nullopt);
  EXPECT_EQ(ValueColumn<uint32_t>::make({4}, 5)->dim(), 5u);
}

TEST(ColumnMake, RefusedStorageIsLeftWithTheCaller) {
  std::vector<uint32_t> values = {1, 7, 9};
  EXPECT_THROW(ValueColumn<uint32_t>::make(std::move(values), 5), std::invalid_argument);
  // Reading the vector after std::move is deliberate. The move is only a cast, and make may take
  // the storage only once its checks have passed, so a refusal leaves the values here.
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 7, 9}));

  std::vector<std::vector<uint32_t>> rows = {{3}, {12}};
  EXPECT_THROW(ArrayColumn<uint32_t>::make(std::move(rows), 10), std::invalid_argument);
  EXPECT_EQ(rows, (std::vector<std::vector<uint32_t>>{{3}, {12}}));
}

TEST(ColumnRows, AreCheckedViewsAndValueRowsHaveLengthOne) {
  auto values = ValueColumn<uint32_t>::make({4, 8});
  auto row = values->row(1);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], 8u);
  EXPECT_EQ(values->value(0), 4u);
  expectError<std::out_of_range>([&] { values->row(2); }, "ValueColumn::row");
  expectError<std::out_of_range>([&] { values->value(2); }, "ValueColumn::value");

  auto arrays = ArrayColumn<uint32_t>::make({{1, 2, 3}});
  expectError<std::out_of_range>([&] { arrays->row(1); }, "ArrayColumn::row");
  // Access within a row is checked as well, and index 3 is one past the end of a row of three.
  expectError<std::out_of_range>([&] { arrays->row(0)[3]; },
                                 "Cannot access element 3 of Rowreference of length 3.");
}

TEST(ColumnShuffle, ReordersInPlaceAndRefusesBadPermutations) {
  auto values = abc();
  // Position i receives old row order[i], so {2, 0, 1} gives c, a, b. Reading the order the other
  // way round, as where each row goes, would give b, c, a.
  values->shuffle({2, 0, 1});
  EXPECT_EQ(valuesOf(values), (std::vector<std::string>{"c", "a", "b"}));

  auto arrays = ArrayColumn<uint32_t>::make({{1}, {2, 2}, {}}, 3);
  arrays->shuffle({2, 0, 1});
  EXPECT_EQ(rowsOf<uint32_t>(*arrays), (std::vector<std::vector<uint32_t>>{{}, {1}, {2, 2}}));
  EXPECT_EQ(arrays->dim(), 3u);

  for (std::vector<size_t> wrong_length : {std::vector<size_t>{0, 1}, {0, 1, 2, 0}}) {
    auto column = abc();
    expectError<std::invalid_argument>([&] { column->shuffle(wrong_length); },
                                       "Size of permutation must match the number of rows.");
    EXPECT_EQ(valuesOf(column), (std::vector<std::string>{"a", "b", "c"}));
  }
  // Both lists have the right length, so the indices themselves must be checked: the first
  // contains 3, which is out of range, and the second repeats 0 and lacks 2. The check has to
  // finish before any row moves, since the column is compared afterwards.
  for (std::vector<size_t> not_a_permutation : {std::vector<size_t>{0, 3, 1}, {0, 0, 1}}) {
    auto column = abc();
    expectError<std::invalid_argument>(
        [&] { column->shuffle(not_a_permutation); },
        "Invalid permutation for shuffle. Every row index below 3 must appear exactly once.");
    EXPECT_EQ(valuesOf(column), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST(ColumnPermute, GathersCopiesAndLeavesTheSource) {
  auto column = abc();
  EXPECT_EQ(valuesOf(column->permute({2, 0, 2})), (std::vector<std::string>{"c", "a", "c"}));
  EXPECT_EQ(valuesOf(column), (std::vector<std::string>{"a", "b", "c"}));

  // Repeats and other lengths are fine for permute, unlike shuffle, but each index must still be
  // below the row count.
  expectError<std::invalid_argument>(
      [&] { column->permute({5}); },
      "Invalid permutation. Original vector has 3 elements but permutation contains index 5.");

  auto tokens = ArrayColumn<uint32_t>::make({{1, 2}, {3}}, 4);
  auto gathered = tokens->permute({1, 1});
  EXPECT_EQ(rowsOf<uint32_t>(*gathered), (std::vector<std::vector<uint32_t>>{{3}, {3}}));
  // Gathering no rows still gives a column that keeps its dimension.
  auto empty = tokens->permute({});
  EXPECT_EQ(empty->numRows(), 0u);
  EXPECT_EQ(empty->dim(), 4u);
}

TEST(ColumnConcat, JoinsRowsOfTheSameClassAndSpendsBoth) {
  auto first = abc();
  auto second = ValueColumn<std::string>::make({"d"});
  auto joined = first->concat(second);
  EXPECT_EQ(valuesOf(joined), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The strings were moved out, so each spent column keeps its row count with an empty string in
  // every row.
  EXPECT_EQ(valuesOf(first), (std::vector<std::string>(3)));
  EXPECT_EQ(valuesOf(second), (std::vector<std::string>(1)));

  auto decimals = ValueColumn<float>::make({1.5f});
  auto more = ValueColumn<float>::make({2.5f, 3.5f});
  EXPECT_EQ(rowsOf<float>(*decimals->concat(more)),
            (std::vector<std::vector<float>>{{1.5f}, {2.5f}, {3.5f}}));
}

TEST(ColumnConcat, ArrayColumnTakesValueRowsAndLeavesTheValueColumn) {
  auto arrays = ArrayColumn<uint32_t>::make({{1, 2}}, 5);
  auto values = ValueColumn<uint32_t>::make({3, 4}, 5);
  auto joined = arrays->concat(values);
  // The value rows follow {1, 2} as rows of length one. They are copied, so the value column still
  // has its data afterwards.
  EXPECT_EQ(rowsOf<uint32_t>(*joined), (std::vector<std::vector<uint32_t>>{{1, 2}, {3}, {4}}));
  EXPECT_EQ(joined->dim(), 5u);
  EXPECT_EQ(values->data(), (std::vector<uint32_t>{3, 4}));

  auto decimal_rows = ArrayColumn<float>::make({{0.5f}}, 1);
  EXPECT_EQ(decimal_rows->concat(ValueColumn<float>::make({2}))->numRows(), 2u);
}

TEST(ColumnConcat, RefusesMismatchesWithoutTouchingEitherColumn) {
  struct Case {
    const char* what;
    ColumnPtr first;
    ColumnPtr second;
    std::string message;
  };
  const std::string dims = "Can only concatenate columns with the same dimension.";
  // The third case differs in dimension, 5 against 1, and in element type, and its message shows
  // that dimensions are compared first. The cases after it have equal dimensions, or none on
  // either side, so that the type check is reached.
  std::vector<Case> cases = {
      {"dims 5 and 6", ArrayColumn<uint32_t>::make({{1}}, 5), ArrayColumn<uint32_t>::make({{1}}, 6),
       dims},
      {"dim and none", ArrayColumn<uint32_t>::make({{1}}, 5), ArrayColumn<uint32_t>::make({{1}}),
       dims},
      {"dims before types", ValueColumn<uint32_t>::make({0}, 5), ValueColumn<float>::make({1}),
       dims},
      {"value then array", ValueColumn<uint32_t>::make({1}, 5),
       ArrayColumn<uint32_t>::make({{1}}, 5),
       "Can only concatenate value columns of the same type."},
      {"value types", ValueColumn<std::string>::make({"x"}), ValueColumn<int64_t>::make({1}),
       "Can only concatenate value columns of the same type."},
      {"array types", ArrayColumn<uint32_t>::make({{0}}, 1), ArrayColumn<float>::make({{1}}, 1),
       "Can only concatenate array columns of the same type."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectError<std::invalid_argument>([&] { c.first->concat(c.second); }, c.message);
    EXPECT_EQ(c.first->numRows(), 1u);
    EXPECT_EQ(c.second->numRows(), 1u);
  }

  auto column = abc();
  expectError<std::invalid_argument>([&] { column->concat(column); },
                                     "Cannot concatenate a column with itself.");
  EXPECT_EQ(valuesOf(column), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ColumnSplit, MovesRowsIntoTwoPartsKeepingTheDimension) {
  auto make = [] { return ArrayColumn<uint32_t>::make({{0}, {1}, {2}, {3}, {4}}, 9); };
  // For five rows, 0 and 4 are the smallest and the largest valid offsets.
  for (size_t offset : {0u, 4u}) {
    auto column = make();
    auto [head, tail] = column->split(offset);
    EXPECT_EQ(head->numRows(), offset);
    EXPECT_EQ(tail->numRows(), 5 - offset);
    EXPECT_EQ(head->dim(), 9u);
    EXPECT_EQ(tail->dim(), 9u);
    // Row k holds the id k, so the first row of the second part equals the offset.
    EXPECT_EQ(rowsOf<uint32_t>(*tail)[0], std::vector<uint32_t>{uint32_t(offset)});
    EXPECT_EQ(column->numRows(), 0u);
  }

  auto column = make();
  expectError<std::invalid_argument>([&] { column->split(5); },
                                     "invalid split offset 5 for column of length 5.");
  EXPECT_EQ(column->numRows(), 5u);
  expectError<std::invalid_argument>([] { ValueColumn<int64_t>::make({})->split(0); },
                                     "invalid split offset 0 for column of length 0.");

  auto [head, tail] = ValueColumn<int64_t>::make({10, 20, 30})->split(1);
  EXPECT_EQ(dynamic_cast<const ValueColumn<int64_t>&>(*tail).data(),
            (std::vector<int64_t>{20, 30}));
}

// Token columns get a dimension, so that the test sees it cleared.
template <class T>
ValueColumnPtr<T> numbers(std::vector<T> values) {
  // Dimension 8 is just above 7, the largest token id these tests pass in.
  if constexpr (std::is_same_v<T, uint32_t>) {
    return ValueColumn<T>::make(std::move(values), 8);
  } else {
    return ValueColumn<T>::make(std::move(values));
  }
}

// Other holders of a spent value column of numbers (a second map, a Python
// reference) still read its rows; only its dimension is gone.
template <class T>
void expectSpentColumnsKeepTheirValues(const std::vector<T>& values) {
  auto first = numbers(values);
  auto second = numbers(values);
  first->concat(second);
  // Split needs a fresh column, since the concat above has already spent the other two.
  auto whole = numbers(values);
  whole->split(1);
  for (const auto& spent : {first, second, whole}) {
    EXPECT_EQ(spent->data(), values);
    EXPECT_EQ(rowsOf<T>(*spent).size(), values.size());
    EXPECT_EQ(spent->dim(), std::nullopt);
  }
}

TEST(ColumnSpend, ValueColumnsOfNumbersKeepTheirValues) {
  expectSpentColumnsKeepTheirValues<uint32_t>({4, 2, 7});
  expectSpentColumnsKeepTheirValues<float>({0.5f, -1.5f, 2});
  expectSpentColumnsKeepTheirValues<int64_t>({-5, 0, 1700000000});
}

// Holders of a column spent by concat still see its row count, every row
// empty; a column spent by split has no rows left.
TEST(ColumnSpend, ColumnsOfRowListsOrStringsAreEmptied) {
  struct Case {
    const char* what;
    ColumnPtr column;
    ColumnPtr partner;
    // A value column joined to an array column is copied, not spent.
    bool partner_spent = true;
  };
  // This is a function and not a plain list because each loop below spends its columns, and the
  // second loop has to start with full ones.
  auto cases = [] {
    return std::vector<Case>{
        {"strings", abc(), ValueColumn<std::string>::make({"d"})},
        {"token arrays", ArrayColumn<uint32_t>::make({{1, 2}, {3}, {}}, 4),
         ArrayColumn<uint32_t>::make({{2}}, 4)},
        {"decimal arrays", ArrayColumn<float>::make({{0.5f}, {1.5f}, {2.5f, 3.5f}}),
         ArrayColumn<float>::make({{1}})},
        {"string arrays", ArrayColumn<std::string>::make({{"x"}, {"y", "z"}, {"w"}}),
         ArrayColumn<std::string>::make({{"v"}})},
        {"token arrays with token values", ArrayColumn<uint32_t>::make({{1}, {2}, {3}}, 4),
         ValueColumn<uint32_t>::make({2}, 4), false},
    };
  };
  auto expectEmptyRows = [](const Column& column, size_t rows) {
    EXPECT_EQ(column.numRows(), rows);
    EXPECT_EQ(column.dim(), std::nullopt);
    for (size_t i = 0; i < rows; i++) {
      // String value columns are tested first because their rows have length one even when spent,
      // so empty there means an empty string. For the array kinds it means a row of length zero.
      // The reference cast in the last branch throws for any other kind of column.
      if (const auto* strings = dynamic_cast<const ValueColumn<std::string>*>(&column)) {
        EXPECT_EQ(strings->value(i), "") << i;
      } else if (const auto* tokens = dynamic_cast<const ArrayColumnBase<uint32_t>*>(&column)) {
        EXPECT_EQ(tokens->row(i).size(), 0u) << i;
      } else if (const auto* decimals = dynamic_cast<const ArrayColumnBase<float>*>(&column)) {
        EXPECT_EQ(decimals->row(i).size(), 0u) << i;
      } else {
        EXPECT_EQ(dynamic_cast<const ArrayColumnBase<std::string>&>(column).row(i).size(), 0u);
      }
    }
  };
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    c.column->concat(c.partner);
    // Each case has three rows in its column and one in its partner, which is what the fixed
    // counts here and below rely on.
    expectEmptyRows(*c.column, 3);
    if (c.partner_spent) {
      expectEmptyRows(*c.partner, 1);
    }
  }
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    c.column->split(1);
    expectEmptyRows(*c.column, 0);
  }
}

TEST(ColumnOperations, CoverLargeColumnsAcrossThreads) {
  const size_t n = 10000;
  std::vector<std::vector<uint32_t>> rows(n);
  std::vector<size_t> reversed(n);
  for (size_t i = 0; i < n; i++) {
    rows[i] = {uint32_t(i), uint32_t(i + 1)};
    reversed[i] = n - 1 - i;
  }
  auto column = ArrayColumn<uint32_t>::make(std::move(rows));
  // Reversing is its own inverse. The shuffle puts the column in descending order, and permuting
  // it by the same list gathers a copy in ascending order, leaving the column itself to be
  // appended.
  column->shuffle(reversed);
  auto gathered = column->permute(reversed);
  auto joined = gathered->concat(column);
  const auto& all = dynamic_cast<const ArrayColumn<uint32_t>&>(*joined).data();
  ASSERT_EQ(all.size(), 2 * n);
  // The first half therefore ascends from {0, 1} and the second descends, from {9999, 10000} at
  // index n to {0, 1} at the end.
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(all[i], (std::vector<uint32_t>{uint32_t(i), uint32_t(i + 1)}));
    ASSERT_EQ(all[n + i], (std::vector<uint32_t>{uint32_t(n - 1 - i), uint32_t(n - i)}));
  }
}

}  // namespace
}  // namespace kestrin::data
