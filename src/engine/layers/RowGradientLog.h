#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/BitVector.h"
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
//
// Rows are added in ranges of a power of two rows that fit in a core's
// cache; a log counts its entries per range as it logs them, so one pass
// places them by range, and the threads take the ranges by the work they
// hold (entries and rows to step), the most first, not by their length. Whatever
// the split, every row adds its samples in the order of the logs and of the
// samples within a log, so the sums do not depend on it.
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
  // threads at once; every sample until the next apply or clear must come
  // with gradients of the same shape.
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

  // A row's step after its gradients are complete: its number, where its
  // gradients are (row_length floats, which the step leaves at zero), and
  // the row the same thread steps next (the row itself where none follows
  // in its range), whose lines the step may ask for meanwhile.
  using RowUpdate = std::function<void(size_t row, float* gradients, size_t next_row)>;

  // `applyTo`, and then `update` for every row marked in `rows`, logged or
  // not, as soon as its range's gradients are complete, while they are still
  // in cache. With `weight_gradients_clear` (every weight gradient is +0) the
  // marked rows are gathered in a thread's own rows instead, so the gradient
  // array is neither read nor written, unless a sample was added to it
  // directly; logged rows that are not marked then go into the array. Runs
  // even when nothing was logged; `update` may run concurrently for
  // different rows. Returns whether every weight gradient is +0 afterwards
  // (false where that is not known).
  bool applyThenUpdate(std::vector<float>& weight_gradients, std::vector<float>* bias_gradients,
                       uint64_t row_length, const BitVector& rows, const RowUpdate& update,
                       bool weight_gradients_clear);

  // Forgets everything logged. Must not overlap `addSample`.
  void clear();

  // The bytes a log allocates when made, with `threads` threads still to
  // come: empty logs for each thread seen and to come, and its locks.
  static uint64_t allocationBytes(size_t threads);

  // The most bytes that logging a batch and applying it take beyond empty
  // logs: `samples` samples holding `entries` rows to log and
  // `input_values` input entries in all (ids too when `sparse_inputs`),
  // for `num_rows` rows of `row_length`. Each thread's log grows to at most
  // twice what it holds and holds at most its bound; then the placing by
  // range and the threads' rows. For the memory check of a first training
  // step.
  uint64_t batchBytes(uint64_t samples, uint64_t entries, uint64_t input_values, bool sparse_inputs,
                      uint64_t num_rows, uint64_t row_length) const;

 private:
  struct ThreadLog;
  struct Ranges;
  struct PlacedEntry;

  static constexpr uint64_t kRangeBytes = uint64_t{1} << 20;
  // Ranges enough to keep the threads of a large machine busy wherever the
  // rows allow that many; no more, since every range reads the logged
  // inputs of its entries again.
  static constexpr uint64_t kMinRanges = 16;
  // What stepping a float costs against adding one logged float, for
  // ordering the ranges by their work.
  static constexpr uint64_t kStepCost = 4;

  ThreadLog* logForThisThread();

  // Both public applications; without `rows`, nothing is updated.
  bool apply(std::vector<float>& weight_gradients, std::vector<float>* bias_gradients,
             uint64_t row_length, const BitVector* rows, const RowUpdate& update,
             bool gather_apart);

  // Each thread's rows for `apply`, at least `floats` long, all +0 between
  // calls.
  void sizeScratch(size_t threads, uint64_t floats);

  // One log per thread seen so far, and some for threads still to come.
  void sizeLogs();

  // Every log, the overflow log last.
  std::vector<ThreadLog*> allLogs() const;

  std::vector<std::unique_ptr<ThreadLog>> _logs;
  std::unique_ptr<ThreadLog> _overflow;
  std::mutex _overflow_mutex;
  uint64_t _max_log_bytes;
  GradientLocks _row_locks;
  // Set once a sample went into the gradients directly since the last
  // clear.
  std::atomic<bool> _added_directly{false};
  std::vector<std::vector<float>> _scratch;
  // Kept between applications to avoid reallocating it every batch.
  std::vector<PlacedEntry> _by_range;
};

}  // namespace kestrin::vorn
