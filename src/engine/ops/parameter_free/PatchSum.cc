/*
 * Adds the patches of an input onto each other, so that position j of the output collects position
 * j of each patch. A dense input is walked patch by patch, a sparse one entry by entry, its ids
 * already saying where in the output they go. The backward pass mirrors this, handing the gradient
 * of an output position to each entry that was added there. The constructor and the binary loader
 * both run the shape check, so the rest of the code can rely on the product of the two dimensions.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/PatchSum.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kPatchSumType = "patch_sum";

std::atomic<uint32_t> patch_sum_count{0};

// Must stay below kPatchSumType: the objects of one file are initialised from top to bottom, and
// the registration reads the string while the program starts.
const Op::ArchiveReaders::Registration kPatchSumReader(kPatchSumType, PatchSum::fromArchive);

// Each factor below 2^32, so that n_patches x patch_dim, which the input's
// length is checked against, cannot wrap around to a small value.
void checkShape(uint64_t n_patches, uint64_t patch_dim) {
  util::checkedNarrow(n_patches, "n_patches");
  util::checkedNarrow(patch_dim, "patch_dim");
}

}  // namespace

PatchSum::PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim)
    : ParameterFreeOp(std::move(name)), _n_patches(n_patches), _patch_dim(patch_dim) {
  checkShape(_n_patches, _patch_dim);
}

std::shared_ptr<PatchSum> PatchSum::make(uint64_t n_patches, uint64_t patch_dim) {
  return std::shared_ptr<PatchSum>(
      new PatchSum(nextName("patch_sum_", patch_sum_count), n_patches, patch_dim));
}

ComputationPtr PatchSum::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected PatchSum op to have one input.");
  }
  uint32_t input_dim = inputs[0]->dim();
  if (input_dim != _n_patches * _patch_dim) {
    throw std::invalid_argument("Cannot apply PatchSum expecting " + std::to_string(_n_patches) +
                                " patches of dim " + std::to_string(_patch_dim) +
                                " to input with dim " + std::to_string(input_dim) + ".");
  }
  return Computation::make(shared_from_this(), inputs);
}

// The sample's own vector is checked apart from the dimension seen in `apply`, because the dense
// loops run over n_patches x patch_dim values whatever its len says.
void PatchSum::checkDenseLength(const VornVector& input) const {
  if (input.len != _n_patches * _patch_dim) {
    throw std::invalid_argument("Expected input to patch dim to have " +
                                std::to_string(_n_patches * _patch_dim) + " elements, but found " +
                                std::to_string(input.len) + " elements.");
  }
}

// The id indexes the output directly: with patch_dim 4, ids 0 to 3 pass and 4 is refused, not
// taken as position 0 of a second patch.
void PatchSum::checkSparseId(uint32_t id) const {
  if (id >= _patch_dim) {
    throw std::invalid_argument("Cannot sum sparse index " + std::to_string(id) +
                                " in PatchSum for patch_dim=" + std::to_string(_patch_dim) + ".");
  }
}

void PatchSum::forward(const ComputationList& inputs, const TensorPtr& output,
                       uint32_t index_in_batch, bool /*training*/) {
  const VornVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& sum = output->getVector(index_in_batch);
  // Both paths below add into the output, so it has to start at 0.
  std::fill_n(sum.activations, sum.len, 0.0F);

  if (input.isDense()) {
    checkDenseLength(input);
    // Two patches of 3 values over [1, 2, 3, 4, 5, 6] give [5, 7, 9].
    for (uint64_t patch = 0; patch < _n_patches; patch++) {
      const float* values = input.activations + patch * _patch_dim;
      for (uint64_t j = 0; j < _patch_dim; j++) {
        sum.activations[j] += values[j];
      }
    }
    return;
  }
  // With patch_dim 3, ids [0, 2, 0] and values [1, 5, 2] give [3, 0, 5].
  for (uint32_t k = 0; k < input.len; k++) {
    checkSparseId(input.active_neurons[k]);
    sum.activations[input.active_neurons[k]] += input.activations[k];
  }
}

void PatchSum::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch) {
  VornVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  if (!input.hasGradients()) {
    return;
  }
  const float* sum_gradients = output->getVector(index_in_batch).gradients;

  if (input.isDense()) {
    checkDenseLength(input);
    for (uint64_t patch = 0; patch < _n_patches; patch++) {
      float* gradients = input.gradients + patch * _patch_dim;
      for (uint64_t j = 0; j < _patch_dim; j++) {
        gradients[j] += sum_gradients[j];
      }
    }
    return;
  }
  // Input gradients are indexed by entry, output gradients by id: with ids [0, 2, 0], entries 0
  // and 2 both receive the gradient of output position 0.
  for (uint32_t k = 0; k < input.len; k++) {
    checkSparseId(input.active_neurons[k]);
    input.gradients[k] += sum_gradients[input.active_neurons[k]];
  }
}

ar::ArchivePtr PatchSum::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kPatchSumType));
  map->set("n_patches", ar::u64(_n_patches));
  map->set("patch_dim", ar::u64(_patch_dim));
  return map;
}

void PatchSum::summary(std::ostream& output, const ComputationList& inputs,
                       const Computation& computation) const {
  output << "PatchSum(" << name() << "): " << inputs.at(0)->name() << " -> " << computation.name()
         << "[n_patches=" << _n_patches << ", patch_dim=" << _patch_dim << "]";
}

std::shared_ptr<Op> PatchSum::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  uint64_t n_patches = archive.getAs<uint64_t>("n_patches");
  uint64_t patch_dim = archive.getAs<uint64_t>("patch_dim");
  assertOpType(archive, kPatchSumType);
  return std::shared_ptr<PatchSum>(new PatchSum(name, n_patches, patch_dim));
}

template <class Archive>
void PatchSum::save(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _n_patches, _patch_dim);
}

template <class Archive>
void PatchSum::load(Archive& archive) {
  // Read into locals first, so that a refused shape does not reach the fields. The default
  // constructor used by the loader runs no check of its own.
  uint64_t n_patches = 0;
  uint64_t patch_dim = 0;
  archive(cereal::base_class<Op>(this), n_patches, patch_dim);
  checkShape(n_patches, patch_dim);
  _n_patches = n_patches;
  _patch_dim = patch_dim;
}

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::PatchSum, "kestrin::vorn::PatchSum")
