/*
 * Checks that set positions come back ascending and once each, although 64 is set twice, across
 * the boundary between 63 and 64, and that clearing empties them.
 */
#include "engine/BitVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kestrin::vorn {
namespace {

TEST(BitVector, SetPositionsListsMarksInOrderAcrossWords) {
  BitVector bits(200);
  EXPECT_TRUE(bits.setPositions().empty());
  for (uint32_t i : {199U, 0U, 63U, 64U, 130U, 64U}) {
    bits.set(i);
  }
  bits.set(5);
  bits.clear(5);
  EXPECT_EQ(bits.setPositions(), (std::vector<uint32_t>{0, 63, 64, 130, 199}));
  bits.clearAll();
  EXPECT_TRUE(bits.setPositions().empty());
}

}  // namespace
}  // namespace kestrin::vorn
