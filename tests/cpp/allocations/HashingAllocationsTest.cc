// The memory checks of the hash functions, the label index and the hash
// tables, each held to what its work allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <vector>

#include "allocations/AllocationTable.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/FastSRP.h"
#include "hashing/HashScratch.h"
#include "hashing/LshLabelIndex.h"
#include "hashing/MinHash.h"
#include "hashtable/SampledHashTable.h"
#include "hashtable/VectorHashTable.h"
#include "vector/VornBatch.h"

namespace kestrin {
namespace hashing_allocations {

using hashing::DensifiedMinHash;
using hashing::DWTAHashFunction;
using hashing::FastSRP;
using hashtable::SampledHashTable;
using hashtable::VectorHashTable;

// Takes every byte and keeps none, so that a save is measured without the
// stream's own buffer.
class DiscardingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) final { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) final { return n; }
};

// A sparse input of every dimension below `dim` that hashing reads, so that
// its scratch is measured, not the input.
struct SparseInput {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<uint32_t> output;

  SparseInput(uint32_t dim, uint32_t num_tables)
      : indices({0, dim / 2, dim - 1}), values({0.5f, -1.0f, 2.0f}), output(num_tables) {}
};

testing::CountedCall hashingRow(const char* check, uint64_t counted,
                                std::shared_ptr<hashing::HashFunction> function, uint32_t dim) {
  auto input = std::make_shared<SparseInput>(dim, function->numTables());
  return {check, counted, [function, input] {
            function->hashSparse(input->indices.data(), input->values.data(),
                                 static_cast<uint32_t>(input->indices.size()),
                                 input->output.data());
          }};
}

TEST(HashingAllocations, HashFunctionChecksCountWhatTheyAllocate) {
  // Wide inputs make one permutation outnumber the bins; many bins make
  // thousands of permutations of a narrow input; given permutations make a
  // DWTA draw many rounds of its bins.
  auto dwta_hashing = std::make_shared<DWTAHashFunction>(4, 1, 1 << 20, 0, 1, std::nullopt, 7);
  auto densified = std::make_shared<DensifiedMinHash>(1, 1 << 20, 1000, 7);
  const std::vector<testing::CountedCall> table = {
      {"FastSRP input_dim * permutations", FastSRP::tableBytes(1 << 20, 4, 8),
       [] { FastSRP(1 << 20, 4, 8, 1000, 7); }},
      {"FastSRP hashes_per_table * num_tables", FastSRP::tableBytes(100, 10, 10000),
       [] { FastSRP(100, 10, 10000, 1000, 7); }},
      {"DWTA hashes_per_table * num_tables * binsize",
       DWTAHashFunction::tableBytes(1000, 4, 10000, 8, std::nullopt),
       [] { DWTAHashFunction(1000, 4, 10000, 12, 8, std::nullopt, 7); }},
      {"DWTA input_dim * permutations", DWTAHashFunction::tableBytes(100000, 2, 100, 8, 3),
       [] { DWTAHashFunction(100000, 2, 100, 6, 8, 3, 7); }},
      hashingRow("DWTA hashing hashes_per_table * num_tables",
                 hashing::HashScratch::heapBytes(1 << 20, /* with_scores= */ true), dwta_hashing,
                 4),
      {"MinHash hashes_per_table * num_tables", hashing::MinHash::functionBytes(400),
       [] { hashing::MinHash(4, 100, 1000, 7); }},
      hashingRow("DensifiedMinHash hashing hashes_per_table * num_tables",
                 hashing::HashScratch::heapBytes(1 << 20), densified, 100),
  };
  testing::expectCountsHold(table);
}

TEST(HashingAllocations, PaddedLabelQueriesCountTheirLists) {
  auto index = std::make_shared<hashing::LshLabelIndex>(
      std::make_shared<hashing::MinHash>(1, 4, 64, 7), std::nullopt);
  std::vector<VornVector> vectors;
  for (uint32_t i = 0; i < 64; i++) {
    vectors.push_back(VornVector::makeSparseVector({i, i + 1}, {1.0f, 1.0f}));
  }
  auto batch = std::make_shared<VornBatch>(std::move(vectors));
  index->addBatch(*batch, std::vector<uint32_t>(64, 3));
  const uint32_t k = 100000;
  // Finding and ranking the labels takes what the table holds, as an
  // unpadded query of the same batch shows; only the padding grows with k.
  const uint64_t ranking =
      testing::peakAllocatedBytes([&] { index->query(*batch, k, /* pad_zeros= */ false); });
  testing::expectCountsHold({{"LshLabelIndex top_k", index->paddedQueryBytes(64, k) + ranking,
                              [index, batch, k] { index->query(*batch, k, true); }}});
}

TEST(HashingAllocations, HashTableChecksCountWhatTheyAllocate) {
  // A table whose storage waits for its first write, with labels to write;
  // each constructor also draws the random numbers of its max_rand, and
  // makes the buckets of its tables.
  const std::vector<uint32_t> hashes(16, 5);
  const uint64_t one_random_number = SampledHashTable::randomNumberBytes(1);
  const uint32_t label = 9;
  auto stored = [&hashes, label](uint64_t reservoir_size) {
    return [&hashes, label, reservoir_size] {
      SampledHashTable table(16, reservoir_size, 1 << 16, 7, 1);
      table.insert(1, &label, hashes.data());
    };
  };
  auto unfilled = std::make_shared<SampledHashTable>(16, 4, 1 << 16, 7, 1);
  const std::vector<testing::CountedCall> table = {
      {"SampledHashTable max_rand", SampledHashTable::randomNumberBytes(1 << 22),
       [] { SampledHashTable(1, 1, 1, 7, 1 << 22); }},
      // With reservoirs of one slot the counts are half the storage; without
      // slots, all of it.
      {"SampledHashTable num_tables * range * reservoir_size",
       SampledHashTable::storageBytes(16, 1 << 16, 4) + one_random_number, stored(4)},
      {"SampledHashTable num_tables * range * reservoir_size, one slot",
       SampledHashTable::storageBytes(16, 1 << 16, 1) + one_random_number, stored(1)},
      {"SampledHashTable num_tables * range * reservoir_size, no slots",
       SampledHashTable::storageBytes(16, 1 << 16, 0) + one_random_number, stored(0)},
      {"SampledHashTable save without storage", SampledHashTable::storageBytes(16, 1 << 16, 4),
       [unfilled] {
         DiscardingBuffer discarded;
         std::ostream output(&discarded);
         unfilled->save(output);
       }},
      {"VectorHashTable num_tables * table_range",
       VectorHashTable::bucketBytes(16, 1 << 16) + VectorHashTable::randomNumberBytes(1),
       [] { VectorHashTable(16, 1 << 16, std::nullopt, 7, 1); }},
      {"VectorHashTable max_rand",
       VectorHashTable::randomNumberBytes(1 << 22) + VectorHashTable::bucketBytes(1, 1),
       [] { VectorHashTable(1, 1, 4, 7, 1 << 22); }},
  };
  testing::expectCountsHold(table);
}

}  // namespace hashing_allocations
}  // namespace kestrin
