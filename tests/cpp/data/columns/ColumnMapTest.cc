/*
 * Exercises a map of named columns that share one row count, from construction and lookup through
 * shuffle, permute, concat and split to building from samples or delimited text. Each test builds
 * small maps, runs an operation and reads the result back by column name. Much of it is about
 * ownership: maps hold shared column pointers, concat empties both maps and split empties its own,
 * while a refused concat or split must leave its inputs usable. Columns held under two names get
 * special attention, because moving their rows twice would lose data.
 */
#include "data/columns/ColumnMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "dataset/CsvDataSource.h"
#include "dataset/FileDataSource.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

ColumnPtr strings(std::vector<std::string> values) {
  return ValueColumn<std::string>::make(std::move(values));
}

// Leaving dim out gives a column with no dimension, which concat treats as different from any
// dimension that is set.
ColumnPtr tokens(std::vector<uint32_t> values, std::optional<size_t> dim = std::nullopt) {
  return ValueColumn<uint32_t>::make(std::move(values), dim);
}

// The names are sorted so that the comparisons do not depend on the order in which the map lists
// them.
std::vector<std::string> sortedNames(const ColumnMap& map) {
  auto names = map.columns();
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ColumnMap, ChecksRowCountsOnConstructionAndInsertion) {
  expectError<std::invalid_argument>(
      [] {
        ColumnMap({{"a", strings({"x"})}, {"b", strings({"x", "y"})}});
      },
      "All columns must have the same number of rows.");

  ColumnMap map({{"a", strings({"x", "y"})}});
  expectError<std::invalid_argument>(
      [&] { map.setColumn("b", strings({"x"})); },
      "Cannot insert a Column with a different number of rows into a ColumnMap.");
  // Setting an existing name replaces the column, and the new one may hold another type as long as
  // it has the map's two rows.
  map.setColumn("a", tokens({1, 2}));
  EXPECT_EQ(valuesOf<uint32_t>(map, "a"), (std::vector<uint32_t>{1, 2}));

  // A map built from no columns has zero rows and does not take on the length of the first column
  // inserted, so a column of one row is refused and an empty one fits.
  ColumnMap empty({});
  EXPECT_EQ(empty.numRows(), 0u);
  EXPECT_THROW(empty.setColumn("a", strings({"x"})), std::invalid_argument);
  empty.setColumn("a", strings({}));
  EXPECT_TRUE(empty.containsColumn("a"));
}

TEST(ColumnMap, TypedGettersShareColumnsAndNameWhatIsMissing) {
  auto ids = tokens({3});
  ColumnMap map({{"ids", ids}});
  // Comparing pointers shows that the map hands out the column itself and not a copy. The same
  // value column can then be read as an array column, whose rows have length one.
  EXPECT_EQ(map.getColumn("ids"), ids);
  EXPECT_EQ(map.getArrayColumn<uint32_t>("ids")->row(0)[0], 3u);
  EXPECT_EQ(map.getValueColumn<uint32_t>("ids")->value(0), 3u);

  expectError<std::invalid_argument>(
      [&] { map.getArrayColumn<float>("nope"); },
      "Unable to find column with name 'nope'. ColumnMap contains columns ['ids'].");
  // The name exists here, so the failure comes from the element type: the column holds uint32_t,
  // not strings.
  expectError<std::invalid_argument>([&] { map.getArrayColumn<std::string>("ids"); },
                                     "Column 'ids' cannot be converted to ArrayColumn.");
  map.setColumn("rows", ArrayColumn<uint32_t>::make({{1, 2}}));
  // The conversion works in one direction. A value column can be read as array rows, but a column
  // with two entries in a row has no single value to give.
  expectError<std::invalid_argument>([&] { map.getValueColumn<uint32_t>("rows"); },
                                     "Column 'rows' cannot be converted to ValueColumn.");
  expectError<std::invalid_argument>(
      [] { ColumnMap({}).getColumn("x"); },
      "Unable to find column with name 'x'. ColumnMap contains columns [].");
}

