/*
 * Applies one fully connected layer to each of several equal, consecutive slices of a dense input
 * and lays the results side by side in the output. The layer's weights are shared by the patches,
 * so each sample runs through it n_patches times in both passes. make and fromArchive build the
 * layer first and then the op around it, and the sizes are checked on construction and after a
 * cereal load. After each optimiser step the schedule is given the layer, to look after its hash
 * tables.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/PatchEmbedding.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <atomic>
#include <ios>
#include <stdexcept>
#include <utility>

#include "engine/layers/FullyConnectedLayerConfig.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kPatchEmbeddingType = "patch_emb";

// Takes its key from the string above, which has to be initialised first and so must stay the
// earlier definition.
const Op::ArchiveReaders::Registration kPatchEmbeddingReader(kPatchEmbeddingType,
                                                             PatchEmbedding::fromArchive);

std::atomic<uint32_t> patch_embedding_count{0};

// Patches are cut by position, entry p * patch_dim onwards, which only works when every entry is
// stored in its place.
void checkDense(const VornVector& input) {
  if (!input.isDense()) {
    throw std::invalid_argument("Expected dense patches.");
  }
}

}  // namespace

PatchEmbedding::PatchEmbedding(std::string name, std::unique_ptr<FullyConnectedLayer> kernel,
                               uint64_t n_patches, uint64_t rebuild_hash_tables,
                               uint64_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _n_patches(n_patches),
      _schedule(rebuild_hash_tables, reconstruct_hash_functions) {
  // Has to run after _kernel is set, since it reads the layer's dimensions; the layer must not be
  // null.
  checkPatches();
}

void PatchEmbedding::checkPatches() const {
  // Vector lengths are 32-bit, so the full input and output sizes must fit as well as the count
  // itself. 70000 patches of embedding dimension 70000 would need 4900000000 entries, above the
  // limit of 4294967295. nonzeros relies on this when it narrows its product.
  uint32_t n_patches_32 = util::checkedNarrow(_n_patches, "n_patches");
  util::checkedProduct(n_patches_32, static_cast<uint32_t>(_kernel->dim()), "n_patches * emb_dim");
  util::checkedProduct(n_patches_32, static_cast<uint32_t>(_kernel->inputDim()),
                       "n_patches * patch_dim");
}

std::shared_ptr<PatchEmbedding> PatchEmbedding::make(uint64_t emb_dim, uint64_t patch_dim,
                                                     uint64_t n_patches, float sparsity,
                                                     const std::string& activation,
                                                     SamplingConfigPtr sampling_config,
                                                     bool use_bias, uint64_t rebuild_hash_tables,
                                                     uint64_t reconstruct_hash_functions) {
  std::string name = nextName("patch_emb_", patch_embedding_count);
  // The autotuner has no rule for a sparsity outside (0, 1], which the layer
  // configuration refuses with its own message.
  if (!sampling_config && sparsity > 0.0F && sparsity <= 1.0F) {
    sampling_config = DWTASamplingConfig::autotune(util::checkedNarrow(emb_dim, "dim"), sparsity,
                                                   /* experimental= */ false);
  }
  // The layer's output is the embedding and its input a single patch. With emb_dim 128, patch_dim
  // 3072 and 49 patches, the op takes 150528 entries and gives 6272.
  FullyConnectedLayerConfig config(emb_dim, sparsity, activation, std::move(sampling_config));
  auto kernel = std::make_unique<FullyConnectedLayer>(
      config, patch_dim, /* disable_sparse_parameter_updates= */ false, use_bias);
  return std::shared_ptr<PatchEmbedding>(new PatchEmbedding(std::move(name), std::move(kernel),
                                                            n_patches, rebuild_hash_tables,
                                                            reconstruct_hash_functions));
}

std::shared_ptr<PatchEmbedding> PatchEmbedding::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  // The layer reads its entries from the op's own archive map, not from a nested one, matching
  // what toArchive writes.
  std::unique_ptr<FullyConnectedLayer> kernel = FullyConnectedLayer::fromArchive(archive);
  uint64_t n_patches = archive.getAs<uint64_t>("n_patches");
  uint64_t rebuild_hash_tables = archive.getAs<uint64_t>("rebuild_hash_tables");
  uint64_t reconstruct_hash_functions = archive.getAs<uint64_t>("reconstruct_hash_functions");
  assertOpType(archive, kPatchEmbeddingType);
  return std::shared_ptr<PatchEmbedding>(new PatchEmbedding(
      name, std::move(kernel), n_patches, rebuild_hash_tables, reconstruct_hash_functions));
}

uint64_t PatchEmbedding::blockSize(const VornVector& output) const {
  // The output's length alone tells whether the pass is sparse, so forward and backpropagate agree
  // without passing a flag. With 49 patches, dim 128 and sparseDim 32, a length of 1568 is below
  // 6272 and gives blocks of 32; a length of 6272 gives blocks of 128.
  return output.len < _n_patches * _kernel->dim() ? _kernel->sparseDim() : _kernel->dim();
}

