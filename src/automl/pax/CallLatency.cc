/*
 * Converts durations to seconds; the coarse path divides integers first, so 2999999 ns gives
 * 0.002, while Full gives about 0.002999999.
 */
#include "automl/pax/CallLatency.h"

#include <cstdint>

namespace kestrin::automl::pax {

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

}  // namespace

double latencySeconds(std::chrono::nanoseconds elapsed, LatencyResolution resolution) {
  if (resolution == LatencyResolution::Full) {
    return static_cast<double>(elapsed.count()) * 1e-9;
  }
  return static_cast<double>(elapsed.count() / kNanosecondsPerMillisecond) * 0.001;
}

}  // namespace kestrin::automl::pax
