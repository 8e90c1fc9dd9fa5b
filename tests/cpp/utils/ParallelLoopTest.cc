/*
 * Checks how failures travel out of loops: forEach finishes its iterations and then rethrows one
 * exception, and ErrorCapture stores the first or the last one until rethrowIfAny throws it.
 */
#include "utils/ParallelLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace kestrin::parallel {
namespace {

TEST(ForEach, RunsEveryIterationAndRethrowsOneFailure) {
  std::atomic<int> ran = 0;
  try {
    forEach(100, [&](size_t i) {
      ran++;
      // Ten iterations throw, 3, 13 and so on up to 93, and the count must still reach 100.
      if (i % 10 == 3) {
        throw std::invalid_argument("bad " + std::to_string(i));
      }
    });
    FAIL() << "expected the failure to be rethrown";
  } catch (const std::invalid_argument& e) {
    // Which of the ten failures is rethrown is left open, so only the common prefix is compared.
    EXPECT_EQ(std::string(e.what()).substr(0, 4), "bad ");
  }
  EXPECT_EQ(ran, 100);
}

TEST(ForEach, SingleItemFailureIsRethrownSerially) {
  EXPECT_THROW(forEach(1, [](size_t) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_NO_THROW(forEach(0, [](size_t) { throw std::runtime_error("never"); }));
}

TEST(ErrorCapture, KeepsFirstOrLastAsAsked) {
  for (auto [keep, expected] :
       {std::pair{ErrorCapture::Keep::First, "1"}, std::pair{ErrorCapture::Keep::Last, "2"}}) {
    ErrorCapture errors(keep);
    errors.run([] { throw std::runtime_error("1"); });
    errors.run([] { throw std::runtime_error("2"); });
    EXPECT_TRUE(errors.failed());
    try {
      errors.rethrowIfAny();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), expected);
    }
    // Rethrowing also clears the stored failure.
    EXPECT_FALSE(errors.failed());
  }
}

}  // namespace
}  // namespace kestrin::parallel
