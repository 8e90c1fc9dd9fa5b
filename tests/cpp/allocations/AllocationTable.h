#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "allocations/CountingAllocator.h"

namespace kestrin::testing {

// One memory check held to what its work allocates.
struct CountedCall {
  // The check, as its refusal names it, with the size the row runs at.
  std::string check;
  // What the check's own count says the call takes at that size.
  uint64_t counted;
  // The work the check guards, at the same size, with its inputs made
  // beforehand so that only the guarded work is measured.
  std::function<void()> call;
  // How many times the measured peak the count may be: a check that counts
  // far more than the code takes refuses what the machine could hold.
  double slack = 4;
};

// Fails each row whose count is below the peak its call held, or above
// `slack` times that peak.
inline void expectCountsHold(const std::vector<CountedCall>& table) {
  for (const CountedCall& row : table) {
    const uint64_t peak = peakAllocatedBytes(row.call);
    EXPECT_GE(row.counted, peak) << row.check << ": counted " << row.counted
                                 << " bytes, the call held " << peak;
    EXPECT_LE(double(row.counted), row.slack * double(peak))
        << row.check << ": counted " << row.counted << " bytes, the call held only " << peak;
  }
}

}  // namespace kestrin::testing
