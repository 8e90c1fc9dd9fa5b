#pragma once

#include <cstdint>
#include <functional>

namespace kestrin::testing {

// The most bytes `body` held at once through operator new beyond what was
// held when it began, on every thread. The test program that links
// CountingAllocator.cc counts every allocation it makes, so this measures
// what the code really allocates, not what it means to.
uint64_t peakAllocatedBytes(const std::function<void()>& body);

}  // namespace kestrin::testing
