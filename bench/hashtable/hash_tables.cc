// Throughput of the sampled and vector hash tables: parallel insertion of a
// table's worth of labels, then queries one thread at a time and from an
// OpenMP loop; and the rebuild a sparse layer's neuron index performs
// between batches: DWTA hashes of every neuron's weight row, then clear and
// consecutive insertion into the sampled table.
//
//   bench_hash_tables [--labels N] [--queries Q] [--tables L] [--range B]
//                     [--reservoir R] [--neurons N] [--input-dim D]
//                     [--rebuild-tables L] [--hashes-per-table K]
//                     [--rebuild-reservoir R] [--rounds N] [--seed S]
//
// Defaults: 10^6 labels in 16 tables of 2^14 buckets with reservoirs of 64,
// 10^4 queries; a rebuild of 10^5 neurons with rows of 128 weights, DWTA with
// K = 4, binsize 8 and 50 tables of 2^12 buckets with reservoirs of 32, best
// of 3 rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/BenchFlags.h"
#include "hashing/DWTAHashFunction.h"
#include "hashtable/SampledHashTable.h"
#include "hashtable/VectorHashTable.h"
#include "utils/ParallelLoop.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

// The fields are 64-bit, so products such as labels * tables (1000000 * 16 = 16000000 by default)
// are computed in 64 bits; values needed as uint32_t are cast where they are passed on.
struct Options {
  uint64_t labels = 1000000;
  uint64_t queries = 10000;
  uint64_t tables = 16;
  uint64_t range = 1 << 14;
  uint64_t reservoir = 64;
  uint64_t neurons = 100000;
  uint64_t input_dim = 128;
  uint64_t rebuild_tables = 50;
  uint64_t hashes_per_table = 4;
  uint64_t rebuild_reservoir = 32;
  uint64_t rounds = 3;
  uint64_t seed = 7;
};

// Draws count independent bucket numbers, duplicates included. range must be at least 1, because
// range - 1 is the largest value asked for: 16383 for the default 2^14.
std::vector<uint32_t> randomHashes(uint64_t count, uint64_t range, std::mt19937& generator) {
  std::vector<uint32_t> hashes(count);
  for (auto& hash : hashes) {
    hash = random::uniformInt<uint32_t>(generator, 0, uint32_t(range - 1));
  }
  return hashes;
}

// Prints count / seconds as the rate. detail lands inside the parentheses straight after the time,
// so callers start it with ", ".
void report(const std::string& label, uint64_t count, const char* unit, double seconds,
            const std::string& detail = "") {
  std::printf("%-32s %11.0f %s/s  (%.3f s%s)\n", label.c_str(), count / seconds, unit, seconds,
              detail.c_str());
}

// Times one bulk insertion. hashes needs one value per label and table. Nothing is cleared here,
// so the table should arrive empty, and the labels stay in it for the queries that follow.
void benchInsert(const std::string& label, hashtable::HashTable<uint32_t>& table,
                 const Options& options, const std::vector<uint32_t>& hashes) {
  auto start = std::chrono::steady_clock::now();
  table.insertConsecutive(options.labels, 0, hashes.data());
  report(label, options.labels, "labels", bench::secondsSince(start));
}

// Each query collects into a container its thread reuses, as a layer's
// sample loop does: queryUnion into a set, queryAll into a vector.
template <bool kUnion>
void benchQueries(const std::string& label, const hashtable::HashTable<uint32_t>& table,
                  const Options& options, const std::vector<uint32_t>& queries, bool parallel) {
  // Also the stride through queries, which must therefore hold options.queries * numTables()
  // values; main builds both tables with options.tables, the count benchTable sizes the vector by.
  const uint64_t tables = table.numTables();
  // One slot per query lets the threads write their counts without a lock, since no two iterations
  // share an element.
  std::vector<uint64_t> found(options.queries);
  auto start = std::chrono::steady_clock::now();
  // An exception may not leave an OpenMP region, so each iteration runs through errors and a
  // captured one is rethrown once the region has ended.
  parallel::ErrorCapture errors;
#pragma omp parallel if (parallel)
  {
    // Declared inside the region but outside the loop, so each thread has its own pair and keeps
    // it across its iterations. When parallel is false the region runs on one thread.
    std::unordered_set<uint32_t> active;
    std::vector<uint32_t> all;
#pragma omp for schedule(static)
    for (uint64_t q = 0; q < options.queries; q++) {
      errors.run([&] {
        // Resolved at compile time, so the timed loop carries no test for the kind of query.
        if constexpr (kUnion) {
          active.clear();
          // The hashes of query q start at q * tables: with 16 tables, query 3 reads elements 48
          // to 63.
          table.queryUnion(queries.data() + q * tables, active);
          found[q] = active.size();
        } else {
          all.clear();
          table.queryAll(queries.data() + q * tables, all);
          found[q] = all.size();
        }
      });
    }
  }
  errors.rethrowIfAny();
  double seconds = bench::secondsSince(start);
  // Summed after the time is taken, so the total adds nothing to the measured seconds.
  uint64_t total = 0;
  for (uint64_t count : found) {
    total += count;
  }
  // The max avoids a division by zero when there are no queries. The average is an integer
  // division: counts of 5 and 8 over two queries are reported as 6.
  report(label, options.queries, "queries", seconds,
         ", " + std::to_string(total / std::max<uint64_t>(options.queries, 1)) + " labels each");
}

