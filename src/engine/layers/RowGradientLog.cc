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

// row += scale * input, for an input given by its values and, when sparse,
// its indices.
void addScaledInput(float* row, float scale, const float* values, const uint32_t* indices,
                    uint64_t len) {
  if (indices == nullptr) {
    row_kernels::addScaled(row, scale, values, len);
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

// A logged row in row order: which input (numbered across all logs) and
// its gradient.
struct RowGradientLog::Entry {
  uint32_t input;
  float gradient;
};

RowGradientLog::RowGradientLog(uint64_t max_log_bytes)
    : _overflow(std::make_unique<ThreadLog>()), _max_log_bytes(max_log_bytes) {
  sizeLogs();
}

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

void RowGradientLog::addSample(const VornVector& input, const VornVector& output,
                               std::vector<float>& weight_gradients,
                               std::vector<float>& bias_gradients, uint64_t row_length) {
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
      bias_gradients[neuron] += gradient;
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
                             std::vector<float>& bias_gradients, uint64_t row_length) {
  struct LoggedInput {
    const float* values;
    const uint32_t* indices;
    uint32_t len;
  };
  std::vector<ThreadLog*> logs = allLogs();
  std::vector<LoggedInput> inputs;
  uint64_t num_rows = bias_gradients.size();

  // A counting sort of the logged rows by neuron: count, prefix-sum the
  // starts, then place each row, which leaves _row_starts[n] at the end of
  // neuron n's entries.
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
  for (const ThreadLog* log : logs) {
    for (size_t i = 0; i < log->inputs.size(); i++) {
      const ThreadLog::Input& input = log->inputs[i];
      auto input_id = static_cast<uint32_t>(inputs.size());
      inputs.push_back({log->values.data() + input.value_offset,
                        input.dense ? nullptr : log->indices.data() + input.index_offset,
                        input.len});
      for (uint64_t r = input.first_row; r < log->rowEnd(i); r++) {
        const ThreadLog::Row& row = log->rows[r];
        _entries_by_row[_row_starts[row.neuron]++] = {input_id, row.gradient};
      }
    }
  }

  parallel::forEach(num_rows, [&](size_t n) {
    uint64_t begin = n == 0 ? 0 : _row_starts[n - 1];
    float* weights = weight_gradients.data() + n * row_length;
    for (uint64_t k = begin; k < _row_starts[n]; k++) {
      const Entry& entry = _entries_by_row[k];
      const LoggedInput& input = inputs[entry.input];
      addScaledInput(weights, entry.gradient, input.values, input.indices, input.len);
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
