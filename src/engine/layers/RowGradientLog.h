#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::vorn {

// The parameter gradients of a fully connected layer, gathered per sample
// and added up once per batch. A sample adds g x input to the weight row of
// every output neuron whose gradient g is not zero, and g to its bias. Added
// sample by sample, every such row is read and written in memory once per
// sample and shared between threads; logged here instead (the sample's input
// once, then one (neuron, g) entry per row), the rows are written once per
// batch, each by one thread, without atomics or locks.
//
// Every thread appends to a log of its own. A thread the log was not sized
// for (one first seen during a batch) appends to one shared overflow log
// under a mutex until the next `applyTo` sizes the logs anew.
class RowGradientLog {
 public:
  RowGradientLog();
  RowGradientLog(const RowGradientLog&) = delete;
  RowGradientLog& operator=(const RowGradientLog&) = delete;
  ~RowGradientLog();

  // Logs one sample: `output` holds the pre-activation gradients of its
  // neurons (positions of a dense output). Safe to call from many threads at
  // once.
  void addSample(const VornVector& input, const VornVector& output);

  bool empty() const;

  // Adds everything logged into the row-major weight gradients (rows of
  // `row_length` floats) and the bias gradients, one row per task in
  // parallel, and empties the log. Must not overlap `addSample`.
  void applyTo(std::vector<float>& weight_gradients, std::vector<float>& bias_gradients,
               uint64_t row_length);

  // Forgets everything logged. Must not overlap `addSample`.
  void clear();

 private:
  struct ThreadLog;

  ThreadLog* logForThisThread();

  // One log per thread seen so far, and some for threads still to come.
  void sizeLogs();

  // Every log, the overflow log last.
  std::vector<ThreadLog*> allLogs() const;

  std::vector<std::unique_ptr<ThreadLog>> _logs;
  std::unique_ptr<ThreadLog> _overflow;
  std::mutex _overflow_mutex;
  // Scratch of `applyTo`, kept to avoid reallocating it every batch.
  std::vector<uint64_t> _row_starts;
  struct Entry;
  std::vector<Entry> _entries_by_row;
};

}  // namespace kestrin::vorn
