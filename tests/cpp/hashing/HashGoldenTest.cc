// Seeded families must hash alike on every platform and in every release:
// hash tables built from their hashes are saved with models. The expected
// values were derived from the algorithms independently of this code.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/HashOutputs.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/FastSRP.h"

namespace kestrin::hashing {
namespace {

struct GoldenCase {
  std::string name;
  std::shared_ptr<HashFunction> hash;
  bool dense;
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<uint32_t> expected;
};

// ((7j mod 11) - 5) / 4: exact in single precision, with ties and a zero.
std::vector<float> denseInput(uint32_t dim) {
  std::vector<float> values(dim);
  for (uint32_t j = 0; j < dim; j++) {
    values[j] = float(int((j * 7) % 11) - 5) * 0.25f;
  }
  return values;
}

std::vector<uint32_t> hashesOf(const GoldenCase& c) {
  return c.dense ? testing::denseHashes(*c.hash, c.values)
                 : testing::sparseHashes(*c.hash, c.indices, c.values);
}

std::vector<GoldenCase> goldenCases() {
  auto dwta = std::make_shared<DWTAHashFunction>(20, 3, 4, 9, 8, std::nullopt, 42);
  auto dwta_fixed = std::make_shared<DWTAHashFunction>(10, 2, 3, 4, 4, 2, 7);
  auto srp = std::make_shared<FastSRP>(20, 4, 3, 0xFFFFFFFF, 42);
  auto srp_10 = std::make_shared<FastSRP>(20, 4, 3, 10, 42);
  auto minhash = std::make_shared<DensifiedMinHash>(3, 4, 1000, 42);
  auto minhash_k1 = std::make_shared<DensifiedMinHash>(1, 5, 1u << 31, 9);
  const std::vector<uint32_t> indices = {1, 4, 7, 19};
  const std::vector<float> values = {0.5, -1, 2, 0.25};
  const std::vector<uint32_t> ids = {1, 4, 7, 19, 1000, 123456};
  return {
      {"dwta sparse", dwta, false, indices, values, {451, 210, 187, 57}},
      {"dwta dense", dwta, true, {}, denseInput(20), {445, 111, 363, 93}},
      {"dwta short dense", dwta, true, {}, denseInput(13), {429, 110, 187, 266}},
      {"dwta empty", dwta, false, {}, {}, {0, 0, 0, 0}},
      {"dwta 2 permutations sparse", dwta_fixed, false, {0, 3, 9}, {1, -2, 0.5}, {10, 8, 12}},
      {"dwta 2 permutations dense", dwta_fixed, true, {}, denseInput(10), {8, 15, 8}},
      {"srp sparse", srp, false, indices, values, {10, 8, 8}},
      {"srp dense", srp, true, {}, denseInput(20), {10, 5, 1}},
      {"srp range 10 sparse", srp_10, false, indices, values, {0, 8, 8}},
      {"srp range 10 dense", srp_10, true, {}, denseInput(20), {0, 5, 1}},
      {"minhash", minhash, false, ids, {}, {726, 892, 726, 123}},
      {"minhash one id", minhash, false, {5}, {}, {136, 726, 726, 726}},
      {"minhash k 1",
       minhash_k1,
       false,
       ids,
       {},
       {282749774, 940469725, 2132925594, 764661225, 1884899383}},
      {"minhash k 1 one id", minhash_k1, false, {5}, {}, std::vector<uint32_t>(5, 621634081)},
  };
}

TEST(HashGolden, SeededFamiliesHashAsDerived) {
  for (const auto& c : goldenCases()) {
    EXPECT_EQ(hashesOf(c), c.expected) << c.name;
  }
}

TEST(HashGolden, ConcurrentCallersShareObjectsSafely) {
  // The engine hashes the samples of a batch from many threads at once, with
  // families of different sizes interleaved on each thread.
  const auto cases = goldenCases();
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        for (size_t i = 0; i < cases.size(); i++) {
          const auto& c = cases[(i + t) % cases.size()];
          mismatches[t] += hashesOf(c) != c.expected;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kestrin::hashing
