/*
 * Estimates how close a query is to each document by hashing the vectors of both with the same
 * hash function and counting the tables in which they collide. The constructor tabulates the
 * similarity for every possible count, addDocument turns one document into one table, and
 * scoreDocuments hashes the query once, then lets parallel workers read the tables. A document's
 * number is its position in _tables, so that order must not change. Loading fills the same four
 * fields and then checks that they fit together.
 */
#include "archive/BinaryArchives.h"

#include "search/doc_search/DocLshIndex.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::search {

namespace {

std::runtime_error corruptDocLshIndex(const std::string& detail) {
  return std::runtime_error("Corrupt document LSH index: " + detail);
}

}  // namespace

// The limit is capped in 64 bits before it is narrowed: with 8-bit labels 1000 becomes 255, where
// a bare cast would give 232.
template <class LabelT>
DocLshIndex<LabelT>::DocLshIndex(std::unique_ptr<hashing::HashFunction> hash_fn,
                                 uint32_t hashes_per_table, uint64_t max_doc_size)
    : _max_doc_size(static_cast<LabelT>(
          std::min<uint64_t>(max_doc_size, std::numeric_limits<LabelT>::max()))),
      _hash_fn(std::move(hash_fn)) {
  util::validateGreaterThanZero(hashes_per_table, "hashes_per_table");
  const uint32_t num_tables = _hash_fn->numTables();
  util::validateGreaterThanZero(num_tables, "num_tables");
  const float reciprocal_tables = 1.0F / static_cast<float>(num_tables);
  const float reciprocal_hashes = 1.0F / static_cast<float>(hashes_per_table);
  _similarity_lookup.resize(uint64_t(num_tables) + 1);
  // Entry 0 keeps the zero written by resize, so log never gets 0. With 4 tables and 2 hashes per
  // table, c = 1 gives (1/4)^(1/2) = 0.5 and c = 4 gives 1.
  for (uint64_t c = 1; c <= num_tables; c++) {
    _similarity_lookup[c] =
        std::exp(std::log(static_cast<float>(c) * reciprocal_tables) * reciprocal_hashes);
  }
}

template <class LabelT>
std::vector<uint32_t> DocLshIndex<LabelT>::hashVectors(
    const std::vector<VornVector>& vectors) const {
  const uint32_t num_tables = _hash_fn->numTables();
  std::vector<uint32_t> hashes(vectors.size() * num_tables);
  // Each vector writes only its own slice, so the workers need no lock: with 8 tables, vector 2
  // fills positions 16 to 23.
  parallel::forEach(vectors.size(), [&](size_t i) {
    const VornVector& vector = vectors[i];
    uint32_t* output = hashes.data() + i * num_tables;
    if (vector.isDense()) {
      _hash_fn->hashDense(vector.activations, vector.len, output);
    } else {
      _hash_fn->hashSparse(vector.active_neurons, vector.activations, vector.len, output);
    }
  });
  return hashes;
}

template <class LabelT>
uint64_t DocLshIndex<LabelT>::addDocument(const std::vector<VornVector>& vectors) {
  // All vectors are hashed, but the table reads only the first `kept` groups of hashes: of 300
  // vectors under a limit of 255, the last 45 are dropped.
  const auto kept = static_cast<LabelT>(std::min<uint64_t>(vectors.size(), _max_doc_size));
  std::vector<uint32_t> hashes = hashVectors(vectors);
  _tables.push_back(std::make_unique<DocLshTable<LabelT>>(_hash_fn->numTables(), _hash_fn->range(),
                                                          kept, hashes.data()));
  return _tables.size() - 1;
}

template <class LabelT>
std::vector<float> DocLshIndex<LabelT>::scoreDocuments(
    const std::vector<VornVector>& query, const std::vector<uint32_t>& documents) const {
  std::vector<uint32_t> hashes = hashVectors(query);
  // Checked before the parallel loop, whose workers index _tables without a bounds check.
  if (std::any_of(documents.begin(), documents.end(),
                  [this](uint32_t document) { return document >= _tables.size(); })) {
    throw std::out_of_range("vector");
  }
  std::vector<float> scores(documents.size());
  // Also keeps the mean below from dividing by zero.
  if (query.empty()) {
    return scores;
  }
  const auto num_queries = static_cast<uint32_t>(query.size());
  // One vote buffer per worker, made at its first document.
  std::vector<std::vector<uint32_t>> votes(omp_get_max_threads());
  parallel::forEach(documents.size(), [&](size_t i) {
    std::vector<uint32_t>& buffer = votes[omp_get_thread_num()];
    // Allocates only on a worker's first document. No table holds more than _max_doc_size
    // elements, so the one size fits every document.
    buffer.resize(_max_doc_size);
    // scoreQuery returns a sum over the query vectors; a sum of 1.5 for two of them becomes a
    // score of 0.75.
    scores[i] = _tables[documents[i]]->scoreQuery(hashes.data(), num_queries, buffer.data(),
                                                  _similarity_lookup) /
                static_cast<float>(num_queries);
  });
  return scores;
}

template <class LabelT>
void DocLshIndex<LabelT>::checkLoaded() const {
  if (!_hash_fn) {
    throw corruptDocLshIndex("it has no hash function.");
  }
  const uint32_t num_tables = _hash_fn->numTables();
  // A vote count can reach num_tables and is used directly as an index here, hence the extra
  // entry.
  if (_similarity_lookup.size() != uint64_t(num_tables) + 1) {
    throw corruptDocLshIndex(
        "similarity_lookup must hold num_tables + 1 = " + std::to_string(uint64_t(num_tables) + 1) +
        " entries, found " + std::to_string(_similarity_lookup.size()) + ".");
  }
  for (size_t i = 0; i < _tables.size(); i++) {
    const DocLshTable<LabelT>* table = _tables[i].get();
    if (table == nullptr) {
      throw corruptDocLshIndex("table " + std::to_string(i) + " is missing.");
    }
    // Query hashes index a table's offsets, and its labels index a vote buffer of _max_doc_size
    // counters, so a mismatch would reach outside one of them.
    if (table->numTables() != num_tables || table->range() != _hash_fn->range() ||
        table->numElements() > _max_doc_size) {
      throw corruptDocLshIndex(
          "table " + std::to_string(i) +
          " does not fit the hash function's tables and range or max_doc_size.");
    }
  }
}

template <class LabelT>
template <ar::OutputArchive BinaryArchive>
void DocLshIndex<LabelT>::save(BinaryArchive& archive) const {
  archive(_max_doc_size, _hash_fn, _tables, _similarity_lookup);
}

template <class LabelT>
template <ar::InputArchive BinaryArchive>
void DocLshIndex<LabelT>::load(BinaryArchive& archive) {
  archive(_max_doc_size, _hash_fn, _tables, _similarity_lookup);
  checkLoaded();
}

// The class instantiation does not cover save and load, which are templates themselves, so each is
// instantiated for its archive.
#define KESTRIN_DOC_LSH_INDEX(LabelT)                                      \
  template class DocLshIndex<LabelT>;                                      \
  template void DocLshIndex<LabelT>::save(ar::BinaryOutputArchive&) const; \
  template void DocLshIndex<LabelT>::load(ar::BinaryInputArchive&);

KESTRIN_DOC_LSH_INDEX(uint8_t)
KESTRIN_DOC_LSH_INDEX(uint16_t)
KESTRIN_DOC_LSH_INDEX(uint32_t)

#undef KESTRIN_DOC_LSH_INDEX

}  // namespace kestrin::search
