#include "engine/layers/RowGradientLog.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/kernels/VectorKernels.h"
#include "engine/layers/RowKernels.h"
#include "utils/ParallelLoop.h"
#include "utils/ThreadSlot.h"

namespace kestrin::vorn {

namespace {

// row += scale * input, for an input given by its values and, when sparse,
// its indices.
void addScaledInput(float* row, float scale, const float* values, const uint32_t* indices,
                    uint64_t len) {
  if (indices == nullptr) {
    vector_kernels::addScaled(row, scale, values, len);
  } else {
    row_kernels::scatterScaled(row, scale, indices, values, len);
  }
}

}  // namespace

// The samples one thread logged: each input's entries, then its rows, which
// run up to the next input's first row.
struct alignas(64) RowGradientLog::ThreadLog {
  struct Input {
    uint64_t value_offset;
    uint64_t index_offset;
    uint64_t first_row;
    uint32_t len;
    bool dense;
  };
  struct Row {
    uint32_t neuron;
    float gradient;
  };

  std::vector<float> values;
  std::vector<uint32_t> indices;
  std::vector<Input> inputs;
  std::vector<Row> rows;

  // Logs the sample unless that would take the log past `max_bytes`.
  bool add(const VornVector& input, const VornVector& output, uint64_t max_bytes) {
    bool dense_input = input.isDense();
    uint64_t bytes = sizeof(Input) + uint64_t{output.len} * sizeof(Row) +
                     uint64_t{input.len} * (dense_input ? 4 : 8);
    if (this->bytes() + bytes > max_bytes) {
      return false;
    }
    size_t first_row = rows.size();
    bool dense_output = output.isDense();
    for (uint32_t i = 0; i < output.len; i++) {
      if (output.gradients[i] != 0.0F) {
        rows.push_back({dense_output ? i : output.active_neurons[i], output.gradients[i]});
      }
    }
    if (rows.size() == first_row) {
      return true;
    }
    inputs.push_back({values.size(), indices.size(), first_row, input.len, dense_input});
    values.insert(values.end(), input.activations, input.activations + input.len);
    if (!dense_input) {
      indices.insert(indices.end(), input.active_neurons, input.active_neurons + input.len);
    }
    return true;
  }

  uint64_t bytes() const {
    return values.size() * sizeof(float) + indices.size() * sizeof(uint32_t) +
           inputs.size() * sizeof(Input) + rows.size() * sizeof(Row);
  }

  uint64_t rowEnd(size_t input) const {
    return input + 1 < inputs.size() ? inputs[input + 1].first_row : rows.size();
  }

