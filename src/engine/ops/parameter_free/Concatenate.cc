/*
 * Copies several input vectors one after another into a single output vector per sample, and on
 * the way back adds each stretch of the output gradient to the input it came from. The first apply
 * with inputs stores their dimensions and the running sums of these; later applies are checked
 * against them. Forward and backward walk the inputs in the same order with a running position.
 * That position counts stored entries, while the stored sums shift neuron ids, and the two drift
 * apart once an input is sparse. The archive map leaves the dimensions out, whereas the cereal
 * body carries them and is checked on load.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/Concatenate.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>

#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kConcatenateType = "concat";

// Loaders draw from this counter too, so the numbers in default names can have gaps.
std::atomic<uint32_t> concatenate_count{0};

// Initialised after kConcatenateType because it stands below it; the registration reads that
// string, so the order of the two must stay.
const Op::ArchiveReaders::Registration kConcatenateReader(kConcatenateType,
                                                          Concatenate::fromArchive);

// The model sizes the output for the inputs' vectors, but a caller's input
// batch can hold more non-zeros than a legacy input declared: refuse it
// rather than write past the output.
void checkFits(uint64_t end, uint32_t output_len) {
  if (end > output_len) {
    throw std::runtime_error(
        "Concatenate received input vectors with more entries than its "
        "output of " +
        std::to_string(output_len) + " entries holds.");
  }
}

}  // namespace

Concatenate::Concatenate() : ParameterFreeOp(nextName("concat_", concatenate_count)) {}

std::shared_ptr<Concatenate> Concatenate::make() {
  // The constructor is private, out of reach of std::make_shared. The op must be owned by a
  // shared_ptr before apply, which calls shared_from_this.
  return std::shared_ptr<Concatenate>(new Concatenate());
}

ComputationPtr Concatenate::apply(const ComputationList& inputs) {
  // Empty dimensions mean "not applied yet", so an apply without inputs records nothing and the
  // next one still counts as the first.
  if (_input_dims.empty()) {
    record(inputs);
  } else {
    checkMatches(inputs);
  }
  return Computation::make(shared_from_this(), inputs);
}

// Inputs of dimension 3, 5 and 2 give offsets 0, 3 and 8 and a total of 10. The lists are built in
// locals and moved in after the total is checked, so a refused total leaves the op unapplied.
void Concatenate::record(const ComputationList& inputs) {
  std::vector<uint32_t> input_dims;
  std::vector<uint32_t> neuron_offsets;
  uint64_t offset = 0;
  for (const ComputationPtr& input : inputs) {
    input_dims.push_back(input->dim());
    // The cast can lose high bits once the sum has grown too large, but the total is at least as
    // large as this offset and is checked before the offsets are kept.
    neuron_offsets.push_back(static_cast<uint32_t>(offset));
    offset += input->dim();
  }
  // Output ids are 32-bit: a sum that wraps would alias the inputs' neurons.
  util::checkedNarrow(offset, "dim");
  _input_dims = std::move(input_dims);
  _neuron_offsets = std::move(neuron_offsets);
}

void Concatenate::checkMatches(const ComputationList& inputs) const {
  if (inputs.size() != _input_dims.size()) {
    throw std::invalid_argument("Cannot apply Concatenate op expecting " +
                                std::to_string(_input_dims.size()) + " inputs to " +
                                std::to_string(inputs.size()) + " inputs.");
  }
  // Compared position by position: the same dimensions in another order are refused, since the
  // offsets depend on the order.
  for (size_t i = 0; i < inputs.size(); i++) {
    uint32_t dim = inputs[i]->dim();
    if (dim != _input_dims[i]) {
      throw std::invalid_argument("Expected input at index " + std::to_string(i) +
                                  " to Concatenate op to have dim " +
                                  std::to_string(_input_dims[i]) + " but received input with dim " +
                                  std::to_string(dim) + ".");
    }
  }
}

void Concatenate::forward(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch, bool /*training*/) {
  VornVector& out = output->getVector(index_in_batch);
  const bool dense_output = out.isDense();
  uint32_t pos = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const VornVector& v = inputs[i]->tensor()->getVector(index_in_batch);
    const uint32_t len = v.len;
    // Widened before adding, so that the sum cannot wrap and slip under the limit.
    checkFits(static_cast<uint64_t>(pos) + len, out.len);
    std::copy_n(v.activations, len, out.activations + pos);
    // In a dense output the position is the id, so only a sparse output needs ids written. With an
    // offset of 3, a sparse input's id 1 becomes 4, and a dense input of 5 values gets 3 to 7.
    if (!dense_output) {
      uint32_t* ids = out.active_neurons + pos;
      const uint32_t offset = _neuron_offsets[i];
      if (v.isDense()) {
        std::iota(ids, ids + len, offset);
      } else {
        for (uint32_t k = 0; k < len; k++) {
          ids[k] = offset + v.active_neurons[k];
        }
      }
    }
    pos += len;
  }
}

