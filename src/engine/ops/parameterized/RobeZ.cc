/*
 * Makes an embedding layer usable as a model op: the op owns the layer, hands it each sample's
 * input and output vectors, and passes optimiser, archive and summary calls on to it. New ops and
 * duplicates draw their names from one counter, while ops read from storage keep theirs. The keyed
 * archive is both written and read here, the cereal binary form only read. `apply` and `toArchive`
 * call shared_from_this, so an op must be owned by a shared_ptr before either runs.
 */
#include "archive/BinaryArchives.h"

#include "engine/LegacySave.h"
#include "engine/ops/parameterized/RobeZ.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace kestrin::vorn {

namespace {

const std::string kRobeZType = "robez";

// Runs during static initialisation and reads kRobeZType, so it must stay below that string:
// objects in one source file are initialised in the order they are defined.
const Op::ArchiveReaders::Registration kRobeZReader(kRobeZType, RobeZ::fromArchive);

std::atomic<uint32_t> robez_count{0};

}  // namespace

std::shared_ptr<RobeZ> RobeZ::make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                   uint64_t log_embedding_block_size, const std::string& reduction,
                                   std::optional<uint64_t> num_tokens_per_input,
                                   uint64_t update_chunk_size, uint32_t seed) {
  // The config takes its arguments in another order than `make`: update_chunk_size comes before
  // the reduction here.
  EmbeddingLayerConfig config(num_embedding_lookups, lookup_size, log_embedding_block_size,
                              update_chunk_size, reduction, num_tokens_per_input);
  auto kernel = std::make_unique<EmbeddingLayer>(config, seed);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<RobeZ>(new RobeZ(nextName("robez_", robez_count), std::move(kernel)));
}

std::shared_ptr<RobeZ> RobeZ::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  std::unique_ptr<EmbeddingLayer> kernel = EmbeddingLayer::fromArchive(archive);
  assertOpType(archive, kRobeZType);
  return std::shared_ptr<RobeZ>(new RobeZ(name, std::move(kernel)));
}

void RobeZ::forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
                    bool training) {
  _kernel->forward(inputs.at(0)->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch));
}

void RobeZ::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch) {
  // Returning before the layer is reached leaves its gradients as they were for this sample.
  if (_training_state_held) {
    return;
  }
  _kernel->backpropagate(inputs.at(0)->tensor()->getVector(index_in_batch),
                         output->getVector(index_in_batch));
}

void RobeZ::updateParameters(float learning_rate, uint32_t train_steps) {
  _kernel->updateParameters(learning_rate, train_steps);
}

void RobeZ::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing) {
  _kernel->initOptimizer(factory, replace_existing);
}

uint64_t RobeZ::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                  const TrainingBatch&) const {
  return _kernel->trainingStepBytes(factory, replace_existing, sizeName());
}

ComputationPtr RobeZ::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected RobeZ op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr RobeZ::apply(const ComputationPtr& input) {
  return Computation::make(shared_from_this(), {input});
}

std::shared_ptr<RobeZ> RobeZ::duplicateWithNewReduction(
    const std::string& reduction, std::optional<uint64_t> num_tokens_per_input) const {
  std::unique_ptr<EmbeddingLayer> kernel =
      _kernel->duplicateWithNewReduction(reduction, num_tokens_per_input);
  // For example, if the next name is "robez_4", duplicating "robez_1" gives
  // "robez_4_shared_robez_1".
  return std::shared_ptr<RobeZ>(
      new RobeZ(nextName("robez_", robez_count) + "_shared_" + name(), std::move(kernel)));
}

ar::ArchivePtr RobeZ::toArchive(bool with_optimizer) {
  auto map = baseArchive();
  map->set("type", ar::str(kRobeZType));
  _kernel->addToArchive(*map, shared_from_this(), with_optimizer);
  return map;
}

void RobeZ::summary(std::ostream& output, const ComputationList& inputs,
                    const Computation& computation) const {
  output << "RobeZ(" << name() << "): " << inputs.at(0)->name() << " -> " << computation.name()
         << " [";
  _kernel->buildLayerSummary(output);
  output << "]";
}

ParameterNorms RobeZ::parameterNorms() const {
  ParameterNorms norms;
  appendParameterNorms(_kernel->embeddingBlock(), "embeddings", norms);
  // Without an optimiser the result has no "embeddings_grad" entries, so readers can't count on
  // them.
  if (_kernel->hasOptimizer()) {
    appendParameterNorms(_kernel->gradients(), "embeddings_grad", norms);
  }
  return norms;
}

template <class Archive>
void RobeZ::save(Archive&) const {
  refuseLegacySave();
}

template <class Archive>
void RobeZ::load(Archive& archive) {
  // Loaded into a local first, so `_kernel` is replaced only once the pointer is known not to be
  // null.
  std::unique_ptr<EmbeddingLayer> kernel;
  archive(cereal::base_class<Op>(this), kernel);
  // An op without its layer could do nothing but crash.
  if (!kernel) {
    throw std::runtime_error("Corrupt archive: a RobeZ op has no embedding layer.");
  }
  _kernel = std::move(kernel);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(RobeZ)

}  // namespace kestrin::vorn

// cereal finds the type by this string in the stored stream, so it must stay as it is even though
// it names namespaces the class is not in.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::RobeZ, "kestrin::vorn::nn::ops::RobeZ")
