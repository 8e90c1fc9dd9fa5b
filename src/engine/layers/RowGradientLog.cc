#include "engine/layers/RowGradientLog.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/kernels/VectorKernels.h"
#include "engine/layers/RowKernels.h"
#include "utils/ParallelLoop.h"
#include "utils/PhaseTimers.h"
#include "utils/ThreadSlot.h"

namespace kestrin::vorn {

namespace {

// row += scale * input, for an input given by its values and, when sparse,
// its indices; a dense input asks for `ahead`'s lines as it adds.
void addScaledInput(float* row, float scale, const float* values, const uint32_t* indices,
                    uint64_t len,
                    const vector_kernels::AddScaledAhead& ahead = {nullptr, nullptr}) {
  if (indices != nullptr) {
    row_kernels::scatterScaled(row, scale, indices, values, len);
  } else if (ahead.target != nullptr || ahead.source != nullptr) {
    vector_kernels::addScaled(row, scale, values, len, ahead);
  } else {
    vector_kernels::addScaled(row, scale, values, len);
  }
}

uint64_t rowsOf(const std::vector<float>& weight_gradients,
                const std::vector<float>* bias_gradients, uint64_t row_length) {
  if (bias_gradients != nullptr) {
    return bias_gradients->size();
  }
  return row_length == 0 ? 0 : weight_gradients.size() / row_length;
}

}  // namespace

// How a layer's rows split into ranges: 2^shift rows each, the last one
// shorter.
struct RowGradientLog::Ranges {
  uint32_t shift = 0;
  uint64_t count = 0;

  Ranges() = default;

  Ranges(uint64_t num_rows, uint64_t row_length) {
    const uint64_t row_bytes = std::max<uint64_t>(1, row_length * sizeof(float));
    const uint64_t rows =
        std::max<uint64_t>(1, std::min(kRangeBytes / row_bytes, num_rows / kMinRanges));
    shift = static_cast<uint32_t>(std::bit_width(rows) - 1);
    count = (num_rows + (uint64_t{1} << shift) - 1) >> shift;
  }

  uint64_t rowsPerRange() const { return uint64_t{1} << shift; }
};

// The samples one thread logged: each input's values, the logged rows in
// the order logged, and how many of them fall in each range.
struct alignas(64) RowGradientLog::ThreadLog {
  struct Input {
    uint64_t value_offset;
    uint64_t index_offset;
    uint32_t len;
    bool dense;
  };
  // A logged row: its number, its input (of this log) and its gradient.
  struct Entry {
    uint32_t row;
    uint32_t input;
    float gradient;
  };

  std::vector<float> values;
  std::vector<uint32_t> indices;
  std::vector<Input> inputs;
  std::vector<Entry> entries;
  std::vector<uint64_t> range_counts;
  Ranges ranges;
  uint64_t bytes = 0;

  // Logs the sample unless that would take the log past `max_bytes`.
  bool add(const VornVector& input, const VornVector& output, const Ranges& sample_ranges,
           uint64_t max_bytes) {
    bool dense_input = input.isDense();
    uint64_t most_bytes = sizeof(Input) + uint64_t{output.len} * sizeof(Entry) +
                          uint64_t{input.len} * (dense_input ? 4 : 8);
    if (bytes + most_bytes > max_bytes) {
      return false;
    }
    if (inputs.empty()) {
      ranges = sample_ranges;
      range_counts.assign(ranges.count, 0);
    } else if (ranges.shift != sample_ranges.shift || ranges.count != sample_ranges.count) {
      throw std::logic_error("A gradient log cannot take rows of two shapes between updates.");
    }
    const auto input_id = static_cast<uint32_t>(inputs.size());
    const uint64_t entries_before = entries.size();
    bool dense_output = output.isDense();
    for (uint32_t i = 0; i < output.len; i++) {
      if (output.gradients[i] != 0.0F) {
        uint32_t row = dense_output ? i : output.active_neurons[i];
        entries.push_back({row, input_id, output.gradients[i]});
        range_counts[row >> ranges.shift]++;
      }
    }
    if (entries.size() == entries_before) {
      return true;
    }
    inputs.push_back({values.size(), indices.size(), input.len, dense_input});
    values.insert(values.end(), input.activations, input.activations + input.len);
    if (!dense_input) {
      indices.insert(indices.end(), input.active_neurons, input.active_neurons + input.len);
    }
    bytes += sizeof(Input) + (entries.size() - entries_before) * sizeof(Entry) +
             uint64_t{input.len} * (dense_input ? 4 : 8);
    return true;
  }

  // The floats an entry adds, on average.
  uint64_t floatsPerEntry() const { return inputs.empty() ? 0 : values.size() / inputs.size(); }

