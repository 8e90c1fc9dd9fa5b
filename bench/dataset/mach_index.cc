// Decoding cost of the MACH index: dense rows of bucket activations back to
// ranked entities, one row per call as the metrics and predictions do.
//
// - after a change: --changes times, one entity is erased and inserted again
//   with its buckets (the index ends as it began), then one row is decoded;
//   each decode is timed on its own, as the first search after training or
//   after an erase is;
// - steady state: --rows rows decoded from an OpenMP loop over the rows of an
//   index that does not change;
// each beside the candidates-then-scores composition (candidateEntities,
// then scoreCandidates) over the same rows.
//
//   bench_mach_index [--buckets B] [--hashes H] [--entities E] [--rows R]
//                    [--changes C] [--top_k K] [--buckets_to_eval N] [--seed S]

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "dataset/mach/MachIndex.h"
#include "utils/ParallelLoop.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

using Decode = std::vector<std::pair<uint32_t, double>> (*)(const dataset::mach::MachIndex&,
                                                            const VornVector&, uint32_t, uint32_t);

std::vector<std::pair<uint32_t, double>> decodeOnce(const dataset::mach::MachIndex& index,
                                                    const VornVector& row, uint32_t top_k,
                                                    uint32_t buckets_to_eval) {
  return index.decode(row, top_k, buckets_to_eval);
}

std::vector<std::pair<uint32_t, double>> composed(const dataset::mach::MachIndex& index,
                                                  const VornVector& row, uint32_t top_k,
                                                  uint32_t buckets_to_eval) {
  return index.scoreCandidates(row, index.candidateEntities(row, buckets_to_eval), top_k);
}

// Mean and largest milliseconds of a decode that follows a change.
void afterChanges(dataset::mach::MachIndex& index, const std::vector<VornVector>& rows,
                  uint64_t changes, uint32_t top_k, uint32_t buckets_to_eval, const char* name,
                  Decode decode) {
  double total = 0;
  double most = 0;
  size_t results = 0;
  for (uint64_t change = 0; change < changes; change++) {
    const auto entity = static_cast<uint32_t>(change % index.numEntities());
    const std::vector<uint32_t> hashes = index.getHashes(entity);
    index.erase(entity);
    index.insert(entity, hashes);
    auto start = std::chrono::steady_clock::now();
    results += decode(index, rows[change % rows.size()], top_k, buckets_to_eval).size();
    double ms = 1000 * bench::secondsSince(start);
    total += ms;
    most = std::max(most, ms);
  }
  std::printf("%-28s %8.3f ms mean %8.3f ms max over %llu changes (%zu results)\n", name,
              total / changes, most, static_cast<unsigned long long>(changes), results);
}

void steadyState(const dataset::mach::MachIndex& index, const std::vector<VornVector>& rows,
                 uint32_t top_k, uint32_t buckets_to_eval, const char* name, Decode decode) {
  // One untimed row first, so that work done once per state of the index
  // is not counted here.
  decode(index, rows.front(), top_k, buckets_to_eval);
  std::vector<size_t> found(rows.size());
  auto start = std::chrono::steady_clock::now();
  parallel::forEach(rows.size(), [&](size_t row) {
    found[row] = decode(index, rows[row], top_k, buckets_to_eval).size();
  });
  const double seconds = bench::secondsSince(start);
  size_t total = 0;
  for (size_t count : found) {
    total += count;
  }
  std::printf("%-28s %8.0f rows/s (%zu rows in %.3f s, %zu results)\n", name, rows.size() / seconds,
              rows.size(), seconds, total);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t buckets = 20000, hashes = 4, entities = 100000, rows = 2000, changes = 20, top_k = 10,
           buckets_to_eval = 25, seed = 7;
  bench::parseFlags(argc, argv,
                    {{"--buckets", &buckets},
                     {"--hashes", &hashes},
                     {"--entities", &entities},
                     {"--rows", &rows},
                     {"--changes", &changes},
                     {"--top_k", &top_k},
                     {"--buckets_to_eval", &buckets_to_eval},
                     {"--seed", &seed}});

  auto start = std::chrono::steady_clock::now();
  dataset::mach::MachIndex index(buckets, hashes, entities, seed);
  std::printf("built %llu entities x %llu hashes over %llu buckets in %.3f s; %d threads\n",
              static_cast<unsigned long long>(entities), static_cast<unsigned long long>(hashes),
              static_cast<unsigned long long>(buckets), bench::secondsSince(start),
              omp_get_max_threads());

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

  const auto k = static_cast<uint32_t>(top_k);
  const auto to_eval = static_cast<uint32_t>(buckets_to_eval);
  afterChanges(index, outputs, changes, k, to_eval, "after a change: decode", decodeOnce);
  afterChanges(index, outputs, changes, k, to_eval, "after a change: composition", composed);
  steadyState(index, outputs, k, to_eval, "steady: decode", decodeOnce);
  steadyState(index, outputs, k, to_eval, "steady: composition", composed);
  return 0;
}
