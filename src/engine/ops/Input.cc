/*
 * Implements a graph node that computes nothing: make wraps a newly numbered op in a computation
 * without inputs, and the calls that would run, train, reapply or archive it throw. Its summary
 * line and the legacy binary body, written by save and read by load, remain usable.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/Input.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>

#include <stdexcept>

namespace kestrin::vorn {

namespace {

std::atomic<uint32_t> input_count{0};

}  // namespace

Input::Input(uint32_t dim, std::optional<uint32_t> nonzeros)
    : Op(nextName("input_", input_count)), _dim(dim), _nonzeros(nonzeros) {}

ComputationPtr Input::make(uint32_t dim) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Input> op(new Input(dim, std::nullopt));
  return Computation::make(op, {});
}

void Input::forward(const ComputationList&, const TensorPtr&, uint32_t, bool) {
  throw std::runtime_error("Forward should not be called on input op.");
}

void Input::backpropagate(const ComputationList&, const TensorPtr&, uint32_t) {
  throw std::runtime_error("Backpropagate should not be called on input op.");
}

void Input::updateParameters(float, uint32_t) {
  throw std::runtime_error("UpdateParameters should not be called on input op.");
}

void Input::initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool) {
  throw std::runtime_error("InitOptimizer should not be called on input op.");
}

ComputationPtr Input::apply(const ComputationList&) {
  throw std::runtime_error("apply should not be called on Input.");
}

ar::ArchivePtr Input::toArchive(bool) {
  throw std::runtime_error("toArchive should not be called on Input.");
}

void Input::summary(std::ostream& output, const ComputationList&,
                    const Computation& computation) const {
  const std::string& name = computation.name();
  output << "Input -> " << name << " [dim=" << _dim << "]";
}

template <class Archive>
void Input::save(Archive& archive) const {
  // The order is the format, so load must list the same fields in the same order.
  archive(cereal::base_class<Op>(this), _dim, _nonzeros);
}

template <class Archive>
void Input::load(Archive& archive) {
  archive(cereal::base_class<Op>(this), _dim, _nonzeros);
}

// Tests and older bodies write the body alone, not only through a pointer.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Input)

}  // namespace kestrin::vorn

// This name is written to archives that hold the op through a base pointer and is looked up on
// reading, so it must stay even though it differs from the C++ path.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Input, "kestrin::vorn::nn::ops::Input")
