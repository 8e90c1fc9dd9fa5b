/*
 * Reads JSON lines through JsonIterator and checks how each chunk becomes typed columns. The
 * readOne helper returns the first chunk of a set of lines, and dataOf casts a column to the
 * expected kind, so that a wrong kind fails the test. The cases show that a chunk's first row
 * picks the kind of a column, that later rows are converted to it or refused, and that a failed
 * chunk's lines are gone until restart.
 */
#include "data/iterators/JsonIterator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::VectorDataSource;
using Lines = std::vector<std::string>;

const std::string kKindError =
    "Expected values of fields in row to be string/integer/List[integer]/List[string].";

std::shared_ptr<VectorDataSource> jsonSource(Lines lines) {
  return std::make_shared<VectorDataSource>(std::move(lines), "data.jsonl");
}

// Dereferences the optional from next() unchecked, so the lines must yield at least one chunk. At
// 100 rows per load the short inputs used here fit into one.
ColumnMap readOne(Lines lines, std::vector<std::string> columns) {
  return *JsonIterator(jsonSource(std::move(lines)), std::move(columns), 100).next();
}

// The reference points into the column, so it holds only while the map keeps that column alive;
// the local shared pointer is gone on return. A column of another kind throws with its name
// instead of giving a null pointer.
template <class Column>
const auto& dataOf(const ColumnMap& map, const std::string& name) {
  auto column = std::dynamic_pointer_cast<Column>(map.getColumn(name));
  if (!column) {
    throw std::runtime_error("column '" + name + "' is of another kind");
  }
  return column->data();
}

