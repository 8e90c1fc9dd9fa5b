#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kestrin::vorn {

// Spin locks striped over the rows or regions of a parameter gradient array,
// for the per-sample loop in which samples on several threads add into the
// same rows. One lock around a row's plain, vectorisable additions costs far
// less than an atomic add per float, and no addition is lost. A lock is held
// only for additions, which never throw.
class GradientLocks {
 public:
  GradientLocks() : _stripes(new Stripe[kStripes]) {}

  // What a set of locks allocates.
  static constexpr uint64_t kBytes = 1024 * 64;

  // Runs `add` holding the stripe of `key` (a row or region index).
  template <class Add>
  void withLock(uint64_t key, Add&& add) {
    Stripe& stripe = stripeOf(key);
    lock(stripe);
    std::forward<Add>(add)();
    unlock(stripe);
  }

  // Runs `add` holding the stripes of two keys, taken in address order so
  // that two threads never wait on each other.
  template <class Add>
  void withLocks(uint64_t first_key, uint64_t second_key, Add&& add) {
    Stripe* first = &stripeOf(first_key);
    Stripe* second = &stripeOf(second_key);
    if (first == second) {
      withLock(first_key, std::forward<Add>(add));
      return;
    }
    if (second < first) {
      std::swap(first, second);
    }
    lock(*first);
    lock(*second);
    std::forward<Add>(add)();
    unlock(*second);
    unlock(*first);
  }

 private:
  static constexpr size_t kStripes = 1024;

  // A cache line each, so that threads working on different rows do not
  // contend for one line.
  struct alignas(64) Stripe {
    std::atomic<bool> locked{false};
  };

  Stripe& stripeOf(uint64_t key) { return _stripes[key % kStripes]; }

  static void lock(Stripe& stripe) {
    while (stripe.locked.exchange(true, std::memory_order_acquire)) {
      while (stripe.locked.load(std::memory_order_relaxed)) {
        __builtin_ia32_pause();
      }
    }
  }

  static void unlock(Stripe& stripe) { stripe.locked.store(false, std::memory_order_release); }

  static_assert(kBytes == kStripes * sizeof(Stripe));

  std::unique_ptr<Stripe[]> _stripes;
};

}  // namespace kestrin::vorn
