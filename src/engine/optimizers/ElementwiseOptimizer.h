#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/BitVector.h"
#include "engine/Transpose.h"
#include "engine/optimizers/Optimizer.h"
#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

// The four update loops of an optimiser whose rule updates each element on
// its own. `Rule` provides `step(params, grads, train_steps, learning_rate)`,
// returning a callable that updates element k; the loops decide which k. A
// callable that also has `range(begin, n)` updates a contiguous run of
// elements with it (a vector kernel, say), giving the same floats. Its
// `at(begin, grads)` is the same callable with element `begin` as its 0 and
// the gradients from `grads` on; one that also has `rangeAhead(n, ahead)`
// updates elements [0, n) asking for the lines `ahead` (another `at`) will
// use.
// `Rule` also lists its per-element state arrays with
// `forEachStateArray(visit)`. Each rule's file instantiates this class explicitly (and its header
// declares that), so the rule's step stays private to that file and inlines
// into the loops.
template <class Rule>
class ElementwiseOptimizer : public Optimizer {
 public:
  void updateDense(std::vector<float>& params, std::vector<float>& grads, uint32_t train_steps,
                   float learning_rate) final;

  void updateSparseRows(std::vector<float>& params, std::vector<float>& grads, BitVector& rows,
                        uint32_t train_steps, bool clear_rows, float learning_rate) final;

  void updateSparseCols(std::vector<float>& params, std::vector<float>& grads,
                        const BitVector& cols, uint32_t train_steps, float learning_rate) final;

  void updateSparseRowsAndCols(std::vector<float>& params, std::vector<float>& grads,
                               const BitVector& rows, const BitVector& cols, uint32_t train_steps,
                               float learning_rate) final;

  RowUpdateAhead rowUpdateAhead(std::vector<float>& params, std::vector<float>& grads,
                                uint32_t train_steps, float learning_rate) final;

  bool transposeState(std::vector<float>& spare) final;

  std::shared_ptr<Optimizer> transposedCopy() const final;

 protected:
  ElementwiseOptimizer(size_t rows, size_t cols) : _rows(rows), _cols(cols) {}

  // Refuses stored state made for a parameter of another shape.
  static void checkShape(size_t stored_rows, size_t stored_cols, size_t rows, size_t cols);

  size_t _rows;
  size_t _cols;

 private:
  // A dense update's share of one thread; a single block is not worth waking
  // the pool.
  static constexpr size_t kDenseBlock = 4096;

  Rule& rule() { return static_cast<Rule&>(*this); }

  template <class Step>
  static void stepRange(const Step& step, size_t begin, size_t n) {
    if constexpr (requires { step.range(begin, n); }) {
      step.range(begin, n);
    } else {
#pragma omp simd
      for (size_t k = begin; k < begin + n; k++) {
        step(k);
      }
    }
  }
};

template <class Rule>
void ElementwiseOptimizer<Rule>::updateDense(std::vector<float>& params, std::vector<float>& grads,
                                             uint32_t train_steps, float learning_rate) {
  auto step = rule().step(params, grads, train_steps, learning_rate);
  size_t elements = params.size();
  size_t blocks = (elements + kDenseBlock - 1) / kDenseBlock;
  parallel::forEach(blocks, [&](size_t block) {
    size_t begin = block * kDenseBlock;
    stepRange(step, begin, std::min(kDenseBlock, elements - begin));
  });
}

template <class Rule>
void ElementwiseOptimizer<Rule>::updateSparseRows(std::vector<float>& params,
                                                  std::vector<float>& grads, BitVector& rows,
                                                  uint32_t train_steps, bool clear_rows,
                                                  float learning_rate) {
  auto step = rule().step(params, grads, train_steps, learning_rate);
  // Rows that share a word of marks may go to different threads; the bit
  // vector's clears are atomic, so none is lost.
  parallel::forEach(_rows, [&](size_t r) {
    if (!rows.test(r)) {
      return;
    }
    if (clear_rows) {
      rows.clear(r);
    }
    stepRange(step, r * _cols, _cols);
  });
}

template <class Rule>
void ElementwiseOptimizer<Rule>::updateSparseCols(std::vector<float>& params,
                                                  std::vector<float>& grads, const BitVector& cols,
                                                  uint32_t train_steps, float learning_rate) {
  auto step = rule().step(params, grads, train_steps, learning_rate);
  // Listed once: testing every column of every row costs a mispredicted
  // branch per few marks.
  const std::vector<uint32_t> marked_cols = cols.setPositions();
#pragma omp parallel for schedule(static) if (_rows > 1)
  for (size_t r = 0; r < _rows; r++) {
    for (uint32_t c : marked_cols) {
      step(r * _cols + c);
    }
  }
}

template <class Rule>
void ElementwiseOptimizer<Rule>::updateSparseRowsAndCols(
    std::vector<float>& params, std::vector<float>& grads, const BitVector& rows,
    const BitVector& cols, uint32_t train_steps, float learning_rate) {
  auto step = rule().step(params, grads, train_steps, learning_rate);
  const std::vector<uint32_t> marked_cols = cols.setPositions();
#pragma omp parallel for schedule(static) if (_rows > 1)
  for (size_t r = 0; r < _rows; r++) {
    if (!rows.test(r)) {
      continue;
    }
    for (uint32_t c : marked_cols) {
      step(r * _cols + c);
    }
  }
}

template <class Rule>
Optimizer::RowUpdateAhead ElementwiseOptimizer<Rule>::rowUpdateAhead(std::vector<float>& params,
                                                                     std::vector<float>& grads,
                                                                     uint32_t train_steps,
                                                                     float learning_rate) {
  return [step = rule().step(params, grads, train_steps, learning_rate), cols = _cols](
             size_t r, float* row_grads, size_t next_row) {
    auto row = step.at(r * cols, row_grads);
    if constexpr (requires { row.rangeAhead(cols, row); }) {
      row.rangeAhead(cols, step.at(next_row * cols, nullptr));
    } else {
      stepRange(row, 0, cols);
    }
  };
}

template <class Rule>
bool ElementwiseOptimizer<Rule>::transposeState(std::vector<float>& spare) {
  if (spare.size() != _rows * _cols) {
    throw std::logic_error("A spare array of " + std::to_string(spare.size()) +
                           " values cannot reorder optimizer state of shape " +
                           std::to_string(_rows) + " x " + std::to_string(_cols) + ".");
  }
  rule().forEachStateArray([&](std::vector<float>& state) {
    transposeInto(state, _rows, _cols, spare);
    state.swap(spare);
  });
  std::swap(_rows, _cols);
  return true;
}

template <class Rule>
std::shared_ptr<Optimizer> ElementwiseOptimizer<Rule>::transposedCopy() const {
  auto copy = std::make_shared<Rule>(static_cast<const Rule&>(*this));
  std::vector<float> spare(_rows * _cols);
  copy->transposeState(spare);
  return copy;
}

template <class Rule>
void ElementwiseOptimizer<Rule>::checkShape(size_t stored_rows, size_t stored_cols, size_t rows,
                                            size_t cols) {
  if (stored_rows != rows || stored_cols != cols) {
    throw std::runtime_error("Optimizer state of shape " + std::to_string(stored_rows) + " x " +
                             std::to_string(stored_cols) +
                             " does not match its parameter of shape " + std::to_string(rows) +
                             " x " + std::to_string(cols) + ".");
  }
}

}  // namespace kestrin::vorn
