/*
 * Checks a transformation that maps a decimal to a fixed-width bin id, roughly (value - min) /
 * binsize cut to the ends of the range. A small helper wraps literal floats in a one-column map,
 * and another supplies the usual four-bin setup, so a test applies it and reads the ids back. Bin
 * ids are not checked against the bin count until the output column is built, which is why a bad
 * count surfaces on apply and not on construction or loading. The later tests send the same
 * settings through the archive tree and the binary form and compare results.
 */
#include "data/transformations/tabular/BinningTransformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

ColumnMap decimals(std::vector<float> values) {
  return ColumnMap({{"x", ValueColumn<float>::make(std::move(values))}});
}

BinningTransformation quarters() { return BinningTransformation("x", "bin", 0, 10, 2.5F, 4); }

TEST(BinningTransformation, ClampsValuesOutsideTheRangeToTheEndBins) {
  // With bins of 2.5 from 0, 2.4999 stays in bin 0 while 2.5 opens bin 1, so a lower edge belongs
  // to its bin. 9.99 / 2.5 is 3.996, hence bin 3; 10 and 55 would give 4 and 22 but are cut to 3,
  // and -3 is cut to 0.
  auto binned = quarters().applyStateless(decimals({-3, 0, 2.4999F, 2.5F, 9.99F, 10, 55}));
  EXPECT_EQ(valuesOf<uint32_t>(binned, "bin"), (std::vector<uint32_t>{0, 0, 0, 1, 3, 3, 3}));
  EXPECT_EQ(binned.getColumn("bin")->dim(), 4u);
  EXPECT_EQ(valuesOf<float>(binned, "x").size(), 7u);

  EXPECT_EQ(quarters().applyStateless(decimals({})).getColumn("bin")->numRows(), 0u);
  // Input and output may share a name, and then the ids take the place of the decimals: 7 / 2.5 is
  // 2.8, so bin 2.
  auto replaced = BinningTransformation("x", "x", 0, 10, 2.5F, 4).applyStateless(decimals({7}));
  EXPECT_EQ(valuesOf<uint32_t>(replaced, "x"), std::vector<uint32_t>{2});
}

TEST(BinningTransformation, RefusesConfigurationsAndBinsItCannotServe) {
  // Without bins every bin is past the last one.
  expectError<std::invalid_argument>(
      [] { BinningTransformation("x", "y", 0, 10, 2.5F, 0).applyStateless(decimals({5})); },
      "Invalid index 2 for TokenColumn with dimension 0.");
  // The NaN is here because it is neither above nor below 0, so a check written as "binsize <= 0"
  // would let it through.
  for (float binsize : {0.0F, -1.0F, std::nanf("")}) {
    expectError<std::invalid_argument>([&] { BinningTransformation("x", "y", 0, 10, binsize, 4); },
                                       "Invalid parameter: binsize must be greater than 0.");
  }

  // Bins narrower than the range needs give ids past the last bin, and a NaN
  // has no bin at all; the output column refuses both.
  expectError<std::invalid_argument>(
      [] {
        // 1 falls in bin 0, which is valid, but 9 / 2 is 4.5 and gives id 4, one past the last of
        // four bins. 9 is below max, so it is not cut to the last bin.
        BinningTransformation("x", "y", 0, 10, 2, 4).applyStateless(decimals({1, 9}));
      },
      "Invalid index 4 for TokenColumn with dimension 4.");
  expectError<std::invalid_argument>([] { quarters().applyStateless(decimals({std::nanf("")})); },
                                     "Invalid index 4294967295 for TokenColumn with dimension 4.");
  // 0.5 / 1e-30 is about 5e29, far more than a 32-bit id can hold, and it is refused under the
  // same index as the NaN.
  expectError<std::invalid_argument>(
      [] { BinningTransformation("x", "y", 0, 1, 1e-30F, 4).applyStateless(decimals({0.5F})); },
      "Invalid index 4294967295 for TokenColumn with dimension 4.");

  EXPECT_THROW(quarters().applyStateless(ColumnMap({{"x", ValueColumn<uint32_t>::make({1})}})),
               std::invalid_argument);
}

