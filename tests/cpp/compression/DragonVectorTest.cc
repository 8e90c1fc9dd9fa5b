/*
 * Checks a vector that keeps only entries whose magnitude exceeds a threshold estimated from
 * random samples, each stored as an index and value in the slot its index hashes to. The tests
 * rebuild the expected slots from the same seed through estimateThreshold and UniversalHash, then
 * compare dense expansions. Others cover editing, joining and the buffer layout, partly with
 * buffers written by hand word by word. Refusals are matched on their full message or its
 * beginning, so rewording a message in the code under test means changing it here too.
 */
#include "compression/DragonVector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "compression/CompressedBytes.h"
#include "utils/random/Random.h"

namespace kestrin::compression {
namespace {

using testing::compressedBytes;
using testing::expectError;
using testing::wordBytes;

// The magnitudes vary, so an estimated threshold separates large entries from small ones; a fixed
// seed makes each vector repeatable.
std::vector<float> gaussian(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  random::NormalDistribution<float> normal(0, 1);
  std::vector<float> data(size);
  for (float& value : data) {
    value = normal(generator);
  }
  return data;
}

TEST(DragonVector, SlotCountIsDensityTimesSizeButAtLeastTenOrTheSize) {
  struct Case {
    uint32_t size;
    float density;
    size_t slots;
  };
  // The slot count is trunc(size × density), raised to at least min(10, size): 1000 at 0.1 gives
  // 100, 50 at 0.1 gives 5 and is raised to 10, and 5 at 0.5 gives 2 and is raised to 5. The 100
  // samples may outnumber the entries because positions can be drawn repeatedly.
  for (const Case& c : {Case{1000, 0.1f, 100}, Case{5, 0.5f, 5}, Case{5, 0.9f, 5},
                        Case{50, 0.1f, 10}, Case{1, 0.5f, 1}}) {
    DragonVector<float> vector(gaussian(c.size, 1), 3, 100, c.density);
    EXPECT_EQ(vector.size(), c.slots) << c.size << " at " << c.density;
    EXPECT_EQ(vector.uncompressedSize(), c.size);
    // The 20 bytes are the tag, the size, the seed and the counts of indices and values; each slot
    // adds a 4-byte index and a 4-byte value.
    EXPECT_EQ(vector.serializedSize(), 20 + 8 * c.slots);
  }
}

// Each slot holds the largest index above the threshold that hashes to it,
// however the selection loop's threads interleave.
TEST(DragonVector, SlotsKeepTheLargestIndexAboveTheThreshold) {
  // Density 0.05 keeps about 10,000 entries for 10,000 slots, so many slots are contested and the
  // rule for the winner is really put to use.
  std::vector<float> data = gaussian(200000, 2);
  const uint32_t seed = 11;
  DragonVector<float> vector(data, seed, 5000, 0.05f);
  // The estimate depends on the seed, sample count and density, so these must match the
  // constructor's arguments to yield the threshold it used.
  float threshold =
      DragonVector<float>::estimateThreshold(data.data(), data.size(), seed, 5000, 0.05f);
  // About 5% of normal values exceed 1.96 in magnitude, so the estimate should land near that. A
  // much lower one would mean that hardly anything is filtered out.
  ASSERT_GT(threshold, 1.5f);

  hashing::UniversalHash hash(seed);
  std::vector<float> expected(data.size(), 0);
  // The value -1 marks a slot that no entry reached; 0 would not do, since it is a valid index.
  std::vector<int64_t> winner(vector.size(), -1);
  // Indices are visited in ascending order and later ones overwrite earlier ones, which leaves the
  // largest in each slot.
  for (size_t i = 0; i < data.size(); i++) {
    if (std::abs(data[i]) > threshold) {
      winner[hash.hashKey(i) % vector.size()] = static_cast<int64_t>(i);
    }
  }
  for (int64_t i : winner) {
    if (i >= 0) {
      expected[i] = data[i];
    }
  }
  EXPECT_EQ(vector.decompress(), expected);
  for (uint32_t i = 0; i < data.size(); i += 7) {
    // Lookups must also return 0 for entries that were below the threshold or lost their slot to a
    // larger index.
    EXPECT_EQ(vector.get(i), expected[i]) << i;
  }
}

TEST(DragonVector, EntriesAtTheThresholdOrNaNAreNotKept) {
  // Every magnitude is 3, so the threshold is 3 whichever positions are sampled. The comparison is
  // strict, so nothing is kept and the expansion is all zeros.
  std::vector<float> level(64, 3.0f);
  for (size_t i = 0; i < level.size(); i += 2) {
    level[i] = -3.0f;
  }
  EXPECT_EQ(DragonVector<float>(level, 5, 20, 0.5f).decompress(), std::vector<float>(64, 0));

  // A comparison with NaN is false, so a NaN entry cannot count as above the threshold, whatever
  // the samples made of it.
  std::vector<float> with_nan = gaussian(1000, 4);
  for (size_t i = 0; i < with_nan.size(); i += 3) {
    with_nan[i] = std::numeric_limits<float>::quiet_NaN();
  }
  for (float value : DragonVector<float>(with_nan, 5, 200, 0.1f).decompress()) {
    EXPECT_FALSE(std::isnan(value));
  }
}

TEST(DragonVector, SetGetAndClear) {
  DragonVector<float> vector(gaussian(100, 5), 9, 50, 0.1f);
  // The slot for index 42 is overwritten, whichever entry held it before, so the new value is read
  // back exactly and not added to an old one.
  vector.set(42, 7.5f);
  EXPECT_EQ(vector.get(42), 7.5f);
  EXPECT_EQ(vector.decompress()[42], 7.5f);
  // Index 100 is the first one past the end of 100 entries.
  expectError<std::out_of_range>([&] { vector.set(100, 1.0f); },
                                 "Index 100 is outside the DragonVector's uncompressed size 100.");

  // The slots and the uncompressed size go, but the seed stays. With no slots left there is
  // nothing to reduce a hash by, yet get must still answer 0.
  vector.clear();
  EXPECT_EQ(vector.size(), 0u);
  EXPECT_EQ(vector.uncompressedSize(), 0u);
  EXPECT_EQ(vector.seed(), 9u);
  EXPECT_EQ(vector.get(42), 0.0f);
  EXPECT_TRUE(vector.decompress().empty());
  EXPECT_EQ(vector.serializedSize(), 20u);
}

TEST(DragonVector, ExtendingAddsTheApproximations) {
  DragonVector<float> a(gaussian(3000, 6), 1, 300, 0.1f);
  DragonVector<float> b(gaussian(3000, 7), 2, 300, 0.1f);
  std::vector<float> expected = a.decompress();
  std::vector<float> from_b = b.decompress();
  for (size_t i = 0; i < expected.size(); i++) {
    // Expansion adds up all the slots, so an index kept by both vectors gets both values.
    expected[i] += from_b[i];
  }
  DragonVector<float> joined = a;
  joined.extend(b);
  EXPECT_EQ(joined.decompress(), expected);
  // Joining appends slots without merging them, 300 + 300 here, and the result reports the first
  // vector's seed.
  EXPECT_EQ(joined.size(), a.size() + b.size());
  EXPECT_EQ(joined.seed(), 1u);

  DragonVector<float> doubled = a;
  // The vector is its own argument, so its slots must be appended exactly once while it grows;
  // each kept value then counts twice.
  doubled.extend(doubled);
  std::vector<float> twice = a.decompress();
  for (float& value : twice) {
    value *= 2;
  }
  EXPECT_EQ(doubled.decompress(), twice);

  // A shorter vector adds into the first entries; the result keeps its size.
  DragonVector<float> shorter(gaussian(2999, 8), 1, 300, 0.1f);
  DragonVector<float> with_shorter = a;
  with_shorter.extend(shorter);
  std::vector<float> sums = a.decompress();
  std::vector<float> from_shorter = shorter.decompress();
  for (size_t i = 0; i < from_shorter.size(); i++) {
    sums[i] += from_shorter[i];
  }
  EXPECT_EQ(with_shorter.uncompressedSize(), 3000u);
  EXPECT_EQ(with_shorter.decompress(), sums);

  // A longer one could hold indices beyond the result's length.
  DragonVector<float> longer(gaussian(3001, 9), 1, 300, 0.1f);
  // Compared again after the refusal, to show that the length check comes before any slot is
  // appended.
  std::string before = compressedBytes(joined);
  expectError<std::invalid_argument>(
      [&] { joined.extend(longer); },
      "Cannot extend a DragonVector of uncompressed size 3000 with one of uncompressed size "
      "3001.");
  EXPECT_EQ(compressedBytes(joined), before);
}

TEST(DragonVector, RefusesSizesAndDensitiesThatSelectNoSample) {
  struct Case {
    uint32_t size;
    uint32_t samples;
    float density;
    const char* message;
  };
  // The density is applied to the sample count and truncated: 10 × 0.05 keeps 0 and 10 × 1.5 keeps
  // 15, both outside 1 to 10. A negative or NaN density fails earlier, in the range check, whose
  // message therefore speaks of 10 entries although the vector has 100.
  const std::vector<Case> cases = {
      {0, 10, 0.5f, "DragonVector cannot compress an empty vector."},
      {100, 10, 0.05f,
       "Invalid compression_density 0.05 for DragonVector: it keeps 0 of 10 samples, but must "
       "keep at least 1 and at most sample_population_size."},
      {100, 0, 0.5f,
       "Invalid compression_density 0.5 for DragonVector: it keeps 0 of 0 samples, but must "
       "keep at least 1 and at most sample_population_size."},
      {100, 10, 1.5f,
       "Invalid compression_density 1.5 for DragonVector: it keeps 15 of 10 samples, but must "
       "keep at least 1 and at most sample_population_size."},
      {100, 10, -0.5f,
       "Invalid compression_density -0.5: 10 entries times the density must lie between 0 and "
       "4294967295."},
      {100, 10, std::numeric_limits<float>::quiet_NaN(),
       "Invalid compression_density nan: 10 entries times the density must lie between 0 and "
       "4294967295."},
  };
  std::vector<float> data = gaussian(100, 9);
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] { DragonVector<float>(data.data(), c.size, 1, c.samples, c.density); }, c.message);
  }
  // Called directly, the selection loop has no constructor to choose a slot count for it, so it
  // has to refuse 0 itself.
  expectError<std::invalid_argument>(
      [&] { DragonVector<float>().sketchVector(data.data(), 100, 0, 1.0f); },
      "Invalid parameter: sketch_size must be greater than 0.");
}

