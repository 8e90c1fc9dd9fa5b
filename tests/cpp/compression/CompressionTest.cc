/*
 * Exercises the entry points that serve both schemes: compress picks one by name, deserialize
 * picks one by the buffer's tag word, and concat joins vectors of one scheme. The golden tests pin
 * every byte of each layout for a small input. The other tests compare vectors through their
 * serialized bytes or their dense expansion. The last two run inside an address-space limit to
 * check that oversized requests are refused with a message naming the parameter, and they skip
 * themselves where such limits do not work.
 */
#include "compression/Compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "compression/CompressedBytes.h"
#include "compression/Sizes.h"
#include "compression/WireFormat.h"

namespace kestrin::compression {
namespace {

using testing::expectError;

// The common interface serializes whichever scheme the variant holds, so equal strings mean equal
// tags, sizes, seeds and values.
std::string bytesOf(const AnyCompressedVector& vector) {
  return testing::compressedBytes(asCompressedVector(vector));
}

// Built from a range because the buffers are full of zero bytes, at which a conversion from a C
// string would stop.
std::string literal(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Seed 13 draws sample positions 2, 0, 2, 0 (lowest 3 bits of successive
// 32-bit Mersenne Twister outputs), so the threshold is the third smallest
// of 1, 0.5, 1, 0.5: 1. Entry 2 equals it and is dropped. Of the kept
// entries 1, 3, 4, 6, 7, the slot hashes are 1, 0, 2, 1, 0: index 6 wins
// slot 1 over 1, and index 7 wins slot 0 over 3.
TEST(Compression, DragonGoldenBuffer) {
  // Density 0.5 asks for 4 slots, but the minimum of ten, capped at the vector's size, makes it 8.
  // The buffer is therefore 20 + 8 × 8 = 84 bytes. The five slots nothing hashed to hold index 0
  // with value 0, so they add nothing to entry 0 when expanded.
  std::vector<float> data = {0.5f, -4.0f, 1.0f, 3.0f, -2.0f, 0.25f, 6.0f, -1.5f};
  std::string expected = literal({
      0x00, 0x00, 0x00, 0x00,  // scheme tag
      0x08, 0x00, 0x00, 0x00,  // uncompressed size
      0x0d, 0x00, 0x00, 0x00,  // seed 13
      0x08, 0x00, 0x00, 0x00,  // 8 indices
      0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // 8 values
      0x00, 0x00, 0xc0, 0xbf, 0x00, 0x00, 0xc0, 0x40,                          // -1.5, 6
      0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00,                          // -2, 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
  });
  EXPECT_EQ(bytesOf(compress(data.data(), data.size(), "dragon", 0.5f, 13, 4)), expected);
}

// Rows of trunc(8 × 0.25) | 1 = 3 cells, hashed with seeds 7 and 8. Row 0
// puts entries 2, 3, 5, 7 in cell 0 (signs -, -, -, -), 1, 4, 6 in cell 1
// (-, +, +) and 0 in cell 2 (+); row 1 puts 3, 6 in cell 0 (+, +), 0, 1 in
// cell 1 (-, +) and 2, 4, 5, 7 in cell 2 (+, -, +, +).
TEST(Compression, CountSketchGoldenBuffer) {
  // Each cell is the signed sum of its entries. In row 0, cell 0 is -3 - 4 - 6 + 8 = -5 and cell 1
  // is 2 - 5 + 7 = 4; in row 1, cell 2 is 3 + 5 + 6 - 8 = 6. The seed argument 7 yields 7 and 8
  // for the two rows, and the index and sign hashes use the same pair.
  std::vector<float> data = {1, -2, 3, 4, -5, 6, 7, -8};
  std::string expected = literal({
      0x01, 0x00, 0x00, 0x00,                                                  // scheme tag
      0x08, 0x00, 0x00, 0x00,                                                  // uncompressed size
      0x02, 0x00, 0x00, 0x00,                                                  // 2 rows
      0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,                          // index seeds 7, 8
      0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // sign seeds 7, 8
      0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,                          // row 0: -5, 4, 1
      0x00, 0x00, 0xa0, 0xc0, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x80, 0x3f,
      0x03, 0x00, 0x00, 0x00,  // row 1: 11, -3, 6
      0x00, 0x00, 0x30, 0x41, 0x00, 0x00, 0x40, 0xc0, 0x00, 0x00, 0xc0, 0x40,
  });
  EXPECT_EQ(bytesOf(compress(data.data(), data.size(), "count_sketch", 0.25f, 7, 2)), expected);
}

TEST(Compression, SchemeNamesIgnoreCase) {
  std::vector<float> data(100, 1.0f);
  data[7] = 5.0f;
  // Ten samples at density 0.1 keep exactly one, the fewest DragonVector accepts. For count_sketch
  // the same last argument is the row count, so 3 is enough there.
  for (const char* name : {"dragon", "DRAGON", "DrAgOn"}) {
    EXPECT_TRUE(std::holds_alternative<DragonVector<float>>(
        compress(data.data(), data.size(), name, 0.1f, 1, 10)));
  }
  for (const char* name : {"count_sketch", "COUNT_SKETCH", "Count_Sketch"}) {
    EXPECT_TRUE(std::holds_alternative<CountSketch<float>>(
        compress(data.data(), data.size(), name, 0.1f, 1, 3)));
  }
  // Only case is forgiven: a trailing space or a hyphen in place of the underscore makes the name
  // unknown.
  for (const char* name : {"zip", "", "dragon ", "count-sketch"}) {
    expectError<std::invalid_argument>(
        [&] { compress(data.data(), data.size(), name, 0.1f, 1, 3); },
        "Invalid compression scheme specified.");
  }
}

TEST(Compression, DeserializeDispatchesOnTheTag) {
  // With a single nonzero entry both schemes restore it exactly. DragonVector keeps it as the one
  // entry above the threshold, and in each count sketch row the colliding entries add zero, so the
  // mean of the rows is 9.
  std::vector<float> data(1000, 0.0f);
  data[10] = 9.0f;
  for (const char* scheme : {"dragon", "count_sketch"}) {
    std::string bytes = bytesOf(compress(data.data(), data.size(), scheme, 0.1f, 3, 20));
    AnyCompressedVector read = deserialize(bytes.data(), bytes.size());
    EXPECT_EQ(bytesOf(read), bytes) << scheme;
    EXPECT_EQ(asCompressedVector(read).decompress()[10], 9.0f) << scheme;
  }

  // All four tag bytes are present, so the value 2 is what gets refused. The second call passes a
  // length of 2 for the same bytes and must fail on the length before any tag is read.
  std::string tag_two = literal({2, 0, 0, 0, 8, 0, 0, 0});
  expectError<std::invalid_argument>(
      [&] { deserialize(tag_two.data(), tag_two.size()); },
      "Compression Scheme not supported. Only supports dragon and count_sketch");
  expectError<std::invalid_argument>(
      [&] { deserialize(tag_two.data(), 2); },
      "Compressed vector buffer of 2 bytes ends inside its scheme tag: 4 bytes needed at "
      "offset 0.");
}

TEST(Compression, ConcatExtendsInOrderAndRefusesMixedSchemes) {
  std::vector<float> a(1000), b(1000);
  for (size_t i = 0; i < a.size(); i++) {
    a[i] = static_cast<float>(i % 17) - 8;
    b[i] = static_cast<float>(i % 13) - 6;
  }
  // Different seeds give the two vectors their own samples and slot hashes, so the joined vector
  // has to keep slots placed by either one.
  AnyCompressedVector dragon_a = compress(a.data(), a.size(), "dragon", 0.1f, 1, 100);
  AnyCompressedVector dragon_b = compress(b.data(), b.size(), "dragon", 0.1f, 2, 100);
  AnyCompressedVector sketch = compress(a.data(), a.size(), "count_sketch", 0.1f, 1, 3);

  // Joining a single vector must give back its exact bytes, its seed included.
  EXPECT_EQ(bytesOf(concat({dragon_a})), bytesOf(dragon_a));
  std::vector<float> sum = asCompressedVector(dragon_a).decompress();
  std::vector<float> from_b = asCompressedVector(dragon_b).decompress();
  for (size_t i = 0; i < sum.size(); i++) {
    sum[i] += from_b[i];
  }
  EXPECT_EQ(asCompressedVector(concat({dragon_a, dragon_b})).decompress(), sum);
  // Joining appends rows: three sketches of 3 rows each give 9.
  EXPECT_EQ(std::get<CountSketch<float>>(concat({sketch, sketch, sketch})).numSketches(), 9u);

  expectError<std::logic_error>([] { concat({}); },
                                "No compressed vectors provided for concatenating.");
  // The first vector of the list is the one extended, so swapping the two swaps the names in the
  // message.
  expectError<std::invalid_argument>(
      [&] {
        concat({dragon_a, sketch});
      },
      "Cannot extend a DragonVector with a CountSketch");
  expectError<std::invalid_argument>(
      [&] {
        concat({sketch, dragon_a});
      },
      "Cannot extend a CountSketch with a DragonVector");
}

TEST(Compression, BufferSizesAndCountsStayWithinUint32) {
  // The limit is inclusive: 2^32 - 1 bytes pass, and one more is refused.
  EXPECT_EQ(checkedBufferSize(20), 20u);
  EXPECT_EQ(checkedBufferSize(4294967295ull), 4294967295u);
  expectError<std::length_error>(
      [] { checkedBufferSize(4294967296ull); },
      "A compressed vector of 4294967296 bytes exceeds the 4 GiB limit of its buffer.");

  EXPECT_EQ(scaledCount(1000, 0.1f), 100u);
  EXPECT_EQ(scaledCount(1000, 0.0f), 0u);
  // The product is taken in single precision, where 4294967295 rounds to 2^32. Half of that is
  // 2147483648, not the 2147483647 that truncating the exact product would give. For the same
  // reason density 1 below yields 2^32 and is refused, although the exact product would fit.
  EXPECT_EQ(scaledCount(4294967295u, 0.5f), 2147483648u);
  expectError<std::invalid_argument>(
      [] { scaledCount(4294967295u, 1.0f); },
      "Invalid compression_density 1: 4294967295 entries times the density must lie between 0 "
      "and 4294967295.");
  expectError<std::invalid_argument>(
      [] { denseSize(4294967296ull); },
      "Cannot compress 4294967296 values: a compressed vector holds at most 4294967295.");
}

TEST(Compression, RefusesACountSketchRowTheDensityMakesTooLong) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // 1000 entries at density 4e6 ask for about 4e9 cells. That count still fits in 32 bits, so it
  // passes the range check, but its 16 GB cannot be had under the 256 MiB limit.
  const std::vector<float> data(1000, 1.0f);
  EXPECT_TRUE(testing::refusedWithinMemory(
      uint64_t{256} << 20, [&] { compress(data.data(), data.size(), "count_sketch", 4e6f, 1, 1); },
      "Invalid parameter: compression_density asks for "));
}

// A count sketch row holds two hash tables of 16 KiB where its buffer holds
// eight bytes of seeds, so joining can ask for far more than was read: the
// copy of the first vector and each extension are refused, naming the list.
TEST(Compression, ConcatRefusesJoinedVectorsTheMachineCannotGive) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  const float one = 1.0f;
  // 4,000 rows of one cell: 64 KB of buffer, 131 MB of hash tables.
  const AnyCompressedVector sketch = compress(&one, 1, "count_sketch", 0.0f, 1, 4000);
  // One row is cheap to copy, so in the second list the refusal has to come from the extension and
  // not from copying the first vector.
  const AnyCompressedVector small_sketch = compress(&one, 1, "count_sketch", 0.0f, 1, 1);
  // 2^24 slots of 8 bytes, and 16 slots over as many entries.
  const std::vector<float> ones(1 << 24, 1.0f);
  // All entries equal the threshold and none is kept, but the slots are allocated all the same:
  // 2^24 × 8 bytes is 128 MiB, twice the limit below.
  const AnyCompressedVector dragon = compress(ones.data(), ones.size(), "dragon", 1.0f, 1, 10);
  // At density 1e-6 it takes a million samples to keep one; with fewer the count would truncate to
  // 0 and the constructor would refuse.
  const AnyCompressedVector small_dragon =
      compress(ones.data(), ones.size(), "dragon", 1e-6f, 1, 1000000);
  // For each scheme, one list fails while copying its first vector and the other while extending a
  // small one. All the vectors are built beforehand, so only the join runs under the limit.
  const std::vector<std::vector<AnyCompressedVector>> lists = {
      {sketch}, {small_sketch, sketch}, {dragon}, {small_dragon, dragon}};
  for (size_t i = 0; i < lists.size(); i++) {
    EXPECT_TRUE(testing::refusedWithinMemory(
        uint64_t{64} << 20, [&] { concat(lists[i]); },
        "Invalid parameter: compressed_vectors asks for "))
        << "list " << i;
  }
  // A row-length mismatch keeps its own message.
  const float two[2] = {1.0f, 2.0f};
  // Density 1 over 2 entries gives 2 | 1 = 3 cells against the one cell of small_sketch.
  const AnyCompressedVector wider = compress(two, 2, "count_sketch", 1.0f, 1, 1);
  expectError<std::length_error>(
      [&] {
        concat({small_sketch, wider});
      },
      "Cannot extend a count sketch with another count sketch of different size.");
}

}  // namespace
}  // namespace kestrin::compression
