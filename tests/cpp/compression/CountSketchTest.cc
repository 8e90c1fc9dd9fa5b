/*
 * Checks a sketch whose rows each hash every entry to a cell and add it there with a hashed sign.
 * The expected cells are recomputed through the sketch's own hashIndex and hashSign, so the tests
 * cover how entries are summed and not the hash functions themselves. Inputs are small integers or
 * a single spike, which lets most results be compared exactly. Later tests join and add sketches,
 * feed the constructor hand-written buffers, and request sizes that cannot be allocated. After a
 * refused change the bytes are compared with those from before it, to show that the target was
 * left alone.
 */
#include "compression/CountSketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// Four seeds of each kind cover the largest sketch built from them. Sketches with fewer rows use
// only as many as they have rows and do not store the rest.
const std::vector<uint32_t> kIndexSeeds = {1, 2, 3, 4};
const std::vector<uint32_t> kSignSeeds = {11, 12, 13, 14};

// Small integers, so every sum of them is exact in single precision.
std::vector<float> smallIntegers(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<float> data(size);
  for (float& value : data) {
    value = static_cast<float>(random::uniformInt<int>(generator, -3, 3));
  }
  return data;
}

// Every other entry is zero, so collisions add nothing and the estimate at the position is exact.
// The position must lie below size, as it indexes the vector unchecked.
std::vector<float> spike(size_t size, uint32_t position, float value) {
  std::vector<float> data(size, 0);
  data[position] = value;
  return data;
}

TEST(CountSketch, RowLengthIsOddAndAtLeastOne) {
  struct Case {
    uint32_t size;
    float density;
    size_t row_length;
  };
  // The length is trunc(size × density) | 1: 100 becomes 101, 50 becomes 51, 0 becomes 1, and 3 is
  // already odd and stays.
  for (const Case& c : {Case{1000, 0.1f, 101}, Case{1000, 0.05f, 51}, Case{1000, 0.0f, 1},
                        Case{0, 0.5f, 1}, Case{10, 0.3f, 3}}) {
    CountSketch<float> sketch(smallIntegers(c.size, 1), 3, kIndexSeeds, kSignSeeds, c.density);
    EXPECT_EQ(sketch.size(), c.row_length) << c.size << " at " << c.density;
    EXPECT_EQ(sketch.numSketches(), 3u);
    // Five header words take 20 bytes: tag, size, row count and the two seed counts. Each row adds
    // two seeds and its length, 12 bytes, and then its cells.
    EXPECT_EQ(sketch.serializedSize(), 20 + 3 * (12 + 4 * c.row_length));
  }
}

// Threads of the fill add into the same cells; none of their additions may be lost.
TEST(CountSketch, CellsAreExactSignedSums) {
  // Every partial sum stays within 300,000 × 3 = 900,000, far below 2^24, so it is exact in any
  // order and the threads' interleaving cannot change the result. The tiny density leaves about 30
  // cells a row, which makes the threads meet in the same cells often.
  std::vector<float> data = smallIntegers(300000, 2);
  CountSketch<float> sketch(data, 3, kIndexSeeds, kSignSeeds, 0.0001f);
  std::vector<std::vector<float>> expected(3, std::vector<float>(sketch.size(), 0));
  for (uint32_t row = 0; row < 3; row++) {
    for (uint32_t i = 0; i < data.size(); i++) {
      expected[row][sketch.hashIndex(row, i)] += sketch.hashSign(row, i) * data[i];
    }
  }
  EXPECT_EQ(sketch.sketches(), expected);
}

TEST(CountSketch, GetIsTheMeanOfSignedCellsAndSetAdds) {
  // Each of the 4 rows holds 2.5 or -2.5 in the cell of entry 123. Multiplying by the row's sign
  // restores 2.5 in all of them, and so does their mean.
  CountSketch<float> sketch(spike(500, 123, 2.5f), 4, kIndexSeeds, kSignSeeds, 0.1f);
  EXPECT_EQ(sketch.get(123), 2.5f);
  EXPECT_EQ(sketch.decompress()[123], 2.5f);
  // The value goes on top of what the cells hold, giving 2.5 + 1.5 = 4. DragonVector's set
  // replaces instead.
  sketch.set(123, 1.5f);
  EXPECT_EQ(sketch.get(123), 4.0f);
  EXPECT_TRUE(sketch.isAllReducible());

  // Without rows the mean is 0 / 0, so each estimate is NaN, while the dense length of 5 is still
  // known.
  CountSketch<float> no_rows(spike(5, 1, 1.0f), 0, {}, {}, 0.5f);
  EXPECT_EQ(no_rows.serializedSize(), 20u);
  std::vector<float> dense = no_rows.decompress();
  ASSERT_EQ(dense.size(), 5u);
  for (float value : dense) {
    EXPECT_TRUE(std::isnan(value));
  }

  // Clearing drops the rows and the uncompressed size; what would be serialized is the 20-byte
  // header alone.
  sketch.clear();
  EXPECT_EQ(sketch.numSketches(), 0u);
  EXPECT_EQ(sketch.uncompressedSize(), 0u);
  EXPECT_EQ(sketch.serializedSize(), 20u);
}

