// Buffers arrive from other processes. Every mutation of a valid buffer must
// either be refused with std::invalid_argument or read back into a vector
// whose own buffer is exactly the mutated bytes up to the end of its layout
// (bytes after it are padding, never read); neither may touch memory outside
// the buffer (run under the asan preset to check that part).

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compression/CompressedBytes.h"
#include "compression/Compression.h"
#include "utils/random/Random.h"

namespace kestrin::compression {
namespace {

// Dense vectors beyond this are not expanded: a mutated size word may
// legitimately ask for billions of entries.
constexpr uint32_t kMaxDecompressedSize = 1 << 16;

void checkMutation(const std::string& bytes, size_t& accepted) {
  try {
    AnyCompressedVector read = deserialize(bytes.data(), bytes.size());
    const auto& vector = asCompressedVector(read);
    const std::string own = testing::compressedBytes(vector);
    EXPECT_EQ(own, bytes.substr(0, own.size()));
    if (vector.uncompressedSize() <= kMaxDecompressedSize) {
      EXPECT_EQ(vector.decompress().size(), vector.uncompressedSize());
    }
    accepted++;
  } catch (const std::invalid_argument&) {
  }
}

// sample_population_size is the DragonVector's sample count and the
// CountSketch's row count.
std::string validBuffer(const char* scheme, uint32_t sample_population_size) {
  std::vector<float> data(40);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<float>(i % 7) - 3.0f;
  }
  return testing::compressedBytes(asCompressedVector(
      compress(data.data(), data.size(), scheme, 0.1f, 5, sample_population_size)));
}

TEST(CompressedBufferFuzz, MutatedBuffersAreRefusedOrReadExactly) {
  std::mt19937 generator(2024);
  for (auto [scheme, sample_population_size] : {std::pair{"dragon", 20u}, {"count_sketch", 2u}}) {
    const std::string valid = validBuffer(scheme, sample_population_size);
    size_t accepted = 0;
    for (size_t length = 0; length <= valid.size() + 8; length++) {
      std::string resized = valid.substr(0, length);
      resized.resize(length, '\x01');
      checkMutation(resized, accepted);
    }
    for (size_t position = 0; position < valid.size(); position++) {
      for (int bit = 0; bit < 8; bit++) {
        std::string flipped = valid;
        flipped[position] = static_cast<char>(flipped[position] ^ (1 << bit));
        checkMutation(flipped, accepted);
      }
    }
    // Random bytes written over random positions, a few at a time.
    for (int round = 0; round < 2000; round++) {
      std::string mutated = valid;
      int edits = random::uniformInt<int>(generator, 1, 4);
      for (int edit = 0; edit < edits; edit++) {
        size_t position = random::uniformInt<size_t>(generator, 0, mutated.size() - 1);
        mutated[position] = static_cast<char>(random::uniformInt<int>(generator, 0, 255));
      }
      checkMutation(mutated, accepted);
    }
    // Value and seed bytes are free, so some mutations must read back.
    EXPECT_GT(accepted, 100u) << scheme;
  }
}

}  // namespace
}  // namespace kestrin::compression
