#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "search/CappedScores.h"
#include "search/Retriever.h"

namespace kestrin::search {

// One on-disk query's BM25 scores over the documents its postings admit,
// each computed from the document's stored length only when a top k needs
// it, and then kept, so that a query reads a length at most once and only
// for a document it admitted. A document is at least as long as its counts
// of the query's distinct tokens add up to, and a longer one scores no
// more, so those counts give every document, before any read, a bound its
// score never exceeds: a top k reads only the documents whose bound could
// enter it.
class OnDemandScores {
 public:
  struct Bm25 {
    float k1;
    float b;
    float inv_avg_len;
    float n_selected;
  };

  using LengthReader = std::function<uint64_t(DocId)>;

  // `postings` bounds the documents the query can reach.
  OnDemandScores(uint64_t max_docs, size_t postings, Bm25 bm25, LengthReader read_length);

  // The next posting of the walk, the tokens in scoring order. A token the
  // query repeats is walked again, but only its first walk tells the
  // length: `repeat` marks the others.
  void add(DocId doc, uint32_t count, float idf, bool repeat);

  // As CappedScores::topK over the documents' scores.
  std::vector<DocScore> topK(uint32_t k);

  // The k best of the admitted documents in `candidates`, offered in the
  // order of CappedScores::forEachInMapOrder.
  std::vector<DocScore> topK(const std::unordered_set<DocId>& candidates, uint32_t k);

 private:
  struct Term {
    float idf;
    float tf;
  };

  void computeBounds();
  float exact(size_t slot);
  float scoreAt(size_t slot, float len) const;
  bool boundsHold() const;

  CappedScores _admitted;
  Bm25 _bm25;
  LengthReader _read_length;
  // The walk's postings of admitted documents, in walk order.
  std::vector<std::pair<size_t, Term>> _walk;
  bool _negative_idf = false;
  // Per slot: the counts its length holds at least; once the walk is done,
  // its terms (slot-major, in walk order), its bound, and its score once
  // computed.
  std::vector<uint64_t> _length_floor;
  std::vector<size_t> _terms_begin;
  std::vector<Term> _terms;
  std::vector<float> _upper;
  std::vector<float> _exact;
  std::vector<bool> _known;
  bool _bounded = false;
};

}  // namespace kestrin::search
