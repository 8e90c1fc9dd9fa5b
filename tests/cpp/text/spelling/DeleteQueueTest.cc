/*
 * Checks a queue of strings that starts from a root and grows by dropping one byte from a string
 * already in it, refusing repeats. Entries keep the order in which they were first added, so an
 * index stays valid as a source for further shortening. Each add reports whether the string was
 * new.
 */
#include "text/spelling/deletes/DeleteQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace kestrin {
namespace {

TEST(DeleteQueue, KeepsEachStringOnceInTheOrderFirstAdded) {
  const std::string root = "abba";
  DeleteQueue queue;
  queue.reset(root);
  EXPECT_TRUE(queue.addWithout(0, 0));
  EXPECT_TRUE(queue.addWithout(0, 1));
  // Dropping either b of "abba" gives "aba", so the second attempt is refused.
  EXPECT_FALSE(queue.addWithout(0, 2));
  EXPECT_TRUE(queue.addWithout(0, 3));
  EXPECT_TRUE(queue.addWithout(1, 0));
  EXPECT_FALSE(queue.add("ba"));
  EXPECT_TRUE(queue.add(""));
  EXPECT_FALSE(queue.add("abba"));
  const std::vector<std::string> expected{"abba", "bba", "aba", "abb", "ba", ""};
  ASSERT_EQ(queue.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(queue[i], expected[i]) << i;
  }
  // The root is referenced and not copied, so the caller's string must stay alive and unchanged
  // while the queue uses it.
  EXPECT_EQ(queue[0].data(), root.data());

  queue.reset("ab");
  EXPECT_EQ(queue.size(), 1U);
  EXPECT_TRUE(queue.addWithout(0, 1));
  EXPECT_EQ(queue[1], "a");
}

// A root longer than the buffers' first room: the buffer grows while the
// string being shortened lies in it.
TEST(DeleteQueue, ShortensItsOwnStringsWhileItsBufferGrows) {
  const std::string root = "abcdefghijabcdefghijabcdefghijabcdefghij";
  DeleteQueue queue;
  queue.reset(root);
  std::vector<std::string> expected{root};
  std::unordered_set<std::string> seen{root};
  // Pass 0 shortens the root; the next three shorten strings that the queue itself stores. The
  // vector and set beside it repeat the same steps as a model.
  for (size_t i = 0; i < 4; i++) {
    for (size_t position = 0; position < expected[i].size(); position++) {
      std::string shorter = expected[i];
      shorter.erase(position, 1);
      const bool isNew = seen.insert(shorter).second;
      if (isNew) {
        expected.push_back(shorter);
      }
      EXPECT_EQ(queue.addWithout(i, position), isNew) << i << " " << position;
    }
  }
  ASSERT_EQ(queue.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(queue[i], expected[i]) << i;
  }
}

}  // namespace
}  // namespace kestrin
