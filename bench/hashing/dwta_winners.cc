// Rows per second of DWTA's winner-takes-all step over dense rows, for every
// vector kernel the host runs, and of whole dense hashes at the host's
// kernel: the step of an index rebuild over a sparse layer's weight rows.
//
//   bench_dwta_winners [--rows N] [--input-dim D] [--classes C]
//                      [--sparsity S] [--passes P] [--seed S]
//
// Defaults: 100000 rows of 128 floats under the autotuned DWTA of a layer of
// 100000 neurons at sparsity 0.003; each time is the best of 3 passes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "hashing/BinWinners.h"
#include "hashing/DWTAHashFunction.h"
#include "utils/VectorIsa.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

struct Options {
  uint64_t rows = 100000;
  uint64_t input_dim = 128;
  uint64_t classes = 100000;
  double sparsity = 0.003;
  uint64_t passes = 3;
  uint64_t seed = 7;
};

// The best of `passes` runs of `pass` over every row, in rows per second.
template <class Pass>
double bestRowsPerSecond(const Options& options, Pass pass) {
  double best = std::numeric_limits<double>::infinity();
  for (uint64_t p = 0; p < options.passes; p++) {
    auto start = std::chrono::steady_clock::now();
    pass();
    best = std::min(best, bench::secondsSince(start));
  }
  return static_cast<double>(options.rows) / best;
}

uint32_t checksum(const std::vector<uint32_t>& values) {
  uint32_t sum = 0;
  for (uint32_t value : values) {
    sum = sum * 31 + value;
  }
  return sum;
}

struct Measured {
  double rows_per_second;
  uint32_t checksum;
};

// `run(r)` over every row, which leaves its result in `output`: the best
// rate, then a checksum of every row's result, outside the timed passes.
template <class Run>
Measured measure(const Options& options, Run run, const std::vector<uint32_t>& output) {
  const double rate = bestRowsPerSecond(options, [&] {
    for (uint64_t r = 0; r < options.rows; r++) {
      run(r);
    }
  });
  uint32_t sum = 0;
  for (uint64_t r = 0; r < options.rows; r++) {
    run(r);
    sum = sum * 31 + checksum(output);
  }
  return {rate, sum};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--rows", &options.rows},
                     {"--input-dim", &options.input_dim},
                     {"--classes", &options.classes},
                     {"--sparsity", &options.sparsity},
                     {"--passes", &options.passes},
                     {"--seed", &options.seed}});
  const auto input_dim = static_cast<uint32_t>(options.input_dim);
  set_seed(static_cast<uint32_t>(options.seed));
  const auto config = vorn::DWTASamplingConfig::autotune(
      static_cast<uint32_t>(options.classes), static_cast<float>(options.sparsity), false);
  const auto hash = config->makeHashFunction(input_dim);
  const uint32_t num_bins = hash->hashesPerTable() * hash->numTables();

  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  std::vector<float> rows(options.rows * input_dim);
  for (float& value : rows) {
    value = random::uniformReal<float>(generator, -1, 1);
  }
  std::printf("%lu rows of %u floats; %u bins of %zu entries (K=%u L=%u binsize %u)\n",
              static_cast<unsigned long>(options.rows), input_dim, num_bins, hash->numBinEntries(),
              hash->hashesPerTable(), hash->numTables(), hash->binsize());

  // Checksums over every row, outside the timed passes, show that the
  // kernels agree; each rate is also given as a multiple of the first's.
  std::vector<uint32_t> codes(num_bins);
  double first_rate = 0;
  for (VectorIsa isa : supportedVectorIsas()) {
    const hashing::BinWinners winners = hash->binWinners(isa);
    if (!winners.available()) {
      continue;
    }
    auto find = [&](uint64_t r) {
      std::fill(codes.begin(), codes.end(), 0xFFFFFFFF);
      winners.findWinners(rows.data() + r * input_dim, -std::numeric_limits<float>::max(),
                          codes.data());
    };
    const Measured winners_run = measure(options, find, codes);
    first_rate = first_rate == 0 ? winners_run.rows_per_second : first_rate;
    std::printf("winners   %-8s %10.0f rows/s  %5.2fx  (checksum %08x)\n", vectorIsaName(isa),
                winners_run.rows_per_second, winners_run.rows_per_second / first_rate,
                winners_run.checksum);
  }

  std::vector<uint32_t> hashes(hash->numTables());
  auto hashRow = [&](uint64_t r) {
    hash->hashDense(rows.data() + r * input_dim, input_dim, hashes.data());
  };
  const Measured hash_run = measure(options, hashRow, hashes);
  std::printf("hashDense %-8s %10.0f rows/s          (checksum %08x)\n",
              vectorIsaName(hostVectorIsa()), hash_run.rows_per_second, hash_run.checksum);
  return 0;
}