TEST(CountSketch, RefusesTooFewSeeds) {
  expectError<std::invalid_argument>(
      [] {
        // Three index seeds are enough for three rows, so it is the short sign list that triggers
        // the refusal.
        CountSketch<float>(spike(10, 1, 1.0f), 3, {1, 2, 3}, {1, 2}, 0.5f);
      },
      "A CountSketch of 3 rows needs as many index and sign seeds, but got 3 and 2.");
}

TEST(CountSketch, ExtendingAveragesTheEstimates) {
  std::vector<float> data = smallIntegers(1000, 3);
  // Both sketches have rows of 101 cells, which joining requires, but their seeds differ, so each
  // row has to bring its own seeds along.
  CountSketch<float> a(data, 2, {1, 2}, {5, 6}, 0.1f);
  CountSketch<float> b(smallIntegers(1000, 4), 2, {3, 4}, {7, 8}, 0.1f);
  CountSketch<float> joined = a;
  joined.extend(b);
  EXPECT_EQ(joined.numSketches(), 4u);
  EXPECT_EQ(joined.uncompressedSize(), 1000u);
  std::vector<float> from_a = a.decompress();
  std::vector<float> from_b = b.decompress();
  std::vector<float> from_joined = joined.decompress();
  for (size_t i = 0; i < from_joined.size(); i++) {
    // The joined estimate is the mean over all four rows. As both sides contribute two rows, that
    // equals the mean of their two estimates; with unequal row counts it would not.
    EXPECT_FLOAT_EQ(from_joined[i], (from_a[i] + from_b[i]) / 2) << i;
  }

  CountSketch<float> doubled = a;
  // The argument is the very sketch being grown, so its two original rows must be appended once
  // each. Repeating the rows leaves every mean as it was.
  doubled.extend(doubled);
  EXPECT_EQ(doubled.numSketches(), 4u);
  EXPECT_EQ(doubled.decompress(), from_a);

  // Density 0.05 gives 51 cells against 101.
  CountSketch<float> shorter(data, 2, {1, 2}, {5, 6}, 0.05f);
  std::string before = compressedBytes(joined);
  expectError<std::length_error>(
      [&] { joined.extend(shorter); },
      "Cannot extend a count sketch with another count sketch of different size.");
  expectError<std::length_error>(
      [&] { joined.extend(CountSketch<float>()); },
      "Cannot extend a count sketch with another count sketch of different size.");
  EXPECT_EQ(compressedBytes(joined), before);
}

TEST(CountSketch, AddSumsCellsOfEqualShapes) {
  std::vector<float> data = smallIntegers(1000, 5);
  CountSketch<float> sketch(data, 2, kIndexSeeds, kSignSeeds, 0.1f);
  // Unlike extend, add keeps the row count and sums cell by cell. Both sketches here share their
  // seeds, so matching cells hold the same entries with the same signs.
  CountSketch<float> doubled = sketch;
  doubled.add(sketch);
  std::vector<std::vector<float>> expected = sketch.sketches();
  for (auto& row : expected) {
    for (float& cell : row) {
      cell *= 2;
    }
  }
  EXPECT_EQ(doubled.sketches(), expected);

  std::string before = compressedBytes(sketch);
  // The row count is checked before the row length.
  expectError<std::length_error>(
      [&] { sketch.add(CountSketch<float>(data, 3, kIndexSeeds, kSignSeeds, 0.05f)); },
      "Cannot add count sketches that have different number of sketch vectors.");
  expectError<std::length_error>(
      [&] { sketch.add(CountSketch<float>(data, 2, kIndexSeeds, kSignSeeds, 0.05f)); },
      "Cannot add count sketches of different sizes.");
  EXPECT_EQ(compressedBytes(sketch), before);
}

TEST(CountSketch, BufferRoundTripKeepsEveryByte) {
  CountSketch<float> sketch(smallIntegers(1000, 6), 3, kIndexSeeds, kSignSeeds, 0.1f);
  std::string bytes = compressedBytes(sketch);
  // 1000 entries at density 0.1 give 101 cells a row, so the size is 20 + 3 × (12 + 4 × 101) =
  // 1268.
  ASSERT_EQ(bytes.size(), 1268u);
  CountSketch<float> read(bytes.data(), bytes.size());
  EXPECT_EQ(compressedBytes(read), bytes);
  std::vector<float> dense = read.decompress();
  EXPECT_EQ(dense, sketch.decompress());
  for (uint32_t i = 0; i < dense.size(); i++) {
    // The bulk expansion and the single lookup have to agree on the sketch that was read back,
    // whose hashes come from the seeds in the buffer.
    EXPECT_EQ(dense[i], read.get(i)) << i;
  }
}

