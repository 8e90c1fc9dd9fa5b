/*
 * Applies an elementwise function to one input, with the function and its derivative supplied by
 * the Impl parameter. apply fixes the dimension and creates the computation; forward then fills
 * the output position by position, and backpropagate walks the same positions to push gradients
 * back. Archives carry a shared type word plus a label that tells the two activations apart.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/Activation.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "utils/Ascii.h"

namespace kestrin::vorn {

namespace {

const std::string kActivationType = "activation";

// Both activations draw from this one counter, so a ReLU made first and a Tanh made second get
// numbers 1 and 2.
std::atomic<uint32_t> activation_count{0};

// One reader serves both activations: it is registered through Relu, but fromArchive chooses by
// label. kActivationType must stay above it, since statics in a file are initialised in order.
const Op::ArchiveReaders::Registration kActivationReader(kActivationType, Relu::fromArchive);

}  // namespace

template <class Impl>
Activation<Impl>::Activation()
    : ParameterFreeOp(nextName(ascii::toLower(Impl::kLabel) + "_", activation_count)) {}

template <class Impl>
std::shared_ptr<Activation<Impl>> Activation<Impl>::make() {
  return std::shared_ptr<Activation>(new Activation());
}

template <class Impl>
ComputationPtr Activation<Impl>::apply(const ComputationPtr& input) {
  uint32_t input_dim = input->dim();
  // 0 means no dimension yet. The first input sets it and later ones must agree: after an input of
  // 128, one of 64 throws.
  if (_dim == 0) {
    _dim = input_dim;
  } else if (input_dim != _dim) {
    throw std::invalid_argument("Dim mismatch in " + ascii::toLower(Impl::kLabel) + ".");
  }
  return Computation::make(this->shared_from_this(), {input});
}

template <class Impl>
ComputationPtr Activation<Impl>::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected activation op to have single input.");
  }
  return apply(inputs.front());
}

template <class Impl>
void Activation<Impl>::forward(const ComputationList& inputs, const TensorPtr& output,
                               uint32_t index_in_batch, bool /*training*/) {
  const VornVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& result = output->getVector(index_in_batch);
  // A sparse result takes over the input's neuron ids, so position p means the same neuron in both
  // vectors. backpropagate relies on that pairing.
  if (!input.isDense() && input.len != 0) {
    std::copy_n(input.active_neurons, input.len, result.active_neurons);
  }
  for (uint32_t p = 0; p < input.len; p++) {
    result.activations[p] = Impl::forward(input.activations[p]);
  }
}

template <class Impl>
void Activation<Impl>::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                     uint32_t index_in_batch) {
  VornVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  if (!input.hasGradients()) {
    return;
  }
  const VornVector& result = output->getVector(index_in_batch);
  for (uint32_t p = 0; p < input.len; p++) {
    // Adds rather than assigns, because other computations may send gradients to the same input.
    // The derivative comes from the stored output, so forward's result must still be in place.
    input.gradients[p] += Impl::derivativeFromOutput(result.activations[p]) * result.gradients[p];
  }
}

template <class Impl>
std::optional<uint32_t> Activation<Impl>::nonzeros(const ComputationList& inputs,
                                                   bool use_sparsity) const {
  return inputs.at(0)->nonzeros(use_sparsity);
}

template <class Impl>
ar::ArchivePtr Activation<Impl>::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kActivationType));
  map->set("activation", ar::str(Impl::kLabel));
  return map;
}

template <class Impl>
void Activation<Impl>::summary(std::ostream& output, const ComputationList& inputs,
                               const Computation& computation) const {
  output << Impl::kLabel << "(" << name() << "): " << inputs.at(0)->name() << " -> "
         << computation.name();
}

template <class Impl>
std::shared_ptr<Op> Activation<Impl>::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, kActivationType);
  const auto& label = archive.getAs<std::string>("activation");
  std::shared_ptr<Op> op;
  if (label == ReluImpl::kLabel) {
    op = Relu::make();
  } else if (label == TanhImpl::kLabel) {
    op = Tanh::make();
  } else {
    throw std::invalid_argument("Invalid activation '" + label +
                                "' in activation op archive. Expected 'ReLU' "
                                "or 'Tanh'.");
  }
  // make has already drawn a default name and advanced the counter; the archived name replaces it.
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

template <class Impl>
template <class Archive>
void Activation<Impl>::save(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _dim);
}

template <class Impl>
template <class Archive>
void Activation<Impl>::load(Archive& archive) {
  archive(cereal::base_class<Op>(this), _dim);
}

// The member templates are defined in this file, so other files link against these two
// instantiations.
template class Activation<ReluImpl>;
template class Activation<TanhImpl>;

}  // namespace kestrin::vorn

// These strings identify the types in binary archives; changing one would make existing archives
// of that type unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Relu,
                               "kestrin::vorn::Activation<kestrin::vorn::ReluImpl>")
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Tanh, "kestrin::vorn::nn::ops::Tanh")
