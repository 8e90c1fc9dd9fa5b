/*
 * Flattens an index's two maps into arrays and ranks the labels of one output row from them. The
 * constructor settles the bucket positions first, because the long lists, member offsets and
 * records are all expressed in positions. Decoding then works in the thread's scratch:
 * collectBuckets fills the activations and picks the strongest buckets, score sums the positions
 * of each record in those buckets, and bestDistinct orders the entries and drops repeats. Decoding
 * does not write the decoder's own arrays, so concurrent rows share only data that stays constant.
 */
#include "dataset/mach/MachDecoder.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

namespace kestrin::dataset::mach {

namespace {

using BucketEntry = std::pair<float, uint32_t>;

// One thread's working arrays, reused by every row it decodes with any
// decoder.
struct Scratch {
  std::vector<float> activations;
  std::vector<BucketEntry> heap;
  std::vector<std::pair<uint32_t, double>> scores;

  // The activations are left alone here because collectBuckets sizes and overwrites them for each
  // row.
  void startRow() {
    heap.clear();
    scores.clear();
  }
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// With `greater` the standard heap functions keep the smallest entry at the front, the one to give
// up first.
constexpr std::greater<BucketEntry> kWeakerOnTop;

[[gnu::noinline]] void push(std::vector<BucketEntry>& heap, const BucketEntry& entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end(), kWeakerOnTop);
}

[[gnu::noinline]] void replaceWeakest(std::vector<BucketEntry>& heap, const BucketEntry& entry) {
  std::pop_heap(heap.begin(), heap.end(), kWeakerOnTop);
  heap.back() = entry;
  std::push_heap(heap.begin(), heap.end(), kWeakerOnTop);
}

// The index's bounded min-heap of candidate buckets, kept as
// std::priority_queue keeps it, so the same entries survive. Most buckets
// fail the first comparison, which is inlined.
[[gnu::always_inline]] inline void offer(std::vector<BucketEntry>& heap, const BucketEntry& entry,
                                         uint32_t k) {
  // Pairs compare by activation, then by bucket, so on a tie the higher bucket wins. With k = 2
  // and (0.5, 3), (0.9, 1) held, (0.5, 7) replaces (0.5, 3), while (0.5, 2) is dropped.
  if (heap.size() < k) {
    push(heap, entry);
  } else if (entry > heap.front()) {
    replaceWeakest(heap, entry);
  }
}

}  // namespace

void checkDenseRowCoversBuckets(const VornVector& output, uint32_t num_buckets) {
  if (output.isDense() && output.len < num_buckets) {
    throw std::invalid_argument("Cannot score candidates of a dense output with " +
                                std::to_string(output.len) + " activations for an index with " +
                                std::to_string(num_buckets) + " buckets.");
  }
}

MachDecoder::MachDecoder(
    const std::unordered_map<uint32_t, std::vector<uint32_t>>& entity_to_hashes,
    const std::unordered_map<uint32_t, std::vector<uint32_t>>& bucket_to_entities,
    uint32_t num_buckets, uint32_t num_hashes)
    : _num_buckets(num_buckets), _num_hashes(num_hashes) {
  size_t most_hashes = 1;
  for (const auto& [bucket, entities] : bucket_to_entities) {
    _buckets.push_back(bucket);
  }
  // A label may name a bucket that has no list of its own; it still needs a position so that its
  // activation can be read when the label is scored.
  for (const auto& [entity, hashes] : entity_to_hashes) {
    _buckets.insert(_buckets.end(), hashes.begin(), hashes.end());
    most_hashes = std::max(most_hashes, hashes.size());
  }
  std::sort(_buckets.begin(), _buckets.end());
  _buckets.erase(std::unique(_buckets.begin(), _buckets.end()), _buckets.end());
  // A longest list of 4 buckets gives records of 5 entries; one of 40 is capped at 16, giving 17
  // entries and sending that label to the long lists.
  _stride = 1 + std::clamp<size_t>(most_hashes, 2, kMaxRecordHashes);

  // Labels too long for a record keep their positions apart, once each.
  std::unordered_map<uint32_t, uint32_t> long_label_numbers;
  // List n runs from _long_begin[n] to _long_begin[n + 1], so the leading 0 lets the first long
  // label take number 0.
  _long_begin.push_back(0);
  for (const auto& [entity, hashes] : entity_to_hashes) {
    if (hashes.size() > _stride - 1) {
      long_label_numbers.emplace(entity, static_cast<uint32_t>(_long_begin.size() - 1));
      for (uint32_t hash : hashes) {
        _long_positions.push_back(static_cast<uint32_t>(positionOf(hash)));
      }
      _long_begin.push_back(static_cast<uint32_t>(_long_positions.size()));
    }
  }

  // Each count goes one slot past its bucket, so the running sum yields start offsets: sizes 2, 0,
  // 3 become 0, 2, 2, 5. Equal neighbours mark a bucket without records, which is not a candidate.
  _member_begin.assign(_buckets.size() + 1, 0);
  for (const auto& [bucket, entities] : bucket_to_entities) {
    _member_begin[positionOf(bucket) + 1] = static_cast<uint32_t>(entities.size());
  }
  std::partial_sum(_member_begin.begin(), _member_begin.end(), _member_begin.begin());
  const auto pad = static_cast<uint32_t>(_buckets.size());
  _records.assign(size_t{_member_begin.back()} * _stride, pad);
  for (const auto& [bucket, entities] : bucket_to_entities) {
    uint32_t* record = _records.data() + size_t{_member_begin[positionOf(bucket)]} * _stride;
    for (uint32_t entity : entities) {
      record[0] = entity;
      auto found = entity_to_hashes.find(entity);
      // The mismatch is only recorded here; it raises an error if a row picks this bucket, not
      // while the decoder is built.
      if (found == entity_to_hashes.end()) {
        record[1] = kUnknownLabel;
      } else if (found->second.size() > _stride - 1) {
        record[1] = kLongLabel;
        record[2] = long_label_numbers.at(entity);
      } else {
        // The label's own order is kept because floating-point sums depend on it. Slots beyond its
        // last bucket keep the padding assigned above.
        for (size_t h = 0; h < found->second.size(); h++) {
          record[1 + h] = static_cast<uint32_t>(positionOf(found->second[h]));
        }
      }
      record += _stride;
    }
  }
}

// Binary search over the sorted buckets. The constructor's lookups always succeed, as every bucket
// they ask for was gathered beforehand; only a sparse row can ask for one that is absent.
int64_t MachDecoder::positionOf(uint32_t bucket) const {
  auto found = std::lower_bound(_buckets.begin(), _buckets.end(), bucket);
  return found != _buckets.end() && *found == bucket ? found - _buckets.begin() : -1;
}

void MachDecoder::collectBuckets(const VornVector& output, uint32_t num_buckets_to_eval,
                                 std::vector<float>& activations,
                                 std::vector<BucketEntry>& heap) const {
  const size_t num_positions = _buckets.size();
  if (output.isDense()) {
    // Together with the check in decode, this means a dense row must have exactly one activation
    // per bucket.
    if (output.len > _num_buckets) {
      throw std::out_of_range("vector");
    }
    // Values left from an earlier row are harmless, since the loop overwrites every position; only
    // the padding slot must be zeroed by hand.
    activations.resize(num_positions + 1);
    activations[num_positions] = 0.0F;
    for (size_t p = 0; p < num_positions; p++) {
      const uint32_t bucket = _buckets[p];
      activations[p] = output.activations[bucket];
      if (_member_begin[p] != _member_begin[p + 1]) {
        offer(heap, {activations[p], bucket}, num_buckets_to_eval);
      }
    }
    return;
  }
  // A bucket missing from a sparse row counts 0; a repeated one its last
  // activation.
  activations.assign(num_positions + 1, 0.0F);
  // The whole row is checked before any of it is used, so a bad bucket fails even if no label
  // refers to it.
  for (uint32_t i = 0; i < output.len; i++) {
    if (output.active_neurons[i] >= _num_buckets) {
      throw std::out_of_range("vector");
    }
  }
  for (uint32_t i = 0; i < output.len; i++) {
    const uint32_t bucket = output.active_neurons[i];
    const int64_t p = positionOf(bucket);
    if (p < 0) {
      continue;
    }
    activations[p] = output.activations[i];
    if (_member_begin[p] != _member_begin[p + 1]) {
      offer(heap, {output.activations[i], bucket}, num_buckets_to_eval);
    }
  }
}

std::vector<std::pair<uint32_t, double>> MachDecoder::decode(const VornVector& output,
                                                             uint32_t top_k,
                                                             uint32_t num_buckets_to_eval) const {
  checkDenseRowCoversBuckets(output, _num_buckets);
  // Returning here also keeps offer from reading the front of an empty heap, which a limit of 0
  // would cause.
  if (num_buckets_to_eval == 0) {
    return {};
  }
  Scratch& scratch = threadScratch();
  scratch.startRow();
  collectBuckets(output, num_buckets_to_eval, scratch.activations, scratch.heap);

  // A label in several of the best buckets is scored once per bucket, alike
  // each time, which costs less than finding out whether it was seen.
  auto& scores = scratch.scores;
  const float* activations = scratch.activations.data();
  // Multiplying by the reciprocal, as MachIndex::scoreCandidates does, keeps the rounding of the
  // scores identical to the index's.
  const double reciprocal = 1.0 / _num_hashes;
  // The heap is not in sorted order, which does not matter because bestDistinct orders the entries
  // afterwards.
  for (const BucketEntry& entry : scratch.heap) {
    const auto p = static_cast<size_t>(positionOf(entry.second));
    const uint32_t* record = _records.data() + size_t{_member_begin[p]} * _stride;
    const uint32_t* end = _records.data() + size_t{_member_begin[p + 1]} * _stride;
    for (; record != end; record += _stride) {
      scores.emplace_back(record[0], score(record, activations) * reciprocal);
    }
  }
  return bestDistinct(scores, top_k);
}

double MachDecoder::score(const uint32_t* record, const float* activations) const {
  double sum = 0.0;
  if (record[1] == kUnknownLabel) {
    throw std::invalid_argument("Invalid entity in index: " + std::to_string(record[0]) + ".");
  }
  if (record[1] == kLongLabel) {
    for (uint32_t h = _long_begin[record[2]]; h < _long_begin[record[2] + 1]; h++) {
      sum += static_cast<double>(activations[_long_positions[h]]);
    }
    return sum;
  }
  // Runs over the whole record without looking for its end: a label with 2 buckets in a record of
  // 5 entries adds its two activations and two zeros.
  for (size_t h = 1; h < _stride; h++) {
    sum += static_cast<double>(activations[record[h]]);
  }
  return sum;
}

std::vector<std::pair<uint32_t, double>> MachDecoder::bestDistinct(
    std::vector<std::pair<uint32_t, double>>& scores, uint32_t top_k) const {
  // Best first, a label's repeats side by side. A label repeats at most once
  // per bucket of its own, so the best top_k * (stride - 1) entries hold the
  // best top_k labels, unless a label is longer than a record or a stored
  // bucket lists it more often: then more are sorted.
  auto better = [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  std::vector<std::pair<uint32_t, double>> best;
  // With top_k = 10 and a stride of 5 the first pass sorts the best 40 entries, then 80, 160 and
  // so on while too few distinct labels turn up. A top_k of 0 returns an empty list at once.
  for (size_t sorted = std::min(scores.size(), size_t{top_k} * (_stride - 1));;
       sorted = std::min(scores.size(), sorted * 2)) {
    std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(sorted),
                      scores.end(), better);
    best.clear();
    for (size_t i = 0; i < sorted && best.size() < top_k; i++) {
      // Comparing with the last label kept is enough, because a label's repeats have equal scores
      // and so end up adjacent.
      if (best.empty() || best.back().first != scores[i].first) {
        best.push_back(scores[i]);
      }
    }
    // The sorted prefix holds the best entries overall, so top_k distinct labels found in it are
    // final; fewer are returned only once every entry has been sorted.
    if (best.size() == top_k || sorted == scores.size()) {
      return best;
    }
  }
}

}  // namespace kestrin::dataset::mach
