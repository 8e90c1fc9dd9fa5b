/*
 * Checks a transformation that turns a decimal target into the id of its bin together with the
 * neighbouring ids within a radius, and that can map a bin back to its centre. Construction
 * derives the binsize from the range and the bin count, while saved forms store it and use it as
 * stored. Settings are therefore checked on construction and on loading alike, so that every bin
 * centre is a finite float. What depends on the rows, such as NaN targets and the memory for the
 * labels, is checked on apply.
 */
#include "data/transformations/tabular/RegressionBinning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/Pipeline.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap targets(std::vector<float> values) {
  return ColumnMap({{"y", ValueColumn<float>::make(std::move(values))}});
}

TEST(RegressionBinning, LabelsTheBinAndItsNeighboursWithinTheRadius) {
  const RegressionBinning binning("y", "bins", 0, 10, 10, 1);
  // With bins of width 1, 5.5 is in bin 5 and gets 4 to 6. At the ends the window is cut, not
  // shifted: 0.5 gives only 0 and 1, and both 10 and 12 go to bin 9 and give 8 and 9.
  auto out = binning.applyStateless(targets({0.5F, 5.5F, 10, 12, -3, 3.0F}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "bins"),
            (Rows{{0, 1}, {4, 5, 6}, {8, 9}, {8, 9}, {0, 1}, {2, 3, 4}}));
  EXPECT_EQ(out.getColumn("bins")->dim(), 10u);
  // bin() gives the target's own bin alone, without the neighbours.
  EXPECT_EQ(binning.bin(9.99F), 9u);
  EXPECT_EQ(binning.min(), 0.0F);
  EXPECT_EQ(binning.binsize(), 1.0F);

  // A radius of 0 leaves one label per row. Below, a radius of 7 over three bins gives just the
  // three that exist.
  EXPECT_EQ(
      arrayRows<uint32_t>(
          RegressionBinning("y", "bins", 0, 10, 10, 0).applyStateless(targets({5.5F, 10})), "bins"),
      (Rows{{5}, {9}}));
  EXPECT_EQ(arrayRows<uint32_t>(
                RegressionBinning("y", "bins", 0, 10, 3, 7).applyStateless(targets({5})), "bins"),
            (Rows{{0, 1, 2}}));
}

// Past 2^24 the last bin's number is no longer a float of its own: 16,777,217
// rounds to 16,777,216, which must still be a bin below the last.
TEST(RegressionBinning, ComparesTheBinWithTheLastOneAsIntegers) {
  const RegressionBinning binning("y", "bins", 0, 16777218, 16777218, 0);
  // The expected ids equal their targets only while a bin is exactly 1 wide, so nothing after this
  // would mean anything otherwise.
  ASSERT_EQ(binning.binsize(), 1.0F);
  // Floats of this size are 2 apart from 2^24 on, so the targets are even numbers that are stored
  // exactly. 16777218 is max itself and falls to the last bin, 16777217.
  EXPECT_EQ(
      arrayRows<uint32_t>(binning.applyStateless(targets({16777214, 16777216, 16777218})), "bins"),
      (Rows{{16777214}, {16777216}, {16777217}}));
}

