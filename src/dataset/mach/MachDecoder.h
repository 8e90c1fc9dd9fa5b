#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::dataset::mach {

// A read-only copy of an index's buckets laid out for decoding: the non-empty
// buckets in ascending order and, for each, one record per label it holds
// with the label's id and the positions of all its buckets, so that a row is
// decoded by reading its best buckets' records in order, without a map
// lookup or a jump to a label's own entry. Every array is sized by what the
// index holds, never by its bucket count, which a stored index may declare
// far beyond its contents.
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

  // The top_k best distinct labels of (label, score) entries in which a
  // label may repeat, best first; reorders `scores`.
  std::vector<std::pair<uint32_t, double>> bestDistinct(
      std::vector<std::pair<uint32_t, double>>& scores, uint32_t top_k) const;

  // A record's score: its label's activations summed in double precision,
  // in the label's order, over num_hashes.
  double score(const uint32_t* record, const float* activations) const;

  // The position of a non-empty bucket, or none.
  int64_t positionOf(uint32_t bucket) const;

  uint32_t _num_buckets;
  uint32_t _num_hashes;
  // Non-empty buckets, ascending; bucket position p holds the records
  // _member_begin[p] .. _member_begin[p + 1] - 1.
  std::vector<uint32_t> _buckets;
  std::vector<uint32_t> _member_begin;
  // Records of _stride entries: the label, then the positions of its
  // buckets in the index's order, padded with the position past the last
  // bucket (whose activation is 0, so padding adds nothing to a score). A
  // label listed in a bucket without buckets of its own has kUnknownLabel
  // as its first position, which fails its scoring. A label with more
  // buckets than a record holds (only a stored index can have one) has
  // kLongLabel, then the number of its list in _long_positions; so a record
  // never holds more than kMaxRecordHashes positions, whatever a file says.
  static constexpr uint32_t kUnknownLabel = UINT32_MAX;
  static constexpr uint32_t kLongLabel = UINT32_MAX - 1;
  static constexpr size_t kMaxRecordHashes = 16;
  size_t _stride = 3;
  std::vector<uint32_t> _records;
  std::vector<uint32_t> _long_begin;
  std::vector<uint32_t> _long_positions;
};

// Fails with std::invalid_argument unless a dense row covers every bucket.
void checkDenseRowCoversBuckets(const VornVector& output, uint32_t num_buckets);

}  // namespace kestrin::dataset::mach
