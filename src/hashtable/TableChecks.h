#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Checks the hash tables share.
namespace kestrin::hashtable {

// Refuses, with std::invalid_argument, any of the num_items * num_tables
// hashes of an insert that is not below `range`, naming the first one. The
// hashes come item by item (all tables' of item 0 first), or `by_table`.
void checkInsertHashes(const uint32_t* hashes, uint64_t num_items, uint64_t num_tables,
                       uint64_t range, bool by_table = false);

// The same for the num_tables hashes of one query.
void checkQueryHashes(const uint32_t* hashes, uint64_t num_tables, uint64_t range);

// Refuses, with std::out_of_range, a counts vector shorter than
// `labels_needed`, one more than the largest label a query found (0 when it
// found none).
void checkCountsCover(uint64_t labels_needed, size_t num_counts);

// queryCounts over a table's visit of the labels a query finds,
// visit_found(visit) calling visit(label) per occurrence: every count is
// checked to fit before any is raised.
template <class VisitFound>
void countFoundLabels(VisitFound visit_found, std::vector<uint32_t>& counts) {
  uint64_t labels_needed = 0;
  visit_found([&labels_needed](uint32_t label) {
    labels_needed = std::max<uint64_t>(labels_needed, uint64_t(label) + 1);
  });
  checkCountsCover(labels_needed, counts.size());
  visit_found([&counts](uint32_t label) { counts[label]++; });
}

// a * b, or nothing when an array of that many 32-bit entries cannot exist.
std::optional<uint64_t> entryCount(uint64_t a, uint64_t b);

// a * b, or std::length_error when an array of that many 32-bit entries
// cannot exist.
uint64_t tableEntries(uint64_t a, uint64_t b);

// The error for stored table data that disagrees with its own sizes:
// "Corrupt <table>: <detail>".
std::runtime_error corruptTable(const char* table, const std::string& detail);

}  // namespace kestrin::hashtable