TEST(RegressionBinning, RefusesBadRangesSizesAndNaNTargets) {
  expectError<std::invalid_argument>([] { RegressionBinning("y", "b", 5, 5, 10, 1); },
                                     "min must be < max in RegressionBinning.");
  expectError<std::invalid_argument>([] { RegressionBinning("y", "b", 0, 1, 0, 1); },
                                     "Invalid parameter: num_bins must be greater than 0.");
  expectError<std::invalid_argument>(
      [] { RegressionBinning("y", "b", 0, 1, uint64_t(1) << 32, 1); },
      "Invalid parameter: num_bins must be less than 2^32.");

  // Row 0 is valid, so the message shows that the failing row is found by its index, counted from
  // 0. The caller's map must not gain the output column from the failed call.
  auto columns = targets({1, std::nanf("")});
  expectError<std::invalid_argument>(
      [&] { RegressionBinning("y", "b", 0, 10, 10, 1).applyStateless(columns); },
      "Cannot bin the NaN value in row 1 of column 'y' in RegressionBinning.");
  EXPECT_FALSE(columns.containsColumn("b"));

  auto tree = RegressionBinning("y", "b", 0, 10, 10, 1).toArchive();
  // A stored binsize is not derived from the range, so it can be anything and needs its own check.
  // NaN compares false with everything and slips past a simple "<= 0".
  for (float binsize : {0.0F, -1.0F, std::nanf("")}) {
    expectError<std::invalid_argument>(
        [&] { RegressionBinning{*testing::withEntry(tree, "binsize", ar::f32(binsize))}; },
        "Invalid parameter: binsize must be greater than 0.");
  }
  // Each would decode predictions to NaN or an infinity.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // One archive entry to overwrite, the value to put there and the error it must cause.
  struct Stored {
    std::string key;
    float value;
    std::string message;
  };
  // In the last case the binsize is finite by itself, but the centre of the tenth bin is 9.5 *
  // 1e38, beyond the largest float of about 3.4e38.
  for (const Stored& stored : std::vector<Stored>{
           {"min", std::nanf(""), "Invalid parameter: min must be a finite number, found nan."},
           {"min", -kInf, "Invalid parameter: min must be a finite number, found -inf."},
           {"max", kInf, "Invalid parameter: max must be a finite number, found inf."},
           {"binsize", kInf, "Invalid parameter: binsize must be a finite number, found inf."},
           {"binsize", 1e38F,
            "Invalid parameter: min + (num_bins - 0.5) * binsize must be a finite number, found "
            "inf."},
       }) {
    SCOPED_TRACE(stored.key);
    expectError<std::invalid_argument>(
        [&] { RegressionBinning{*testing::withEntry(tree, stored.key, ar::f32(stored.value))}; },
        stored.message);
  }
  expectError<std::invalid_argument>([] { RegressionBinning("y", "b", -kInf, 0, 10, 1); },
                                     "Invalid parameter: min must be a finite number, found -inf.");
  // Both ends are finite, but max - min is 6e38 and overflows a float before it is divided into
  // bins.
  expectError<std::invalid_argument>(
      [] { RegressionBinning("y", "b", -3e38F, 3e38F, 10, 1); },
      "Invalid parameter: binsize must be a finite number, found inf.");
  // A stored range may be reversed: decoding needs only min and binsize.
  EXPECT_NO_THROW(RegressionBinning{*testing::withEntry(tree, "max", ar::f32(-5))});
  // The archive keeps the radius as 64 bits, so a value too big for 32 must be refused and not
  // silently cut down to 0.
  expectError<std::invalid_argument>(
      [&] {
        RegressionBinning{
            *testing::withEntry(tree, "correct_label_radius", ar::u64(uint64_t(1) << 32))};
      },
      "Invalid parameter: correct_label_radius must be less than 2^32.");
}

// A prediction decodes to the centre of its bin, so only a binning whose
// last centre is not a finite float is refused, by every way of making one.
TEST(RegressionBinning, TakesEveryBinningWhoseCentresAreFinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::string overflows =
      "Invalid parameter: min + (num_bins - 0.5) * binsize must be a finite number, found inf.";
  // The last bin ends past kMax, its centre does not.
  const auto whole = std::make_shared<RegressionBinning>("y", "bins", 0, kMax, 100, 0);
  // The last centre is 99.5 hundredths of kMax, so it stays finite with half a bin to spare.
  EXPECT_TRUE(std::isfinite(whole->binCenter(99)));
  for (const auto& form : testing::rebuiltForms(whole, true)) {
    // kMax is the top of the range and is cut to bin 99, and -kMax is cut to bin 0.
    EXPECT_EQ(arrayRows<uint32_t>(form->applyStateless(targets({kMax, 0, -kMax})), "bins"),
              (Rows{{99}, {0}, {0}}));
  }
  // In the millions of bins, the rounding of the last centre passes kMax for
  // some counts.
  EXPECT_NO_THROW(RegressionBinning("y", "bins", 0, kMax, 9115591, 0));
  // One bin more than the count accepted above. Half a bin is now about 1/18,000,000 of the range,
  // no larger than a float's rounding error, so it no longer reliably keeps the centre below kMax.
  expectError<std::invalid_argument>([] { RegressionBinning("y", "bins", 0, kMax, 9115592, 0); },
                                     overflows);

  // With ten bins from 0: the largest binsize whose last centre, 9.5
  // binsizes, is finite, and the next float.
  constexpr float kInside = 0x1.af286ap+124F;
  constexpr float kOutside = 0x1.af286cp+124F;
  const auto tree = RegressionBinning("y", "bins", 0, 10, 10, 0).toArchive();
  // Changing the stored binsize is the way to reach this exact float, since the constructor would
  // derive 1 from the range.
  const auto inside =
      Transformation::fromArchive(*testing::withEntry(tree, "binsize", ar::f32(kInside)));
  expectError<std::invalid_argument>(
      [&] { RegressionBinning{*testing::withEntry(tree, "binsize", ar::f32(kOutside))}; },
      overflows);
  // A min far enough up takes the same centre past kMax.
  expectError<std::invalid_argument>(
      [&] {
        // 9.5 * kInside already lies just under kMax, so adding a min of 1e38 overflows although
        // the binsize was accepted with a min of 0.
        RegressionBinning{*testing::withEntry(testing::withEntry(tree, "binsize", ar::f32(kInside)),
                                              "min", ar::f32(1e38F))};
      },
      overflows);

  // The unchanged bytes must load first, which shows that the later failure comes from the four
  // replaced bytes.
  std::string bytes = testing::binaryBytes(inside);
  EXPECT_NE(testing::pointerFromBinaryBytes<Transformation>(bytes), nullptr);
  // The binsize precedes num_bins (8 bytes) and the radius (4 bytes).
  bytes.replace(bytes.size() - 16, 4, reinterpret_cast<const char*>(&kOutside), 4);
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(bytes); }, overflows);
}

