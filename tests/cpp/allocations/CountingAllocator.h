#pragma once

#include <cstdint>
#include <functional>

namespace kestrin::testing {

// The most bytes `body` held at once through operator new beyond what was
// held when it began, on every thread. The test program that links
// CountingAllocator.cc counts every allocation it makes, so this measures
// what the code really allocates, not what it means to.
uint64_t peakAllocatedBytes(const std::function<void()>& body);

// While one lives, the first `allowed` allocations through operator new, on
// every thread, succeed and every later one fails as when memory runs out,
// so that a test can make a call fail at each of its allocations in turn.
class FailingAllocations {
 public:
  explicit FailingAllocations(uint64_t allowed);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether an allocation was refused since this one began.
  bool refusedAny() const;
};

}  // namespace kestrin::testing
