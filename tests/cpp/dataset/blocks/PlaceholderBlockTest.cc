/*
 * These tests check how an Explanation takes its column from an identifier, and how
 * PlaceholderBlock holds a place in a vector without filling it. The placeholder reports a
 * dimension, a density flag and a column, but adds no features and refuses to explain. It is also
 * saved and read back through a pointer to Block, with whole and with shortened bytes.
 */
#include "dataset/blocks/PlaceholderBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "dataset/columns/RowSampleRef.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

namespace kestrin::dataset {
namespace {

using testing::binaryBytes;
using testing::expectError;
using testing::pointerFromBinaryBytes;

TEST(Explanation, TakesTheIdentifiersParts) {
  ColumnIdentifier age(std::string("age"));
  // The number comes from looking up the name in the header: "age" is the fourth column, so it
  // gets 3. Before this call the identifier has a name alone.
  age.updateColumnNumber(HeaderColumnMap("a,b,c,age", ','));
  const Explanation explanation(age, "x");
  EXPECT_EQ(explanation.column_name, "age");
  EXPECT_EQ(explanation.column_number, 3u);
  EXPECT_EQ(explanation.keyword, "x");
  EXPECT_EQ(explanation.percentage_significance, 0);

  // An identifier without a name gives an empty string instead of an error.
  const Explanation by_number(ColumnIdentifier(4), "y");
  EXPECT_EQ(by_number.column_name, "");
  EXPECT_EQ(by_number.column_number, 4u);
}

TEST(PlaceholderBlock, WritesNothingAndExplainsNothing) {
  PlaceholderBlock block("price", 10, true, ColumnIdentifier(1));
  const std::vector<std::string> fields{"a", "b"};
  RowSampleRef row(fields);
  SegmentedSparseFeatureVector vector(false);
  vector.addFeatureSegment(block.featureDim());
  block.writeSegment(row, vector);
  // The segment of 10 was added, yet no feature was written into it. The density flag checked next
  // is simply what the constructor was given.
  EXPECT_TRUE(vector.empty());
  EXPECT_TRUE(block.isDense());
  // Pointers are compared, so the block has to hand out its own identifier and not a copy;
  // otherwise a later update of the column number would miss the block. The cast is needed because
  // column() returns a const reference.
  EXPECT_EQ(block.columnIdentifiers(),
            std::vector<ColumnIdentifier*>{const_cast<ColumnIdentifier*>(&block.column())});
  expectError<std::runtime_error>([&] { block.explainFeature(0, row); },
                                  "price currently does not support RCA.");
}

TEST(PlaceholderBlock, ReadsBackThroughABlockPointer) {
  ColumnIdentifier both(std::string("b"));
  both.updateColumnNumber(HeaderColumnMap("a,b", ','));
  // The three identifiers hold both a name and a number, a number alone, and neither, so the
  // optional parts are stored in each of these states.
  for (const ColumnIdentifier& column : {both, ColumnIdentifier(3), ColumnIdentifier()}) {
    // Saving through BlockPtr makes the archive record the concrete class, which the reader needs
    // to rebuild the right type behind a Block pointer.
    BlockPtr saved = std::make_shared<PlaceholderBlock>("gap", 17, true, column);
    const std::string bytes = binaryBytes(saved);
    auto loaded = std::dynamic_pointer_cast<PlaceholderBlock>(pointerFromBinaryBytes<Block>(bytes));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->name(), "gap");
    EXPECT_EQ(loaded->featureDim(), 17u);
    EXPECT_TRUE(loaded->isDense());
    EXPECT_EQ(loaded->column(), column);

    // Tries each proper prefix, from no bytes to one byte short. A cut anywhere must throw instead
    // of returning a partly filled block.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_THROW(pointerFromBinaryBytes<Block>(bytes.substr(0, cut)), std::runtime_error) << cut;
    }
  }
}

}  // namespace
}  // namespace kestrin::dataset
