/*
 * Computes activation(weights * input + biases) for inputs and outputs that may each be dense or
 * sparse, and trains those parameters. A forward pass picks a kernel by the two shapes, asks the
 * neuron index for the active neurons of a sparse output, and marks the inputs and neurons it
 * touches. Back-propagation needs initOptimizer first and only logs parameter gradients;
 * updateParameters adds the log into the gradient arrays, steps what the marks call for and clears
 * them. The weights lie neuron by neuron or, for some dense layers with sparse inputs, input by
 * input, and methods that need the first order restore it.
 */
#include "engine/layers/FullyConnectedLayer.h"

#include <omp.h>
#include <Eigen/Core>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "engine/ObjectBytes.h"
#include "engine/Transpose.h"
#include "engine/kernels/MatrixKernels.h"
#include "engine/kernels/VectorKernels.h"
#include "engine/layers/RowKernels.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/LshIndex.h"
#include "utils/HugePages.h"
#include "utils/PhaseTimers.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/MersenneTwister.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Relaxed order is enough because the flag publishes no other data; updateParameters reads it just
// as loosely.
void storeIfChanged(std::atomic<bool>& flag, bool value) {
  // Every sample stores the same value; skipping equal stores keeps the
  // layer's fields from bouncing between the cores' caches.
  if (flag.load(std::memory_order_relaxed) != value) {
    flag.store(value, std::memory_order_relaxed);
  }
}

// The default index's tables follow from dim and sparsity alone: a tiny
// sparsity asks for 2^24-bucket tables however small the layer. So they may
// take at most this many bytes per byte of the layer's parameters, and never
// less than the floor, which every small layer of the default sparsities
// stays within.
constexpr uint64_t kAutotunedTableBytesPerParameterByte = 128;
constexpr uint64_t kMinAutotunedTableBytes = uint64_t{256} << 20;

// The weights' count, once everything the constructor allocates is known to
// fit.
uint64_t checkedWeights(uint64_t dim, uint64_t input_dim) {
  const std::string name = "dim * input_dim";
  util::checkedArrayBytes({FullyConnectedLayer::allocationBytes(dim, input_dim, name)}, 1, name);
  return dim * input_dim;
}

// With dim and input_dim both 1000 the parameters take 1,001,000 * 4 = 4,004,000 bytes, which
// allows 128 times as much, 512,512,000. With both at 100 the product is 5,171,200, so the floor
// of 268,435,456 applies. The two limits meet at 2 MiB of parameters, or 524,288 floats.
void checkAutotunedTableSize(uint64_t dim, uint64_t input_dim, float sparsity) {
  const uint64_t parameter_bytes = (dim * input_dim + dim) * sizeof(float);
  const uint64_t limit =
      std::max(kMinAutotunedTableBytes, kAutotunedTableBytesPerParameterByte * parameter_bytes);
  const uint64_t needed = autotunedHashTableBytes(static_cast<uint32_t>(dim), sparsity);
  if (needed > limit) {
    std::ostringstream message;
    message << "A fully connected layer of dim " << dim << " and sparsity " << sparsity
            << " read without a neuron index would build " << needed
            << " bytes of hash tables; its parameters allow at most " << limit << ".";
    throw std::runtime_error(message.str());
  }
}

}  // namespace

// Static, because the constructor needs the sum before the layer exists: checkedWeights asks for
// it ahead of the first large allocation. The terms follow the members: weights, biases, the
// scratch of the normal fill, the marks of inputs and of neurons, and the two gradient logs. A new
// array member belongs in this sum too.
uint64_t FullyConnectedLayer::allocationBytes(uint64_t dim, uint64_t input_dim,
                                              const std::string& name) {
  const auto threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  return util::arrayBytes({dim, input_dim}, sizeof(float), name) +
         util::arrayBytes({dim}, sizeof(float), name) +
         random::NormalDistribution<float>::fillBytes(dim * input_dim) +
         ThreadMarks::allocationBytes(input_dim, threads) +
         ThreadMarks::allocationBytes(dim, threads) + 2 * RowGradientLog::allocationBytes(threads) +
         sharedObjectBytes<FullyConnectedLayer>();
}

// A layer whose outputs are all active, or one without an index, runs no query and so needs
// nothing.
uint64_t FullyConnectedLayer::queryBytes(uint32_t num_labels) const {
  if (_sparse_dim >= _dim || !_neuron_index) {
    return 0;
  }
  return _neuron_index->queryBytes(static_cast<uint32_t>(_sparse_dim), num_labels);
}

// Mirrors what initOptimizer, the marks and the gradient log allocate for one step, so a change to
// any of those has to be repeated here. Arrays that already have their room should add nothing,
// which is why the gradients are counted through assignBytes and the marks through
// unallocatedBytes.
uint64_t FullyConnectedLayer::trainingStepBytes(const OptimizerFactory& factory,
                                                bool replace_existing, const TrainingBatch& batch,
                                                const std::string& name) const {
  uint64_t bytes = 0;
  if (!_weight_optimizer || !_bias_optimizer || replace_existing) {
    bytes += factory.stateBytes(_dim, _input_dim, name) + factory.stateBytes(_dim, 1, name);
    // Back to neuron-major through a spare array.
    if (_input_major) {
      // initOptimizer calls storeNeuronMajor before it makes new optimisers, and that reordering
      // may need a second array as large as the weights.
      bytes += util::arrayBytes({_dim, _input_dim}, sizeof(float), name);
    }
  }
  bytes += assignBytes(_weight_gradients, _weights.size()) +
           assignBytes(_bias_gradients, _biases.size());
  const auto threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  bytes += _prev_is_active.unallocatedBytes(threads) + _is_active.unallocatedBytes(threads);
  // A first step logs neuron-major: a row per neuron, an entry per output
  // entry. An update by columns then lists the marked inputs.
  bytes += _gradient_log.batchBytes(batch.samples, batch.output_entries, batch.input_entries,
                                    batch.sparse_inputs, _dim, _input_dim) +
           util::arrayBytes({_input_dim}, sizeof(uint32_t), name);
  return bytes;
}

