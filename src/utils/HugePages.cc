#include "utils/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kestrin::util {

namespace {

constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

}  // namespace

void adviseHugePages(const void* data, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (begin + bytes) & ~(kHugePageBytes - 1);
  if (data == nullptr || end <= first) {
    return;
  }
  // Advice only: a kernel without transparent huge pages refuses it, and the
  // memory stays as it was.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace kestrin::util
