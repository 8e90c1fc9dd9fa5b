/*
 * Counts the bytes the program holds through operator new, and can make those allocations fail on
 * demand. Each form of new ends in countedAllocate, which may refuse, then writes the header and
 * raises the held and peak totals; each delete ends in countedFree, which reads the header back.
 * peakAllocatedBytes and FailingAllocations work only through the global atomics, so they reach
 * every thread, and two measurements or two failing spells must not overlap.
 */
#include "allocations/CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every operator new of this program is replaced: each block carries its
// requested size in a header just before it, so that a delete, sized or not,
// aligned or not, takes off exactly what its new added.

namespace {

std::atomic<int64_t> held_bytes{0};
std::atomic<int64_t> peak_bytes{0};

// While allocations fail on purpose, how many may still succeed.
std::atomic<bool> failing{false};
std::atomic<int64_t> allocations_left{0};
std::atomic<bool> refused{false};

// fetch_sub returns the count before the subtraction: with 2 allowed, three calls see 2, 1 and 0,
// and the third is refused. The count then runs on below zero, so later calls are refused too.
// While `failing` is off the count is not touched.
bool refusedOnPurpose() {
  if (!failing.load(std::memory_order_relaxed) ||
      allocations_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    return false;
  }
  refused.store(true, std::memory_order_relaxed);
  return true;
}

// `base` is the pointer malloc or aligned_alloc returned, the one free must be given; `size`
// leaves out the header and padding.
struct BlockHeader {
  void* base;
  size_t size;
};
// The gap before a block is at least the default alignment, so a larger header would begin before
// the storage does.
static_assert(sizeof(BlockHeader) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

void recordAllocation(size_t size) {
  const int64_t held =
      held_bytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (held > peak && !peak_bytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

// Null on failure; the header sits in the `alignment` bytes before the block.
void* countedAllocate(size_t size, size_t alignment) {
  size_t total = 0;
  if (refusedOnPurpose() || __builtin_add_overflow(size, alignment, &total)) {
    return nullptr;
  }
  // aligned_alloc is given a multiple of the alignment: 100 bytes at alignment 64 make a total of
  // 164, rounded up to 192. Only the 100 are counted.
  void* base = alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__
                   ? std::malloc(total)
                   : std::aligned_alloc(alignment, (total + alignment - 1) / alignment * alignment);
  if (base == nullptr) {
    return nullptr;
  }
  char* block = static_cast<char*>(base) + alignment;
  *reinterpret_cast<BlockHeader*>(block - sizeof(BlockHeader)) = {base, size};
  recordAllocation(size);
  return block;
}

void* allocateOrThrow(size_t size, size_t alignment) {
  while (true) {
    if (void* block = countedAllocate(size, alignment)) {
      return block;
    }
    // A handler may free memory, so the allocation is tried again after it returns; with no
    // handler the failure becomes bad_alloc.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void countedFree(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  // Copied out before the free, because the header lies inside the storage being released.
  const BlockHeader header =
      *reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  held_bytes.fetch_sub(int64_t(header.size), std::memory_order_relaxed);
  std::free(header.base);
}

constexpr size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// A smaller alignment, such as 8, is raised to the default so that the gap has room for the
// header.
size_t headerAlignment(std::align_val_t alignment) { return std::max(size_t(alignment), kDefault); }

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size, kDefault); }
void* operator new[](size_t size) { return allocateOrThrow(size, kDefault); }
void* operator new(size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, headerAlignment(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, headerAlignment(alignment));
}
// The nothrow forms return null at the first failure and do not call the new handler.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size, kDefault);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size, kDefault);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return countedAllocate(size, headerAlignment(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return countedAllocate(size, headerAlignment(alignment));
}

void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, size_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t) noexcept { countedFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { countedFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { countedFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { countedFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  countedFree(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  countedFree(block);
}

namespace kestrin::testing {

uint64_t peakAllocatedBytes(const std::function<void()>& body) {
  const int64_t start = held_bytes.load();
  // Restarting the peak at the bytes held now drops earlier peaks from the result.
  peak_bytes.store(start);
  body();
  return uint64_t(std::max<int64_t>(peak_bytes.load() - start, 0));
}

FailingAllocations::FailingAllocations(uint64_t allowed) {
  allocations_left.store(int64_t(allowed));
  refused.store(false);
  // Switched on last, once the allowance and the flag are set.
  failing.store(true);
}

FailingAllocations::~FailingAllocations() { failing.store(false); }

bool FailingAllocations::refusedAny() const { return refused.load(); }

}  // namespace kestrin::testing
