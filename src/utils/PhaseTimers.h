#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Seconds spent in named phases of training (the batch loop, the update and
// its steps, index rebuilds), so that a benchmark can show where an epoch
// goes. Off unless a benchmark turns them on; while off a Scope reads no
// clock. Phases are coarse (a whole loop, one range of rows), never a
// sample or a row.
namespace kestrin::phase_timers {

void enable(bool on);
bool enabled();

// Adds to a phase's total; safe from many threads at once, so a phase timed
// on every thread of a loop sums their seconds.
void add(const char* phase, double seconds);

// Every phase's total since the last call, in the order the phases were
// first met; then starts again from nothing.
std::vector<std::pair<std::string, double>> takeTotals();

// Times one phase from construction to destruction, or through `next` a
// run of phases one after another.
class Scope {
 public:
  explicit Scope(const char* phase) { start(phase); }
  ~Scope() { stop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Ends the phase being timed and starts `phase`.
  void next(const char* phase) {
    stop();
    start(phase);
  }

 private:
  void start(const char* phase) {
    _phase = enabled() ? phase : nullptr;
    if (_phase != nullptr) {
      _start = std::chrono::steady_clock::now();
    }
  }

  void stop() {
    if (_phase != nullptr) {
      add(_phase, std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count());
    }
  }

  const char* _phase = nullptr;
  std::chrono::steady_clock::time_point _start;
};

}  // namespace kestrin::phase_timers
