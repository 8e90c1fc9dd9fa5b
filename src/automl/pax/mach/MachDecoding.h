#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "engine/Tensor.h"
#include "utils/ParallelLoop.h"

// How the MACH backends turn a batch of bucket scores (one output row per
// sample) into answers through their index. The index is only read, so it
// must not change during a call; every result holds one entry per row, in
// row order, and is complete or not returned at all.
namespace kestrin::automl::pax {

// (label, score) pairs of one row, best first.
using ScoredLabels = std::vector<std::pair<uint32_t, double>>;

// Fails with std::invalid_argument "Expected one entry per sample, but got
// <entries> entries for <samples> samples." unless the two agree.
void checkOneEntryPerSample(size_t entries, size_t samples);

// Refuses a top_k beyond the index's number of labels: "Cannot return more
// results than the model is trained to predict. ...".
void checkTopK(const dataset::mach::MachIndex& index, std::optional<uint32_t> top_k);

// Refuses a 0 for either, more buckets to evaluate than the index has, and
// a top_k that checkTopK refuses.
void checkDecodeParams(const dataset::mach::MachIndex& index, uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval);

// Per row, its top_k labels among those of its num_buckets_to_eval best
// non-empty buckets; parallel over rows from two rows on.
std::vector<ScoredLabels> decodeRows(const vorn::Tensor& output,
                                     const dataset::mach::MachIndex& index, uint32_t top_k,
                                     uint32_t num_buckets_to_eval);

// Per row, exactly its candidates scored, cut to top_k when given. Every
// candidate is looked up before the rows are scored, so an unknown one fails
// the call with the index's "Invalid entity in index: <id>.".
std::vector<ScoredLabels> scoreRows(const vorn::Tensor& output,
                                    const dataset::mach::MachIndex& index,
                                    const std::vector<std::unordered_set<uint32_t>>& candidates,
                                    std::optional<uint32_t> top_k);

// Per row, its k highest buckets, highest first, ties to the larger bucket:
// among the non-empty buckets with `force_non_empty` (fewer when fewer are
// non-empty), else among all of the row's entries.
std::vector<std::vector<uint32_t>> topHashes(const vorn::Tensor& output,
                                             const dataset::mach::MachIndex& index, uint32_t k,
                                             bool force_non_empty);

// Per label i, how many of its buckets row i's hashes hold. An unknown label
// fails with the index's "Invalid entity in index: <id>."; of several, the
// one `keep` says (the newer backend keeps the first stored, the older one
// the last).
std::vector<uint32_t> countCorrectHashes(const std::vector<std::vector<uint32_t>>& hashes,
                                         const dataset::mach::MachIndex& index,
                                         const std::vector<uint32_t>& labels,
                                         parallel::ErrorCapture::Keep keep);

}  // namespace kestrin::automl::pax
