#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "archive/ArchiveTree.h"
#include "engine/BitVector.h"

namespace kestrin::vorn {

class Op;

// The optimiser state of one row-major rows x cols parameter array (a bias of
// n entries is n x 1). Every update adds its step to the parameters (the
// gradients point downhill already) and sets the gradient of every element it
// updated to 0, so gradients accumulate over a batch and start from zero for
// the next. `train_steps` is the model's update count including this one.
// Updates run in parallel over elements or rows; two updates of one array
// must not overlap.
class Optimizer {
 public:
  virtual ~Optimizer() = default;

  virtual void updateDense(std::vector<float>& params, std::vector<float>& grads,
                           uint32_t train_steps, float learning_rate) = 0;

  // Every element of every row marked in `rows`; with `clear_rows` each mark
  // is cleared as its row is processed.
  virtual void updateSparseRows(std::vector<float>& params, std::vector<float>& grads,
                                BitVector& rows, uint32_t train_steps, bool clear_rows,
                                float learning_rate) = 0;

  // The marked columns of every row.
  virtual void updateSparseCols(std::vector<float>& params, std::vector<float>& grads,
                                const BitVector& cols, uint32_t train_steps,
                                float learning_rate) = 0;

  // The elements whose row and column are both marked.
  virtual void updateSparseRowsAndCols(std::vector<float>& params, std::vector<float>& grads,
                                       const BitVector& rows, const BitVector& cols,
                                       uint32_t train_steps, float learning_rate) = 0;

  // What `updateSparseRows` does to one row r (elements [r * cols, (r + 1) *
  // cols)), for a caller that completes each row's gradients in a parallel
  // loop of its own and steps the row at once, while they are still in
  // cache. The row's gradients are at `grads` (cols floats: the row of the
  // gradients array, or the caller's own copy of it) and end at zero; rows
  // may be stepped concurrently. While stepping `row` it asks for the cache
  // lines of `next_row`'s parameters and state (for next_row == row, of
  // nothing new), so that rows scattered through a large array come from
  // memory while the arithmetic runs. Empty for a rule that has no such
  // step, whose callers take `updateSparseRows`.
  using RowUpdateAhead = std::function<void(size_t row, float* grads, size_t next_row)>;
  virtual RowUpdateAhead rowUpdateAhead(std::vector<float>& /* params */,
                                        std::vector<float>& /* grads */, uint32_t /* train_steps */,
                                        float /* learning_rate */) {
    return {};
  }

  // Reorders the state for the transposed parameter, so that the state of a
  // rows x cols array becomes that of its cols x rows transpose, element for
  // element; false, changing nothing, for state that cannot be reordered.
  // Each state array is reordered into `spare` (rows x cols floats whose
  // values do not matter), which then takes the array's place, so no memory
  // is allocated; `spare` ends holding the last array's former memory.
  virtual bool transposeState(std::vector<float>& /* spare */) { return false; }

  // A copy whose state is that of the transposed parameter, for saving an
  // array held transposed without reordering it; null for state that
  // cannot be reordered.
  virtual std::shared_ptr<Optimizer> transposedCopy() const { return nullptr; }

  // The state as a map; its arrays are written from the live state, which
  // `owner` (the op holding it) keeps alive until the tree is written.
  virtual ar::ArchivePtr toArchive(const std::shared_ptr<Op>& owner) const = 0;

  // Rebuilds the state by its "type" word, refusing state that was not made
  // for a parameter of `rows` x `cols`.
  static std::unique_ptr<Optimizer> fromArchive(const ar::Archive& archive, size_t rows,
                                                size_t cols);
};

}  // namespace kestrin::vorn