// Members are initialised in the order the class declares them, so _dim and _input_dim must be
// declared before _weights, whose size is computed from them. Both are narrowed to 32 bits first,
// so the later casts to uint32_t lose nothing.
FullyConnectedLayer::FullyConnectedLayer(const FullyConnectedLayerConfig& config,
                                         uint64_t input_dim, bool disable_sparse_parameter_updates,
                                         bool use_bias)
    : _dim(util::checkedNarrow(config.dim(), "dim")),
      _input_dim(util::checkedNarrow(input_dim, "input_dim")),
      _sparse_dim(sparseDimFor(config.dim(), config.sparsity())),
      _sparsity(config.sparsity()),
      _activation(config.activation()),
      _weights(util::hugePageVector<float>(checkedWeights(_dim, _input_dim))),
      _biases(_dim, 0.0F),
      _disable_sparse_parameter_updates(disable_sparse_parameter_updates),
      _use_bias(use_bias) {
  // One generator serves both fills, weights first, so a given seed yields the same weights with
  // or without biases. Without them the biases keep their initial 0, and the kernels can add them
  // unconditionally.
  random::MersenneTwister generator(global_random::nextSeed());
  random::NormalDistribution<float> normal(0.0F, 0.01F);
  normal.fill(generator, _weights.data(), _weights.size());
  if (_use_bias) {
    normal.fill(generator, _biases.data(), _biases.size());
  }

  // The index is built from the weights, so this has to follow their fill. A layer of sparsity 1
  // gets no index.
  if (_sparsity < 1.0F) {
    _neuron_index = config.samplingConfig()->makeNeuronIndex(static_cast<uint32_t>(_dim),
                                                             static_cast<uint32_t>(_input_dim));
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim), /* use_new_seed= */ false);
  }
  resetTouchTracking();
}

// The conversion cuts the fraction off: a dim of 10 at sparsity 0.25 gives 2.5 and so 2 active
// neurons. The constructor and setSparsity both come through here, so they agree on the count.
uint64_t FullyConnectedLayer::sparseDimFor(uint64_t dim, float sparsity) {
  return static_cast<uint64_t>(static_cast<float>(dim) * sparsity);
}

// Inputs and neurons have separate marks because an update may be sparse in either one alone.
void FullyConnectedLayer::resetTouchTracking() {
  _prev_is_active = ThreadMarks(_input_dim);
  _is_active = ThreadMarks(_dim);
}

// The output's own shape decides between computing every neuron and asking the index. While
// _training_state_held is set, neither the shape flags nor the marks change, so such a pass leaves
// what the next update will read as it was.
void FullyConnectedLayer::forward(const VornVector& input, VornVector& output,
                                  const VornVector* labels) {
  bool dense_input = input.isDense();
  bool dense_output = output.isDense();
  if (!_training_state_held) {
    storeIfChanged(_prev_is_dense, dense_input);
    storeIfChanged(_this_is_dense, dense_output);
  }

  if (dense_output) {
    if (_input_major) {
      if (!dense_input) {
        markActiveInputs(input);
      }
      forwardInputMajor(input, output);
    } else if (dense_input) {
      forwardDense(input, output);
    } else {
      markActiveInputs(input);
      forwardSparse<false, true>(input, output);
    }
    return;
  }
  // From here on the weights are read neuron by neuron. That holds because the input-major order
  // is taken only by a layer without an index, which selectActiveNeurons refuses, and the methods
  // that install an index restore the neuron-major order first.
  selectActiveNeurons(input, output, labels);
  if (dense_input) {
    forwardSparse<true, false>(input, output);
  } else {
    markActiveInputs(input);
    forwardSparse<false, false>(input, output);
  }
}

// The query writes the chosen ids into output.active_neurons, which the kernels and
// back-propagation then use as row numbers. The labels are handed to the index along with the
// input.
void FullyConnectedLayer::selectActiveNeurons(const VornVector& input, VornVector& output,
                                              const VornVector* labels) {
  if (!_neuron_index) {
    throw std::logic_error(
        "A fully connected layer without a neuron index cannot compute a sparse output.");
  }
  // An index left unbuilt has to be filled before its first query; otherwise this costs two flag
  // checks.
  buildFrozenDefaultIndex();
  _neuron_index->query(input, output, labels);
  const bool mark = !_training_state_held;
  // Indexes can be set from outside the layer; an id beyond the weights
  // must never reach the kernels.
  for (uint32_t i = 0; i < output.len; i++) {
    uint32_t neuron = output.active_neurons[i];
    if (neuron >= _dim) {
      throw std::invalid_argument("The neuron index chose neuron " + std::to_string(neuron) +
                                  " for a fully connected layer with dimension " +
                                  std::to_string(_dim) + ".");
    }
    // An id is marked only after its check, since the marks have _dim places.
    if (mark) {
      _is_active.set(neuron);
    }
  }
}

// A dense input needs no marks, as the update then goes by the _prev_is_dense flag, so the callers
// come here for sparse inputs only.
void FullyConnectedLayer::markActiveInputs(const VornVector& input) {
  if (_training_state_held) {
    return;
  }
  for (uint32_t j = 0; j < input.len; j++) {
    _prev_is_active.set(input.active_neurons[j]);
  }
}

