/*
 * Keeps (input, label) pairs per document for balancing and reads and writes them in the older
 * binary form. addSample and balancingSamples apply the store's limits and leave the choice of
 * pairs to store_rules, which works on the two members that have to agree: the map of pairs and
 * the set of ids drawn from. load rebuilds both and goes through the constructor, so the limits
 * are validated and the generator starts from its fixed seed.
 */
#include "automl/pax/mach/RLHFSampler.h"

#include "archive/CheckedInputArchive.h"
#include "automl/pax/mach/StoreRules.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// A stored document is its id and its pair count; a vector its length and
// two flag bytes.
constexpr uint64_t kRLHFSamplerMinDocumentBytes = sizeof(uint32_t) + sizeof(uint64_t);
// Two of these make the smallest pair, 12 bytes, which load passes along with each pair count.
constexpr uint64_t kMinVectorBytes = sizeof(uint32_t) + 2;

}  // namespace

RLHFSampler::RLHFSampler(uint64_t max_docs, uint64_t max_samples_per_doc)
    : _max_docs(max_docs),
      _max_samples_per_doc(max_samples_per_doc),
      _rng(store_rules::freshGenerator()) {
  util::validateGreaterThanZero(_max_samples_per_doc, "max_samples_per_doc");
}

void RLHFSampler::addSample(uint32_t doc_id, const VornVector& input, const VornVector& label) {
  // With max_docs = 2, a document gathers pairs while it is the only one. The first pair of a
  // second document fills the store, and that document stays at one pair.
  if (_samples.size() >= _max_docs) {
    return;
  }
  store_rules::store(_samples, _doc_ids, doc_id, Pair(input, label), _max_samples_per_doc, _rng);
}

std::vector<RLHFSampler::Pair> RLHFSampler::balancingSamples(uint64_t n) {
  std::vector<Pair> drawn;
  // draw expects n > 0 and throws on an empty store, so asking for nothing succeeds even before
  // any sample was added.
  if (n == 0) {
    return drawn;
  }
  store_rules::draw(_samples, _doc_ids, n, _rng, drawnPairBytes, [&](uint32_t, const Pair& pair) {
    // Reserved at the first pair, once the draw's size has been checked.
    if (drawn.empty()) {
      drawn.reserve(n);
    }
    drawn.push_back(pair);
  });
  return drawn;
}

// Counts the arrays that are present: a vector of length 3 with active neurons and activations but
// no gradients takes 2 * 3 * 4 = 24 bytes.
uint64_t RLHFSampler::vectorBytes(const VornVector& vector) {
  const uint64_t arrays = (vector.active_neurons != nullptr) + (vector.activations != nullptr) +
                          (vector.gradients != nullptr);
  return arrays * vector.len * sizeof(float);
}

uint64_t RLHFSampler::drawnPairBytes(const Pair& pair) {
  return sizeof(Pair) + vectorBytes(pair.first) + vectorBytes(pair.second);
}

void RLHFSampler::clear() {
  _samples.clear();
  _doc_ids.clear();
}

// load reads the fields back in exactly this order. Documents are written in the map's iteration
// order, which is unspecified, so equal stores may give different bytes.
void RLHFSampler::serialize(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_samples.size())));
  for (const auto& [doc_id, pairs] : _samples) {
    archive(doc_id, cereal::make_size_tag(static_cast<cereal::size_type>(pairs.size())));
    for (const auto& [input, label] : pairs) {
      input.save(archive);
      label.save(archive);
    }
  }
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_doc_ids.size())));
  for (uint32_t doc_id : _doc_ids) {
    archive(doc_id);
  }
  archive(_max_docs, _max_samples_per_doc);
}

RLHFSampler RLHFSampler::load(ar::BinaryInputArchive& archive) {
  std::unordered_map<uint32_t, std::vector<Pair>> samples;
  const uint64_t num_docs = ar::loadCount(archive, kRLHFSamplerMinDocumentBytes);
  for (uint64_t doc = 0; doc < num_docs; doc++) {
    uint32_t doc_id;
    archive(doc_id);
    const uint64_t num_pairs = ar::loadCount(archive, 2 * kMinVectorBytes);
    std::vector<Pair> pairs;
    for (uint64_t i = 0; i < num_pairs; i++) {
      Pair pair;
      pair.first.load(archive);
      pair.second.load(archive);
      // The list grows with the pairs actually read; nothing is reserved from the stored count.
      pairs.push_back(std::move(pair));
    }
    // If an id occurs twice, the first list is kept; the later one has still been read, which
    // keeps the archive at the right position.
    samples.try_emplace(doc_id, std::move(pairs));
  }
  std::unordered_set<uint32_t> doc_ids;
  const uint64_t num_ids = ar::loadCount(archive, sizeof(uint32_t));
  for (uint64_t i = 0; i < num_ids; i++) {
    uint32_t doc_id;
    archive(doc_id);
    doc_ids.insert(doc_id);
  }
  uint64_t max_docs;
  uint64_t max_samples_per_doc;
  archive(max_docs, max_samples_per_doc);

  RLHFSampler sampler(max_docs, max_samples_per_doc);
  sampler._samples = std::move(samples);
  sampler._doc_ids = std::move(doc_ids);
  // pickOne cannot choose from an empty list, so such documents have to go before the first draw.
  store_rules::dropEmptyDocuments(sampler._samples, sampler._doc_ids);
  return sampler;
}

}  // namespace kestrin::automl::pax
