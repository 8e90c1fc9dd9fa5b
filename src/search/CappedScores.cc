/*
 * Gives each admitted document a dense slot, found again through a linear-probing hash table. Ids
 * and scores sit in parallel vectors in admission order and the table holds indices into them, so
 * it can be rebuilt from the ids alone.
 */
#include "search/CappedScores.h"

#include <algorithm>

namespace kestrin::search {

namespace {

constexpr size_t kEmpty = SIZE_MAX;

}  // namespace

CappedScores::CappedScores(uint64_t max_docs, size_t postings) : _max_docs(max_docs) {
  size_t reachable = std::min<uint64_t>(max_docs, postings);
  _docs.reserve(reachable);
  _scores.reserve(reachable);
  reserveTable(reachable);
}

// At most half full, so that a probe seldom goes far.
void CappedScores::reserveTable(size_t docs) {
  // For 20 documents the loop stops at 6 bits, as 32 entries are fewer than 40; the shift of 58
  // then leaves home a 6-bit index into 64 entries.
  size_t bits = 4;
  while ((size_t(1) << bits) < 2 * docs) {
    bits++;
  }
  _table.assign(size_t(1) << bits, Entry{0, kEmpty});
  _shift = 64 - bits;
  size_t mask = _table.size() - 1;
  for (size_t slot = 0; slot < _docs.size(); slot++) {
    size_t i = home(_docs[slot]);
    while (_table[i].slot != kEmpty) {
      i = (i + 1) & mask;
    }
    _table[i] = {_docs[slot], slot};
  }
}

size_t CappedScores::admit(DocId doc) {
  size_t mask = _table.size() - 1;
  // The probe must end, because at least half the entries stay empty.
  for (size_t i = home(doc);; i = (i + 1) & mask) {
    Entry& entry = _table[i];
    if (entry.slot == kEmpty) {
      if (_docs.size() >= _max_docs) {
        return kTurnedAway;
      }
      size_t slot = _docs.size();
      entry = {doc, slot};
      _docs.push_back(doc);
      _scores.push_back(0.0F);
      // Rebuilding can leave `entry` dangling, so the copied slot is returned.
      if (2 * _docs.size() > _table.size()) {
        reserveTable(_docs.size());
      }
      return slot;
    }
    if (entry.doc == doc) {
      return entry.slot;
    }
  }
}

}  // namespace kestrin::search
