#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/BinaryArchives.h"
#include "vector/VornVector.h"

namespace kestrin::automl::pax {

// The balancing-sample store of the older MACH backend: per document a
// bounded list of (input, label) vector pairs, the label's neurons being
// the row's buckets. It keeps the first max_docs documents it is offered
// and then takes no row at all, not even for a stored document; a full list
// replaces a uniformly chosen pair with every new one.
class RLHFSampler {
 public:
  using Pair = std::pair<VornVector, VornVector>;

  // Refuses max_samples_per_doc = 0, which leaves a new document no slot.
  RLHFSampler(uint64_t max_docs, uint64_t max_samples_per_doc);

  // Stores copies of both vectors.
  void addSample(uint32_t doc_id, const VornVector& input, const VornVector& label);

  // Copies of n stored pairs: every document n / D times, then n mod D
  // distinct documents once more; none for n = 0.
  std::vector<Pair> balancingSamples(uint64_t n);

  // What balancingSamples keeps of one drawn pair: its copy.
  static uint64_t drawnPairBytes(const Pair& pair);

  // The arrays a copy of the vector owns.
  static uint64_t vectorBytes(const VornVector& vector);

  // Forgets every document; the limits stay.
  void clear();

  const std::unordered_map<uint32_t, std::vector<Pair>>& samples() const { return _samples; }
  const std::unordered_set<uint32_t>& docIds() const { return _doc_ids; }
  uint64_t maxDocs() const { return _max_docs; }
  uint64_t maxSamplesPerDoc() const { return _max_samples_per_doc; }

  // The older binary record: the documents with their pairs, the document
  // ids, then the two limits. The generator is not part of it.
  void serialize(ar::BinaryOutputArchive& archive) const;

  // Refuses what the constructor refuses. Documents without pairs are
  // dropped and the document ids are those of the stored documents, so that
  // every draw finds a pair for each.
  static RLHFSampler load(ar::BinaryInputArchive& archive);

 private:
  std::unordered_map<uint32_t, std::vector<Pair>> _samples;
  std::unordered_set<uint32_t> _doc_ids;
  uint64_t _max_docs;
  uint64_t _max_samples_per_doc;
  std::mt19937 _rng;
};

}  // namespace kestrin::automl::pax
