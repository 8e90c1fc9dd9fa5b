/*
 * Runs a TransformedIterator over a JSON source and checks that the transformation reaches each
 * chunk, in order, on a first pass and again after a restart. Both restart and resourceName are
 * passed on to the source behind the inner iterator.
 */
#include "data/iterators/TransformedIterator.h"

#include <gtest/gtest.h>

#include "common/ColumnValues.h"
#include "common/TestTransformations.h"
#include "common/VectorDataSource.h"
#include "data/iterators/JsonIterator.h"

namespace kestrin::data {
namespace {

TEST(TransformedIterator, TransformsEveryChunkOfTheInnerIterator) {
  auto lines = std::make_shared<testing::VectorDataSource>(
      std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":3})"}, "ids.jsonl");
  auto inner = std::make_shared<JsonIterator>(lines, std::vector<std::string>{"a"}, 2);
  TransformedIterator iterator(inner, std::make_shared<testing::AddOffset>("a", "b", 100),
                               std::make_shared<State>());
  std::vector<uint32_t> offsets;
  for (int pass = 0; pass < 2; pass++) {
    while (auto chunk = iterator.next()) {
      auto rows = testing::valuesOf<uint32_t>(*chunk, "b");
      offsets.insert(offsets.end(), rows.begin(), rows.end());
    }
    // Runs after the second pass too, which is why the source counts two restarts.
    iterator.restart();
  }
  EXPECT_EQ(offsets, (std::vector<uint32_t>{101, 102, 103, 101, 102, 103}));
  EXPECT_EQ(lines->restarts(), 2u);
  EXPECT_EQ(iterator.resourceName(), "ids.jsonl");
}

}  // namespace
}  // namespace kestrin::data
