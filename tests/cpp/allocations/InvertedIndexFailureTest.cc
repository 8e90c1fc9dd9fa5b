#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "allocations/CountingAllocator.h"
#include "search/InvertedIndex.h"
#include "search/tokenizers/DefaultTokenizer.h"

// A call of the in-memory index that runs out of memory at any of its
// allocations leaves the index as it was: what it answers, how many
// documents it counts and the bytes a save writes. The sweep fails every
// allocation from the n-th on, for each n until the call succeeds.

namespace kestrin::search {
namespace {

struct VisibleIndex {
  uint64_t size;
  std::vector<std::vector<DocScore>> answers;
  std::string saved;

  bool operator==(const VisibleIndex&) const = default;
};

// Saved bytes are compared, not printed.
void PrintTo(const VisibleIndex& index, std::ostream* out) {
  *out << index.size << " documents, " << index.saved.size() << " saved bytes";
}

// Queries over shared words, words of one held document, the batch's words
// and those of removed documents, whose emptied lists still count among a
// query's tokens.
const std::vector<std::string> kFailureProbes = {
    "w0 w1",   "w3 u5", "u2 n7", "n0 n1 n2",        "solo",
    "solo w4", "gone",  "w3 u4", "w5 w6 w7 w8 n30", ""};

VisibleIndex visibleIndex(const InvertedIndex& index) {
  VisibleIndex visible{index.size(), {}, {}};
  for (const std::string& probe : kFailureProbes) {
    visible.answers.push_back(index.query(probe, 100, false));
  }
  std::ostringstream saved;
  index.saveToStream(saved);
  visible.saved = saved.str();
  return visible;
}

std::vector<DocId> indexFailureIds(DocId first, size_t count) {
  std::vector<DocId> ids(count);
  for (size_t i = 0; i < count; i++) {
    ids[i] = first + i;
  }
  return ids;
}

struct FailingIndexCase {
  const char* name;
  uint64_t shard_size;
  size_t held_docs;
  size_t added_docs;
};

// Two held documents are removed, leaving emptied lists.
InvertedIndex heldIndex(uint64_t shard_size, const std::vector<std::string>& docs) {
  IndexConfig config;
  config.tokenizer = DefaultTokenizer::make(false, true);
  config.shard_size = shard_size;
  InvertedIndex index(config);
  index.index(indexFailureIds(0, docs.size()), docs);
  index.remove({1, 4});
  return index;
}

// Words shared by many documents and words of one document each, so that
// a batch both joins held lists and makes the token and length maps grow
// their buckets.
std::vector<std::string> heldIndexDocs(size_t count) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < count; i++) {
    docs.push_back("w" + std::to_string(i % 7) + " w" + std::to_string(i % 13) + " u" +
                   std::to_string(i) + (i % 9 == 0 ? " solo" : "") + (i == 1 ? " gone" : ""));
  }
  return docs;
}

// Words held, words new to the index, and a word whose list a removal
// emptied.
std::vector<std::string> addedIndexDocs(const FailingIndexCase& fixture) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < fixture.added_docs; i++) {
    docs.push_back("w" + std::to_string(i % 11) + " n" + std::to_string(i) + " n" +
                   std::to_string(i + 1) + " n" + std::to_string(i) + (i % 5 == 0 ? " solo" : "") +
                   (i % 7 == 3 ? " u4" : ""));
  }
  return docs;
}

// Runs `change` on copies of `held` with every allocation from the n-th on
// failing, n = 0, 1, ..., until one succeeds. Each failed copy must look as
// `held` does, and `change` run again on it, with memory, must give what it
// gives on a copy that never failed.
void expectFailuresChangeNothing(const std::string& name, const InvertedIndex& held,
                                 const std::function<void(InvertedIndex&)>& change) {
  const VisibleIndex before = visibleIndex(held);
  InvertedIndex changed = held;
  change(changed);
  const VisibleIndex after = visibleIndex(changed);
  ASSERT_NE(after, before) << name << ": the change must show";

  for (uint64_t allowed = 0;; allowed++) {
    InvertedIndex index = held;
    bool failed = false;
    bool refused = false;
    {
      testing::FailingAllocations failing(allowed);
      try {
        change(index);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      refused = failing.refusedAny();
    }
    if (!failed) {
      ASSERT_FALSE(refused) << name << ": a refused allocation was passed over at " << allowed;
      EXPECT_EQ(visibleIndex(index), after) << name;
      EXPECT_GT(allowed, 0U) << name;
      return;
    }
    ASSERT_EQ(visibleIndex(index), before) << name << ": failing from allocation " << allowed;
    index.remove({});
    ASSERT_EQ(visibleIndex(index), before) << name << ": statistics refreshed, from " << allowed;
    change(index);
    ASSERT_EQ(visibleIndex(index), after) << name << ": run again, from " << allowed;
  }
}

TEST(InvertedIndexFailures, AFailedIndexLeavesTheIndexAsItWas) {
  const std::vector<FailingIndexCase> cases = {
      {"added to the last shard, growing its maps", 10000000, 12, 30},
      {"filling the last shard and opening new ones", 20, 12, 30},
      // Shards of 0-5 (two removed) and 6-11.
      {"the last shard full", 6, 12, 10},
      {"into an empty index", 10000000, 0, 10},
  };
  for (const FailingIndexCase& fixture : cases) {
    const InvertedIndex held = heldIndex(fixture.shard_size, heldIndexDocs(fixture.held_docs));
    const std::vector<std::string> docs = addedIndexDocs(fixture);
    const std::vector<DocId> ids = indexFailureIds(1000, docs.size());
    expectFailuresChangeNothing(fixture.name, held,
                                [&](InvertedIndex& index) { index.index(ids, docs); });
  }
}

TEST(InvertedIndexFailures, AFailedCutoffChangeLeavesTheIndexAsItWas) {
  // Past 1000 documents, where the cutoff drops the common words.
  std::vector<std::string> docs;
  for (size_t i = 0; i < 1010; i++) {
    docs.push_back("w" + std::to_string(i % 7) + " w" + std::to_string(i % 13) + " w" +
                   std::to_string(i % 97) + (i == 1 ? " gone" : ""));
  }
  const InvertedIndex held = heldIndex(10000000, docs);
  expectFailuresChangeNothing("updateIdfCutoff", held,
                              [](InvertedIndex& index) { index.updateIdfCutoff(0.1); });
}

}  // namespace
}  // namespace kestrin::search
