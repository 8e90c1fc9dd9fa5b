/*
 * Checks two transformations that make a token's feature depend on its position in the row. One
 * hashes token and position into a chosen range; the other shifts the token into a block for its
 * position, with later positions sharing the last block. Both are run on rows, asked to explain
 * their features, and rebuilt from trees and bytes. Since the two share a column layout and end in
 * a single size, one loop tests the saved forms of both.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/sequence/HashPositionTransform.h"
#include "data/transformations/sequence/OffsetPositionTransform.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap positionTokens(Rows rows, std::optional<size_t> dim = 10) {
  return ColumnMap({{"t", ArrayColumn<uint32_t>::make(std::move(rows), dim)}});
}

TEST(HashPositionTransform, HashesEachTokenWithItsPosition) {
  const HashPositionTransform hashing("t", "h", 100000);
  auto out = hashing.applyStateless(positionTokens({{0, 0, 7}, {}, {0}}));
  // Token 0 gets different values at positions 0 and 1, but the same 35769 at the start of another
  // row, since positions restart with each row. The fixed numbers would reveal a change of the
  // hash, which would alter features for existing models.
  EXPECT_EQ(arrayRows<uint32_t>(out, "h"), (Rows{{35769, 35832, 35906}, {}, {35769}}));
  EXPECT_EQ(out.getColumn("h")->dim(), 100000u);

  // Value columns are rows of one token at position 0.
  auto single = hashing.applyStateless(ColumnMap({{"t", ValueColumn<uint32_t>::make({7})}}));
  EXPECT_EQ(arrayRows<uint32_t>(single, "h")[0].size(), 1u);

  expectError<std::invalid_argument>([] { HashPositionTransform("t", "h", 0); },
                                     "Invalid parameter: dim must be greater than 0.");
}

TEST(OffsetPositionTransform, GivesEachPositionItsOwnBlockUpToTheLast) {
  auto out =
      OffsetPositionTransform("t", "o", 3).applyStateless(positionTokens({{4, 4, 7, 1, 9}, {}}));
  // The feature is min(position, 2) * 10 + token. Token 7 at position 2 gives 27, and 1 and 9 at
  // positions 3 and 4 reuse that last block as 21 and 29.
  EXPECT_EQ(arrayRows<uint32_t>(out, "o"), (Rows{{4, 14, 27, 21, 29}, {}}));
  EXPECT_EQ(out.getColumn("o")->dim(), 30u);

  auto one_block = OffsetPositionTransform("t", "o", 1).applyStateless(positionTokens({{4, 4, 7}}));
  // With a single block the offset is 0 everywhere, so the tokens come out unchanged.
  EXPECT_EQ(arrayRows<uint32_t>(one_block, "o"), (Rows{{4, 4, 7}}));
  EXPECT_EQ(one_block.getColumn("o")->dim(), 10u);

  expectError<std::invalid_argument>(
      [] {
        // The input's dimension is the block width, so without it no offset can be computed.
        OffsetPositionTransform("t", "o", 3).applyStateless(positionTokens({{1}}, std::nullopt));
      },
      "OffsetPositionTransform: input column must have a dimension.");
  const std::string wraps =
      "Invalid parameter: input dimension * max_tokens must be less than 2^32.";
  // 2 * 2^31 is exactly 2^32, the first refused product.
  expectError<std::invalid_argument>(
      [&] { OffsetPositionTransform("t", "o", 1U << 31).applyStateless(positionTokens({{1}}, 2)); },
      wraps);
  expectError<std::invalid_argument>(
      [&] {
        // Here the dimension alone reaches the limit, which a check of max_tokens by itself would
        // miss.
        OffsetPositionTransform("t", "o", 1)
            .applyStateless(positionTokens({{1}}, uint64_t(1) << 32));
      },
      wraps);
  // One step below the limit: 2 * (2^31 - 1) = 4294967294 is accepted.
  EXPECT_EQ(OffsetPositionTransform("t", "o", (1U << 31) - 1)
                .applyStateless(positionTokens({{1}}, 2))
                .getColumn("o")
                ->dim(),
            4294967294U);
  expectError<std::invalid_argument>([] { OffsetPositionTransform("t", "o", 0); },
                                     "Invalid parameter: max_tokens must be greater than 0.");
}

TEST(PositionTransforms, ExplainTokensByTheirPositions) {
  State state;
  auto row = positionTokens({{4, 4, 7}});
  ExplanationMap explanations(row);
  OffsetPositionTransform("t", "o", 2).buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("o", 4), "token 4 from column 't' at position 0");
  EXPECT_EQ(explanations.explain("o", 14), "token 4 from column 't' at position 1");
  // With two blocks, position 2 falls into block 1 and gives 10 + 7 = 17, yet the text names the
  // true position.
  EXPECT_EQ(explanations.explain("o", 17), "token 7 from column 't' at position 2");

  HashPositionTransform("t", "h", 100000).buildExplanationMap(row, state, explanations);
  // The features come from applyStateless, so this fails if explanations were built with a
  // different hash than the data.
  const auto hashed =
      arrayRows<uint32_t>(HashPositionTransform("t", "h", 100000).applyStateless(row), "h")[0];
  EXPECT_EQ(explanations.explain("h", hashed[2]), "token 7 from column 't' at position 2");

  // Two positions with one feature: the later one's text stays.
  auto repeated = positionTokens({{4, 4}});
  ExplanationMap same(repeated);
  // A range of 1 forces both positions onto feature 0.
  HashPositionTransform("t", "h", 1).buildExplanationMap(repeated, state, same);
  EXPECT_EQ(same.explain("h", 0), "token 4 from column 't' at position 1");
}

TEST(PositionTransforms, SavedFormsRoundTripAndRefuseZeroSizes) {
  const auto hashing = std::make_shared<HashPositionTransform>("t", "h", 300);
  const auto offset = std::make_shared<OffsetPositionTransform>("t", "h", 4);
  EXPECT_EQ(hashing->toArchive()->getAs<std::string>("type"), "hashed_position");
  EXPECT_EQ(hashing->toArchive()->getAs<uint64_t>("dim"), 300u);
  EXPECT_EQ(offset->toArchive()->getAs<std::string>("type"), "encode_position");
  EXPECT_EQ(offset->toArchive()->getAs<uint64_t>("max_tokens"), 4u);

  const std::string columns("\x01\0\0\0\0\0\0\0t\x01\0\0\0\0\0\0\0h", 18);
  const std::vector<std::tuple<TransformationPtr, std::string, std::string, uint64_t>> cases = {
      {hashing, "kestrin::data::HashPositionTransform", "dim", 300},
      {offset, "kestrin::data::OffsetPositionTransform", "max_tokens", 4},
  };
  for (const auto& [encoding, name, key, size] : cases) {
    // Five tokens exceed the offset encoding's 4 blocks, so the last one shares block 3 and
    // becomes 35. A form that lost its size would differ.
    const auto input = positionTokens({{1, 2, 3, 4, 5}});
    const auto expected = arrayRows<uint32_t>(encoding->applyStateless(input), "h");
    for (const auto& form : testing::rebuiltForms(encoding, true)) {
      EXPECT_EQ(arrayRows<uint32_t>(form->applyStateless(input), "h"), expected);
    }

    auto bytes = testing::binaryBytes(encoding);
    EXPECT_NE(bytes.find(name), std::string::npos);
    // The size is written last, after the 18 bytes of column names.
    std::string body = columns;
    body.append(reinterpret_cast<const char*>(&size), sizeof(size));
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
    testing::expectDamagedBytesRaise(encoding);

    // Zeroing the final 8 bytes changes only the size, so loading must repeat the constructor's
    // check.
    bytes.replace(bytes.size() - 8, 8, 8, '\0');
    expectError<std::invalid_argument>(
        [&] { testing::pointerFromBinaryBytes<Transformation>(bytes); },
        "Invalid parameter: " + key + " must be greater than 0.");
    // key is a structured binding, which C++17 lambdas can't capture directly; the init-capture
    // makes a copy for use inside.
    expectError<std::invalid_argument>(
        [&, key = key] {
          Transformation::fromArchive(*testing::withEntry(encoding->toArchive(), key, ar::u64(0)));
        },
        "Invalid parameter: " + key + " must be greater than 0.");
  }
}

}  // namespace
}  // namespace kestrin::data