// Multiplies straight into the output's activations; noalias spares a temporary, which requires
// that the output does not overlap the weights or the input.
void FullyConnectedLayer::forwardDense(const VornVector& input, VornVector& output) {
  Eigen::Map<const RowMajorMatrix> weights(_weights.data(), _dim, _input_dim);
  Eigen::Map<const Eigen::VectorXf> x(input.activations, _input_dim);
  Eigen::Map<Eigen::VectorXf> y(output.activations, _dim);
  y.noalias() = weights * x;
  finishDenseOutput(output);
}

// To be asked before forwardDenseRows, which reads the weights as _dim rows of _input_dim floats
// and would misread an input-major array.
bool FullyConnectedLayer::forwardsDenseRows() const {
  return !_input_major && matrix_kernels::hasRowDots();
}

// Does for many samples what forward does for one with a dense input and a dense output. Inputs
// and outputs are paired by position, so there must be at least as many outputs as inputs, and
// every vector must be dense, as only activations are passed on.
void FullyConnectedLayer::forwardDenseRows(std::span<const VornVector* const> inputs,
                                           std::span<VornVector* const> outputs) {
  if (!_training_state_held) {
    storeIfChanged(_prev_is_dense, true);
    storeIfChanged(_this_is_dense, true);
  }
  // Bounds the two pointer arrays on the stack. A batch of 150 samples runs as 64, 64 and 22.
  constexpr size_t kMaxRows = 64;
  for (size_t begin = 0; begin < inputs.size(); begin += kMaxRows) {
    const size_t rows = std::min(kMaxRows, inputs.size() - begin);
    const float* x[kMaxRows];
    float* y[kMaxRows];
    for (size_t r = 0; r < rows; r++) {
      x[r] = inputs[begin + r]->activations;
      y[r] = outputs[begin + r]->activations;
    }
    matrix_kernels::rowDots(x, rows, _weights.data(), _dim, _input_dim, y);
    for (size_t r = 0; r < rows; r++) {
      finishDenseOutput(*outputs[begin + r]);
    }
  }
}

// The array is read as _input_dim rows of _dim floats, one row per input. For a sparse input only
// the rows of its active inputs are read, each scaled by its activation and added to the whole
// output. For example, activations 2 and 3 with rows (1, 0) and (1, 1) give (5, 3) before the
// biases.
void FullyConnectedLayer::forwardInputMajor(const VornVector& input, VornVector& output) {
  if (input.isDense()) {
    Eigen::Map<const RowMajorMatrix> weights(_weights.data(), _input_dim, _dim);
    Eigen::Map<const Eigen::VectorXf> x(input.activations, _input_dim);
    Eigen::Map<Eigen::VectorXf> y(output.activations, _dim);
    y.noalias() = weights.transpose() * x;
    finishDenseOutput(output);
    return;
  }
  // Every neuron sums its inputs in their order before its bias is added,
  // as the neuron-major kernel does, so both give the same floats.
  float* z = output.activations;
  std::fill_n(z, _dim, 0.0F);
  for (uint32_t j = 0; j < input.len; j++) {
    vector_kernels::addScaled(z, input.activations[j], inputRow(input.active_neurons[j]), _dim);
  }
  for (uint64_t i = 0; i < _dim; i++) {
    z[i] = _biases[i] + z[i];
  }
  applyActivation(_activation, z, output.len);
}

// Adds the biases to raw products and applies the activation in place, so it must run exactly once
// per output. It works on _dim floats whatever the output's length says, so it suits dense outputs
// only.
void FullyConnectedLayer::finishDenseOutput(VornVector& output) {
  Eigen::Map<const Eigen::VectorXf> biases(_biases.data(), _dim);
  Eigen::Map<Eigen::VectorXf> y(output.activations, _dim);
  y += biases;
  switch (_activation) {
    case ActivationFunction::ReLU:
      y = y.cwiseMax(0.0F);
      break;
    case ActivationFunction::Tanh:
      // Eigen's rational approximation, as every dense layer has used.
      y = y.array().tanh();
      break;
    default:
      applyActivation(_activation, output.activations, _dim);
      break;
  }
}

// The two flags fix at compile time whether a position is itself the id or has to be looked up.
// Activations are stored by position: with active neurons 7 and 2, the result of neuron 7 goes to
// place 0.
template <bool kDenseInput, bool kDenseOutput>
void FullyConnectedLayer::forwardSparse(const VornVector& input, VornVector& output) {
  if constexpr (kDenseInput) {
    static_assert(!kDenseOutput, "a dense input into a dense output takes forwardDense");
    forwardActiveRows(input, output);
  } else {
    // Counts down from the last position, testing before the decrement so that the unsigned index
    // cannot wrap; an empty output does nothing.
    for (uint32_t i = output.len; i-- > 0;) {
      uint64_t neuron = kDenseOutput ? i : output.active_neurons[i];
      output.activations[i] =
          _biases[neuron] + row_kernels::gatherDot(weightRow(neuron), input.active_neurons,
                                                   input.activations, input.len);
    }
  }
  applyActivation(_activation, output.activations, output.len);
}