TEST(DragonVector, BufferRoundTripKeepsEveryByte) {
  DragonVector<float> vector(gaussian(1000, 10), 77, 100, 0.1f);
  std::string bytes = compressedBytes(vector);
  DragonVector<float> read(bytes.data(), bytes.size());
  EXPECT_EQ(compressedBytes(read), bytes);
  EXPECT_EQ(read.decompress(), vector.decompress());
  // The seed has to survive the trip because get hashes with it to find the slot; a wrong one
  // would make lookups miss while the expansion still looked right.
  EXPECT_EQ(read.seed(), 77u);
  EXPECT_EQ(read.get(123), vector.get(123));
}

TEST(DragonVector, RefusesMalformedBuffers) {
  const uint32_t one = 0x3f800000;
  // 2 slots over 4 entries: tag, size 4, seed 3, indices, values.
  std::string valid = wordBytes({0, 4, 3, 2, 1, 3, 2, one, one});
  EXPECT_EQ(DragonVector<float>(valid.data(), valid.size()).decompress(),
            (std::vector<float>{0, 1, 0, 1}));

  struct Case {
    std::string bytes;
    const char* message;
  };
  // The cut at 35 bytes leaves the last value one byte short. A count of 1000 indices must be
  // checked against the 24 bytes present before they are read. The two counts must agree, and
  // index 4 is the first one outside 4 entries, which would be written past the end of the
  // expansion.
  const std::vector<Case> cases = {
      {valid.substr(0, 3),
       "Compressed vector buffer of 3 bytes ends inside its scheme tag: 4 bytes needed at "
       "offset 0."},
      {valid.substr(0, 35),
       "Compressed vector buffer of 35 bytes ends inside its values: 8 bytes needed at offset "
       "28."},
      {wordBytes({0, 4, 3, 1000, 1, 3}),
       "Compressed vector buffer of 24 bytes ends inside its indices: 4000 bytes needed at "
       "offset 16."},
      {wordBytes({0, 4, 3, 2, 1, 3, 1, one}), "DragonVector buffer holds 2 indices but 1 values."},
      {wordBytes({0, 4, 3, 2, 1, 4, 2, one, one}),
       "DragonVector buffer holds index 4, outside its uncompressed size 4."},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>([&] { DragonVector<float>(c.bytes.data(), c.bytes.size()); },
                                       c.message);
  }

  // Bytes after the layout, as buffers gathered to one length carry, are
  // not read.
  for (const std::string& padded : {valid + "x", valid + std::string(40, '\0')}) {
    DragonVector<float> read(padded.data(), padded.size());
    EXPECT_EQ(read.decompress(), (std::vector<float>{0, 1, 0, 1}));
    EXPECT_EQ(compressedBytes(read), valid);
  }
}