void PatchEmbedding::forward(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch, bool) {
  const VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  checkDense(x);
  const VornVector& y = output->getVector(index_in_batch);
  uint64_t patch_dim = _kernel->inputDim();
  uint64_t block = blockSize(y);
  for (uint64_t p = 0; p < _n_patches; p++) {
    // The view is a local object, but the layer's results have to land in y, so the chunk must
    // refer to y's storage.
    VornVector patch_output = y.viewChunk(p, block);
    _kernel->forward(x.viewChunk(p, patch_dim), patch_output, /* labels= */ nullptr);
  }
}

void PatchEmbedding::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) {
  const VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  checkDense(x);
  const VornVector& y = output->getVector(index_in_batch);
  uint64_t patch_dim = _kernel->inputDim();
  uint64_t block = blockSize(y);
  for (uint64_t p = 0; p < _n_patches; p++) {
    VornVector patch = x.viewChunk(p, patch_dim);
    VornVector patch_output = y.viewChunk(p, block);
    // A patch without gradients has nowhere to put its input's share, as when the op reads the
    // model's input directly.
    if (patch.hasGradients()) {
      _kernel->backpropagate(patch, patch_output);
    } else {
      _kernel->backpropagateInputLayer(patch, patch_output);
    }
  }
}

uint64_t PatchEmbedding::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                           const TrainingBatch& batch) const {
  TrainingBatch patches = batch;
  // The layer sees each patch as a sample of its own: a batch of 32 with 49 patches counts as
  // 1568.
  patches.samples = batch.samples * _n_patches;
  return _kernel->trainingStepBytes(factory, replace_existing, patches, sizeName());
}

void PatchEmbedding::updateParameters(float learning_rate, uint32_t train_steps) {
  _kernel->updateParameters(learning_rate, train_steps);
  // Comes after the weights have changed, so whatever the schedule rebuilds is based on the new
  // values.
  _schedule.afterUpdate(*_kernel);
}

std::optional<uint32_t> PatchEmbedding::nonzeros(const ComputationList&, bool use_sparsity) const {
  // These are the two lengths that blockSize tells apart. The cast cannot wrap, as checkPatches
  // has bounded the larger product.
  return static_cast<uint32_t>(_n_patches * (use_sparsity ? _kernel->sparseDim() : _kernel->dim()));
}

std::vector<std::vector<float>*> PatchEmbedding::gradients() {
  // Same order as parameters(), and the biases are listed even when the layer does not use them.
  return {&_kernel->weightGradients(), &_kernel->biasGradients()};
}

std::vector<std::vector<float>*> PatchEmbedding::parameters() {
  return {&_kernel->weights(), &_kernel->biases()};
}

ComputationPtr PatchEmbedding::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected PatchEmbedding op to have one input.");
  }
  const ComputationPtr& input = inputs.front();
  // An exact match is required: a longer input would leave its tail unread, and a shorter one
  // would have the last patches run past its end.
  if (input->dim() != _kernel->inputDim() * _n_patches) {
    throw std::invalid_argument("Cannot apply PatchEmbedding op with weight matrix of shape (" +
                                std::to_string(_kernel->dim()) + ", " +
                                std::to_string(_kernel->inputDim()) +
                                ") and n_patches=" + std::to_string(_n_patches) +
                                " to input tensor with dim " + std::to_string(input->dim()) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr PatchEmbedding::toArchive(bool with_optimizer) {
  std::shared_ptr<PatchEmbedding> self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::str(kPatchEmbeddingType));
  map->set("n_patches", ar::u64(_n_patches));
  // Adds the layer's entries to this same map, so the op's own keys must stay distinct from the
  // layer's.
  _kernel->addToArchive(*map, self, with_optimizer);
  map->set("rebuild_hash_tables", ar::u64(_schedule.rebuildHashTables()));
  map->set("reconstruct_hash_functions", ar::u64(_schedule.reconstructHashFunctions()));
  return map;
}

void PatchEmbedding::summary(std::ostream& output, const ComputationList& inputs,
                             const Computation& computation) const {
  output << "PatchEmbedding(" << name() << "): " << inputs.at(0)->name() << " -> "
         << computation.name() << " [dim=" << _kernel->dim() << ", sparsity=" << _kernel->sparsity()
         << ", activation=" << activationFunctionToStr(_kernel->activation())
         << ", n_patches=" << _n_patches;
  // Bias is mentioned only when it is off.
  if (!_kernel->useBias()) {
    output << ", bias=" << std::boolalpha << false;
  }
  _schedule.summarizeSampling(output, *_kernel);
  output << "]";
}

template <class Archive>
void PatchEmbedding::save(Archive& archive) const {
  // load reads these in the same order, so a change to the sequence must be made in both.
  archive(cereal::base_class<Op>(this), _kernel, _n_patches, _schedule);
}

template <class Archive>
void PatchEmbedding::load(Archive& archive) {
  archive(cereal::base_class<Op>(this), _kernel);
  // Every use of the op needs its layer.
  if (!_kernel) {
    throw std::runtime_error(
        "Corrupt archive: a PatchEmbedding op holds no fully connected layer.");
  }
  archive(_n_patches, _schedule);
  // Loading fills the members directly, without the checking constructor, so the size limits are
  // applied again here.
  checkPatches();
}

}  // namespace kestrin::vorn

// cereal binds a type to the archive headers included before its registration, so this belongs
// after the includes. The name is stored in saved streams and must stay stable for them to load.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::PatchEmbedding, "kestrin::vorn::PatchEmbedding")