void FullyConnectedLayer::forwardActiveRows(const VornVector& input, VornVector& output) {
  // Last positions first, a block of rows at a time: back-propagation then
  // starts with the rows read most recently, which are the likeliest still to
  // be cached. Each block's rows are asked for while the one before is
  // computed, a line at a time: asked for all at once, they stalled the
  // kernel on the few misses a core can have in flight.
  constexpr uint32_t kBlock = vector_kernels::kMaxDotRows;
  const float* rows[kBlock];
  const float* ahead[kBlock];
  float dots[kBlock];
  // With blocks of 8, say, 20 active neurons run as positions 12 to 19, 4 to 11 and 0 to 3, so the
  // short block comes last. The rows named in ahead are those of the following block, and for the
  // final block there are none.
  for (uint32_t end = output.len; end > 0;) {
    const uint32_t begin = end > kBlock ? end - kBlock : 0;
    const uint32_t ahead_begin = begin > kBlock ? begin - kBlock : 0;
    for (uint32_t i = ahead_begin; i < begin; i++) {
      ahead[i - ahead_begin] = weightRow(output.active_neurons[i]);
    }
    for (uint32_t i = begin; i < end; i++) {
      rows[i - begin] = weightRow(output.active_neurons[i]);
    }
    vector_kernels::dotRows(input.activations, input.len, rows, end - begin, dots, ahead,
                            begin - ahead_begin);
    for (uint32_t i = begin; i < end; i++) {
      output.activations[i] = _biases[output.active_neurons[i]] + dots[i - begin];
    }
    end = begin;
  }
}

// Adds to the input's gradients, so these must start cleared or hold what other consumers of the
// same input have contributed.
void FullyConnectedLayer::backpropagate(VornVector& input, VornVector& output) {
  backpropagateSample<true>(input, input.gradients, output);
}

// For an input that takes no gradients, such as the data itself: the null pointer is never
// followed, because the template flag removes the code that would.
void FullyConnectedLayer::backpropagateInputLayer(const VornVector& input, VornVector& output) {
  backpropagateSample<false>(input, nullptr, output);
}

// initOptimizer gives the gradient arrays their size, so a size that differs from the parameters'
// shows that it has not run. The rest only picks the kernel for the storage order and the two
// shapes.
template <bool kInputGradients>
void FullyConnectedLayer::backpropagateSample(const VornVector& input, float* input_gradients,
                                              VornVector& output) {
  if (_weight_gradients.size() != _weights.size() || _bias_gradients.size() != _biases.size()) {
    throw std::logic_error(
        "A fully connected layer must initialize its optimizer before backpropagation.");
  }
  if (_input_major) {
    backpropagateInputMajor<kInputGradients>(input, input_gradients, output);
    return;
  }
  bool dense_input = input.isDense();
  if (output.isDense()) {
    dense_input ? backpropagateKernel<true, true, kInputGradients>(input, input_gradients, output)
                : backpropagateKernel<false, true, kInputGradients>(input, input_gradients, output);
  } else {
    dense_input
        ? backpropagateKernel<true, false, kInputGradients>(input, input_gradients, output)
        : backpropagateKernel<false, false, kInputGradients>(input, input_gradients, output);
  }
}

// The sample's input gradients are computed here, but its parameter gradients are only logged and
// reach the arrays at the next update or access. With _training_state_held set nothing is logged,
// and the input gradients still come out.
template <bool kDenseInput, bool kDenseOutput, bool kInputGradients>
void FullyConnectedLayer::backpropagateKernel(const VornVector& input, float* input_gradients,
                                              VornVector& output) {
  // Must come first: what follows needs the gradients with respect to the values before the
  // activation.
  applyActivationGradient(output);

  // The sample's own input gradients need no lock; they are summed over the
  // outputs in order.
  if constexpr (kInputGradients) {
    for (uint32_t i = 0; i < output.len; i++) {
      float gradient = output.gradients[i];
      if (gradient == 0.0F) {
        continue;
      }
      const float* row = weightRow(kDenseOutput ? i : output.active_neurons[i]);
      if constexpr (kDenseInput && !kDenseOutput) {
        // The active rows lie scattered; each asks for the next one's lines
        // as it adds its own.
        const float* next_row =
            i + 1 < output.len ? weightRow(output.active_neurons[i + 1]) : nullptr;
        // The last row has no successor and passes null for it.
        vector_kernels::addScaled(input_gradients, gradient, row, input.len, {nullptr, next_row});
      } else if constexpr (kDenseInput) {
        vector_kernels::addScaled(input_gradients, gradient, row, input.len);
      } else {
        row_kernels::addScaledGathered(input_gradients, gradient, row, input.active_neurons,
                                       input.len);
      }
    }
  }
  if (!_training_state_held) {
    _gradient_log.addSample(input, output, _weight_gradients, _bias_gradients, _input_dim);
  }
}

// The input-major counterpart of backpropagateKernel. Its sparse-output case is refused because
// this order is kept for layers whose outputs are dense.
template <bool kInputGradients>
void FullyConnectedLayer::backpropagateInputMajor(const VornVector& input, float* input_gradients,
                                                  VornVector& output) {
  if (!output.isDense()) {
    throw std::logic_error(
        "An input-major fully connected layer cannot backpropagate a sparse output.");
  }
  applyActivationGradient(output);
  if constexpr (kInputGradients) {
    // Each input's gradient sums the outputs in order, as neuron-major.
    for (uint32_t j = 0; j < input.len; j++) {
      const float* row = inputRow(input.isDense() ? j : input.active_neurons[j]);
      // Starts from the gradient already there and writes the sum back once. Zero output gradients
      // are skipped, as the neuron-major kernel skips them.
      float sum = input_gradients[j];
      for (uint32_t i = 0; i < output.len; i++) {
        float gradient = output.gradients[i];
        if (gradient != 0.0F) {
          sum += gradient * row[i];
        }
      }
      input_gradients[j] = sum;
    }
  }
  if (_training_state_held) {
    return;
  }
  // The gradient of input f's row is x_f times the output gradients, so the
  // log takes the inputs as its rows and the output gradients as its input.
  VornVector gradients_as_input(nullptr, output.gradients, nullptr, output.len);
  // The roles are swapped by building vectors over the sample's own arrays: the input activations
  // take the place of row gradients. An input of 2 with output gradients (0.5, -1) adds (1, -2) to
  // that input's row.
  VornVector inputs_as_rows(input.active_neurons, nullptr, input.activations, input.len);
  _gradient_log.addSample(gradients_as_input, inputs_as_rows, _weight_gradients, nullptr, _dim);
  // The biases belong to neurons, not to this log's rows, so they have a log of their own. A
  // single input of value 1 makes each row's gradient, one float long, equal to that neuron's
  // output gradient.
  float one = 1.0F;
  VornVector unit_input(nullptr, &one, nullptr, 1);
  VornVector bias_rows(nullptr, nullptr, output.gradients, output.len);
  _bias_gradient_log.addSample(unit_input, bias_rows, _bias_gradients, nullptr, 1);
}