// The tag word is deserialize's to dispatch on: the constructor reads the
// layout after it whatever it holds, and writes its own tag back.
TEST(DragonVector, ReadsItsLayoutWhateverTheTagWord) {
  const uint32_t one = 0x3f800000;
  const std::string valid = wordBytes({0, 4, 3, 2, 1, 3, 2, one, one});
  // Tag 0 is left out because the valid buffer already carries it.
  for (uint32_t tag : {1u, 2u, 0xFFFFFFFFu}) {
    std::string bytes = valid;
    std::memcpy(bytes.data(), &tag, sizeof(tag));
    DragonVector<float> read(bytes.data(), bytes.size());
    EXPECT_EQ(read.decompress(), (std::vector<float>{0, 1, 0, 1})) << tag;
    EXPECT_EQ(read.seed(), 3u) << tag;
    EXPECT_EQ(compressedBytes(read), valid) << tag;
  }
}

// The selection loop on its own is sized by its caller's sketch_size.
TEST(DragonVector, RefusesASketchTheMachineCannotGiveNamingItsSize) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  const std::vector<float> data(1000, 1.0f);
  // An empty vector is enough, since the data, its length and the slot count are all passed to
  // sketchVector. Asking for 2^32 - 1 slots of 8 bytes means about 34 GB against a 256 MiB limit.
  DragonVector<float> vector;
  EXPECT_TRUE(testing::refusedWithinMemory(
      uint64_t{256} << 20, [&] { vector.sketchVector(data.data(), 1000, 0xFFFFFFFFu, 0.0f); },
      "Invalid parameter: sketch_size asks for "));
}

}  // namespace
}  // namespace kestrin::compression
