// Compressed vectors arriving from other processes.

#include "FuzzTarget.h"
#include "compression/Compression.h"

namespace kestrin::fuzz {
namespace {

// A size word may legitimately ask for billions of entries; those are not
// expanded.
constexpr uint32_t kMaxDecompressedSize = 1 << 16;

void fuzzCompression(std::string_view bytes) {
  auto vector = compression::deserialize(bytes.data(), bytes.size());
  const auto& compressed = compression::asCompressedVector(vector);
  if (compressed.uncompressedSize() <= kMaxDecompressedSize) {
    compressed.decompress();
  }
  compression::concat({vector, vector});
}

const Registration kTarget("compression", fuzzCompression);

}  // namespace
}  // namespace kestrin::fuzz