// Overwrites the output's gradients, so it may run only once per sample. The vorn:: qualifier is
// needed, since this method's name hides the free function.
void FullyConnectedLayer::applyActivationGradient(VornVector& output) const {
  vorn::applyActivationGradient(_activation, output.gradients, output.activations, output.len);
}

// If either optimiser is missing both are made anew, so the two stay in step. The optimiser is
// made for _dim rows of _input_dim, hence the return to neuron-major order before it.
void FullyConnectedLayer::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                                        bool replace_existing) {
  if (!_weight_optimizer || !_bias_optimizer || replace_existing) {
    storeNeuronMajor();
    _weight_optimizer = factory->makeOptimizer(_dim, _input_dim);
    _bias_optimizer = factory->makeOptimizer(_dim, 1);
  }
  // Logged gradients have to go as well, or the next update would add them to the zeroed arrays.
  _gradient_log.clear();
  _bias_gradient_log.clear();
  _weight_gradients.assign(_weights.size(), 0.0F);
  _bias_gradients.assign(_biases.size(), 0.0F);
  _weight_gradients_clear = true;
}

// Unlike initOptimizer this also drops the marks: with no gradients left, no row or column needs a
// step.
void FullyConnectedLayer::clearGradients() {
  _gradient_log.clear();
  _bias_gradient_log.clear();
  std::fill(_weight_gradients.begin(), _weight_gradients.end(), 0.0F);
  std::fill(_bias_gradients.begin(), _bias_gradients.end(), 0.0F);
  _weight_gradients_clear = true;
  _prev_is_active.clearAll();
  _is_active.clearAll();
}

// Adds the logged gradients to the arrays. Given an update, it also steps each row as its
// gradients are completed, and rows must then not be null. The log's rows follow the storage
// order, so it has to be applied before that order changes.
void FullyConnectedLayer::applyLoggedGradients(const BitVector* rows,
                                               const Optimizer::RowUpdateAhead& update) {
  // Input-major, the rows of the main log are inputs and carry no bias gradients; those arrive
  // through _bias_gradient_log below.
  std::vector<float>* bias_gradients = _input_major ? nullptr : &_bias_gradients;
  const uint64_t row_length = _input_major ? _dim : _input_dim;
  if (update) {
    _weight_gradients_clear = _gradient_log.applyThenUpdate(
        _weight_gradients, bias_gradients, row_length, *rows, update, _weight_gradients_clear);
  } else if (!_gradient_log.empty()) {
    _gradient_log.applyTo(_weight_gradients, bias_gradients, row_length);
    // _weight_gradients_clear may be true only while the whole array is known to be zero, so
    // adding anything ends it.
    _weight_gradients_clear = false;
  }
  if (!_bias_gradient_log.empty()) {
    _bias_gradient_log.applyTo(_bias_gradients, nullptr, 1);
  }
}

// The caller gets the array itself and may keep using it, so it is put in neuron-major order
// first. This also restarts the count towards the input-major order.
std::vector<float>& FullyConnectedLayer::weights() {
  storeNeuronMajor();
  return _weights;
}

// A const layer cannot be reordered, so this returns a neuron-major copy instead.
std::vector<float> FullyConnectedLayer::weights() const {
  return _input_major ? transposed(_weights, _input_dim, _dim) : _weights;
}

// Appends the neuron-major weights and then the biases, so the values come out in the same order
// however the layer stores them at the moment.
void FullyConnectedLayer::appendParameterValues(std::vector<float>& values) const {
  if (_input_major) {
    const std::vector<float> neuron_major = weights();
    values.insert(values.end(), neuron_major.begin(), neuron_major.end());
  } else {
    values.insert(values.end(), _weights.begin(), _weights.end());
  }
  values.insert(values.end(), _biases.begin(), _biases.end());
}

std::vector<float>& FullyConnectedLayer::weightGradients() {
  storeNeuronMajor();
  applyLoggedGradients();
  // The caller can write through the returned reference, so the array can no longer be assumed to
  // be zero.
  _weight_gradients_clear = false;
  return _weight_gradients;
}

// The biases have one value per neuron in either storage order, so nothing is reordered; only the
// logs have to be added in.
std::vector<float>& FullyConnectedLayer::biasGradients() {
  applyLoggedGradients();
  return _bias_gradients;
}

