/*
 * Stores which vectors of one document fall into which bucket of each hash table, and counts how
 * often a query vector meets them there. The constructor counting-sorts the labels of each table
 * into one flat array, with the offsets of all tables first and the labels of all tables after
 * them. scoreQuery calls countVotes per query vector and turns the highest count into a
 * similarity. Neither checks its indexes, so both rely on what the constructor or checkLoaded has
 * established.
 */
#include "search/doc_search/DocLshTable.h"

#include <cereal/types/vector.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "archive/BinaryArchives.h"
#include "utils/parsing/Validation.h"

namespace kestrin::search {

// The size check is the left operand of a comma expression, so it runs before _data is allocated.
// The vector starts zeroed, which the counting below needs.
template <class LabelT>
DocLshTable<LabelT>::DocLshTable(uint32_t num_tables, uint32_t range, LabelT num_elements,
                                 const uint32_t* hashes)
    : _range(range),
      _num_elements(num_elements),
      _num_tables(num_tables),
      _labels_offset(uint64_t(num_tables) * (uint64_t(range) + 1)),
      _data((util::checkedArrayBytes({buildBytes(num_tables, range, num_elements)}, 1,
                                     "num_tables * range"),
             uint64_t(num_tables) * (uint64_t(range) + 1 + num_elements))) {
  // A counting sort per table: labels enter in increasing order, so each
  // bucket holds its labels ascending.
  for (uint32_t t = 0; t < num_tables; t++) {
    LabelT* table_offsets = _data.data() + uint64_t(t) * (uint64_t(range) + 1);
    for (uint64_t j = 0; j < num_elements; j++) {
      uint32_t bucket = hashes[j * num_tables + t];
      if (bucket >= range) {
        throw std::out_of_range("vector");
      }
      // Counting one place ahead makes the running sum below yield bucket starts. For range 3 and
      // labels 0 to 3 in buckets 2, 0, 2, 1, the offsets become 0, 1, 2, 4 and the labels 1, 3, 0,
      // 2.
      table_offsets[bucket + 1]++;
    }
    for (uint64_t b = 0; b < range; b++) {
      table_offsets[b + 1] += table_offsets[b];
    }
    // The fill advances a copy of the starts, because the offsets themselves must stay as they are
    // for lookups.
    std::vector<LabelT> next(table_offsets, table_offsets + range);
    LabelT* table_labels = _data.data() + _labels_offset + uint64_t(t) * num_elements;
    for (uint64_t j = 0; j < num_elements; j++) {
      table_labels[next[hashes[j * num_tables + t]]++] = static_cast<LabelT>(j);
    }
  }
}

// Only one array of next places is counted, as each pass over a table frees its own. For 2 tables,
// range 3 and 4 elements that is 2 * (3 + 1 + 4) + 3 = 19 labels.
template <class LabelT>
uint64_t DocLshTable<LabelT>::buildBytes(uint32_t num_tables, uint32_t range, LabelT num_elements) {
  // The table, and the next free place of every bucket while one table is
  // sorted.
  return util::arrayBytes({num_tables, uint64_t(range) + 1 + num_elements}, sizeof(LabelT),
                          "num_tables * range") +
         util::arrayBytes({range}, sizeof(LabelT), "num_tables * range");
}

template <class LabelT>
float DocLshTable<LabelT>::scoreQuery(const uint32_t* query_hashes, uint32_t num_queries,
                                      uint32_t* votes,
                                      const std::vector<float>& similarity_lookup) const {
  float sum = 0;
  for (uint32_t q = 0; q < num_queries; q++) {
    // The caller's buffer still holds the votes of the previous query vector or document.
    std::fill_n(votes, _num_elements, 0u);
    countVotes(query_hashes + uint64_t(q) * _num_tables, votes);
    // Without elements max_element would return the end, which must not be read; the count is then
    // 0.
    uint32_t best = _num_elements == 0 ? 0 : *std::max_element(votes, votes + _num_elements);
    sum += similarity_lookup[best];
  }
  return sum;
}

template <class LabelT>
void DocLshTable<LabelT>::countVotes(const uint32_t* hashes, uint32_t* votes) const {
  for (uint32_t t = 0; t < _num_tables; t++) {
    const LabelT* table_offsets = offsets(t);
    const LabelT* table_labels = labels(t);
    uint32_t bucket = hashes[t];
    // The bucket must be below range. The last one, range - 1, ends at the offset stored at index
    // range, which is why a table has range + 1 offsets.
    for (uint64_t i = table_offsets[bucket]; i < table_offsets[bucket + 1]; i++) {
      votes[table_labels[i]]++;
    }
  }
}

template <class LabelT>
void DocLshTable<LabelT>::checkLoaded() const {
  auto corrupt = [](const std::string& detail) {
    return std::runtime_error("Corrupt document LSH table: " + detail);
  };
  const uint64_t per_table = uint64_t(_num_elements) + _range + 1;
  if (_labels_offset != uint64_t(_num_tables) * (uint64_t(_range) + 1)) {
    throw corrupt("labels_offset must be num_tables * (range + 1).");
  }
  // Dividing the size found avoids a product of loaded numbers that could overflow, and the case
  // without tables avoids dividing by zero.
  if (_num_tables == 0
          ? !_data.empty()
          : _data.size() % _num_tables != 0 || _data.size() / _num_tables != per_table) {
    throw corrupt("data must hold num_tables * (num_elements + range + 1) entries, found " +
                  std::to_string(_data.size()) + ".");
  }
  for (uint32_t t = 0; t < _num_tables; t++) {
    const LabelT* table_offsets = offsets(t);
    // These offsets are readable only because the size checks above have passed. Rising from 0 to
    // num_elements, they keep every bucket within its table's labels.
    if (table_offsets[0] != 0 || table_offsets[_range] != _num_elements ||
        !std::is_sorted(table_offsets, table_offsets + _range + 1)) {
      throw corrupt("the offsets of table " + std::to_string(t) +
                    " must rise from 0 to num_elements.");
    }
    // Each label once per table keeps every vote count at or below
    // num_tables, the last entry of the similarity lookup.
    const LabelT* table_labels = labels(t);
    std::vector<bool> seen(_num_elements, false);
    for (uint64_t i = 0; i < _num_elements; i++) {
      LabelT label = table_labels[i];
      if (label >= _num_elements || seen[label]) {
        throw corrupt("table " + std::to_string(t) +
                      " must hold each label below num_elements once.");
      }
      seen[label] = true;
    }
  }
}

template <class LabelT>
template <ar::OutputArchive BinaryArchive>
void DocLshTable<LabelT>::save(BinaryArchive& archive) const {
  archive(_range, _num_elements, _num_tables, _labels_offset, _data);
}

template <class LabelT>
template <ar::InputArchive BinaryArchive>
void DocLshTable<LabelT>::load(BinaryArchive& archive) {
  // The order must match save, as the fields are read back by position.
  archive(_range, _num_elements, _num_tables, _labels_offset, _data);
  checkLoaded();
}

#define KESTRIN_DOC_LSH_TABLE(LabelT)                                      \
  template class DocLshTable<LabelT>;                                      \
  template void DocLshTable<LabelT>::save(ar::BinaryOutputArchive&) const; \
  template void DocLshTable<LabelT>::load(ar::BinaryInputArchive&);

KESTRIN_DOC_LSH_TABLE(uint8_t)
KESTRIN_DOC_LSH_TABLE(uint16_t)
KESTRIN_DOC_LSH_TABLE(uint32_t)

#undef KESTRIN_DOC_LSH_TABLE

}  // namespace kestrin::search
