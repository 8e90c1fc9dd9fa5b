#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <ranges>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/MapAt.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

// The rules both balancing-sample stores follow, over a map from document id
// to its list of rows (of whatever form) and the set of documents drawn from.
namespace kestrin::automl::pax::store_rules {

template <class Row>
using DocumentRows = std::unordered_map<uint32_t, std::vector<Row>>;

// Every store keeps its own generator, restarted from this seed whenever it
// is created, loaded or converted.
constexpr uint32_t kSeed = 7240924;

inline std::mt19937 freshGenerator() { return std::mt19937(kSeed); }

// Appends the row to the document's list while it has room, else replaces
// a uniformly chosen row of it. The caller decides whether the document may
// be stored at all.
template <class Row>
void store(DocumentRows<Row>& samples, std::unordered_set<uint32_t>& doc_ids, uint32_t doc_id,
           Row row, uint64_t max_samples_per_doc, std::mt19937& rng) {
  auto& rows = samples[doc_id];
  if (rows.size() < max_samples_per_doc) {
    rows.push_back(std::move(row));
    doc_ids.insert(doc_id);
    return;
  }
  rows[random::uniformInt<uint32_t>(rng, 0, static_cast<uint32_t>(max_samples_per_doc - 1))] =
      std::move(row);
}

// One row of a non-empty list, chosen uniformly by selection sampling (a
// list of one row draws nothing).
template <class Row>
const Row& pickOne(const std::vector<Row>& rows, std::mt19937& rng) {
  size_t position = 0;
  random::sample(std::views::iota(size_t{0}, rows.size()), uint64_t{1}, &position, rng);
  return rows.at(position);
}

// What n drawn rows take, each as much as the largest stored row by
// `row_bytes` (what the caller keeps of a drawn row, its copied lists
// included), refused naming n_balancing_samples when the machine cannot
// hold it.
template <class Row, class RowBytes>
uint64_t checkedDrawBytes(const DocumentRows<Row>& samples, uint64_t n, RowBytes row_bytes) {
  uint64_t largest = 0;
  for (const auto& [doc_id, rows] : samples) {
    for (const Row& row : rows) {
      largest = std::max(largest, row_bytes(row));
    }
  }
  return util::checkedArrayBytes({n}, largest, "n_balancing_samples");
}

// n rows (n > 0): every document n / D times, then n mod D distinct documents
// from `doc_ids` once more each; `emit(doc_id, row)` receives them in that
// order. The caller keeps what `row_bytes` says of each, which is checked
// first.
template <class Row, class RowBytes, class Emit>
void draw(const DocumentRows<Row>& samples, const std::unordered_set<uint32_t>& doc_ids, uint64_t n,
          std::mt19937& rng, RowBytes row_bytes, Emit emit) {
  if (samples.empty()) {
    throw std::runtime_error(
        "Cannot call associate before training, coldstarting, or introducing documents.");
  }
  checkedDrawBytes(samples, n, row_bytes);
  const uint64_t rounds = n / samples.size();
  uint64_t remaining = n;
  for (uint64_t round = 0; round < rounds; round++) {
    for (const auto& [doc_id, rows] : samples) {
      emit(doc_id, pickOne(rows, rng));
      remaining--;
    }
  }
  std::vector<uint32_t> chosen;
  random::sample(doc_ids, remaining, std::back_inserter(chosen), rng);
  for (uint32_t doc_id : chosen) {
    emit(doc_id, pickOne(util::mapAt(samples, doc_id), rng));
  }
}

// A loaded store may hold documents without rows, which a draw could not
// give a row for: each leaves the store together with its id. Ids without a
// document stay, as loaded.
template <class Row>
void dropEmptyDocuments(DocumentRows<Row>& samples, std::unordered_set<uint32_t>& doc_ids) {
  for (auto entry = samples.begin(); entry != samples.end();) {
    if (entry->second.empty()) {
      doc_ids.erase(entry->first);
      entry = samples.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace kestrin::automl::pax::store_rules