// Steps the weights once all logged gradients are in their array. Returns true for the dense
// update only, and the caller stores that as _weight_gradients_clear, since a sparse one may leave
// gradients outside the marked rows and columns.
bool FullyConnectedLayer::updateWeightsApart(BitVector& row_marks, const BitVector& col_marks,
                                             bool sparse_rows, bool sparse_cols,
                                             uint32_t train_steps, float learning_rate) {
  if (_disable_sparse_parameter_updates || (!sparse_rows && !sparse_cols)) {
    _weight_optimizer->updateDense(_weights, _weight_gradients, train_steps, learning_rate);
    return true;
  }
  if (sparse_rows && sparse_cols) {
    _weight_optimizer->updateSparseRowsAndCols(_weights, _weight_gradients, row_marks, col_marks,
                                               train_steps, learning_rate);
  } else if (sparse_cols) {
    _weight_optimizer->updateSparseCols(_weights, _weight_gradients, col_marks, train_steps,
                                        learning_rate);
  } else {
    // The marks must outlast this step: in neuron-major order they also name the neurons whose
    // biases are stepped afterwards.
    _weight_optimizer->updateSparseRows(_weights, _weight_gradients, row_marks, train_steps,
                                        /* clear_rows= */ false, learning_rate);
  }
  return false;
}

// Runs one step in a fixed order: gather the marks, fold in the logged gradients, step weights and
// biases, clear the marks, and only then consider another storage order. It expects that no sample
// is being processed meanwhile, as it changes the arrays the kernels read.
void FullyConnectedLayer::updateParameters(float learning_rate, uint32_t train_steps) {
  if (!_weight_optimizer || !_bias_optimizer) {
    throw std::logic_error(
        "A fully connected layer must initialize its optimizer before updating parameters.");
  }
  bool prev_is_dense = _prev_is_dense.load(std::memory_order_relaxed);
  bool this_is_dense = _this_is_dense.load(std::memory_order_relaxed);
  phase_timers::Scope timer("update: collecting marks");
  BitVector& input_marks = _prev_is_active.collect();
  BitVector& neuron_marks = _is_active.collect();
  timer.next("update: gradients and weight steps");
  // The weight array's rows are the neurons, or the inputs when input-major.
  BitVector& row_marks = _input_major ? input_marks : neuron_marks;
  BitVector& col_marks = _input_major ? neuron_marks : input_marks;
  // A dense side was not marked, so its flag decides and its marks must not be used. For instance,
  // a sparse input into a dense output gives sparse columns when neuron-major and sparse rows when
  // input-major.
  bool sparse_rows = _input_major ? !prev_is_dense : !this_is_dense;
  bool sparse_cols = _input_major ? !this_is_dense : !prev_is_dense;
  Optimizer::RowUpdateAhead row_update;
  // When whole rows are stepped, each can be stepped as soon as its gradients are summed, while
  // they are likely still cached. An empty function from the optimiser means it has no such step,
  // and the update then takes the separate path below.
  if (!_disable_sparse_parameter_updates && sparse_rows && !sparse_cols) {
    row_update =
        _weight_optimizer->rowUpdateAhead(_weights, _weight_gradients, train_steps, learning_rate);
  }
  // Neuron-major, the marked rows are the neurons whose biases a sparse
  // update steps too, and a row's bias gradient is complete with its
  // weights': each neuron's bias steps right after its weights.
  Optimizer::RowUpdateAhead bias_update;
  if (row_update && !_input_major && _use_bias) {
    bias_update =
        _bias_optimizer->rowUpdateAhead(_biases, _bias_gradients, train_steps, learning_rate);
  }
  if (row_update && bias_update) {
    applyLoggedGradients(&row_marks, [&](size_t row, float* gradients, size_t next_row) {
      row_update(row, gradients, next_row);
      // A neuron's bias is a row of length 1, so its gradient lies at offset row.
      bias_update(row, _bias_gradients.data() + row, next_row);
    });
  } else if (row_update) {
    applyLoggedGradients(&row_marks, row_update);
  } else {
    applyLoggedGradients();
    // Only the dense update is known to step, and so to clear, every weight.
    _weight_gradients_clear = updateWeightsApart(row_marks, col_marks, sparse_rows, sparse_cols,
                                                 train_steps, learning_rate);
  }

  timer.next("update: bias steps");
  // Skipped when the biases were already stepped row by row above; a second step would count their
  // gradients twice.
  if (_use_bias && !bias_update) {
    if (_disable_sparse_parameter_updates || this_is_dense) {
      _bias_optimizer->updateDense(_biases, _bias_gradients, train_steps, learning_rate);
    } else {
      _bias_optimizer->updateSparseRows(_biases, _bias_gradients, neuron_marks, train_steps,
                                        /* clear_rows= */ false, learning_rate);
    }
  }
  timer.next("update: clearing marks");
  // Cleared only here because the bias step above still reads the neuron marks.
  _prev_is_active.clearAll();
  _is_active.clearAll();
  storeInputMajorIfWorthwhile(prev_is_dense, this_is_dense);
}

// Switches to one row per input after enough updates in a row with sparse inputs and dense
// outputs. Then the marked inputs are whole rows, and the update can go by rows instead of picking
// columns out of every row. A single update of another kind restarts the count.
void FullyConnectedLayer::storeInputMajorIfWorthwhile(bool prev_is_dense, bool this_is_dense) {
  bool dense_layer = _sparsity >= 1.0F && !_neuron_index;
  bool sparse_input_updates = !prev_is_dense && this_is_dense && !_disable_sparse_parameter_updates;
  // With one neuron or one input both orders are the same array, so there is nothing to gain.
  if (_input_major || !dense_layer || !sparse_input_updates || _dim < 2 || _input_dim < 2) {
    _updates_without_access = 0;
    return;
  }
  // Only a layer trained on without its arrays being asked for in between
  // is worth reordering: one read after every update (a distributed
  // gradient exchange, say) would undo each reordering at once.
  if (++_updates_without_access < kUpdatesBeforeInputMajor) {
    return;
  }
  // An optimiser whose state cannot be reordered keeps the layer as it is.
  reorderWeightArrays(_dim, _input_dim);
}

