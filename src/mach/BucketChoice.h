#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "vector/VornVector.h"

namespace kestrin::mach {

// (activation, bucket) pairs of one output row.
using RowBuckets = std::vector<std::pair<float, uint32_t>>;

// Every entry of an output row, or its k highest (ties to the larger bucket).
RowBuckets rowBuckets(const VornVector& scores, std::optional<uint32_t> k);

// The load of a bucket once `num_labels` labels of the index's hashes are
// spread evenly, rounded up: counted without wrapping, and 2^32 - 1 (more
// than any bucket holds) for a load beyond 32 bits or an index without
// buckets.
uint32_t expectedLoad(const dataset::mach::MachIndex& index, uint64_t num_labels);

// The num_hashes buckets of a new label from what the model scores for its
// rows: the buckets named by most rows, then by summed activation; the first
// `num_to_sample` of them reordered by their load in the index against
// `expected_load`; `num_random_hashes` random buckets sorted in (a vote each)
// or appended, where one may repeat a bucket already chosen. Every owner of a MACH index chooses a
// new label's buckets here, so all of them follow one rule.
//
// `count_prefix` is how the caller's options name the counts ("n_" or
// "num_"), for the messages. Draws one seed from the process-wide generator
// once the counts passed their first checks. The index is only read.
std::vector<uint32_t> chooseBuckets(const dataset::mach::MachIndex& index,
                                    const std::vector<RowBuckets>& rows, uint32_t num_to_sample,
                                    uint32_t expected_load, uint32_t num_random_hashes,
                                    bool load_balancing, bool sort_random_hashes,
                                    std::string_view count_prefix);

}  // namespace kestrin::mach
