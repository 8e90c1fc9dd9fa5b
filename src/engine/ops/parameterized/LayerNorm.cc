/*
 * Standardises each sample's vector by its own mean and deviation, then trains a scale and a shift
 * per neuron. An op starts empty, from raw arrays or from an archive; apply then fixes or checks
 * its dimension and wraps it in a Computation. forward and backpropagate handle one sample per
 * call and each derive the statistics afresh from the input activations. Parameter gradients
 * gather in two buffers shared by the samples, which initOptimizer or the legacy load must size
 * before backpropagate adds to them, and updateParameters passes them to the optimisers.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/LayerNorm.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/LegacySave.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kLayerNormType = "layer_norm";

// Must stay below kLayerNormType: statics of one source file are initialised in the order they are
// defined, and this one reads that string.
const Op::ArchiveReaders::Registration kLayerNormReader(kLayerNormType, LayerNorm::fromArchive);

std::atomic<uint32_t> layer_norm_count{0};

// Added under the square root, which keeps sigma at about 0.001 or more. A constant vector such as
// 5, 5, 5 has variance 0 and normalises to 0 / 0.001 = 0 instead of 0 / 0.
constexpr float kVarianceEpsilon = 1e-6F;

struct Moments {
  float mean;
  float sigma;
};

// Population statistics over the vector's entries, in two passes.
Moments moments(const VornVector& x) {
  // Only stored entries count: a sparse vector with activations 1 and 3 has mean 2 whatever its
  // full dimension, as inactive neurons are not averaged in as zeros. A length of 0 would divide
  // by zero, so forward and backpropagate return before getting here.
  float sum = 0.0F;
  for (uint32_t k = 0; k < x.len; k++) {
    sum += x.activations[k];
  }
  float mean = sum / static_cast<float>(x.len);
  float squares = 0.0F;
  for (uint32_t k = 0; k < x.len; k++) {
    float centred = x.activations[k] - mean;
    squares += centred * centred;
  }
  // Entries 1, 2, 3, 4 have mean 2.5 and squared deviations summing to 5, so the variance is 1.25
  // and sigma about 1.118.
  float variance = squares / static_cast<float>(x.len);
  return {mean, std::sqrt(variance + kVarianceEpsilon)};
}

// The output vector of a sample must hold exactly the input's entries.
void checkMatchingVectors(const VornVector& x, const VornVector& y) {
  // Equal lengths are not enough, because forward writes y.active_neurons whenever x is sparse.
  if (x.len != y.len || x.isDense() != y.isDense()) {
    auto describe = [](const VornVector& vector) {
      return std::to_string(vector.len) + (vector.isDense() ? " dense" : " sparse");
    };
    throw std::invalid_argument("LayerNorm received an input vector of " + describe(x) +
                                " entries for an output vector of " + describe(y) + " entries.");
  }
}

// Relaxed order is enough to lose no addition, but it orders nothing else: a reader of the total
// needs its own synchronisation with the adding threads. The order of additions can vary, and with
// it the rounding of the sum.
void atomicAdd(float& target, float value) {
  std::atomic_ref<float>(target).fetch_add(value, std::memory_order_relaxed);
}

template <bool kDense>
void normalize(const VornVector& x, VornVector& y, const std::vector<float>& gamma,
               const std::vector<float>& beta) {
  auto [mean, sigma] = moments(x);
  for (uint32_t k = 0; k < x.len; k++) {
    // k is a position in the vector, while gamma and beta are indexed by neuron. If the active
    // neurons are 7 and 2, position 0 uses gamma[7].
    uint32_t neuron = x.activeNeuronAtIndex<kDense>(k);
    y.activations[k] = (x.activations[k] - mean) * gamma[neuron] / sigma + beta[neuron];
  }
}

// Without `parameter_gradients` only the input's gradients are added.
template <bool kDense>
void backpropagateNormalization(VornVector& x, const VornVector& y, const std::vector<float>& gamma,
                                std::vector<float>& gamma_grad, std::vector<float>& beta_grad,
                                bool parameter_gradients) {
  // Gives the forward pass's values only while x.activations is unchanged since then.
  auto [mean, sigma] = moments(x);
  float n = static_cast<float>(x.len);
  // Every output depends on every input through the mean and sigma, so these two sums must be
  // complete before any input gradient is formed. They also keep the work linear in the length
  // instead of quadratic.
  float sum_grad = 0.0F;
  float sum_grad_x_hat = 0.0F;
  for (uint32_t k = 0; k < x.len; k++) {
    float x_hat = (x.activations[k] - mean) / sigma;
    float grad = gamma[x.activeNeuronAtIndex<kDense>(k)] * y.gradients[k];
    sum_grad += grad;
    sum_grad_x_hat += x_hat * grad;
  }
  for (uint32_t l = 0; l < x.len; l++) {
    uint32_t neuron = x.activeNeuronAtIndex<kDense>(l);
    float x_hat = (x.activations[l] - mean) / sigma;
    if (x.hasGradients()) {
      float grad = gamma[neuron] * y.gradients[l];
      // From d x_hat_k / d x_l = ([k = l] - 1/n - x_hat_k * x_hat_l / n) / sigma, summed over k.
      // For x = 1, 3 with gamma 1 and output gradients 1, 0, x_hat is about -1, 1 and the sums are
      // 1 and -1, so entry 0 gets (2 - 1 - 1) / 2 = 0: two distinct entries normalise to nearly
      // the same pair whatever their values.
      x.gradients[l] += (n * grad - sum_grad - x_hat * sum_grad_x_hat) / (n * sigma);
    }
    if (parameter_gradients) {
      atomicAdd(gamma_grad[neuron], x_hat * y.gradients[l]);
      atomicAdd(beta_grad[neuron], y.gradients[l]);
    }
  }
}

// dim() reports gamma's length alone and both passes index beta with the same neuron, so a shorter
// beta would be read past its end.
void checkEqualLengths(size_t gamma_size, size_t beta_size) {
  if (gamma_size != beta_size) {
    throw std::runtime_error("LayerNorm has " + std::to_string(gamma_size) + " gamma values but " +
                             std::to_string(beta_size) + " beta values.");
  }
}

}  // namespace

LayerNorm::LayerNorm() : Op(nextName("layer_norm_", layer_norm_count)) {}

LayerNorm::LayerNorm(std::string name, std::vector<float> gamma, std::vector<float> beta)
    : Op(std::move(name)), _gamma(std::move(gamma)), _beta(std::move(beta)) {}

// The constructors are private, so std::make_shared could not call them.
std::shared_ptr<LayerNorm> LayerNorm::make() { return std::shared_ptr<LayerNorm>(new LayerNorm()); }

std::shared_ptr<LayerNorm> LayerNorm::make(const float* gamma, const float* beta, uint32_t dim) {
  std::shared_ptr<LayerNorm> op(new LayerNorm());
  op->_gamma.assign(gamma, gamma + dim);
  op->_beta.assign(beta, beta + dim);
  return op;
}

std::shared_ptr<LayerNorm> LayerNorm::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  const ar::ParameterReference& gamma = archive.get("gamma")->param();
  const ar::ParameterReference& beta = archive.get("beta")->param();
  assertOpType(archive, kLayerNormType);
  size_t dim = gamma.loadedParameter()->size();
  checkEqualLengths(dim, beta.loadedParameter()->size());

  // Built before the parameters are moved out of the archive, so a failure here leaves them where
  // they are.
  std::unique_ptr<Optimizer> gamma_optimizer;
  std::unique_ptr<Optimizer> beta_optimizer;
  if (archive.contains("gamma_optimizer")) {
    gamma_optimizer = Optimizer::fromArchive(*archive.get("gamma_optimizer"), 1, dim);
  }
  if (archive.contains("beta_optimizer")) {
    beta_optimizer = Optimizer::fromArchive(*archive.get("beta_optimizer"), 1, dim);
  }

  std::shared_ptr<LayerNorm> op(
      new LayerNorm(name, gamma.moveLoadedParameter(), beta.moveLoadedParameter()));
  op->_gamma_optimizer = std::move(gamma_optimizer);
  op->_beta_optimizer = std::move(beta_optimizer);
  return op;
}

void LayerNorm::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool training) {
  const VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& y = output->getVector(index_in_batch);
  if (x.len == 0) {
    return;
  }
  checkMatchingVectors(x, y);
  if (x.isDense()) {
    normalize<true>(x, y, _gamma, _beta);
  } else {
    // Keeps the input's order, so position k means the same neuron in both vectors; backpropagate
    // pairs x.activations[k] with y.gradients[k] on that basis.
    std::copy_n(x.active_neurons, x.len, y.active_neurons);
    normalize<false>(x, y, _gamma, _beta);
  }
}

void LayerNorm::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                              uint32_t index_in_batch) {
  VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  const VornVector& y = output->getVector(index_in_batch);
  if (x.len == 0) {
    return;
  }
  checkMatchingVectors(x, y);
  if (x.isDense()) {
    backpropagateNormalization<true>(x, y, _gamma, _gamma_grad, _beta_grad, !_training_state_held);
  } else {
    backpropagateNormalization<false>(x, y, _gamma, _gamma_grad, _beta_grad, !_training_state_held);
  }
}

void LayerNorm::updateParameters(float learning_rate, uint32_t train_steps) {
  // Both optimisers are dereferenced unchecked, so initOptimizer must have run, or a load must
  // have restored the pair.
  _gamma_optimizer->updateDense(_gamma, _gamma_grad, train_steps, learning_rate);
  _beta_optimizer->updateDense(_beta, _beta_grad, train_steps, learning_rate);
}

void LayerNorm::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                              bool replace_existing) {
  if (!_gamma_optimizer || !_beta_optimizer || replace_existing) {
    _gamma_optimizer = factory->makeOptimizer(1, _gamma.size());
    _beta_optimizer = factory->makeOptimizer(1, _beta.size());
  }
  _gamma_grad.assign(_gamma.size(), 0.0F);
  _beta_grad.assign(_beta.size(), 0.0F);
}

uint64_t LayerNorm::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                      const TrainingBatch&) const {
  uint64_t bytes = 0;
  // The same condition as in initOptimizer; the two must change together or the estimate stops
  // matching what is allocated.
  if (!_gamma_optimizer || !_beta_optimizer || replace_existing) {
    bytes += factory.stateBytes(1, _gamma.size(), sizeName()) +
             factory.stateBytes(1, _beta.size(), sizeName());
  }
  return bytes + assignBytes(_gamma_grad, _gamma.size()) + assignBytes(_beta_grad, _beta.size());
}

std::optional<uint32_t> LayerNorm::nonzeros(const ComputationList& inputs,
                                            bool use_sparsity) const {
  return inputs.at(0)->nonzeros(use_sparsity);
}

// Lines up by position with parameters(). Both buffers stay empty after fromArchive until
// initOptimizer sizes them.
std::vector<std::vector<float>*> LayerNorm::gradients() { return {&_gamma_grad, &_beta_grad}; }

std::vector<std::vector<float>*> LayerNorm::parameters() { return {&_gamma, &_beta}; }

ComputationPtr LayerNorm::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected LayerNorm op to have one input.");
  }
  return apply(inputs.front());
}

uint64_t LayerNorm::applicationBytes(uint64_t dim) {
  return util::arrayBytes({2, dim}, sizeof(float), "dim") + sharedObjectBytes<Computation>() +
         sizeof(ComputationPtr);
}

ComputationPtr LayerNorm::apply(const ComputationPtr& input) {
  std::shared_ptr<LayerNorm> self = shared_from_this();
  // An empty gamma is the mark of an op not yet sized.
  if (_gamma.empty()) {
    // An input's dimension may be any caller's, with no array behind it yet.
    util::checkedArrayBytes({applicationBytes(input->dim())}, 1, "dim");
    _gamma.assign(input->dim(), 1.0F);
    _beta.assign(input->dim(), 0.0F);
  } else if (input->dim() != _gamma.size()) {
    throw std::invalid_argument("Cannot apply LayerNorm op for input with dimension " +
                                std::to_string(_gamma.size()) + " to input with dimension " +
                                std::to_string(input->dim()) + ".");
  }
  return Computation::make(std::move(self), {input});
}

ar::ArchivePtr LayerNorm::toArchive(bool with_optimizer) {
  std::shared_ptr<LayerNorm> self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::str(kLayerNormType));
  map->set("gamma", ar::ParameterReference::make(_gamma, self));
  map->set("beta", ar::ParameterReference::make(_beta, self));
  if (with_optimizer && _gamma_optimizer && _beta_optimizer) {
    map->set("gamma_optimizer", _gamma_optimizer->toArchive(self));
    map->set("beta_optimizer", _beta_optimizer->toArchive(self));
  }
  return map;
}

void LayerNorm::summary(std::ostream& output, const ComputationList& inputs,
                        const Computation& computation) const {
  output << "LayerNorm(" << name() << "): " << inputs.at(0)->name() << " -> " << computation.name();
}

template <class Archive>
void LayerNorm::save(Archive&) const {
  // Nothing is written to the archive before this call.
  refuseLegacySave();
}

template <class Archive>
void LayerNorm::load(Archive& archive) {
  std::vector<float> gamma;
  std::vector<float> beta;
  std::optional<LegacyOptimizerState> gamma_record;
  std::optional<LegacyOptimizerState> beta_record;
  // Reads into locals first, so a length mismatch or a refused optimiser record leaves this op's
  // own parameters, gradients and optimisers as they were.
  archive(cereal::base_class<Op>(this), gamma, beta, gamma_record, beta_record);
  checkEqualLengths(gamma.size(), beta.size());

  // An absent record leaves the optimiser to be made by the model's factory.
  std::unique_ptr<Optimizer> gamma_optimizer;
  std::unique_ptr<Optimizer> beta_optimizer;
  if (gamma_record) {
    gamma_optimizer = Adam::fromOldOptimizer(std::move(*gamma_record), 1, gamma.size());
  }
  if (beta_record) {
    beta_optimizer = Adam::fromOldOptimizer(std::move(*beta_record), 1, beta.size());
  }

  // Must precede the moves below, which leave the local vectors without a dependable size.
  _gamma_grad.assign(gamma.size(), 0.0F);
  _beta_grad.assign(beta.size(), 0.0F);
  _gamma = std::move(gamma);
  _beta = std::move(beta);
  _gamma_optimizer = std::move(gamma_optimizer);
  _beta_optimizer = std::move(beta_optimizer);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(LayerNorm)

}  // namespace kestrin::vorn

// The string identifies the type in cereal's polymorphic streams and differs from the C++ name, so
// renaming either must not alter it, or streams that carry it no longer load.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::LayerNorm, "kestrin::vorn::nn::ops::LayerNorm")