TEST(CountSketch, RefusesMalformedBuffers) {
  // The bit pattern of 1.0f, since the buffers are written as 32-bit words.
  const uint32_t one = 0x3f800000;
  // Two rows of one cell over 3 entries.
  std::string valid = wordBytes({1, 3, 2, 2, 5, 6, 2, 7, 8, 1, one, 1, one});
  EXPECT_EQ(CountSketch<float>(valid.data(), valid.size()).numSketches(), 2u);

  struct Case {
    std::string bytes;
    const char* message;
  };
  // Each buffer breaks one rule: seed counts must equal the row count, every section must fit, and
  // rows must be non-empty and equally long. In the third case 2^30 seeds of 4 bytes need 2^32
  // bytes, which 32-bit arithmetic would wrap to 0. In the last, the final cell spans bytes 48 to
  // 52 of a buffer cut at 50.
  const std::vector<Case> cases = {
      {wordBytes({1, 3, 2, 3, 5, 6, 7}),
       "Compressed vector buffer holds 3 as its index-hash seed count at offset 12; expected 2."},
      {wordBytes({1, 3, 2, 2, 5, 6, 1, 7, 1, one, 1, one}),
       "Compressed vector buffer holds 1 as its sign-hash seed count at offset 24; expected 2."},
      {wordBytes({1, 3, 0x40000000, 0x40000000, 5}),
       "Compressed vector buffer of 20 bytes ends inside its index-hash seeds: 4294967296 bytes "
       "needed at offset 16."},
      {wordBytes({1, 3, 2, 2, 5, 6, 2, 7, 8, 0, 1, one}),
       "CountSketch buffer row 0 has 0 cells; rows must be non-empty and all of one length."},
      {wordBytes({1, 3, 2, 2, 5, 6, 2, 7, 8, 1, one, 2, one, one}),
       "CountSketch buffer row 1 has 2 cells; rows must be non-empty and all of one length."},
      {valid.substr(0, 50),
       "Compressed vector buffer of 50 bytes ends inside its row cells: 4 bytes needed at "
       "offset 48."},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>([&] { CountSketch<float>(c.bytes.data(), c.bytes.size()); },
                                       c.message);
  }

  // Bytes after the layout, as buffers gathered to one length carry, are
  // not read.
  const std::vector<float> dense = CountSketch<float>(valid.data(), valid.size()).decompress();
  for (const std::string& padded : {valid + "abcd", valid + std::string(64, '\0')}) {
    CountSketch<float> read(padded.data(), padded.size());
    EXPECT_EQ(read.decompress(), dense);
    // Writing the sketch again produces the layout alone, without the padding.
    EXPECT_EQ(compressedBytes(read), valid);
  }
}

// The tag word is deserialize's to dispatch on: the constructor reads the
// layout after it whatever it holds, and writes its own tag back.
TEST(CountSketch, ReadsItsLayoutWhateverTheTagWord) {
  const uint32_t one = 0x3f800000;
  const std::string valid = wordBytes({1, 3, 2, 2, 5, 6, 2, 7, 8, 1, one, 1, one});
  const std::vector<float> dense = CountSketch<float>(valid.data(), valid.size()).decompress();
  // Tag 1 is not in the list because the valid buffer already holds it.
  for (uint32_t tag : {0u, 2u, 0xFFFFFFFFu}) {
    std::string bytes = valid;
    std::memcpy(bytes.data(), &tag, sizeof(tag));
    CountSketch<float> read(bytes.data(), bytes.size());
    EXPECT_EQ(read.decompress(), dense) << tag;
    EXPECT_EQ(compressedBytes(read), valid) << tag;
  }
}

// The refusal names what set the size: the density sets one row's cells,
// the row count how many rows, each with two hash tables beside its cells.
TEST(CountSketch, RefusesRowsTheMachineCannotGiveNamingWhatSetThem) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  struct Case {
    uint32_t rows;
    float density;
    const char* name;
  };
  const std::vector<float> data(1000, 1.0f);
  // One list serves all the cases: a million seeds satisfy the largest row count, and the smaller
  // ones ignore the surplus.
  const std::vector<uint32_t> seeds(1000000, 7);
  // At density 4e6 a single row needs about 16 GB, so the density is named even when three rows
  // are requested. A million rows of 101 cells are short ones, but their hash tables at 32 KiB a
  // row come to about 33 GB, so the row count is named.
  for (const auto& [rows, density, name] : std::vector<Case>{
           {1, 4e6f, "compression_density"},
           {3, 4e6f, "compression_density"},
           {1000000, 0.1f, "num_sketches"},
       }) {
    EXPECT_TRUE(testing::refusedWithinMemory(
        uint64_t{256} << 20, [&] { CountSketch<float>(data, rows, seeds, seeds, density); },
        std::string("Invalid parameter: ") + name + " asks for "))
        << rows << " rows at density " << density;
  }
}

}  // namespace
}  // namespace kestrin::compression
