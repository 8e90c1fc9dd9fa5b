/*
 * Sums seconds per phase name in one process-wide list under a mutex, while a separate atomic flag
 * tells callers whether to time at all.
 */
#include "utils/PhaseTimers.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kestrin::phase_timers {

namespace {

// Relaxed order suffices because the flag publishes no other data.
std::atomic<bool> g_enabled{false};

struct Totals {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> seconds;
};

Totals& totals() {
  static Totals instance;
  return instance;
}

}  // namespace

void enable(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void add(const char* phase, double seconds) {
  Totals& all = totals();
  std::lock_guard lock(all.mutex);
  // Compares text, not pointers: adding 1.5 and then 0.5 under equal names leaves one entry of
  // 2.0.
  auto found = std::find_if(all.seconds.begin(), all.seconds.end(),
                            [phase](const auto& total) { return total.first == phase; });
  if (found == all.seconds.end()) {
    all.seconds.emplace_back(phase, seconds);
  } else {
    found->second += seconds;
  }
}

std::vector<std::pair<std::string, double>> takeTotals() {
  Totals& all = totals();
  std::lock_guard lock(all.mutex);
  return std::exchange(all.seconds, {});
}

}  // namespace kestrin::phase_timers