  void clear() {
    values.clear();
    indices.clear();
    inputs.clear();
    entries.clear();
    bytes = 0;
  }
};

// A logged row placed among its range's, with the log it came from.
struct RowGradientLog::PlacedEntry {
  ThreadLog::Entry entry;
  uint32_t log;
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
  const Ranges ranges(rowsOf(weight_gradients, bias_gradients, row_length), row_length);
  if (ThreadLog* log = logForThisThread()) {
    if (log->add(input, output, ranges, _max_log_bytes)) {
      return;
    }
  } else {
    std::lock_guard lock(_overflow_mutex);
    if (_overflow->add(input, output, ranges, _max_log_bytes)) {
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
                     [](const ThreadLog* log) { return log->entries.empty(); });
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

void RowGradientLog::sizeScratch(size_t threads, uint64_t floats) {
  _scratch.resize(std::max(_scratch.size(), threads));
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
  const uint64_t num_rows = rowsOf(weight_gradients, bias_gradients, row_length);
  if (rows != nullptr && rows->size() != num_rows) {
    throw std::logic_error("Cannot update " + std::to_string(num_rows) + " rows by " +
                           std::to_string(rows->size()) + " marks.");
  }
  const Ranges ranges(num_rows, row_length);
  // Only the logs that hold entries: most are empty, kept for threads still
  // to come.
  std::vector<const ThreadLog*> busy;
  std::vector<std::vector<LoggedInput>> inputs;
  for (const ThreadLog* log : allLogs()) {
    if (log->entries.empty()) {
      continue;
    }
    if (log->ranges.shift != ranges.shift || log->ranges.count != ranges.count) {
      throw std::logic_error("A gradient log cannot apply rows of another shape than it logged.");
    }
    busy.push_back(log);
    std::vector<LoggedInput>& logged = inputs.emplace_back();
    for (const ThreadLog::Input& input : log->inputs) {
      logged.push_back({log->values.data() + input.value_offset,
                        input.dense ? nullptr : log->indices.data() + input.index_offset,
                        input.len});
    }
  }

  // The ranges that hold work (entries to add, rows to step), the most
  // first, each taken by the next thread free: how long a range takes
  // depends on more than its counts (rows in cache or not, other work on
  // the core), and no range waits behind another's thread.
  const auto threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  std::vector<std::pair<uint64_t, uint64_t>> by_work;
  for (uint64_t range = 0; range < ranges.count; range++) {
    uint64_t work = 0;
    for (const ThreadLog* log : busy) {
      work += log->range_counts[range] * log->floatsPerEntry();
    }
    if (rows != nullptr) {
      const uint64_t first_row = range << ranges.shift;
      work += kStepCost * row_length *
              rows->countIn(first_row, std::min(num_rows, first_row + ranges.rowsPerRange()));
    }
    if (work > 0) {
      by_work.emplace_back(work, range);
    }
  }
  std::stable_sort(by_work.begin(), by_work.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (gather_apart) {
    sizeScratch(threads, ranges.rowsPerRange() * row_length);
  }

  // Every log's entries placed by range, the logs in order within a range:
  // range r's entries run from first_entry[r * busy + 0] to the next range's.
  std::vector<uint64_t> first_entry(ranges.count * busy.size() + 1, 0);
  for (uint64_t range = 0, k = 0; range < ranges.count; range++) {
    for (size_t b = 0; b < busy.size(); b++, k++) {
      first_entry[k + 1] = first_entry[k] + busy[b]->range_counts[range];
    }
  }
  _by_range.resize(first_entry.back());
  {
    phase_timers::Scope timer("update: gradient log placing");
    parallel::forEach(busy.size(), [&](size_t b) {
      std::vector<uint64_t> next(ranges.count);
      for (uint64_t range = 0; range < ranges.count; range++) {
        next[range] = first_entry[range * busy.size() + b];
      }
      for (const ThreadLog::Entry& entry : busy[b]->entries) {
        _by_range[next[entry.row >> ranges.shift]++] = {entry, static_cast<uint32_t>(b)};
      }
    });
  }
  auto entriesOf = [&](uint64_t range) {
    return std::span<const PlacedEntry>(_by_range.data() + first_entry[range * busy.size()],
                                        _by_range.data() + first_entry[(range + 1) * busy.size()]);
  };

  std::atomic<bool> left_in_array{false};
  auto addRange = [&](size_t thread, uint64_t range) {
    const uint64_t first_row = range << ranges.shift;
    const uint64_t end_row = std::min(num_rows, first_row + ranges.rowsPerRange());
    float* scratch = gather_apart ? _scratch[thread].data() : nullptr;
    auto gradientsOf = [&](uint64_t row) {
      return gather_apart ? scratch + (row - first_row) * row_length
                          : weight_gradients.data() + row * row_length;
    };
    // In the logs' order, which is each row's own order; the rows of a
    // range stay in cache meanwhile. Each entry asks for the next one's row
    // and input as it adds its own.
    bool unmarked_logged = false;
    const std::span<const PlacedEntry> entries = entriesOf(range);
    for (size_t e = 0; e < entries.size(); e++) {
      const ThreadLog::Entry& entry = entries[e].entry;
      const LoggedInput& input = inputs[entries[e].log][entry.input];
      vector_kernels::AddScaledAhead ahead{nullptr, nullptr};
      if (e + 1 < entries.size()) {
        const ThreadLog::Entry& next = entries[e + 1].entry;
        ahead = {gradientsOf(next.row), inputs[entries[e + 1].log][next.input].values};
      }
      addScaledInput(gradientsOf(entry.row), entry.gradient, input.values, input.indices, input.len,
                     ahead);
      if (bias_gradients != nullptr) {
        (*bias_gradients)[entry.row] += entry.gradient;
      }
      unmarked_logged = unmarked_logged || (gather_apart && !rows->test(entry.row));
    }
    if (rows == nullptr) {
      return;
    }
    // Each step is told the row after it, whose lines it can ask for.
    bool pending = false;
    uint64_t pending_row = 0;
    rows->forEachSetIn(first_row, end_row, [&](size_t row) {
      if (pending) {
        update(pending_row, gradientsOf(pending_row), row);
      }
      pending = true;
      pending_row = row;
    });
    if (pending) {
      update(pending_row, gradientsOf(pending_row), pending_row);
    }
    if (!unmarked_logged) {
      return;
    }
    for (const PlacedEntry& placed : entriesOf(range)) {
      const uint32_t row = placed.entry.row;
      float* gradients = gradientsOf(row);
      // A row logged but not marked keeps its gradients for a later update,
      // in the array. Gathered from +0, a sum is never -0, so a row already
      // moved (or summing to +0) reads as all zero.
      if (!rows->test(row) &&
          std::any_of(gradients, gradients + row_length, [](float g) { return g != 0.0F; })) {
        std::copy_n(gradients, row_length, weight_gradients.data() + row * row_length);
        std::fill_n(gradients, row_length, 0.0F);
        left_in_array.store(true, std::memory_order_relaxed);
      }
    }
  };

  phase_timers::Scope timer("update: gradient log rows");
  try {
    std::atomic<size_t> next{0};
    parallel::forEach(threads, [&](size_t thread) {
      for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < by_work.size();) {
        addRange(thread, by_work[k].second);
      }
    });
  } catch (...) {
    if (gather_apart) {
      for (std::vector<float>& rows_of_thread : _scratch) {
        std::fill(rows_of_thread.begin(), rows_of_thread.end(), 0.0F);
      }
    }
    throw;
  }
  clear();
  return gather_apart && !left_in_array.load(std::memory_order_relaxed);
}

uint64_t RowGradientLog::allocationBytes(size_t threads) {
  // The overflow log too; the list of logs grows by doubling.
  const uint64_t logs = uint64_t{threadSlotCount()} + threads + 1;
  return logs * (sizeof(ThreadLog) + 2 * sizeof(std::unique_ptr<ThreadLog>)) +
         GradientLocks::kBytes;
}

uint64_t RowGradientLog::batchBytes(uint64_t samples, uint64_t entries, uint64_t input_values,
                                    bool sparse_inputs, uint64_t num_rows,
                                    uint64_t row_length) const {
  if (samples == 0) {
    return 0;
  }
  const auto threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  // The overflow log takes the samples of threads the logs were not sized
  // for.
  const uint64_t logs = threads + 1;
  const uint64_t value_bytes = sparse_inputs ? sizeof(float) + sizeof(uint32_t) : sizeof(float);
  const uint64_t held =
      std::min(samples * sizeof(ThreadLog::Input) + entries * sizeof(ThreadLog::Entry) +
                   input_values * value_bytes,
               logs * _max_log_bytes);
  const uint64_t logged_entries = std::min(entries, held / sizeof(ThreadLog::Entry));
  const uint64_t logged_samples = std::min(samples, held / sizeof(ThreadLog::Input));
  const Ranges ranges(num_rows, row_length);
  // What `apply` makes: each sample's input seen from its log, every
  // entry placed by range, the ranges' bounds, counts and order.
  constexpr uint64_t kLoggedInputBytes = 2 * sizeof(void*) + sizeof(uint64_t);
  const uint64_t placing =
      logged_samples * kLoggedInputBytes + logged_entries * sizeof(PlacedEntry) +
      (ranges.count * logs + 1) * sizeof(uint64_t) + 2 * logs * ranges.count * sizeof(uint64_t) +
      ranges.count * 2 * sizeof(uint64_t);
  return 2 * held + placing + threads * ranges.rowsPerRange() * row_length * sizeof(float);
}

void RowGradientLog::clear() {
  for (ThreadLog* log : allLogs()) {
    log->clear();
  }
  _added_directly.store(false, std::memory_order_relaxed);
  sizeLogs();
}

}  // namespace kestrin::vorn
