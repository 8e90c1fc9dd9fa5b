#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::dataset::mach {

// A read-only copy of an index's buckets laid out for decoding: the non-empty
// buckets in ascending order, each bucket's labels and each label's buckets
// as flat arrays of positions, so that a row is decoded without a single map
// lookup. Every array is sized by what the index holds, never by its bucket
// count, which a stored index may declare far beyond its contents.
//
// Decoding gives what `MachIndex::decode` has always given: the same
// candidate buckets, the same labels and the same scores, summed in the same
// order; only labels of equal score may come in another order. Each thread
// keeps one set of scratch arrays for all its rows, so a row allocates
// nothing but its result.
class MachDecoder {
 public:
  // From the index's two maps (label to buckets, bucket to labels), which
  // a stored index may hold inconsistently: candidate buckets come from the
  // second, scores from the first, as the index's own decoding does.
  MachDecoder(const std::unordered_map<uint32_t, std::vector<uint32_t>>& entity_to_hashes,
              const std::unordered_map<uint32_t, std::vector<uint32_t>>& bucket_to_entities,
              uint32_t num_buckets, uint32_t num_hashes);

  // The top_k best-scoring labels of the row's num_buckets_to_eval
  // strongest non-empty buckets, best first (see `MachIndex::decode`).
  std::vector<std::pair<uint32_t, double>> decode(const VornVector& output, uint32_t top_k,
                                                  uint32_t num_buckets_to_eval) const;

 private:
  // The row's activation of every non-empty bucket, by position, into
  // `activations`; the candidate buckets (as (activation, bucket)) into the
  // min-heap `heap`, in the order the index has always visited them.
  void collectBuckets(const VornVector& output, uint32_t num_buckets_to_eval,
                      std::vector<float>& activations,
                      std::vector<std::pair<float, uint32_t>>& heap) const;

  // The position of a non-empty bucket, or none.
  int64_t positionOf(uint32_t bucket) const;

  uint32_t _num_buckets;
  uint32_t _num_hashes;
  // Non-empty buckets, ascending; bucket position p holds the labels
  // _members[_member_begin[p] .. _member_begin[p + 1]).
  std::vector<uint32_t> _buckets;
  std::vector<uint32_t> _member_begin;
  std::vector<uint32_t> _members;
  // Per label (by its own position): its id, and the positions of its
  // buckets in the index's order at _label_buckets[_hash_begin[l] ..
  // _hash_begin[l + 1]). Labels from _num_known on are listed in a bucket
  // but have no buckets of their own, which fails their scoring.
  std::vector<uint32_t> _labels;
  uint32_t _num_known = 0;
  std::vector<uint32_t> _hash_begin;
  std::vector<uint32_t> _label_buckets;
};

// Fails with std::invalid_argument unless a dense row covers every bucket.
void checkDenseRowCoversBuckets(const VornVector& output, uint32_t num_buckets);

}  // namespace kestrin::dataset::mach