// 2^32 - 1 bins, each row labelled with all of them: 16 GiB for one row,
// which the constructor and both loaders accept, as the label count of a
// row depends on its value. The archives are in the fuzzing corpus.
TEST(RegressionBinning, RefusesRowsWhoseLabelsTheMachineCannotHoldBeforeLabellingAny) {
  constexpr uint32_t kMost = std::numeric_limits<uint32_t>::max();
  const auto binning = std::make_shared<RegressionBinning>("y", "bins", 0, 1, kMost, kMost);
  std::stringstream binary;
  // The stream is read again further down by loadFromStream. Calling str() in between copies the
  // contents without moving the read position.
  Pipeline({binning}).saveToStream(binary);
  EXPECT_EQ(testing::corpusFile("pipeline", "regression_binning_huge_radius_tree", 1),
            binning->serialize());
  EXPECT_EQ(testing::corpusFile("pipeline", "regression_binning_huge_radius", 1), binary.str());
  // The skip comes after the corpus comparisons, so those still run where memory limits cannot be
  // set.
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // The same binning as built, from its serialized string, from its archive tree and from the
  // pipeline stream.
  const TransformationPtr forms[] = {binning, Transformation::deserialize(binning->serialize()),
                                     Transformation::fromArchive(*binning->toArchive()),
                                     Pipeline::loadFromStream(binary)};
  for (const auto& form : forms) {
    // 4,294,967,295 labels of four bytes are already 17,179,869,180 bytes, against a limit of 1
    // GiB here. The size must be worked out and refused with this message before the labels are
    // allocated.
    EXPECT_TRUE(testing::refusedWithinMemory(
        size_t{1} << 30, [&] { form->applyStateless(targets({0.5F})); },
        "Invalid parameter: correct_label_radius asks for 17179869672 bytes, more than the "));
  }
  // The radius alone asks for nothing: a row has at most num_bins labels.
  EXPECT_EQ(
      arrayRows<uint32_t>(
          RegressionBinning("y", "bins", 0, 4, 4, kMost).applyStateless(targets({1, 9})), "bins"),
      (Rows{{0, 1, 2, 3}, {0, 1, 2, 3}}));
}

TEST(RegressionBinning, SavedFormsKeepTheStoredBinSize) {
  auto tree = RegressionBinning("y", "bins", 0, 10, 10, 1).toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "regression_binning");
  EXPECT_EQ(tree->getAs<uint64_t>("correct_label_radius"), 1u);
  // The stored 2 wins over the 1 that the range and count would give: 5.5 / 2 is 2.75, so bin 2
  // with neighbours 1 and 3, where a width of 1 would give 4 to 6.
  const auto wide = Transformation::fromArchive(*testing::withEntry(tree, "binsize", ar::f32(2)));
  EXPECT_EQ(arrayRows<uint32_t>(wide->applyStateless(targets({5.5F})), "bins"), (Rows{{1, 2, 3}}));

  const auto original = std::make_shared<RegressionBinning>("y", "bins", -1, 3, 8, 2);
  for (const auto& form : testing::rebuiltForms(original, true)) {
    // The range of 4 over 8 bins makes each 0.5 wide, and (0.1 + 1) / 0.5 is 2.2, so bin 2 with
    // two neighbours on either side.
    EXPECT_EQ(arrayRows<uint32_t>(form->applyStateless(targets({0.1F})), "bins"),
              (Rows{{0, 1, 2, 3, 4}}));
  }
  auto bytes = testing::binaryBytes(TransformationPtr(original));
  EXPECT_NE(bytes.find("kestrin::data::RegressionBinning"), std::string::npos);
  std::string body("\x01\0\0\0\0\0\0\0y\x04\0\0\0\0\0\0\0bins", 21);
  // min, max and the derived binsize, (3 + 1) / 8. After them num_bins takes eight bytes and the
  // radius four, which gives the offsets used for patching.
  const float floats[] = {-1.0F, 3.0F, 0.5F};
  body.append(reinterpret_cast<const char*>(floats), sizeof(floats));
  body.append("\x08\0\0\0\0\0\0\0\x02\0\0\0", 12);
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
  testing::expectDamagedBytesRaise(original);

  // Starts 12 bytes before the end and clears the eight bytes of num_bins, leaving the four of the
  // radius as they are.
  bytes.replace(bytes.size() - 12, 8, 8, '\0');
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(bytes); },
      "Invalid parameter: num_bins must be greater than 0.");

  State state;
  const auto row = targets({1});
  ExplanationMap explanations(row);
  // The target is an ordinary one inside the range, so the refusal concerns the transformation and
  // not its input.
  expectError<std::runtime_error>([&] { original->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