// Insertion has to come first, as the queries read what it stored. All four query passes share one
// set of hashes, so their rates are comparable. The generator moves on between calls, so each
// table gets different random hashes.
void benchTable(const char* name, hashtable::HashTable<uint32_t>& table, const Options& options,
                std::mt19937& generator) {
  std::vector<uint32_t> hashes =
      randomHashes(options.labels * options.tables, options.range, generator);
  std::vector<uint32_t> queries =
      randomHashes(options.queries * options.tables, options.range, generator);
  const std::string prefix(name);
  benchInsert(prefix + " insert", table, options, hashes);
  benchQueries<false>(prefix + " queryAll, 1 thread", table, options, queries, false);
  benchQueries<false>(prefix + " queryAll, parallel", table, options, queries, true);
  benchQueries<true>(prefix + " queryUnion, 1 thread", table, options, queries, false);
  benchQueries<true>(prefix + " queryUnion, parallel", table, options, queries, true);
}

// Builds the weights, the hash function and the table once, outside the timing; each round then
// hashes the same rows again and refills the same table.
void benchRebuild(const Options& options, std::mt19937& generator) {
  auto dim = static_cast<uint32_t>(options.input_dim);
  auto k = static_cast<uint32_t>(options.hashes_per_table);
  auto l = static_cast<uint32_t>(options.rebuild_tables);
  // With the default K of 4, 3 * k is 12, in line with the 2^12 buckets.
  hashing::DWTAHashFunction hash(dim, k, l, 3 * k, 8, std::nullopt,
                                 static_cast<uint32_t>(options.seed));
  // The bucket count comes from hash.range(), so the hash function must be built first and the
  // table always matches the values it produces.
  hashtable::SampledHashTable table(l, options.rebuild_reservoir, hash.range(),
                                    static_cast<uint32_t>(options.seed), 10000);
  // Row-major: the row of neuron n starts at n * dim, so with 128 weights neuron 2 starts at
  // element 256.
  std::vector<float> weights(options.neurons * dim);
  for (float& weight : weights) {
    weight = random::uniformReal<float>(generator, -1, 1);
  }
  std::printf("rebuild: %llu neurons x %u weights, DWTA K=%u L=%u, %llu buckets, reservoir %llu\n",
              static_cast<unsigned long long>(options.neurons), dim, k, l,
              static_cast<unsigned long long>(hash.range()),
              static_cast<unsigned long long>(options.rebuild_reservoir));

  // Holds l hashes in a row for each neuron, the layout insertConsecutive is given below.
  // Allocated once so that no round pays for it.
  std::vector<uint32_t> hashes(options.neurons * l);
  // Larger than any real time, so the first round replaces both.
  double best_hash = 1e300, best_insert = 1e300;
  for (uint64_t round = 0; round < options.rounds; round++) {
    auto start = std::chrono::steady_clock::now();
    // Each neuron writes only its own l slots of hashes, so the parallel iterations need no
    // locking.
    parallel::forEach(options.neurons, [&](size_t neuron) {
      hash.hashDense(weights.data() + neuron * dim, dim, hashes.data() + neuron * l);
    });
    best_hash = std::min(best_hash, bench::secondsSince(start));
    start = std::chrono::steady_clock::now();
    // Clearing is timed because every rebuild pays for it; it also keeps the previous round's
    // labels from piling up in the table.
    table.clear();
    table.insertConsecutive(options.neurons, 0, hashes.data());
    best_insert = std::min(best_insert, bench::secondsSince(start));
  }
  report("rebuild: hash weight rows", options.neurons, "neurons", best_hash);
  report("rebuild: clear + insert", options.neurons, "neurons", best_insert,
         ", largest label " + std::to_string(table.maxElement()));
  // Each phase keeps its own minimum, so this sum may combine the hashing of one round with the
  // insertion of another.
  report("rebuild: total", options.neurons, "neurons", best_hash + best_insert);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--labels", &options.labels},
                     {"--queries", &options.queries},
                     {"--tables", &options.tables},
                     {"--range", &options.range},
                     {"--reservoir", &options.reservoir},
                     {"--neurons", &options.neurons},
                     {"--input-dim", &options.input_dim},
                     {"--rebuild-tables", &options.rebuild_tables},
                     {"--hashes-per-table", &options.hashes_per_table},
                     {"--rebuild-reservoir", &options.rebuild_reservoir},
                     {"--rounds", &options.rounds},
                     {"--seed", &options.seed}});
  // Seeded after the flags are parsed, then shared by all the benchmarks below, so their order
  // decides which random values each one gets.
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  std::printf("tables: %llu labels, L=%llu, %llu buckets, reservoir %llu, %llu queries\n",
              static_cast<unsigned long long>(options.labels),
              static_cast<unsigned long long>(options.tables),
              static_cast<unsigned long long>(options.range),
              static_cast<unsigned long long>(options.reservoir),
              static_cast<unsigned long long>(options.queries));

  // Both tables are constructed outside benchTable, so their set-up is not part of the insertion
  // time.
  hashtable::SampledHashTable sampled(options.tables, options.reservoir, options.range,
                                      static_cast<uint32_t>(options.seed), 10000);
  benchTable("sampled", sampled, options, generator);
  hashtable::VectorHashTable vector(static_cast<uint32_t>(options.tables), options.range,
                                    std::nullopt, static_cast<uint32_t>(options.seed), 0);
  benchTable("vector", vector, options, generator);
  benchRebuild(options, generator);
  return 0;
}
