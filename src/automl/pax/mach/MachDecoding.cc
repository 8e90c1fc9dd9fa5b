/*
 * Turns a batch of bucket scores into labels or buckets, one result per row. Argument checks throw
 * before the parallel part starts, where the calling thread can still refuse the whole batch. Each
 * loop body then writes only to the slot of its own row in a vector sized beforehand, so the rows
 * need no locking. The index is shared by all rows and only read.
 */
#include "automl/pax/mach/MachDecoding.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utils/ParallelLoop.h"

namespace kestrin::automl::pax {

void checkOneEntryPerSample(size_t entries, size_t samples) {
  if (entries != samples) {
    throw std::invalid_argument("Expected one entry per sample, but got " +
                                std::to_string(entries) + " entries for " +
                                std::to_string(samples) + " samples.");
  }
}

void checkTopK(const dataset::mach::MachIndex& index, std::optional<uint32_t> top_k) {
  // An absent top_k passes, and so does one equal to the number of labels; with 10 labels, 10 is
  // accepted and 11 refused.
  if (top_k && *top_k > index.numEntities()) {
    throw std::invalid_argument(
        "Cannot return more results than the model is trained to predict. Model currently can "
        "predict one of " +
        std::to_string(index.numEntities()) + " classes.");
  }
}

void checkDecodeParams(const dataset::mach::MachIndex& index, uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval) {
  // Zeros are refused first, so the later checks only see positive counts.
  if (top_k_to_return == 0 || num_buckets_to_eval == 0) {
    throw std::invalid_argument("Params must not be 0.");
  }
  if (num_buckets_to_eval > index.numBuckets()) {
    throw std::invalid_argument("Cannot eval with num_buckets_to_eval greater than " +
                                std::to_string(index.numBuckets()) + ".");
  }
  checkTopK(index, top_k_to_return);
}

std::vector<ScoredLabels> decodeRows(const vorn::Tensor& output,
                                     const dataset::mach::MachIndex& index, uint32_t top_k,
                                     uint32_t num_buckets_to_eval) {
  std::vector<ScoredLabels> results(output.batchSize());
  parallel::forEach(results.size(), [&](size_t row) {
    results[row] = index.decode(output.getVector(row), top_k, num_buckets_to_eval);
  });
  return results;
}

std::vector<ScoredLabels> scoreRows(const vorn::Tensor& output,
                                    const dataset::mach::MachIndex& index,
                                    const std::vector<std::unordered_set<uint32_t>>& candidates,
                                    std::optional<uint32_t> top_k) {
  checkOneEntryPerSample(candidates.size(), output.batchSize());
  // The looked-up buckets are dropped; the call matters for its exception, which an unknown
  // candidate raises here on the calling thread before any scoring begins.
  for (const auto& row : candidates) {
    for (uint32_t candidate : row) {
      index.getHashes(candidate);
    }
  }
  std::vector<ScoredLabels> results(candidates.size());
  parallel::forEach(results.size(), [&](size_t row) {
    results[row] = index.scoreCandidates(output.getVector(row), candidates[row], top_k);
  });
  return results;
}

std::vector<std::vector<uint32_t>> topHashes(const vorn::Tensor& output,
                                             const dataset::mach::MachIndex& index, uint32_t k,
                                             bool force_non_empty) {
  std::vector<std::vector<uint32_t>> hashes(output.batchSize());
  parallel::forEachIf(/* parallel= */ true, hashes.size(), [&](size_t row) {
    const VornVector& scores = output.getVector(row);
    // Without force_non_empty the k best scores are taken with no regard to the index, so a bucket
    // that holds no label can appear.
    TopKActivationsQueue top =
        force_non_empty ? index.topBuckets(scores, k) : scores.topKNeurons(k);
    // The queue may hold fewer than k entries, so its own size is used and not k.
    hashes[row].reserve(top.size());
    while (!top.empty()) {
      hashes[row].push_back(top.top().second);
      top.pop();
    }
    // The queue gives up its lowest score first. Scores 0.9 for bucket 4 and 0.5 for bucket 1 pop
    // as 1, 4 and are turned into 4, 1.
    std::reverse(hashes[row].begin(), hashes[row].end());
  });
  return hashes;
}

std::vector<uint32_t> countCorrectHashes(const std::vector<std::vector<uint32_t>>& hashes,
                                         const dataset::mach::MachIndex& index,
                                         const std::vector<uint32_t>& labels,
                                         parallel::ErrorCapture::Keep keep) {
  // The loop indexes hashes by label position, so differing sizes would read past its end.
  checkOneEntryPerSample(labels.size(), hashes.size());
  std::vector<uint32_t> counts(labels.size(), 0);
  parallel::forEachIf(
      /* parallel= */ true, labels.size(),
      [&](size_t i) {
        for (uint32_t bucket : index.getHashes(labels[i])) {
          // Tests presence, so a bucket repeated in the row's hashes adds one at most. A label in
          // buckets 3, 7 and 9 against hashes 7, 2, 3 counts 2.
          counts[i] += std::count(hashes[i].begin(), hashes[i].end(), bucket) > 0 ? 1 : 0;
        }
      },
      keep);
  return counts;
}

}  // namespace kestrin::automl::pax
