#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrin::vorn {

// One spin lock per row of a parameter array, for samples on different
// threads that add whole gradient rows into it: a sample holds a row's lock
// while it adds that row, so the additions are plain vectorisable loops and
// none is lost when two samples meet on a row. A byte per row keeps the
// locks of a wide layer small. Code run under a lock must not throw.
class RowLocks {
 public:
  RowLocks() = default;

  explicit RowLocks(size_t rows) : _locks(new std::atomic<uint8_t>[rows]()) {}

  bool tryLock(size_t row) {
    std::atomic<uint8_t>& lock = _locks[row];
    return lock.load(std::memory_order_relaxed) == 0 &&
           lock.exchange(1, std::memory_order_acquire) == 0;
  }

  void lock(size_t row) {
    while (!tryLock(row)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  void unlock(size_t row) { _locks[row].store(0, std::memory_order_release); }

 private:
  std::unique_ptr<std::atomic<uint8_t>[]> _locks;
};

}  // namespace kestrin::vorn
