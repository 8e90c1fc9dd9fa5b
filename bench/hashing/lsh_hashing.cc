// Hashes per second of the DWTA and FastSRP families on one thread, for
// sparse inputs of a wide layer and for small dense inputs.
//
//   bench_lsh_hashing [--samples N] [--input-dim D] [--nonzeros Z]
//                     [--dense-dim D] [--hashes-per-table K] [--tables L]
//                     [--seed S]
//
// Defaults: 20000 samples, sparse inputs of 100 non-zeros out of 100000
// dimensions, dense inputs of 128 dimensions, K = 4, L = 50.

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/FastSRP.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

// Draws all inputs before any clock starts, then passes them one at a time through two hash
// families, each over sparse and over dense inputs. The timing loops work through the common
// HashFunction interface, so both families run the same code, and report prints the rates. One
// generator feeds both sample sets, so drawing the sparse set first is part of what makes a seed
// reproduce the inputs.
struct Options {
  uint64_t samples = 20000;
  uint64_t input_dim = 100000;
  uint64_t nonzeros = 100;
  uint64_t dense_dim = 128;
  uint64_t hashes_per_table = 4;
  uint64_t tables = 50;
  uint64_t seed = 7;
};

// All samples lie end to end in two parallel arrays, each sample taking `nonzeros` entries: with
// 100 per sample, sample 3 is entries 300 to 399 of both.
struct SparseSamples {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  uint32_t nonzeros;
};

// Indices are drawn independently, so within a sample they are unsorted and may repeat. input_dim
// must be at least 1, as the upper bound is input_dim - 1 in unsigned arithmetic. Index and value
// draws alternate on one generator, so splitting them into two loops would change the samples of a
// given seed.
SparseSamples sparseSamples(const Options& options, std::mt19937& generator) {
  SparseSamples samples{{}, {}, static_cast<uint32_t>(options.nonzeros)};
  for (uint64_t i = 0; i < options.samples * options.nonzeros; i++) {
    samples.indices.push_back(
        random::uniformInt<uint32_t>(generator, 0, uint32_t(options.input_dim - 1)));
    samples.values.push_back(random::uniformReal<float>(generator, -1, 1));
  }
  return samples;
}

// Row after row in one array, sample i starting at i * dense_dim; the defaults make 20000 * 128 =
// 2560000 floats.
std::vector<float> denseSamples(const Options& options, std::mt19937& generator) {
  std::vector<float> values(options.samples * options.dense_dim);
  for (float& value : values) {
    value = random::uniformReal<float>(generator, -1, 1);
  }
  return values;
}

// The checksum XORs the hashes in `output`, which come from the last sample alone, so it is a
// quick sign of changed hashes and not a check of every input. An input yields one hash per table:
// 20000 samples in 0.5 s with 50 tables are 40000 inputs/s and 2000000 table hashes/s.
void report(const char* label, const hashing::HashFunction& hash, uint64_t samples, double seconds,
            const std::vector<uint32_t>& output) {
  uint32_t checksum = 0;
  for (uint32_t value : output) {
    checksum ^= value;
  }
  std::printf("%-22s %9.0f inputs/s  %11.0f table hashes/s  (%u tables, checksum %08x)\n", label,
              samples / seconds, samples * double(hash.numTables()) / seconds, hash.numTables(),
              checksum);
}

void benchSparse(const char* label, const hashing::HashFunction& hash, const SparseSamples& samples,
                 uint64_t count) {
  // One slot per table, allocated ahead of the clock and reused for every sample, so the loop
  // itself allocates nothing here.
  std::vector<uint32_t> output(hash.numTables());
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; i++) {
    size_t offset = i * samples.nonzeros;
    hash.hashSparse(samples.indices.data() + offset, samples.values.data() + offset,
                    samples.nonzeros, output.data());
  }
  // The elapsed time is evaluated as an argument, before the body of report runs, which keeps the
  // checksum and the printing out of it.
  report(label, hash, count, bench::secondsSince(start), output);
}

// `dim` must be the width that both the samples and the hash function were made with, since it
// also serves as the stride from one row to the next.
void benchDense(const char* label, const hashing::HashFunction& hash,
                const std::vector<float>& samples, uint32_t dim, uint64_t count) {
  std::vector<uint32_t> output(hash.numTables());
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; i++) {
    hash.hashDense(samples.data() + i * dim, dim, output.data());
  }
  report(label, hash, count, bench::secondsSince(start), output);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--samples", &options.samples},
                     {"--input-dim", &options.input_dim},
                     {"--nonzeros", &options.nonzeros},
                     {"--dense-dim", &options.dense_dim},
                     {"--hashes-per-table", &options.hashes_per_table},
                     {"--tables", &options.tables},
                     {"--seed", &options.seed}});
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  // The flags are read as 64-bit numbers and narrowed here; a value of 2^32 or more would keep
  // only its low 32 bits.
  auto k = static_cast<uint32_t>(options.hashes_per_table);
  auto l = static_cast<uint32_t>(options.tables);
  auto seed = static_cast<uint32_t>(options.seed);
  auto sparse_dim = static_cast<uint32_t>(options.input_dim);
  auto dense_dim = static_cast<uint32_t>(options.dense_dim);

  SparseSamples sparse = sparseSamples(options, generator);
  std::vector<float> dense = denseSamples(options, generator);
  std::printf("%lu samples; sparse: %u of %u dimensions; dense: %u dimensions; K=%u L=%u\n",
              static_cast<unsigned long>(options.samples), sparse.nonzeros, sparse_dim, dense_dim,
              k, l);

  // A hash function is built for one input dimension, so each family needs one for the sparse
  // width and one for the dense. All are built outside the timed loops, with the same K, L and
  // seed.
  hashing::DWTAHashFunction dwta_sparse(sparse_dim, k, l, 3 * k, 8, std::nullopt, seed);
  hashing::DWTAHashFunction dwta_dense(dense_dim, k, l, 3 * k, 8, std::nullopt, seed);
  hashing::FastSRP srp_sparse(sparse_dim, k, l, 0xFFFFFFFF, seed);
  hashing::FastSRP srp_dense(dense_dim, k, l, 0xFFFFFFFF, seed);

  // Both families hash the very same arrays, so their rates can be compared directly.
  benchSparse("DWTA sparse", dwta_sparse, sparse, options.samples);
  benchDense("DWTA dense", dwta_dense, dense, dense_dim, options.samples);
  benchSparse("FastSRP sparse", srp_sparse, sparse, options.samples);
  benchDense("FastSRP dense", srp_dense, dense, dense_dim, options.samples);
  return 0;
}