TEST(JsonIterator, TheFirstLineChoosesEachColumnsKind) {
  auto map = readOne({R"({"a":1,"b":[2,3],"c":"x","d":["y"],"unused":null})",
                      R"({"a":4,"b":[],"c":"z","d":["u","v"]})"},
                     {"a", "b", "c", "d"});
  EXPECT_EQ(map.numRows(), 2u);
  EXPECT_EQ(dataOf<ValueColumn<uint32_t>>(map, "a"), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(dataOf<ArrayColumn<uint32_t>>(map, "b"),
            (std::vector<std::vector<uint32_t>>{{2, 3}, {}}));
  EXPECT_EQ(dataOf<ValueColumn<std::string>>(map, "c"), (Lines{"x", "z"}));
  EXPECT_EQ(dataOf<ArrayColumn<std::string>>(map, "d"), (std::vector<Lines>{{"y"}, {"u", "v"}}));
  for (const auto& name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(map.getColumn(name)->dim(), std::nullopt) << name;
  }
  EXPECT_FALSE(map.containsColumn("unused"));

  // As a first value none of these picks a kind. An empty list is fine in a later row, but here it
  // has no element to judge by.
  for (const auto* value : {"1.5", "[]", "true", "null", "{\"x\":1}", "[1.5]", "[[1]]"}) {
    expectError<std::invalid_argument>(
        [&] { readOne({std::string("{\"a\":") + value + "}"}, {"a"}); }, kKindError);
  }
}

TEST(JsonIterator, LaterLinesConvertAsTheJsonLibraryAllows) {
  // Reals lose their fraction and true becomes 1, so 2.7 is read as 2 and [3.9,true] as [3,1].
  auto map = readOne({R"({"a":1,"b":[1]})", R"({"a":2.7,"b":[3.9,true]})", R"({"a":true,"b":[]})"},
                     {"a", "b"});
  EXPECT_EQ(dataOf<ValueColumn<uint32_t>>(map, "a"), (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(dataOf<ArrayColumn<uint32_t>>(map, "b"),
            (std::vector<std::vector<uint32_t>>{{1}, {3, 1}, {}}));

  // A later value that cannot be converted raises the library's own type_error, not the
  // invalid_argument that a bad first value gets.
  for (const auto& later : Lines{R"({"a":"text"})", R"({"a":[1]})", R"({"a":null})"}) {
    EXPECT_THROW(readOne({R"({"a":1})", later}, {"a"}), nlohmann::json::type_error) << later;
  }
  EXPECT_THROW(readOne({R"({"a":"x"})", R"({"a":1})"}, {"a"}), nlohmann::json::type_error);
  // Parsing is strict: a trailing comma and a comment are both errors.
  EXPECT_THROW(readOne({R"({"a":1})", R"({"a":1,})"}, {"a"}), nlohmann::json::parse_error);
  EXPECT_THROW(readOne({R"({"a":1} // note)"}, {"a"}), nlohmann::json::parse_error);

  // A real the ids cannot hold has no defined conversion: it is refused.
  for (const auto& [later, shown] : std::vector<std::pair<std::string, std::string>>{
           {R"({"a":-1.5,"b":[]})", "-1.5"}, {R"({"a":1,"b":[2,4.5e9]})", "4500000000.0"}}) {
    // A plain reference for the lambda, because some compilers refuse to capture a structured
    // binding.
    const std::string& line = later;
    expectError<std::invalid_argument>(
        [&] {
          // The first line makes both columns integer columns, so the second fails once as a
          // single value and once inside a list. 4.5e9 lies above 2^32 = 4294967296.
          readOne({R"({"a":1,"b":[1]})", line}, {"a", "b"});
        },
        "Expected a token id in [0, 2^32) but found " + shown + ".");
  }
}

TEST(JsonIterator, RowsMustBeObjectsHoldingEveryKey) {
  struct Case {
    Lines lines;
    std::string message;
  };
  // The keys are read in the order a, b. In the last case both rows hold a, so its pass succeeds,
  // and b is then refused for the kind of 1.5 before the second row's missing b matters.
  for (const auto& c : std::vector<Case>{
           {{R"([1,2])"}, "Expected row to be a JSON object"},
           {{R"({"a":1,"b":2})", R"("a")"}, "Expected row to be a JSON object"},
           {{R"({"a":1})"}, "Expected row to contain key 'b'."},
           {{R"({"a":1,"b":2})", R"({"a":1})"}, "Expected row to contain key 'b'."},
           // Key a's loop meets every line before key b's kind is chosen.
           {{R"({"a":1,"b":1.5})", R"({"b":2})"}, "Expected row to contain key 'a'."},
           {{R"({"a":1,"b":1.5})", R"({"a":2})"}, kKindError},
       }) {
    expectError<std::invalid_argument>([&] { readOne(c.lines, {"a", "b"}); }, c.message);
  }
}

TEST(JsonIterator, ChunksChooseTheirKindsAfreshAndRestartRewinds) {
  auto lines = jsonSource({R"({"a":1})", R"({"a":2})", R"({"a":"x"})", R"({"a":3})"});
  // With two lines per load the second chunk holds "x" and 3, which no single kind accepts.
  JsonIterator iterator(lines, {"a"}, 2);
  // The temporary chunk lives until the end of this statement, which keeps the reference from
  // dataOf valid.
  EXPECT_EQ(dataOf<ValueColumn<uint32_t>>(*iterator.next(), "a"), (std::vector<uint32_t>{1, 2}));
  // A failed chunk has spent its lines.
  EXPECT_THROW(iterator.next(), nlohmann::json::type_error);
  EXPECT_EQ(iterator.next(), std::nullopt);

  iterator.restart();
  // One restart makes exactly one rewind, so construction and reading add none.
  EXPECT_EQ(lines->restarts(), 1u);
  EXPECT_EQ(iterator.next()->numRows(), 2u);
  EXPECT_EQ(iterator.resourceName(), "data.jsonl");

  // Without requested keys the lines are not parsed, so the invalid second one goes unnoticed.
  // Chunks still follow the source: three lines at two per load give two chunks without rows, then
  // the end.
  JsonIterator no_keys(jsonSource({R"({"a":1})", "not json either", R"({"a":2})"}), {}, 2);
  auto empty = no_keys.next();
  EXPECT_EQ(empty->numRows(), 0u);
  EXPECT_TRUE(empty->columns().empty());
  EXPECT_EQ(no_keys.next()->numRows(), 0u);
  EXPECT_EQ(no_keys.next(), std::nullopt);

  expectError<std::invalid_argument>([] { JsonIterator(jsonSource({}), {"a"}, 0); },
                                     "Invalid parameter: rows_per_load must be greater than 0.");
}

// A source breaking its contract by handing out a batch with no line.
class EmptyBatchSource final : public dataset::DataSource {
 public:
  std::optional<std::vector<std::string>> nextBatch(size_t) final {
    return std::vector<std::string>{};
  }
  std::optional<std::string> nextLine() final { return std::nullopt; }
  std::string resourceName() final { return "empty"; }
  void restart() final {}
};

TEST(JsonIterator, APresentBatchWithoutLinesIsOutOfRange) {
  // The batch is present, so it does not mean the end of the data, and next() goes on to its first
  // line. The checked access there throws, and the expected text comes from the standard library's
  // message.
  JsonIterator iterator(std::make_shared<EmptyBatchSource>(), {"a"}, 10);
  expectError<std::out_of_range>([&] { iterator.next(); }, "vector");
}

}  // namespace
}  // namespace kestrin::data
