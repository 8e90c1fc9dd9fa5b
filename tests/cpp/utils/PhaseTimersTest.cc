/*
 * Checks that phase times are summed by name across threads, only while timing is enabled, and
 * that takeTotals empties the shared totals.
 */
#include "utils/PhaseTimers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrin::phase_timers {
namespace {

TEST(PhaseTimers, TotalsByPhaseInTheOrderMetOnlyWhileEnabled) {
  // Drops totals that earlier code in this process may have left.
  takeTotals();
  { Scope off("never timed"); }
  EXPECT_TRUE(takeTotals().empty());

  enable(true);
  {
    Scope timer("first");
    timer.next("second");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] { add("first", 1.0); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  enable(false);
  { Scope off("third"); }

  const auto totals = takeTotals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].first, "first");
  // Four threads add 1.0 each, and the short scope above adds a little more.
  EXPECT_GE(totals[0].second, 4.0);
  EXPECT_LT(totals[0].second, 5.0);
  EXPECT_EQ(totals[1].first, "second");
  EXPECT_GE(totals[1].second, 0.0);
  EXPECT_TRUE(takeTotals().empty());
}

}  // namespace
}  // namespace kestrin::phase_timers