void Concatenate::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                uint32_t index_in_batch) {
  const VornVector& out = output->getVector(index_in_batch);
  uint32_t pos = 0;
  for (const ComputationPtr& input : inputs) {
    VornVector& v = input->tensor()->getVector(index_in_batch);
    const uint32_t len = v.len;
    checkFits(static_cast<uint64_t>(pos) + len, out.len);
    if (v.hasGradients()) {
      const float* slice = out.gradients + pos;
      for (uint32_t k = 0; k < len; k++) {
        v.gradients[k] += slice[k];
      }
    }
    // Advances for an input without gradients as well; otherwise the inputs after it would read
    // the wrong slice.
    pos += len;
  }
}

uint32_t Concatenate::dim() const {
  // The 32-bit sum cannot wrap, because both record and load refuse dimensions whose total does
  // not fit.
  return std::accumulate(_input_dims.begin(), _input_dims.end(), uint32_t{0});
}

std::optional<uint32_t> Concatenate::nonzeros(const ComputationList& inputs,
                                              bool use_sparsity) const {
  uint32_t total = 0;
  for (const ComputationPtr& input : inputs) {
    std::optional<uint32_t> nonzeros = input->nonzeros(use_sparsity);
    if (!nonzeros) {
      throw std::runtime_error("Cannot concatenate input without specifying num_nonzeros.");
    }
    total += *nonzeros;
  }
  return total;
}

ar::ArchivePtr Concatenate::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kConcatenateType));
  return map;
}

void Concatenate::summary(std::ostream& output, const ComputationList& inputs,
                          const Computation& computation) const {
  output << "Concatenate(" << name() << "): (";
  for (size_t i = 0; i < inputs.size(); i++) {
    output << (i == 0 ? "" : ", ") << inputs[i]->name();
  }
  output << ") -> " << computation.name();
}

std::shared_ptr<Concatenate> Concatenate::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, kConcatenateType);
  std::shared_ptr<Concatenate> op(new Concatenate());
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

template <class Archive>
void Concatenate::save(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _input_dims, _neuron_offsets);
}

template <class Archive>
void Concatenate::load(Archive& archive) {
  std::vector<uint32_t> input_dims;
  std::vector<uint32_t> neuron_offsets;
  // The lists go into locals, so a refused archive leaves the op's dimensions and offsets as they
  // were. The order of the fields must match save.
  archive(cereal::base_class<Op>(this), input_dims, neuron_offsets);

  // The forward pass trusts the offsets to place every input's neurons
  // within the output.
  uint64_t offset = 0;
  // A difference in length ends the loop before it starts, so no offset is read past the end.
  // Dimensions 3 and 5 pass with offsets 0 and 3 and fail with 0 and 4.
  bool consistent = input_dims.size() == neuron_offsets.size();
  for (size_t i = 0; consistent && i < input_dims.size(); i++) {
    consistent = neuron_offsets[i] == offset;
    offset += input_dims[i];
  }
  if (!consistent || offset > UINT32_MAX) {
    throw std::runtime_error(
        "Corrupt archive: the neuron offsets of a Concatenate op do not "
        "follow from its input dimensions.");
  }
  _input_dims = std::move(input_dims);
  _neuron_offsets = std::move(neuron_offsets);
}

// Tests and older bodies write the body alone, not only through a pointer.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Concatenate)

}  // namespace kestrin::vorn

// Polymorphic cereal archives store this string, which differs from the C++ name. Changing it
// would make archives already written unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Concatenate, "kestrin::vorn::nn::ops::Concatenate")
