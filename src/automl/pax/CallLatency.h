#pragma once

#include <chrono>

namespace kestrin::automl::pax {

// How finely a call's duration is recorded: training batches are short
// enough that whole milliseconds would lose them.
enum class LatencyResolution { WholeMilliseconds, Full };

// `elapsed` in seconds, in steps of one millisecond (the remainder dropped)
// or at the clock's own resolution.
double latencySeconds(std::chrono::nanoseconds elapsed, LatencyResolution resolution);

// The result of `call`, whose duration in seconds goes to `record` unless
// it throws.
template <class Call, class Record>
auto timed(LatencyResolution resolution, Call&& call, Record&& record) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  record(latencySeconds(std::chrono::steady_clock::now() - start, resolution));
  return result;
}

}  // namespace kestrin::automl::pax