// Called before anything that hands out, replaces or indexes the weight array. It resets the count
// even when the order is already right, as the call itself shows that the arrays are in use from
// outside.
void FullyConnectedLayer::storeNeuronMajor() {
  _updates_without_access = 0;
  if (!_input_major) {
    return;
  }
  // The log's rows are inputs at this point, so it must be folded in before the array's rows
  // become neurons.
  applyLoggedGradients();
  // The optimiser reordered its state on the way to input-major, so it can
  // on the way back.
  reorderWeightArrays(_input_dim, _dim);
}

// rows and cols describe the order held now, and _input_major flips at the end. Two neurons with
// weights (a, b, c) and (d, e, f) go from a b c d e f to a d b e c f. Pointers taken into the
// weights beforehand no longer point into them afterwards.
bool FullyConnectedLayer::reorderWeightArrays(uint64_t rows, uint64_t cols) {
  // Every array is reordered into a spare one, which then takes its place.
  // Gradients that are all zero (as every update leaves those it stepped)
  // stay zero in any order, so their array serves as the spare and nothing
  // is allocated; otherwise the one allocation comes before anything
  // changes, so a failed one leaves the layer as it was.
  const bool zero_gradients =
      std::all_of(_weight_gradients.begin(), _weight_gradients.end(),
                  [](float gradient) { return std::bit_cast<uint32_t>(gradient) == 0; });
  std::vector<float> spare =
      zero_gradients ? std::move(_weight_gradients) : std::vector<float>(_weights.size());
  // The optimiser goes first because it alone can refuse, and neither weights nor gradients have
  // changed yet. Handing the spare back as the gradients relies on a refusing optimiser not having
  // written to it.
  if (!_weight_optimizer->transposeState(spare)) {
    if (zero_gradients) {
      _weight_gradients = std::move(spare);
    }
    return false;
  }
  transposeInto(_weights, rows, cols, spare);
  _weights.swap(spare);
  if (zero_gradients) {
    // The spare now holds the old weights, so it has to be zeroed before it serves as the
    // gradients again.
    std::fill(spare.begin(), spare.end(), 0.0F);
    _weight_gradients = std::move(spare);
  } else {
    // After the swap the spare holds the old weights, which are no longer needed, so the gradients
    // are reordered into it.
    transposeInto(_weight_gradients, rows, cols, spare);
    _weight_gradients.swap(spare);
  }
  _input_major = !_input_major;
  _weight_gradients_clear = zero_gradients;
  return true;
}

// Does nothing for a dense layer, a frozen index or a missing one, so callers need not ask first.
void FullyConnectedLayer::buildIndexUnlessFrozen(bool use_new_seed) {
  if (_sparsity >= 1.0F || _index_frozen || !_neuron_index) {
    return;
  }
  phase_timers::Scope timer("index rebuild");
  buildNeuronIndex(use_new_seed);
}

// The size check applies only to a default index not yet built. If it or the build throws, the
// flag stays set and a later call tries again. The flag is cleared with release order after the
// build, so a thread that reads it as false with acquire order also sees the finished tables.
void FullyConnectedLayer::buildNeuronIndex(bool use_new_seed) const {
  if (_default_index_unbuilt.load(std::memory_order_acquire)) {
    checkAutotunedTableSize(_dim, _input_dim, _sparsity);
  }
  _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim), use_new_seed);
  _default_index_unbuilt.store(false, std::memory_order_release);
}

