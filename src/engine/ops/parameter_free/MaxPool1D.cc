/*
 * Reduces a dense input to the maximum of each full window of neighbouring values. `apply` fixes
 * the output dimension and makes sure that the windows cover the input exactly, which is what lets
 * the two passes index without bounds checks of their own. Neither pass stores which position won:
 * both ask `argMax`, so the input's activations must be the same in the backward pass as in the
 * forward one.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/MaxPool1D.h"

#include <cereal/types/base_class.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/ops/DenseInput.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

std::atomic<uint32_t> max_pool_count{0};

void validateWindowSize(uint64_t window_size) {
  util::validateGreaterThanZero(window_size, "window_size");
}

}  // namespace

MaxPool1D::MaxPool1D(uint64_t window_size)
    : ParameterFreeOp(nextName("max_pool_1d_", max_pool_count)), _window_size(window_size) {}

std::shared_ptr<MaxPool1D> MaxPool1D::make(uint64_t window_size) {
  validateWindowSize(window_size);
  return std::shared_ptr<MaxPool1D>(new MaxPool1D(window_size));
}

ComputationPtr MaxPool1D::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("MaxPool1D expects a single input.");
  }
  uint64_t input_dim = inputs[0]->dim();
  // Integer division drops a remainder, and the product check below catches it: 10 values with a
  // window of 3 give an output dimension of 3, but 3 x 3 = 9 is not 10, so the input is refused.
  if (_output_dim == 0) {
    _output_dim = input_dim / _window_size;
  }
  // A stored output_dim and window_size whose product wraps around to the
  // input's dimension would send both passes far past the input.
  uint64_t pooled_dim = 0;
  if (__builtin_mul_overflow(_output_dim, _window_size, &pooled_dim) || input_dim != pooled_dim) {
    throw std::invalid_argument("Cannot apply MaxPool1D with window size " +
                                std::to_string(_window_size) + " and output dim " +
                                std::to_string(_output_dim) + " to input with dim " +
                                std::to_string(input_dim) + ".");
  }
  return Computation::make(shared_from_this(), inputs);
}

// The strict comparison keeps the earlier of equal values: with a window size of 3, window 1
// covers positions 3 to 5, and the values 4, 7, 7 there yield position 4. A NaN in first place
// stays the best, since nothing compares greater than it.
uint64_t MaxPool1D::argMax(const VornVector& input, uint64_t k) const {
  uint64_t begin = k * _window_size;
  uint64_t best = begin;
  for (uint64_t p = begin + 1; p < begin + _window_size; p++) {
    if (input.activations[p] > input.activations[best]) {
      best = p;
    }
  }
  return best;
}

void MaxPool1D::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const VornVector& input = denseInputVector(inputs, index_in_batch, "MaxPool1D");
  VornVector& pooled = output->getVector(index_in_batch);
  for (uint32_t k = 0; k < pooled.len; k++) {
    pooled.activations[k] = input.activations[argMax(input, k)];
  }
}

void MaxPool1D::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                              uint32_t index_in_batch) {
  VornVector& input = denseInputVector(inputs, index_in_batch, "MaxPool1D");
  if (!input.hasGradients()) {
    return;
  }
  const VornVector& pooled = output->getVector(index_in_batch);
  for (uint32_t k = 0; k < pooled.len; k++) {
    input.gradients[argMax(input, k)] += pooled.gradients[k];
  }
}

ar::ArchivePtr MaxPool1D::toArchive(bool /*with_optimizer*/) {
  throw std::invalid_argument("MaxPool1D toArchive is not implemented.");
}

void MaxPool1D::summary(std::ostream& output, const ComputationList& inputs,
                        const Computation& computation) const {
  output << "MaxPool1D(" << name() << "): " << inputs.at(0)->name() << " -> " << computation.name()
         << "[window_size=" << _window_size << "]";
}

template <class Archive>
void MaxPool1D::save(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _output_dim, _window_size);
}

template <class Archive>
void MaxPool1D::load(Archive& archive) {
  archive(cereal::base_class<Op>(this), _output_dim, _window_size);
  // A stored window size of 0 would make `apply` divide by zero. An output dimension of 0 is let
  // through and is worked out by the next `apply`.
  validateWindowSize(_window_size);
}

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::MaxPool1D, "kestrin::vorn::MaxPool1D")