TEST(ColumnMap, SelectAndDropColumns) {
  ColumnMap map({{"a", strings({"1", "2"})}, {"b", strings({"3", "4"})}});
  // Asking for a name twice gives one entry, and the new map shares the column with its source.
  auto selected = map.selectColumns({"b", "b"});
  EXPECT_EQ(selected.columns(), std::vector<std::string>{"b"});
  EXPECT_EQ(selected.getColumn("b"), map.getColumn("b"));
  EXPECT_THROW(map.selectColumns({"c"}), std::invalid_argument);

  map.dropColumn("a");
  expectError<std::runtime_error>([&] { map.dropColumn("a"); },
                                  "Cannot drop column 'a' from column map with columns ['b'].");
  map.dropColumn("b");
  // The row count outlives the last column, so it cannot be worked out from the columns that
  // remain.
  EXPECT_EQ(map.numRows(), 2u);
  EXPECT_TRUE(map.columns().empty());
}

// The order a seed gives, worked out from the generator's raw outputs:
// position i swaps with i + j, j the low bits of one output, redrawn while
// not below the rows left.
std::vector<size_t> expectedShuffle(size_t n, uint32_t seed) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 generator(seed);
  // The last position needs no draw because a single row is left. Writing i + 1 < n instead of i <
  // n - 1 also keeps n = 0 from wrapping around.
  for (size_t i = 0; i + 1 < n; i++) {
    const size_t left = n - i;
    // This is the smallest run of low one bits that covers left - 1. With 7 rows left,
    // bit_width(6) is 3 and the mask is 7, so a draw of 7 is rejected; with 4 left the mask is 3
    // and each draw fits.
    const uint32_t mask = (uint32_t(1) << std::bit_width(left - 1)) - 1;
    size_t j;
    // Redrawing keeps every j equally likely, which a remainder would not. Each rejected draw uses
    // up a generator output, so the shuffle under test has to reject in the same places to stay in
    // step.
    do {
      j = generator() & mask;
    } while (j >= left);
    std::swap(order[i], order[i + j]);
  }
  return order;
}

TEST(ColumnMapShuffle, FollowsTheSeedAndKeepsRowsTogether) {
  // With n = 2 there is one draw with mask 1 and nothing to reject. The larger sizes pass through
  // counts that are not powers of two, where a draw can be rejected.
  for (auto [n, seed] : {std::pair<uint32_t, uint32_t>{2, 1}, {7, 42}, {100, 3}, {1000, 9}}) {
    std::vector<uint32_t> ids(n);
    std::vector<std::string> texts(n);
    // Each row carries its index as a number and as text, so columns reordered differently would
    // no longer agree.
    for (uint32_t i = 0; i < n; i++) {
      ids[i] = i;
      texts[i] = std::to_string(i);
    }
    ColumnMap map({{"ids", tokens(ids)}, {"texts", strings(texts)}});
    map.shuffle(seed);

    auto expected = expectedShuffle(n, seed);
    auto shuffled = valuesOf<uint32_t>(map, "ids");
    // Since ids started as 0, 1, 2 and so on, the values read back are the order itself.
    ASSERT_EQ(std::vector<size_t>(shuffled.begin(), shuffled.end()), expected) << n;
    for (uint32_t i = 0; i < n; i++) {
      ASSERT_EQ(valuesOf<std::string>(map, "texts")[i], std::to_string(shuffled[i]));
    }
  }

  ColumnMap empty({});
  EXPECT_NO_THROW(empty.shuffle(1));
}

