/*
 * Measures the heap around hashing calls to show that wide hash functions leave no working arrays
 * behind. One reading is taken before the first call and one after each call, so memory kept by
 * the thread or the function object shows up as growth. Later readings are compared with that one
 * baseline.
 */
#include "hashing/HashScratch.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hashing/DWTAHashFunction.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/FastSRP.h"

namespace kestrin::hashing {
namespace {

size_t heapBytesInUse() {
  // mallinfo2 reports ordinary heap blocks in uordblks and blocks mapped on their own in hblkhd;
  // big arrays can land in either, so both are added.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A wide family needs megabytes of working arrays per call; none of them
// may outlive the call on the thread that made it.
TEST(HashScratch, EveryCallFreesItsWorkingArrays) {
  struct Family {
    std::string name;
    std::function<std::unique_ptr<HashFunction>()> make;
  };
  const std::vector<Family> families = {
      {"DWTA", [] { return std::make_unique<DWTAHashFunction>(64, 8, 1 << 14, 24, 8, 1, 3); }},
      {"FastSRP", [] { return std::make_unique<FastSRP>(64, 8, 1 << 14, 0xFFFFFFFF, 3); }},
      {"DensifiedMinHash", [] { return std::make_unique<DensifiedMinHash>(8, 1 << 17, 1000, 3); }},
  };
  const std::vector<uint32_t> indices = {1, 5, 9};
  const std::vector<float> values = {0.5F, -1.0F, 2.0F};
  const std::vector<float> dense(64, 0.25F);
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    auto hash = family.make();
    std::vector<uint32_t> output(hash->numTables());
    // Read after output is allocated, so that vector is not counted as growth. One 32-bit value
    // for each of 16384 tables is already 64 KiB, far above the 4096 bytes of slack.
    size_t before = heapBytesInUse();
    hash->hashSparse(indices.data(), values.data(), indices.size(), output.data());
    EXPECT_LT(heapBytesInUse(), before + 4096);
    if (family.name != "DensifiedMinHash") {
      hash->hashDense(dense.data(), dense.size(), output.data());
      EXPECT_LT(heapBytesInUse(), before + 4096);
    }
  }
}

}  // namespace
}  // namespace kestrin::hashing
