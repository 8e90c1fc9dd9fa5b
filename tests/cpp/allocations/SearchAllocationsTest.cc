// The memory checks of document retrieval, each held to what its work
// allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "allocations/AllocationTable.h"
#include "search/doc_search/DocLshTable.h"

namespace kestrin {
namespace search_allocations {

// A table's buckets outnumber its vectors, so sorting one table by bucket
// holds a next place per bucket beside the whole table.
template <class LabelT>
testing::CountedCall docLshTableRow(const char* check, uint32_t num_tables, uint32_t range) {
  const LabelT num_elements = 200;
  std::vector<uint32_t> hashes(uint64_t(num_tables) * num_elements);
  for (size_t i = 0; i < hashes.size(); i++) {
    hashes[i] = static_cast<uint32_t>(i * 2654435761u % range);
  }
  return {check, search::DocLshTable<LabelT>::buildBytes(num_tables, range, num_elements),
          [=] { search::DocLshTable<LabelT>(num_tables, range, num_elements, hashes.data()); }};
}

TEST(SearchAllocations, DocumentLshTablesCountWhatTheyAllocate) {
  testing::expectCountsHold({
      docLshTableRow<uint8_t>("DocLshTable num_tables * range, one table", 1, 1 << 22),
      docLshTableRow<uint8_t>("DocLshTable num_tables * range", 16, 1 << 18),
      docLshTableRow<uint32_t>("DocLshTable num_tables * range, 32-bit labels", 4, 1 << 18),
  });
}

}  // namespace search_allocations
}  // namespace kestrin
