// Decoding throughput of the MACH index: dense rows of bucket activations
// back to ranked entities, one row per call as the metrics and predictions
// do, from an OpenMP loop over the rows.
//
//   bench_mach_index [--buckets B] [--hashes H] [--entities E] [--rows R]
//                    [--top_k K] [--buckets_to_eval N] [--seed S]

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "dataset/mach/MachIndex.h"
#include "utils/ParallelLoop.h"
#include "utils/random/Random.h"

using namespace kestrin;

int main(int argc, char** argv) {
  uint64_t buckets = 20000, hashes = 8, entities = 200000, rows = 2000, top_k = 10,
           buckets_to_eval = 25, seed = 7;
  bench::parseFlags(argc, argv,
                    {{"--buckets", &buckets},
                     {"--hashes", &hashes},
                     {"--entities", &entities},
                     {"--rows", &rows},
                     {"--top_k", &top_k},
                     {"--buckets_to_eval", &buckets_to_eval},
                     {"--seed", &seed}});

  auto start = std::chrono::steady_clock::now();
  dataset::mach::MachIndex index(buckets, hashes, entities, seed);
  std::printf("built %llu entities x %llu hashes over %llu buckets in %.3f s\n",
              static_cast<unsigned long long>(entities), static_cast<unsigned long long>(hashes),
              static_cast<unsigned long long>(buckets), bench::secondsSince(start));

  std::mt19937 generator(seed);
  std::vector<VornVector> outputs;
  outputs.reserve(rows);
  for (uint64_t row = 0; row < rows; row++) {
    std::vector<float> activations(buckets);
    for (auto& activation : activations) {
      activation = random::uniformReal<float>(generator, 0, 1);
    }
    outputs.push_back(VornVector::makeDenseVector(activations));
  }

  std::vector<size_t> found(rows);
  start = std::chrono::steady_clock::now();
  parallel::forEach(rows, [&](size_t row) {
    found[row] = index.decode(outputs[row], top_k, buckets_to_eval).size();
  });
  const double seconds = bench::secondsSince(start);
  size_t total = 0;
  for (size_t count : found) {
    total += count;
  }
  std::printf("decoded %llu rows in %.3f s (%.0f rows/s, %zu results)\n",
              static_cast<unsigned long long>(rows), seconds, rows / seconds, total);
  return 0;
}
