// Speed and accuracy of gradient compression against density.
//
//   bench_gradient_compression [--size N] [--samples N] [--rows N] [--seed S]
//
// Compresses a Gaussian vector of N floats (default 4M) with both schemes at
// several densities. Compression covers building the vector and writing its
// buffer; decompression reading the buffer and expanding it. Throughput is in
// GB/s of dense floats; the error is ||decompressed - original|| / ||original||.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "compression/Compression.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

struct Options {
  uint64_t size = 1 << 22;
  uint64_t samples = 20000;
  uint64_t rows = 3;
  uint64_t seed = 17;
};

double relativeError(const std::vector<float>& original, const std::vector<float>& restored) {
  double difference = 0;
  double norm = 0;
  for (size_t i = 0; i < original.size(); i++) {
    double delta = double(restored[i]) - original[i];
    difference += delta * delta;
    norm += double(original[i]) * original[i];
  }
  return std::sqrt(difference / norm);
}

void benchScheme(const std::vector<float>& data, const char* scheme, float density,
                 uint32_t sample_population_size, uint32_t seed) {
  auto start = std::chrono::steady_clock::now();
  auto compressed = compression::compress(data.data(), data.size(), scheme, density, seed,
                                          sample_population_size);
  const auto& vector = compression::asCompressedVector(compressed);
  std::string buffer(vector.serializedSize(), '\0');
  vector.serialize(buffer.data());
  double compress_seconds = bench::secondsSince(start);

  start = std::chrono::steady_clock::now();
  auto read = compression::deserialize(buffer.data(), buffer.size());
  std::vector<float> restored = compression::asCompressedVector(read).decompress();
  double decompress_seconds = bench::secondsSince(start);

  double dense_gb = data.size() * sizeof(float) / 1e9;
  std::printf(
      "%-12s density %6.3f: buffer %10zu bytes (%6.2f%%), compress %6.2f GB/s, "
      "decompress %6.2f GB/s, relative error %.4f\n",
      scheme, density, buffer.size(), 100.0 * buffer.size() / (dense_gb * 1e9),
      dense_gb / compress_seconds, dense_gb / decompress_seconds, relativeError(data, restored));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--size", &options.size},
                     {"--samples", &options.samples},
                     {"--rows", &options.rows},
                     {"--seed", &options.seed}});
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  random::NormalDistribution<float> normal(0, 1);
  std::vector<float> data(options.size);
  for (float& value : data) {
    value = normal(generator);
  }
  auto seed = static_cast<uint32_t>(options.seed);
  for (float density : {0.001f, 0.01f, 0.05f, 0.1f, 0.25f}) {
    benchScheme(data, "dragon", density, static_cast<uint32_t>(options.samples), seed);
  }
  for (float density : {0.001f, 0.01f, 0.05f, 0.1f, 0.25f}) {
    benchScheme(data, "count_sketch", density, static_cast<uint32_t>(options.rows), seed);
  }
  return 0;
}