TEST(ColumnMapShuffle, ReordersAColumnHeldUnderTwoNamesOnce) {
  auto shared = tokens({0, 1, 2, 3, 4, 5});
  // Column c has its own storage and serves as the yardstick. Reordering the shared column once
  // for each name would apply the order twice, and a would no longer match c.
  ColumnMap map({{"a", shared}, {"b", shared}, {"c", tokens({0, 1, 2, 3, 4, 5})}});
  map.shuffle(11);
  EXPECT_EQ(valuesOf<uint32_t>(map, "a"), valuesOf<uint32_t>(map, "c"));
  // The order for this seed must not be the identity, since applying the identity twice looks the
  // same as applying it once and the check above would prove nothing.
  EXPECT_NE(valuesOf<uint32_t>(map, "c"), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(ColumnMapPermute, GathersRowsIntoANewMap) {
  ColumnMap map({{"a", tokens({0, 1, 2, 3, 4})}});
  // The argument is a list of source rows, not a strict permutation: row 4 is taken twice, rows 1
  // to 3 are left out, and the result is as long as the list.
  auto permuted = map.permute({4, 4, 0});
  EXPECT_EQ(permuted.numRows(), 3u);
  EXPECT_EQ(valuesOf<uint32_t>(permuted, "a"), (std::vector<uint32_t>{4, 4, 0}));
  EXPECT_EQ(valuesOf<uint32_t>(map, "a"), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // With no columns there is nothing to gather, so the indices are not refused and the result has
  // zero rows instead of three.
  EXPECT_EQ(ColumnMap({}).permute({0, 1, 2}).numRows(), 0u);
}

TEST(ColumnMapConcat, AppendsRowsAndEmptiesBothMaps) {
  ColumnMap first({{"t", strings({"a", "b"})}, {"ids", tokens({1, 2}, 10)}});
  ColumnMap second({{"t", strings({"c"})}, {"ids", tokens({3}, 10)}});
  auto joined = first.concat(second);
  EXPECT_EQ(joined.numRows(), 3u);
  EXPECT_EQ(valuesOf<std::string>(joined, "t"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(valuesOf<uint32_t>(joined, "ids"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(joined.getColumn("ids")->dim(), 10u);
  // The argument is spent along with the map the call is made on, which is why both are checked.
  for (const auto* spent : {&first, &second}) {
    EXPECT_EQ(spent->numRows(), 0u);
    EXPECT_TRUE(spent->columns().empty());
  }
}

TEST(ColumnMapConcat, RefusedConcatLeavesBothMapsAsTheyWere) {
  struct Case {
    const char* what;
    ColumnPtr late_first;
    ColumnPtr late_second;
    std::string message;
  };
  // Every map also holds a column that concatenates fine, so whichever order
  // the columns are visited in, a late refusal must not have moved it.
  std::vector<Case> cases = {
      {"dimensions", tokens({1}, 100), tokens({2}),
       "Cannot concatenate column 'late'. The dimensions don't match between column maps."},
      {"kinds", tokens({1}, 5), ArrayColumn<uint32_t>::make({{2}}, 5),
       "Can only concatenate value columns of the same type."},
  };
  // In the second case both late columns have dimension 5, so the dimensions agree and the refusal
  // comes from appending an array column to a value column.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnMap first({{"fine", strings({"a"})}, {"late", c.late_first}});
    ColumnMap second({{"fine", strings({"b"})}, {"late", c.late_second}});
    expectError<std::invalid_argument>([&] { first.concat(second); }, c.message);
    EXPECT_EQ(valuesOf<std::string>(first, "fine"), std::vector<std::string>{"a"});
    EXPECT_EQ(valuesOf<std::string>(second, "fine"), std::vector<std::string>{"b"});
    EXPECT_EQ(first.getColumn("late")->numRows(), 1u);
    EXPECT_EQ(second.getColumn("late")->numRows(), 1u);
  }

  ColumnMap map({{"a", strings({"x"})}});
  // The same map on both sides is refused as a map. The copy further down is a different map with
  // the same names, so it gets past this check and is refused for its shared column instead.
  expectError<std::invalid_argument>([&] { map.concat(map); },
                                     "Cannot concatenate a ColumnMap with itself.");
  ColumnMap other({{"b", strings({"y"})}});
  expectError<std::invalid_argument>(
      [&] { map.concat(other); },
      "Cannot call concat on ColumnMaps with different columns. One ColumnMap has columns ['a'] "
      "and the other has columns ['b'].");

  // A copy shares its columns, so concatenating it would join a column with
  // itself.
  ColumnMap copy = map;
  expectError<std::invalid_argument>([&] { map.concat(copy); },
                                     "Cannot concatenate a column with itself.");
  // The row has to survive all three refusals above.
  EXPECT_EQ(valuesOf<std::string>(map, "a"), std::vector<std::string>{"x"});
}

TEST(ColumnMapConcat, ColumnsHeldUnderTwoNamesAreSpentOnce) {
  auto shared = strings({"a"});
  auto partner = strings({"b"});
  // Both names pair the same two columns, so one join serves x and y and its result is shared. A
  // second join would find the strings already moved out.
  ColumnMap first({{"x", shared}, {"y", shared}});
  ColumnMap second({{"x", partner}, {"y", partner}});
  auto joined = first.concat(second);
  EXPECT_EQ(valuesOf<std::string>(joined, "x"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(joined.getColumn("x"), joined.getColumn("y"));

  auto again = strings({"a"});
  // Here the shared column meets a different partner under each name. Its strings can be moved
  // into one result but not two, so the call is refused with nothing moved.
  ColumnMap mixed_first({{"x", again}, {"y", again}});
  ColumnMap mixed_second({{"x", strings({"b"})}, {"y", strings({"c"})}});
  EXPECT_THROW(mixed_first.concat(mixed_second), std::invalid_argument);
  EXPECT_EQ(valuesOf<std::string>(mixed_first, "x"), std::vector<std::string>{"a"});
  EXPECT_EQ(valuesOf<std::string>(mixed_first, "y"), std::vector<std::string>{"a"});

  // A column on both sides, each time with a different partner.
  auto both = strings({"m"});
  // Under x the column would be appended to p, and under y it would have q appended to it, so its
  // one string would be needed in two results.
  ColumnMap crossed_first({{"x", strings({"p"})}, {"y", both}});
  ColumnMap crossed_second({{"x", both}, {"y", strings({"q"})}});
  EXPECT_THROW(crossed_first.concat(crossed_second), std::invalid_argument);
  EXPECT_EQ(valuesOf<std::string>(crossed_second, "x"), std::vector<std::string>{"m"});
}

// Numbers are copied, so a numeric column under two names joins each of its
// partners, on either side, as separate columns would, dimension included.
TEST(ColumnMapConcat, NumericColumnsHeldUnderTwoNamesAreCopiedForEachPartner) {
  auto decimal = [](float value) { return ValueColumn<float>::make({value}); };
  auto shared = decimal(1);
  ColumnMap first({{"p", shared}, {"q", shared}});
  // The shared 1 must end up in front of 2 under p and in front of 3 under q, so the first join
  // must not use it up for the second.
  ColumnMap second({{"p", decimal(2)}, {"q", decimal(3)}});
  auto joined = first.concat(second);
  EXPECT_EQ(valuesOf<float>(joined, "p"), (std::vector<float>{1, 2}));
  EXPECT_EQ(valuesOf<float>(joined, "q"), (std::vector<float>{1, 3}));
  // A join clears the dimension of the columns it spends. This checks that the second result did
  // not pick up a cleared one.
  EXPECT_EQ(joined.getColumn("q")->dim(), 1u);
  EXPECT_EQ(first.numRows() + second.numRows(), 0u);

  auto a = tokens({1}, 8);
  auto b = tokens({2}, 8);
  // Each column stands on the left of one pair and on the right of the other: x joins a with b and
  // y joins b with a.
  ColumnMap crossed_first({{"x", a}, {"y", b}});
  ColumnMap crossed_second({{"x", b}, {"y", a}});
  auto crossed = crossed_first.concat(crossed_second);
  EXPECT_EQ(valuesOf<uint32_t>(crossed, "x"), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(valuesOf<uint32_t>(crossed, "y"), (std::vector<uint32_t>{2, 1}));

  // A value column appended to array columns is left untouched by each.
  auto ids = tokens({5}, 8);
  auto rows = [](uint32_t id) { return ArrayColumn<uint32_t>::make({{id}}, 8); };
  // Array columns on the left and value columns on the right is the mix that concat accepts, and
  // here the single id 5 has to become the last row of both results.
  ColumnMap arrays({{"x", rows(1)}, {"y", rows(2)}});
  ColumnMap values({{"x", ids}, {"y", ids}});
  auto appended = arrays.concat(values);
  EXPECT_EQ(testing::arrayRows<uint32_t>(appended, "x"),
            (std::vector<std::vector<uint32_t>>{{1}, {5}}));
  EXPECT_EQ(testing::arrayRows<uint32_t>(appended, "y"),
            (std::vector<std::vector<uint32_t>>{{2}, {5}}));

  // Moved into one pair and copied into another is still refused.
  auto texts = strings({"s"});
  auto text_rows = ArrayColumn<std::string>::make({{"r"}});
  // Under x the strings would be copied in as rows behind an array column, while under y they
  // would be moved into a value column. The copy could then find them gone, depending on which
  // pair came first.
  ColumnMap mixed_first({{"x", text_rows}, {"y", texts}});
  ColumnMap mixed_second({{"x", texts}, {"y", strings({"t"})}});
  EXPECT_THROW(mixed_first.concat(mixed_second), std::invalid_argument);
  EXPECT_EQ(valuesOf<std::string>(mixed_first, "y"), std::vector<std::string>{"s"});
}

TEST(ColumnMapSplit, MovesRowsIntoTwoMapsAndEmptiesThisOne) {
  // Names a and b share one column, so split has to divide it once and give both names the same
  // rows. Dividing it again would find no rows left.
  auto make = [] {
    auto shared = tokens({0, 1, 2, 3});
    return ColumnMap({{"a", shared}, {"b", shared}, {"t", strings({"w", "x", "y", "z"})}});
  };
  auto map = make();
  auto [head, tail] = map.split(1);
  EXPECT_EQ(head.numRows(), 1u);
  EXPECT_EQ(valuesOf<uint32_t>(tail, "a"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(valuesOf<uint32_t>(tail, "b"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(valuesOf<std::string>(tail, "t"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(map.numRows(), 0u);
  EXPECT_TRUE(map.columns().empty());

  auto whole = make();
  // Offset 0 is valid: the first part keeps all the column names but has no rows, and the second
  // part takes all four.
  auto [none, all] = whole.split(0);
  EXPECT_EQ(none.numRows(), 0u);
  EXPECT_EQ(sortedNames(none), (std::vector<std::string>{"a", "b", "t"}));
  EXPECT_EQ(all.numRows(), 4u);

  auto intact = make();
  // Valid offsets are below the row count, here 0 to 3, so a split cannot leave the second part
  // without rows.
  expectError<std::invalid_argument>([&] { intact.split(4); },
                                     "invalid split offset 4 for ColumnMap with 4 rows.");
  EXPECT_EQ(intact.numRows(), 4u);
  // With zero rows no offset is below the count, and even 0 is refused.
  expectError<std::invalid_argument>([] { ColumnMap({}).split(0); },
                                     "invalid split offset 0 for ColumnMap with 0 rows.");
}

TEST(ColumnMapFromSamples, BuildsOneStringColumnPerKey) {
  auto one = ColumnMap::fromMapInput({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(one.numRows(), 1u);
  EXPECT_EQ(valuesOf<std::string>(one, "b"), std::vector<std::string>{"y"});
  EXPECT_EQ(one.getColumn("a")->dim(), std::nullopt);
  EXPECT_EQ(ColumnMap::fromMapInput({}).numRows(), 0u);

  auto batch = ColumnMap::fromMapInputBatch({{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}});
  EXPECT_EQ(valuesOf<std::string>(batch, "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(valuesOf<std::string>(batch, "b"), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(ColumnMap::fromMapInputBatch({}).numRows(), 0u);
  // Two samples without keys still give zero rows, since there is no column to hold an entry for
  // them.
  EXPECT_EQ(ColumnMap::fromMapInputBatch(MapInputBatch(2)).numRows(), 0u);
}

TEST(ColumnMapFromSamples, RefusesSamplesWithOtherKeys) {
  // The last two would build columns of equal length that mix samples in a row.
  const std::vector<MapInputBatch> batches = {
      {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}}},
      {{{"a", "1"}}, {{"b", "2"}}},
      {{{"a", "1"}, {"b", "x"}}, {{"a", "2"}}, {{"b", "y"}}},
  };
  // In the last batch, a collects 1 and 2 while b collects x and y. Both columns have two entries
  // although there are three samples, so comparing lengths would accept them and put 2 and y, from
  // different samples, in one row.
  for (const auto& batch : batches) {
    expectError<std::invalid_argument>([&] { ColumnMap::fromMapInputBatch(batch); },
                                       "All columns must have the same number of rows.");
  }
}

TEST(ColumnMapFromDelimitedSource, ReadsHeaderNamedStringColumns) {
  auto lines = std::make_shared<testing::VectorDataSource>(
      std::vector<std::string>{"id,text,id", "1,\"a,b\",x", "", "2,\"line\nbreak\",y"});
  dataset::CsvDataSource records(lines, ',');
  auto map = ColumnMap::fromDelimitedSource(records, ',');
  // The blank line between the two records does not become a row when the lines come through the
  // record reader. The test after this one reads a file directly, where a blank line does count.
  EXPECT_EQ(map.numRows(), 2u);
  EXPECT_EQ(sortedNames(map), (std::vector<std::string>{"id", "text"}));
  EXPECT_EQ(valuesOf<std::string>(map, "text"), (std::vector<std::string>{"a,b", "line\nbreak"}));
  // A repeated header name keeps its last column.
  EXPECT_EQ(valuesOf<std::string>(map, "id"), (std::vector<std::string>{"x", "y"}));

  testing::VectorDataSource header_only({"a;b"});
  auto empty = ColumnMap::fromDelimitedSource(header_only, ';');
  // A header without rows is accepted and gives its named columns with no entries.
  EXPECT_EQ(empty.numRows(), 0u);
  EXPECT_EQ(sortedNames(empty), (std::vector<std::string>{"a", "b"}));
}

// Every further line is a row, an empty one included, so the first line
// that does not fit is the one reported.
TEST(ColumnMapFromDelimitedSource, ReadsEveryLineOfAFileAsARow) {
  const std::string path = ::testing::TempDir() + "column_map_lines.csv";
  auto fromFile = [&](const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path) << text;
    dataset::FileDataSource file(path);
    return ColumnMap::fromDelimitedSource(file, ',');
  };
  // Under a header with one column, a blank line splits into one empty field, so it fits and
  // becomes an empty entry.
  EXPECT_EQ(valuesOf<std::string>(fromFile("a\n1\n\n3\n"), "a"),
            (std::vector<std::string>{"1", "", "3"}));
  // With two columns the blank line counts as one entry and no longer fits. It is reported ahead
  // of the line with three entries, and the message ends with the text of the line, which is
  // empty.
  expectError<std::invalid_argument>(
      [&] { fromFile("a,b\n1,2\n\n1,2,3\n"); },
      "Received a row with a different number of entries than in the header. Expected 2 "
      "entries but received 1 entries. Line: ");
  std::filesystem::remove(path);
}

// The first bad line's error wins, whether the line has the wrong number
// of fields, fails to split or fails to be read, and however the lines fall
// into the batches split in parallel.
TEST(ColumnMapFromDelimitedSource, ReportsTheFirstBadLine) {
  const std::string mismatch =
      "Received a row with a different number of entries than in the header. Expected 2 "
      "entries but received 3 entries. Line: 1,2,3";
  const std::string unsplit = "Found unexpected unquoted newline in: \"x\ny\"";
  const std::string unread = "Reached EOF without closing quoted column.";
  // These are well-formed rows of two fields. Large counts of them put distance between the bad
  // lines, so that these can fall into different batches.
  auto many = [](size_t count) { return std::vector<std::string>(count, "a,b"); };
  auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> lines = {"text,id"};
    for (auto& part : parts) {
      lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
  };
  struct Case {
    std::vector<std::string> lines;
    // Read through the CSV record reader, which fails on an unclosed quote.
    bool assembled;
    std::string message;
  };
  // The second and third cases hold the same two bad lines in opposite order, so the error must be
  // chosen by position and not by kind. In the first and fourth, an unclosed quote follows the
  // mismatch, so a failed read must not hide an error in a line already read.
  const std::vector<Case> cases = {
      {{"text,id", "hello world,1", "1,2,3", "\"unclosed,4"}, true, mismatch},
      {joined({many(500), {"1,2,3"}, many(400), {"x\ny"}, many(100)}), false, mismatch},
      {joined({many(500), {"x\ny"}, many(400), {"1,2,3"}, many(100)}), false, unsplit},
      {joined({many(70000), {"1,2,3"}, {"\"open"}}), true, mismatch},
      {joined({many(70000), {"\"open"}}), true, unread},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<testing::VectorDataSource>(c.lines);
    dataset::CsvDataSource records(lines, ',');
    expectError<std::invalid_argument>(
        [&] {
          // Without the record reader, the line with a newline between x and y reaches the
          // splitter as it stands, with the newline outside quotes, and that is the splitting
          // error being tested.
          if (c.assembled) {
            ColumnMap::fromDelimitedSource(records, ',');
          } else {
            ColumnMap::fromDelimitedSource(*lines, ',');
          }
        },
        c.message);
  }
}

TEST(ColumnMapFromDelimitedSource, RefusesEmptySourcesAndRaggedRows) {
  testing::VectorDataSource nothing({});
  // Without a header line there are no column names, so a source with no lines is an error, while
  // a header alone is accepted in an earlier test.
  expectError<std::invalid_argument>([&] { ColumnMap::fromDelimitedSource(nothing, ','); },
                                     "Source was found to be empty.");
  testing::VectorDataSource ragged({"a\tb", "1\t2", "1\t\"2\"\t3"});
  // The source line has quotes around its 2, but the message shows the fields without them, joined
  // again by the delimiter.
  expectError<std::invalid_argument>(
      [&] { ColumnMap::fromDelimitedSource(ragged, '\t'); },
      "Received a row with a different number of entries than in the header. Expected 2 "
      "entries but received 3 entries. Line: 1\t2\t3");
}

}  // namespace
}  // namespace kestrin::data
