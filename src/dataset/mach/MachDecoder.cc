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
// decoder. A label is a candidate of the current row when its stamp equals
// the row's generation, so nothing needs clearing between rows.
struct Scratch {
  std::vector<float> activations;
  std::vector<BucketEntry> heap;
  std::vector<uint32_t> stamps;
  uint32_t generation = 0;
  std::vector<uint32_t> candidates;
  std::vector<std::pair<uint32_t, double>> scores;

  void startRow(size_t num_labels) {
    if (stamps.size() < num_labels) {
      stamps.resize(num_labels, 0);
    }
    if (++generation == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      generation = 1;
    }
    heap.clear();
    candidates.clear();
    scores.clear();
  }
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The index's bounded min-heap of candidate buckets, kept as
// std::priority_queue keeps it, so the same entries survive.
void offer(std::vector<BucketEntry>& heap, const BucketEntry& entry, uint32_t k) {
  constexpr std::greater<BucketEntry> kWeakerOnTop;
  if (heap.size() < k) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), kWeakerOnTop);
  } else if (entry > heap.front()) {
    std::pop_heap(heap.begin(), heap.end(), kWeakerOnTop);
    heap.back() = entry;
    std::push_heap(heap.begin(), heap.end(), kWeakerOnTop);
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
  for (const auto& [bucket, entities] : bucket_to_entities) {
    _buckets.push_back(bucket);
  }
  for (const auto& [entity, hashes] : entity_to_hashes) {
    _buckets.insert(_buckets.end(), hashes.begin(), hashes.end());
  }
  std::sort(_buckets.begin(), _buckets.end());
  _buckets.erase(std::unique(_buckets.begin(), _buckets.end()), _buckets.end());

  std::unordered_map<uint32_t, uint32_t> label_position;
  label_position.reserve(entity_to_hashes.size());
  _hash_begin.push_back(0);
  for (const auto& [entity, hashes] : entity_to_hashes) {
    label_position.emplace(entity, static_cast<uint32_t>(_labels.size()));
    _labels.push_back(entity);
    for (uint32_t hash : hashes) {
      _label_buckets.push_back(static_cast<uint32_t>(positionOf(hash)));
    }
    _hash_begin.push_back(static_cast<uint32_t>(_label_buckets.size()));
  }
  _num_known = static_cast<uint32_t>(_labels.size());

  _member_begin.assign(_buckets.size() + 1, 0);
  for (const auto& [bucket, entities] : bucket_to_entities) {
    _member_begin[positionOf(bucket) + 1] = static_cast<uint32_t>(entities.size());
  }
  std::partial_sum(_member_begin.begin(), _member_begin.end(), _member_begin.begin());
  _members.resize(_member_begin.back());
  for (const auto& [bucket, entities] : bucket_to_entities) {
    uint32_t next = _member_begin[positionOf(bucket)];
    for (uint32_t entity : entities) {
      auto [found, is_new] = label_position.emplace(entity, static_cast<uint32_t>(_labels.size()));
      if (is_new) {
        _labels.push_back(entity);
      }
      _members[next++] = found->second;
    }
  }
}

int64_t MachDecoder::positionOf(uint32_t bucket) const {
  auto found = std::lower_bound(_buckets.begin(), _buckets.end(), bucket);
  return found != _buckets.end() && *found == bucket ? found - _buckets.begin() : -1;
}

void MachDecoder::collectBuckets(const VornVector& output, uint32_t num_buckets_to_eval,
                                 std::vector<float>& activations,
                                 std::vector<BucketEntry>& heap) const {
  const size_t num_positions = _buckets.size();
  if (output.isDense()) {
    if (output.len > _num_buckets) {
      throw std::out_of_range("vector");
    }
    activations.resize(num_positions);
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
  activations.assign(num_positions, 0.0F);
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
  if (num_buckets_to_eval == 0) {
    return {};
  }
  Scratch& scratch = threadScratch();
  scratch.startRow(_labels.size());
  collectBuckets(output, num_buckets_to_eval, scratch.activations, scratch.heap);

  for (const BucketEntry& entry : scratch.heap) {
    const auto p = static_cast<size_t>(positionOf(entry.second));
    for (uint32_t m = _member_begin[p]; m < _member_begin[p + 1]; m++) {
      const uint32_t label = _members[m];
      if (scratch.stamps[label] != scratch.generation) {
        scratch.stamps[label] = scratch.generation;
        scratch.candidates.push_back(label);
      }
    }
  }

  const double reciprocal = 1.0 / _num_hashes;
  for (uint32_t label : scratch.candidates) {
    if (label >= _num_known) {
      throw std::invalid_argument("Invalid entity in index: " + std::to_string(_labels[label]) +
                                  ".");
    }
    double score = 0.0;
    for (uint32_t h = _hash_begin[label]; h < _hash_begin[label + 1]; h++) {
      score += static_cast<double>(scratch.activations[_label_buckets[h]]);
    }
    scratch.scores.emplace_back(_labels[label], score * reciprocal);
  }

  auto& scores = scratch.scores;
  auto higher = [](const auto& a, const auto& b) { return a.second > b.second; };
  const size_t keep = std::min<size_t>(top_k, scores.size());
  std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(keep),
                    scores.end(), higher);
  return {scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(keep)};
}

}  // namespace kestrin::dataset::mach
