#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "allocations/AllocationTable.h"
#include "automl/pax/reformulation/DefaultFlashIndex.h"
#include "text/spelling/SymSpell.h"
#include "text/spelling/deletes/DeleteStaging.h"

namespace kestrin {
namespace spelling_allocations {

testing::CountedCall symSpellRow(int32_t initial_capacity) {
  return {"initialCapacity " + std::to_string(initial_capacity),
          SymSpell::constructionBytes(initial_capacity),
          [initial_capacity] { SymSpell engine(initial_capacity, 2, 7, 1, 5); }};
}

testing::CountedCall stagingRow(int32_t capacity) {
  return {"capacity " + std::to_string(capacity), DeleteStaging::constructionBytes(capacity),
          [capacity] { DeleteStaging staging(capacity); }};
}

testing::CountedCall flashIndexRow(const std::string& dataset_size) {
  return {"dataset_size " + dataset_size,
          automl::pax::flashIndexBytes(automl::pax::FlashIndexShape::fromDatasetSize(dataset_size)),
          [dataset_size] { automl::pax::defaultFlashIndex(dataset_size); }};
}

TEST(SpellingAllocations, ChecksCountWhatTheirWorkAllocates) {
  // The engine and the staging area at the pretrainer's sizes and at a
  // million; "small" is the smallest index a size word builds.
  testing::expectCountsHold({symSpellRow(82765), symSpellRow(1 << 20), stagingRow(50000),
                             stagingRow(1 << 20), flashIndexRow("small")});
}

}  // namespace spelling_allocations
}  // namespace kestrin
