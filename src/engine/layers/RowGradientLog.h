#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/GradientLocks.h"
#include "vector/VornVector.h"

namespace kestrin::vorn {

// The parameter gradients of a fully connected layer, gathered per sample
// and added up per batch. A sample adds g x input to the weight row of every
// output neuron whose gradient g is not zero, and g to its bias. Added
// sample by sample, each such row is read and written in memory once per
// sample; logged instead (the sample's input once, then one (neuron, g)
// entry per row) they are added row by row once per batch, each row once,
// by one thread, without atomics or locks.
//
// Every thread appends to a log of its own; a thread the logs were not
// sized for (one first seen during a batch) appends to a shared overflow log
// under a mutex. A thread whose log is full adds its further samples at once,
// holding a lock on each row while it adds the row, so the logs never
// outgrow a fixed size however wide the layer or large the batch.
class RowGradientLog {
 public:
  static constexpr uint64_t kDefaultMaxLogBytes = uint64_t{32} << 20;

  // Each thread's log holding at most `max_log_bytes`.
  explicit RowGradientLog(uint64_t max_log_bytes = kDefaultMaxLogBytes);
  RowGradientLog(const RowGradientLog&) = delete;
  RowGradientLog& operator=(const RowGradientLog&) = delete;
  ~RowGradientLog();

  // Gathers one sample: `output` holds the pre-activation gradients of its
  // neurons (positions of a dense output), `weight_gradients` has rows of
  // `row_length` floats, one per neuron, and `bias_gradients` (null for a
  // log without biases) one float per neuron. Safe to call from many
  // threads at once.
  void addSample(const VornVector& input, const VornVector& output,
                 std::vector<float>& weight_gradients, std::vector<float>* bias_gradients,
                 uint64_t row_length);
  void addSample(const VornVector& input, const VornVector& output,
                 std::vector<float>& weight_gradients, std::vector<float>& bias_gradients,
                 uint64_t row_length) {
    addSample(input, output, weight_gradients, &bias_gradients, row_length);
  }

  bool empty() const;

  // Adds everything logged into the gradients, in parallel over ranges of
  // rows, each row by one thread, and empties the logs. Must not overlap `addSample`.
  void applyTo(std::vector<float>& weight_gradients, std::vector<float>* bias_gradients,
               uint64_t row_length);
  void applyTo(std::vector<float>& weight_gradients, std::vector<float>& bias_gradients,
               uint64_t row_length) {
    applyTo(weight_gradients, &bias_gradients, row_length);
  }

  // Forgets everything logged. Must not overlap `addSample`.
  void clear();

 private:
  struct ThreadLog;
  struct RangeEntry;

  static constexpr uint64_t kRangesPerThread = 4;
  static constexpr uint64_t kRangeBytes = uint64_t{1} << 20;

  ThreadLog* logForThisThread();

  // One log per thread seen so far, and some for threads still to come.
  void sizeLogs();

  // Every log, the overflow log last.
  std::vector<ThreadLog*> allLogs() const;

  std::vector<std::unique_ptr<ThreadLog>> _logs;
  std::unique_ptr<ThreadLog> _overflow;
  std::mutex _overflow_mutex;
  uint64_t _max_log_bytes;
  GradientLocks _row_locks;
  // Scratch of `applyTo`, kept to avoid reallocating it every batch.
  std::vector<uint64_t> _range_counts;
  std::vector<RangeEntry> _by_range;
};

}  // namespace kestrin::vorn