  void clear() {
    values.clear();
    indices.clear();
    inputs.clear();
    rows.clear();
  }
};

// A logged row among its neuron range's: its neuron, input (numbered
// across all logs) and gradient.
struct RowGradientLog::RangeEntry {
  uint32_t neuron;
  uint32_t input;
  float gradient;
};

RowGradientLog::RowGradientLog(uint64_t max_log_bytes)
    : _overflow(std::make_unique<ThreadLog>()), _max_log_bytes(max_log_bytes) {
  sizeLogs();
}

RowGradientLog::~RowGradientLog() = default;

void RowGradientLog::sizeLogs() {
  size_t wanted = threadSlotCount() + static_cast<size_t>(omp_get_max_threads());
  while (_logs.size() < wanted) {
    _logs.push_back(std::make_unique<ThreadLog>());
  }
}

RowGradientLog::ThreadLog* RowGradientLog::logForThisThread() {
  uint32_t slot = threadSlot();
  return slot < _logs.size() ? _logs[slot].get() : nullptr;
}

void RowGradientLog::addSample(const VornVector& input, const VornVector& output,
                               std::vector<float>& weight_gradients,
                               std::vector<float>* bias_gradients, uint64_t row_length) {
  if (ThreadLog* log = logForThisThread()) {
    if (log->add(input, output, _max_log_bytes)) {
      return;
    }
  } else {
    std::lock_guard lock(_overflow_mutex);
    if (_overflow->add(input, output, _max_log_bytes)) {
      return;
    }
  }

  if (!_added_directly.load(std::memory_order_relaxed)) {
    _added_directly.store(true, std::memory_order_relaxed);
  }
  const uint32_t* indices = input.isDense() ? nullptr : input.active_neurons;
  for (uint32_t i = 0; i < output.len; i++) {
    float gradient = output.gradients[i];
    if (gradient == 0.0F) {
      continue;
    }
    uint32_t neuron = output.isDense() ? i : output.active_neurons[i];
    _row_locks.withLock(neuron, [&] {
      addScaledInput(weight_gradients.data() + neuron * row_length, gradient, input.activations,
                     indices, input.len);
      if (bias_gradients != nullptr) {
        (*bias_gradients)[neuron] += gradient;
      }
    });
  }
}

std::vector<RowGradientLog::ThreadLog*> RowGradientLog::allLogs() const {
  std::vector<ThreadLog*> logs;
  logs.reserve(_logs.size() + 1);
  for (const auto& log : _logs) {
    logs.push_back(log.get());
  }
  logs.push_back(_overflow.get());
  return logs;
}

bool RowGradientLog::empty() const {
  auto logs = allLogs();
  return std::all_of(logs.begin(), logs.end(),
                     [](const ThreadLog* log) { return log->rows.empty(); });
}

void RowGradientLog::applyTo(std::vector<float>& weight_gradients,
                             std::vector<float>* bias_gradients, uint64_t row_length) {
  apply(weight_gradients, bias_gradients, row_length, nullptr, {}, false);
}

bool RowGradientLog::applyThenUpdate(std::vector<float>& weight_gradients,
                                     std::vector<float>* bias_gradients, uint64_t row_length,
                                     const BitVector& rows, const RowUpdate& update,
                                     bool weight_gradients_clear) {
  const bool gather_apart =
      weight_gradients_clear && !_added_directly.load(std::memory_order_relaxed);
  return apply(weight_gradients, bias_gradients, row_length, &rows, update, gather_apart);
}

void RowGradientLog::sizeScratch(uint64_t floats) {
  _scratch.resize(static_cast<size_t>(omp_get_max_threads()));
  for (std::vector<float>& scratch : _scratch) {
    if (scratch.size() < floats) {
      scratch.resize(floats, 0.0F);
    }
  }
}

bool RowGradientLog::apply(std::vector<float>& weight_gradients, std::vector<float>* bias_gradients,
                           uint64_t row_length, const BitVector* rows, const RowUpdate& update,
                           bool gather_apart) {
  struct LoggedInput {
    const float* values;
    const uint32_t* indices;
    uint32_t len;
  };
  const std::vector<ThreadLog*> logs = allLogs();
  const size_t num_logs = logs.size();
  const uint64_t num_rows =
      bias_gradients != nullptr ? bias_gradients->size() : weight_gradients.size() / row_length;
  if (rows != nullptr && rows->size() != num_rows) {
    throw std::logic_error("Cannot update " + std::to_string(num_rows) + " rows by " +
                           std::to_string(rows->size()) + " marks.");
  }
  // Ranges whose rows fit in a core's cache, and several per thread, dealt
  // out round-robin, so a range of popular neurons does not hold up the pool.
  const auto threads = static_cast<uint64_t>(omp_get_max_threads());
  const uint64_t cache_ranges = num_rows * row_length * sizeof(float) / kRangeBytes + 1;
  const size_t num_ranges = std::min<uint64_t>(
      num_rows,
      (std::max(threads * kRangesPerThread, cache_ranges) + threads - 1) / threads * threads);
  // Range r holds neurons from num_rows * r / num_ranges to the next range's.
  auto rangeOf = [&](uint32_t neuron) {
    return ((uint64_t{neuron} + 1) * num_ranges - 1) / num_rows;
  };

  std::vector<LoggedInput> inputs;
  std::vector<uint32_t> first_input(num_logs + 1, 0);
  for (size_t l = 0; l < num_logs; l++) {
    const ThreadLog* log = logs[l];
    for (const ThreadLog::Input& input : log->inputs) {
      inputs.push_back({log->values.data() + input.value_offset,
                        input.dense ? nullptr : log->indices.data() + input.index_offset,
                        input.len});
    }
    first_input[l + 1] = static_cast<uint32_t>(inputs.size());
  }

  // A counting sort, not serial: every log splits its rows by neuron range,
  // keeping the logs' order, so each row adds its samples in the order of the
  // logs and of the samples within a log; then every range adds its rows.
  _range_counts.assign(num_logs * num_ranges + 1, 0);
  _by_range.resize(
      std::accumulate(logs.begin(), logs.end(), size_t{0},
                      [](size_t sum, const ThreadLog* log) { return sum + log->rows.size(); }));
  gather_apart = gather_apart && num_ranges > 0;
  if (gather_apart) {
    sizeScratch((num_rows + num_ranges - 1) / num_ranges * row_length);
  }
  // Only the logs that hold rows, one per thread as far as they go: most
  // logs are empty (kept for threads still to come), and a static split of
  // all of them would give a few threads every busy one.
  std::vector<size_t> busy_logs;
  for (size_t l = 0; l < num_logs; l++) {
    if (!logs[l]->rows.empty()) {
      busy_logs.push_back(l);
    }
  }
  std::atomic<bool> left_in_array{false};
  parallel::ErrorCapture errors;
  // A failed step would misplace rows; each step checks once, after the
  // barrier that ends the step before, so every thread sees the same.
  bool failed = false;
#pragma omp parallel
  {
#pragma omp for schedule(static, 1)
    for (size_t b = 0; b < busy_logs.size(); b++) {
      errors.run([&] {
        const size_t l = busy_logs[b];
        std::vector<uint64_t> counts(num_ranges, 0);
        for (const ThreadLog::Row& row : logs[l]->rows) {
          counts[rangeOf(row.neuron)]++;
        }
        for (size_t range = 0; range < num_ranges; range++) {
          _range_counts[range * num_logs + l + 1] = counts[range];
        }
      });
    }
#pragma omp single
    {
      failed = errors.failed();
      std::partial_sum(_range_counts.begin(), _range_counts.end(), _range_counts.begin());
    }

#pragma omp for schedule(static, 1)
    for (size_t b = 0; b < busy_logs.size(); b++) {
      errors.run([&] {
        if (failed) {
          return;
        }
        const size_t l = busy_logs[b];
        const ThreadLog& log = *logs[l];
        for (size_t i = 0; i < log.inputs.size(); i++) {
          const auto input_id = static_cast<uint32_t>(first_input[l] + i);
          for (uint64_t r = log.inputs[i].first_row; r < log.rowEnd(i); r++) {
            const ThreadLog::Row& row = log.rows[r];
            uint64_t& next = _range_counts[rangeOf(row.neuron) * num_logs + l];
            _by_range[next++] = {row.neuron, input_id, row.gradient};
          }
        }
      });
    }

#pragma omp single
    failed = errors.failed();

#pragma omp for schedule(static, 1)
    for (size_t range = 0; range < num_ranges; range++) {
      errors.run([&] {
        if (failed) {
          return;
        }
        const uint64_t first_row = range * num_rows / num_ranges;
        const uint64_t last_row = (range + 1) * num_rows / num_ranges;
        float* scratch =
            gather_apart ? _scratch[static_cast<size_t>(omp_get_thread_num())].data() : nullptr;
        auto gradientsOf = [&](uint64_t row) {
          return gather_apart ? scratch + (row - first_row) * row_length
                              : weight_gradients.data() + row * row_length;
        };
        // The scatter left each slot's count at the start of the next slot.
        const uint64_t begin = range == 0 ? 0 : _range_counts[range * num_logs - 1];
        const uint64_t end = _range_counts[(range + 1) * num_logs - 1];
        // In the logs' order, which is each row's own order; the rows of a
        // range stay in cache meanwhile.
        for (uint64_t k = begin; k < end; k++) {
          const RangeEntry& entry = _by_range[k];
          const LoggedInput& input = inputs[entry.input];
          addScaledInput(gradientsOf(entry.neuron), entry.gradient, input.values, input.indices,
                         input.len);
          if (bias_gradients != nullptr) {
            (*bias_gradients)[entry.neuron] += entry.gradient;
          }
        }
        if (rows == nullptr) {
          return;
        }
        for (uint64_t row = first_row; row < last_row; row++) {
          if (rows->test(row)) {
            update(row, gradientsOf(row));
          }
        }
        if (!gather_apart) {
          return;
        }
        for (uint64_t k = begin; k < end; k++) {
          const uint32_t row = _by_range[k].neuron;
          float* gradients = gradientsOf(row);
          // A row logged but not marked keeps its gradients for a later
          // update, in the array. Gathered from +0, a sum is never -0, so a
          // row already moved (or summing to +0) reads as all zero.
          if (!rows->test(row) &&
              std::any_of(gradients, gradients + row_length, [](float g) { return g != 0.0F; })) {
            std::copy_n(gradients, row_length, weight_gradients.data() + row * row_length);
            std::fill_n(gradients, row_length, 0.0F);
            left_in_array.store(true, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  if (errors.failed() && gather_apart) {
    for (std::vector<float>& rows_of_thread : _scratch) {
      std::fill(rows_of_thread.begin(), rows_of_thread.end(), 0.0F);
    }
  }
  errors.rethrowIfAny();
  clear();
  return gather_apart && !left_in_array.load(std::memory_order_relaxed);
}

void RowGradientLog::clear() {
  for (ThreadLog* log : allLogs()) {
    log->clear();
  }
  _added_directly.store(false, std::memory_order_relaxed);
  sizeLogs();
}

}  // namespace kestrin::vorn
