#include "engine/layers/RowGradientLog.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "engine/layers/RowKernels.h"
#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

namespace {

std::atomic<uint32_t> thread_slot_count{0};

// A small number per thread, given on its first call and kept for life.
uint32_t threadSlot() {
  thread_local uint32_t slot = thread_slot_count.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

// Aligned so that the logs of two threads never share a cache line.
struct alignas(64) RowGradientLog::ThreadLog {
  struct Input {
    uint64_t value_offset;
    uint64_t index_offset;
    uint32_t len;
    bool dense;
  };
  struct Row {
    uint32_t neuron;
    uint32_t input;
    float gradient;
  };

  std::vector<float> values;
  std::vector<uint32_t> indices;
  std::vector<Input> inputs;
  std::vector<Row> rows;

  void add(const VornVector& input, const VornVector& output) {
    size_t rows_before = rows.size();
    auto input_id = static_cast<uint32_t>(inputs.size());
    bool dense_output = output.isDense();
    for (uint32_t i = 0; i < output.len; i++) {
      if (output.gradients[i] != 0.0F) {
        rows.push_back({dense_output ? i : output.active_neurons[i], input_id, output.gradients[i]});
      }
    }
    if (rows.size() == rows_before) {
      return;
    }
    bool dense_input = input.isDense();
    inputs.push_back({values.size(), indices.size(), input.len, dense_input});
    values.insert(values.end(), input.activations, input.activations + input.len);
    if (!dense_input) {
      indices.insert(indices.end(), input.active_neurons, input.active_neurons + input.len);
    }
  }

  void clear() {
    values.clear();
    indices.clear();
    inputs.clear();
    rows.clear();
  }
};

struct RowGradientLog::Entry {
  uint32_t log;
  uint32_t input;
  float gradient;
};

RowGradientLog::RowGradientLog() : _overflow(std::make_unique<ThreadLog>()) { sizeLogs(); }

RowGradientLog::~RowGradientLog() = default;

void RowGradientLog::sizeLogs() {
  size_t wanted = thread_slot_count.load(std::memory_order_relaxed) +
                  static_cast<size_t>(omp_get_max_threads());
  while (_logs.size() < wanted) {
    _logs.push_back(std::make_unique<ThreadLog>());
  }
}

RowGradientLog::ThreadLog* RowGradientLog::logForThisThread() {
  uint32_t slot = threadSlot();
  return slot < _logs.size() ? _logs[slot].get() : nullptr;
}

void RowGradientLog::addSample(const VornVector& input, const VornVector& output) {
  if (ThreadLog* log = logForThisThread()) {
    log->add(input, output);
    return;
  }
  std::lock_guard lock(_overflow_mutex);
  _overflow->add(input, output);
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
  return std::all_of(logs.begin(), logs.end(), [](const ThreadLog* log) { return log->rows.empty(); });
}

void RowGradientLog::applyTo(std::vector<float>& weight_gradients,
                             std::vector<float>& bias_gradients, uint64_t row_length) {
  std::vector<ThreadLog*> logs = allLogs();
  uint64_t num_rows = bias_gradients.size();

  // A counting sort of the entries by row: count, prefix-sum the starts,
  // then place each entry, which leaves _row_starts[n] at the end of row n.
  _row_starts.assign(num_rows + 1, 0);
  for (const ThreadLog* log : logs) {
    for (const ThreadLog::Row& row : log->rows) {
      _row_starts[row.neuron + 1]++;
    }
  }
  for (uint64_t n = 1; n <= num_rows; n++) {
    _row_starts[n] += _row_starts[n - 1];
  }
  _entries_by_row.resize(_row_starts[num_rows]);
  for (uint32_t l = 0; l < logs.size(); l++) {
    for (const ThreadLog::Row& row : logs[l]->rows) {
      _entries_by_row[_row_starts[row.neuron]++] = {l, row.input, row.gradient};
    }
  }

  parallel::forEach(num_rows, [&](size_t n) {
    uint64_t begin = n == 0 ? 0 : _row_starts[n - 1];
    uint64_t end = _row_starts[n];
    float* weights = weight_gradients.data() + n * row_length;
    for (uint64_t k = begin; k < end; k++) {
      const Entry& entry = _entries_by_row[k];
      const ThreadLog& log = *logs[entry.log];
      const ThreadLog::Input& input = log.inputs[entry.input];
      const float* values = log.values.data() + input.value_offset;
      if (input.dense) {
        row_kernels::addScaled(weights, entry.gradient, values, input.len);
      } else {
        row_kernels::scatterScaled(weights, entry.gradient, log.indices.data() + input.index_offset,
                                   values, input.len);
      }
      bias_gradients[n] += entry.gradient;
    }
  });
  clear();
}

void RowGradientLog::clear() {
  for (ThreadLog* log : allLogs()) {
    log->clear();
  }
  sizeLogs();
}

}  // namespace kestrin::vorn
