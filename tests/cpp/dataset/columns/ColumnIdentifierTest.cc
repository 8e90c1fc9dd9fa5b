/*
 * Checks how a column reference holding a number, a name, both or neither is resolved, compared
 * and serialized. A header parsed from one delimited line supplies positions by name, and
 * updateColumnNumber stores such a position in a named identifier without dropping the name. The
 * byte test then covers the four states, going from object to bytes and back.
 */
#include "dataset/columns/ColumnIdentifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/columns/HeaderColumnMap.h"

namespace kestrin::dataset {
namespace {

using testing::binaryBytes;
using testing::expectError;

ColumnIdentifier fromBytes(const std::string& bytes) {
  return testing::valueFromBinaryBytes<ColumnIdentifier>(bytes);
}

TEST(HeaderColumnMap, KeepsTheLastPositionOfARepeatedName) {
  HeaderColumnMap header("a,b,a", ',');
  // The later "a" at position 2 replaces the one at 0. numColumns counts distinct names, so it
  // gives 2 for three fields, and a position can equal the count.
  EXPECT_EQ(header.columnNumber("a"), 2u);
  EXPECT_EQ(header.columnNumber("b"), 1u);
  EXPECT_EQ(header.numColumns(), 2u);
  expectError<std::runtime_error>([&] { header.columnNumber("x"); },
                                  "Expected a column named 'x' in header but could not find it.");
}

TEST(ColumnIdentifier, ResolvesNamesAndKeepsThem) {
  HeaderColumnMap header("x,y,z", ',');

  ColumnIdentifier by_name(std::string("z"));
  EXPECT_FALSE(by_name.hasNumber());
  expectError<std::runtime_error>([&] { by_name.number(); },
                                  "Tried to get missing column number from ColumnIdentifier.");
  by_name.updateColumnNumber(header);
  EXPECT_TRUE(by_name.hasName());
  EXPECT_EQ(by_name.number(), 2u);
  EXPECT_EQ(by_name.name(), "z");

  // Without a name there is nothing to look up, so the header leaves the number 1 as it was.
  ColumnIdentifier by_number(1);
  by_number.updateColumnNumber(header);
  EXPECT_EQ(by_number, ColumnIdentifier(1));
  expectError<std::runtime_error>([&] { by_number.name(); },
                                  "Tried to get missing column name from ColumnIdentifier.");

  // Numbers 1 and 7 differ and still count as consistent, while a number against a name, or two
  // different names, do not.
  EXPECT_TRUE(by_number.isConsistentWith(ColumnIdentifier(7)));
  EXPECT_FALSE(by_number.isConsistentWith(ColumnIdentifier(std::string("a"))));
  EXPECT_FALSE(by_name.isConsistentWith(ColumnIdentifier(std::string("a"))));
}

TEST(ColumnIdentifier, WritesOptionalNumberThenOptionalName) {
  ColumnIdentifier both(std::string("abcdefgh"));
  both.updateColumnNumber(HeaderColumnMap("abcdefgh", ','));
  struct Case {
    ColumnIdentifier identifier;
    std::string bytes;
  };
  // A 0 byte announces a value and a 1 byte its absence. The number takes four little-endian
  // bytes, and the name an eight-byte length before its characters. The explicit string lengths
  // keep the embedded zero bytes.
  for (const auto& [identifier, bytes] : std::vector<Case>{
           {ColumnIdentifier(2), std::string("\x00\x02\x00\x00\x00\x01", 6)},
           {ColumnIdentifier(), "\x01\x01"},
           {ColumnIdentifier(std::string("abcdefgh")),
            std::string("\x01\x00\x08\x00\x00\x00\x00\x00\x00\x00", 10) + "abcdefgh"},
           {both, std::string("\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00", 14) +
                      "abcdefgh"},
       }) {
    EXPECT_EQ(binaryBytes(identifier), bytes);
    EXPECT_EQ(fromBytes(bytes), identifier);
    // No proper prefix may load, the empty one included.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_THROW(fromBytes(bytes.substr(0, cut)), std::runtime_error) << cut;
    }
  }
}

}  // namespace
}  // namespace kestrin::dataset