// Lets the first use of a frozen index build it, since buildIndexUnlessFrozen no longer will.
// Samples may arrive here together, so the flag is read once without the lock, to keep later
// queries cheap, and again under it, so that only one thread builds.
void FullyConnectedLayer::buildFrozenDefaultIndex() const {
  if (!_index_frozen || !_default_index_unbuilt.load(std::memory_order_acquire)) {
    return;
  }
  // A failure is rethrown once the lock is released.
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(_default_index_build);
    if (_default_index_unbuilt.load(std::memory_order_relaxed)) {
      try {
        buildNeuronIndex(/* use_new_seed= */ false);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Indexes the current weights again under the hash functions in use; reconstructHashFunctions asks
// for a new seed as well.
void FullyConnectedLayer::rebuildHashTables() { buildIndexUnlessFrozen(false); }

void FullyConnectedLayer::reconstructHashFunctions() { buildIndexUnlessFrozen(true); }

void FullyConnectedLayer::setSparsity(float sparsity, bool rebuild_hash_tables,
                                      bool experimental_autotune) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // too.
  if (sparsity > 1.0F || !(sparsity > 0.0F)) {
    throw std::invalid_argument("sparsity must be between 0 exclusive and 1 inclusive.");
  }
  storeNeuronMajor();
  // Compared as a double, 0.2F is about 0.200000003, so a sparsity of exactly 0.2F already warns.
  if (sparsity < 1.0F && static_cast<double>(sparsity) > 0.2) {
    std::cout << "WARNING: Using large sparsity value " << sparsity
              << " in Layer, consider decreasing sparsity" << std::endl;
  }

  // These cases compare the new sparsity with the old one, so _sparsity is assigned only after
  // them. Staying dense touches no index.
  if (sparsity < 1.0F && _sparsity == 1.0F) {
    auto config =
        DWTASamplingConfig::autotune(static_cast<uint32_t>(_dim), sparsity, experimental_autotune);
    _neuron_index =
        config->makeNeuronIndex(static_cast<uint32_t>(_dim), static_cast<uint32_t>(_input_dim));
  } else if (sparsity == 1.0F && _sparsity < 1.0F) {
    _neuron_index.reset();
    _default_index_unbuilt = false;
  } else if (sparsity < 1.0F && _sparsity < 1.0F && rebuild_hash_tables && _neuron_index) {
    // Between two sparse settings the index is retuned only on request; otherwise it stays and
    // only the number of active neurons changes.
    _neuron_index->autotuneForNewSparsity(static_cast<uint32_t>(_dim),
                                          static_cast<uint32_t>(_input_dim), sparsity,
                                          experimental_autotune);
  }
  _sparsity = sparsity;
  _sparse_dim = sparseDimFor(_dim, sparsity);
}

// A null index is accepted and leaves the layer able to compute dense outputs only. A given one is
// filled from the current weights at once, even in a frozen layer, so no deferred build remains.
void FullyConnectedLayer::setNeuronIndex(NeuronIndexPtr neuron_index) {
  storeNeuronMajor();
  _neuron_index = std::move(neuron_index);
  _default_index_unbuilt = false;
  if (_neuron_index) {
    _neuron_index->buildIndex(_weights, static_cast<uint32_t>(_dim), /* use_new_seed= */ false);
  }
}

// From here on the rebuilding methods and setWeights leave the index as it is. A default index
// that was never built is still built once, on first use.
void FullyConnectedLayer::freezeHashTables(bool insert_labels_if_not_found) {
  _index_frozen = true;
  if (insert_labels_if_not_found && _neuron_index) {
    _neuron_index->insertLabelsIfNotFound();
  }
}

std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
FullyConnectedLayer::getHashTable() const {
  // The typeid comparison demands exactly LshIndex, not a class derived from it, which makes the
  // static_cast valid. Any other index, or none, yields two null pointers.
  if (_neuron_index && typeid(*_neuron_index) == typeid(LshIndex)) {
    buildFrozenDefaultIndex();
    const auto& index = static_cast<const LshIndex&>(*_neuron_index);
    return {index.hashFn(), index.hashTable()};
  }
  return {nullptr, nullptr};
}

// The pair is checked in full before the layer changes, so a refused call leaves it as it was.
// Table count and range must match for a hash to name a bucket the table has, and the largest
// stored id must be a neuron of this layer.
void FullyConnectedLayer::setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                                       std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  if (!hash_fn || !hash_table) {
    throw std::invalid_argument("Cannot set a null hash function or hash table.");
  }
  if (hash_fn->numTables() != hash_table->numTables()) {
    throw std::invalid_argument("Hash function returning " + std::to_string(hash_fn->numTables()) +
                                "hashes cannot be used used with a hash table with " +
                                std::to_string(hash_table->numTables()) + " tables.");
  }
  if (hash_fn->range() != hash_table->range()) {
    throw std::invalid_argument("Hash function with range " + std::to_string(hash_fn->range()) +
                                " cannot be used with hash table with range " +
                                std::to_string(hash_table->range()) + ".");
  }
  uint32_t max_neuron = hash_table->maxElement();
  if (max_neuron >= _dim) {
    throw std::invalid_argument("Hash table containing neuron index " + std::to_string(max_neuron) +
                                " cannot be used in fully connected layer with dimension " +
                                std::to_string(_dim) + ".");
  }
  storeNeuronMajor();
  // The table is taken with the neurons it already holds; unlike setNeuronIndex, nothing is built
  // from the weights.
  _neuron_index = std::make_shared<LshIndex>(static_cast<uint32_t>(_dim), std::move(hash_fn),
                                             std::move(hash_table));
  _default_index_unbuilt = false;
}

// Returns a copy of one neuron's weights. Neuron-major they are one contiguous run, so neuron 2
// with 5 inputs starts at float 10; input-major they are gathered from one place in each input's
// row. The layer is not reordered.
std::vector<float> FullyConnectedLayer::neuronWeights(uint32_t neuron_id) const {
  if (neuron_id >= _dim) {
    throw std::invalid_argument(
        "Passed in neuron_id too large for this layer. Should be less than the output dim of " +
        std::to_string(_dim) + ".");
  }
  if (_input_major) {
    std::vector<float> row(_input_dim);
    for (uint64_t input = 0; input < _input_dim; input++) {
      row[input] = inputRow(input)[neuron_id];
    }
    return row;
  }
  auto row = _weights.begin() + static_cast<std::ptrdiff_t>(neuron_id * _input_dim);
  return {row, row + static_cast<std::ptrdiff_t>(_input_dim)};
}

// Expects dim * input_dim floats, neuron by neuron. The order is restored first, which also brings
// gradients and optimiser state back with it, and the index is rebuilt afterwards because it was
// built from the old weights.
void FullyConnectedLayer::setWeights(const float* weights) {
  storeNeuronMajor();
  std::copy_n(weights, _weights.size(), _weights.begin());
  rebuildHashTables();
}

// The biases take no part in the index and have the same order in both layouts, so copying them is
// enough.
void FullyConnectedLayer::setBiases(const float* biases) {
  std::copy_n(biases, _biases.size(), _biases.begin());
}

void FullyConnectedLayer::setWeightGradients(const float* weight_gradients) {
  storeNeuronMajor();
  // The log is applied rather than dropped because in neuron-major order it carries bias gradients
  // too, and these must survive. Left in place, its weight gradients would later be added to the
  // new ones.
  applyLoggedGradients();
  _weight_gradients.assign(weight_gradients, weight_gradients + _weights.size());
  _weight_gradients_clear = false;
}

// Applied first for the same reason the other way round: the weight gradients in the log are kept,
// while the bias gradients are replaced.
void FullyConnectedLayer::setBiasGradients(const float* bias_gradients) {
  applyLoggedGradients();
  _bias_gradients.assign(bias_gradients, bias_gradients + _biases.size());
}

}  // namespace kestrin::vorn
