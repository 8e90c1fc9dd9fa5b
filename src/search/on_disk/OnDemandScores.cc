#include "search/on_disk/OnDemandScores.h"

#include <cmath>
#include <limits>
#include <utility>

#include "search/TopKDocs.h"

namespace kestrin::search {

namespace {

constexpr float kUnbounded = std::numeric_limits<float>::infinity();

}  // namespace

OnDemandScores::OnDemandScores(uint64_t max_docs, size_t postings, Bm25 bm25,
                               LengthReader read_length)
    : _admitted(max_docs, postings), _bm25(bm25), _read_length(std::move(read_length)) {}

void OnDemandScores::add(DocId doc, uint32_t count, float idf, bool repeat) {
  size_t slot = _admitted.admit(doc);
  if (slot == CappedScores::kTurnedAway) {
    return;
  }
  if (slot == _length_floor.size()) {
    _length_floor.push_back(0);
  }
  if (!repeat) {
    _length_floor[slot] += count;
  }
  _negative_idf = _negative_idf || !(idf >= 0);
  _walk.push_back({slot, {idf, static_cast<float>(count)}});
}

std::vector<DocScore> OnDemandScores::topK(uint32_t k) {
  computeBounds();
  return _admitted.topK(
      k, [&](size_t slot) { return _upper[slot]; }, [&](size_t slot) { return exact(slot); });
}

std::vector<DocScore> OnDemandScores::topK(const std::unordered_set<DocId>& candidates,
                                           uint32_t k) {
  computeBounds();
  TopKHeap top(k);
  _admitted.forEachSlotInMapOrder([&](size_t slot) {
    DocId doc = _admitted.doc(slot);
    if (candidates.contains(doc) && top.admits(_upper[slot])) {
      top.offer(doc, exact(slot));
    }
  });
  return top.takeSorted();
}

// The bounds need every term of a document, so they wait for the walk's end.
void OnDemandScores::computeBounds() {
  if (_bounded) {
    return;
  }
  _bounded = true;
  size_t n_docs = _admitted.size();
  _terms_begin.assign(n_docs + 1, 0);
  for (const auto& [slot, term] : _walk) {
    _terms_begin[slot + 1]++;
  }
  for (size_t slot = 0; slot < n_docs; slot++) {
    _terms_begin[slot + 1] += _terms_begin[slot];
  }
  _terms.resize(_walk.size());
  std::vector<size_t> next(_terms_begin.begin(), _terms_begin.end() - 1);
  for (const auto& [slot, term] : _walk) {
    _terms[next[slot]++] = term;
  }
  _walk = {};

  _upper.assign(n_docs, kUnbounded);
  _exact.assign(n_docs, 0.0F);
  _known.assign(n_docs, false);
  if (!boundsHold()) {
    return;
  }
  for (size_t slot = 0; slot < n_docs; slot++) {
    float bound = scoreAt(slot, static_cast<float>(_length_floor[slot]));
    // A bound that is not a finite number tells nothing of the score.
    _upper[slot] = std::isfinite(bound) ? bound : kUnbounded;
  }
}

// Where a longer document can only score less: every term's numerator is
// not negative and its denominator grows with the length. (Settings no
// configuration validates may break either; their documents are all read.)
bool OnDemandScores::boundsHold() const {
  return _bm25.k1 >= 0 && _bm25.b >= 0 && _bm25.b <= 1 && _bm25.inv_avg_len >= 0 &&
         std::isfinite(_bm25.inv_avg_len) && _bm25.n_selected > 0 && !_negative_idf;
}

float OnDemandScores::exact(size_t slot) {
  if (!_known[slot]) {
    _exact[slot] = scoreAt(slot, static_cast<float>(_read_length(_admitted.doc(slot))));
    _known[slot] = true;
  }
  return _exact[slot];
}

float OnDemandScores::scoreAt(size_t slot, float len) const {
  float length_term = _bm25.k1 * (1 - _bm25.b + _bm25.b * len * _bm25.inv_avg_len);
  float score = 0.0F;
  for (size_t i = _terms_begin[slot]; i < _terms_begin[slot + 1]; i++) {
    const Term& term = _terms[i];
    score += term.idf * term.tf * (_bm25.k1 + 1) / ((term.tf + length_term) * _bm25.n_selected);
  }
  return score;
}

}  // namespace kestrin::search