TEST(BinningTransformation, ExplainsTheBinByTheInputDecimal) {
  auto row = decimals({5.5F});
  ExplanationMap explanations(row);
  State state;
  quarters().buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("bin", 2), "decimal 5.5 from column 'x'");
}

TEST(BinningTransformation, ArchiveTreeKeepsTheBinSizeAsItsOwnField) {
  // Six bins of 0.75 span 4.5 while the range from -1 to 3 spans 4, so this binsize cannot be
  // worked out again from the other fields and a saved form must carry it.
  BinningTransformation uneven("in", "out", -1, 3, 0.75F, 6);
  auto tree = uneven.toArchive();
  EXPECT_EQ(tree->map().size(), 7u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "binning");
  EXPECT_EQ(tree->getAs<std::string>("input_column"), "in");
  EXPECT_EQ(tree->getAs<std::string>("output_column"), "out");
  EXPECT_EQ(tree->getAs<float>("min"), -1.0F);
  EXPECT_EQ(tree->getAs<float>("max"), 3.0F);
  EXPECT_EQ(tree->getAs<float>("binsize"), 0.75F);
  EXPECT_EQ(tree->getAs<uint64_t>("num_bins"), 6u);

  auto rebuilt = Transformation::fromArchive(*tree);
  ASSERT_NE(std::dynamic_pointer_cast<BinningTransformation>(rebuilt), nullptr);
  EXPECT_EQ(rebuilt->serialize(), uneven.serialize());
  // (0.6 + 1) / 0.75 is about 2.13, so bin 2; the offset by the negative min matters here.
  auto binned = rebuilt->applyStateless(ColumnMap({{"in", ValueColumn<float>::make({0.6F})}}));
  EXPECT_EQ(valuesOf<uint32_t>(binned, "out"), std::vector<uint32_t>{2});

  // Copies the tree entry by entry with only num_bins changed. Loading accepts the zero, and the
  // error comes when (0 + 1) / 0.75 gives bin 1 of a column with no bins.
  auto no_bins = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    no_bins->set(key, key == "num_bins" ? ar::u64(0) : node);
  }
  expectError<std::invalid_argument>(
      [&] {
        BinningTransformation{*no_bins}.applyStateless(
            ColumnMap({{"in", ValueColumn<float>::make({0})}}));
      },
      "Invalid index 1 for TokenColumn with dimension 0.");
}

TEST(BinningTransformation, BinaryFormIsTheSixFieldsInOrder) {
  TransformationPtr pointer = std::make_shared<BinningTransformation>("in", "out", -1, 3, 0.75F, 6);
  const auto bytes = testing::binaryBytes(pointer);
  EXPECT_NE(bytes.find("kestrin::data::BinningTransformation"), std::string::npos);

  // The explicit length is needed because the text holds zero bytes, at which a plain C string
  // would end. Each name follows its eight-byte length: 8 + 2 + 8 + 3 = 21.
  std::string body("\x02\0\0\0\0\0\0\0in\x03\0\0\0\0\0\0\0out", 21);
  const float floats[] = {-1.0F, 3.0F, 0.75F};
  body.append(reinterpret_cast<const char*>(floats), sizeof(floats));
  body.append("\x06\0\0\0", 4);
  // Must hold before the subtraction below, which is unsigned and would wrap to a huge offset.
  ASSERT_GE(bytes.size(), body.size());
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);

  auto restored = testing::pointerFromBinaryBytes<Transformation>(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<BinningTransformation>(restored), nullptr);
  EXPECT_EQ(restored->serialize(), pointer->serialize());

  // num_bins is the last four bytes, low byte first, so clearing the byte holding 6 makes it 0.
  // The target 5 lies above max and takes the last bin, num_bins - 1, which wraps to 4294967295.
  auto zero_bins = bytes;
  zero_bins[zero_bins.size() - 4] = 0;
  expectError<std::invalid_argument>(
      [&] {
        testing::pointerFromBinaryBytes<Transformation>(zero_bins)->applyStateless(
            ColumnMap({{"in", ValueColumn<float>::make({5})}}));
      },
      "Invalid index 4294967295 for TokenColumn with dimension 0.");
}

}  // namespace
}  // namespace kestrin::data
