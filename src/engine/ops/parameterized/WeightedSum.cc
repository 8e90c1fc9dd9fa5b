/*
 * Multiplies a dense input by one weight per position, adds the chunks together position by
 * position, and trains those weights. An op comes from make, fromArchive or the legacy load, and
 * the last two verify the weight count before the op can be used. apply compares the input's width
 * with the weights, which is what lets forward and backpropagate index without bounds checks. For
 * training, initOptimizer has to run first because it sizes the gradients; backpropagate then adds
 * into them for each sample, and updateParameters hands weights and gradients to the optimizer as
 * one flat row.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/WeightedSum.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/LegacySave.h"
#include "engine/ops/DenseInput.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {

namespace {

const std::string kWeightedSumType = "weighted_sum";

// Only make draws from this counter; an op read by fromArchive keeps its stored name and uses up
// no number.
std::atomic<uint32_t> weighted_sum_count{0};

// Has to stay below kWeightedSumType: statics in one source file are initialised in order of
// definition, and this one reads that string.
const Op::ArchiveReaders::Registration kWeightedSumReader(kWeightedSumType,
                                                          WeightedSum::fromArchive);

// Each factor below 2^32: the output's dimension is chunk_size as 32 bits,
// and n_chunks x chunk_size, which the weights and the input are checked
// against, must not wrap around to a small value.
void checkShape(uint64_t n_chunks, uint64_t chunk_size) {
  util::checkedNarrow(n_chunks, "n_chunks");
  util::checkedNarrow(chunk_size, "chunk_size");
}

void checkOptimizer(const std::unique_ptr<Optimizer>& optimizer) {
  if (!optimizer) {
    throw std::runtime_error("WeightedSum op must have its optimizer initialized before training.");
  }
}

}  // namespace

WeightedSum::WeightedSum(std::string name, uint64_t n_chunks, uint64_t chunk_size,
                         std::vector<float> weights)
    : Op(std::move(name)),
      _n_chunks(n_chunks),
      _chunk_size(chunk_size),
      _weights(std::move(weights)) {}

std::shared_ptr<WeightedSum> WeightedSum::make(uint64_t n_chunks, uint64_t chunk_size) {
  checkShape(n_chunks, chunk_size);
  const std::string size_name = "n_chunks * chunk_size";
  // Sizes are refused before the seed, the vector and the name number are taken, so a failed call
  // changes none of them. With 3 chunks of 4 the weights are 12 floats, 48 bytes.
  util::checkedArrayBytes({allocationBytes(n_chunks, chunk_size, size_name)}, 1, size_name);
  std::mt19937 engine(global_random::nextSeed());
  random::NormalDistribution<float> normal(0.0F, 0.01F);
  std::vector<float> weights(n_chunks * chunk_size);
  std::generate(weights.begin(), weights.end(), [&] { return normal(engine); });
  // Plain new, because std::make_shared cannot reach the private constructor. The op must be owned
  // by a shared_ptr, since apply and toArchive call shared_from_this.
  return std::shared_ptr<WeightedSum>(new WeightedSum(nextName("weighted_sum_", weighted_sum_count),
                                                      n_chunks, chunk_size, std::move(weights)));
}

uint64_t WeightedSum::allocationBytes(uint64_t n_chunks, uint64_t chunk_size,
                                      const std::string& name) {
  return util::arrayBytes({n_chunks, chunk_size}, sizeof(float), name) +
         sharedObjectBytes<WeightedSum>();
}

ComputationPtr WeightedSum::apply(const ComputationPtr& input) {
  uint32_t input_dim = input->dim();
  if (input_dim != _n_chunks * _chunk_size) {
    throw std::invalid_argument("Cannot apply WeightedSum expecting " + std::to_string(_n_chunks) +
                                " chunks of size " + std::to_string(_chunk_size) +
                                " to input with dim " + std::to_string(input_dim) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ComputationPtr WeightedSum::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected WeightedSum op to have one input.");
  }
  return apply(inputs.front());
}

// With 2 chunks of 2, weights 1, 2, 3, 4 and input 1, 1, 2, 2, the sums are 1*1 + 3*2 = 7 and 2*1
// + 4*2 = 10.
void WeightedSum::forward(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch, bool /*training*/) {
  if (_chunk_size == 0) {
    return;
  }
  float* sums = output->getVector(index_in_batch).activations;
  // A sum over no chunks is zero. Without this branch the loop for chunk 0 would read weights that
  // do not exist.
  if (_n_chunks == 0) {
    std::fill_n(sums, _chunk_size, 0.0F);
    return;
  }
  const float* values = denseInputVector(inputs, index_in_batch, "WeightedSum").activations;
  // Chunk 0 assigns and the later chunks add, so whatever the output held before does not matter.
  for (uint64_t k = 0; k < _chunk_size; k++) {
    sums[k] = _weights[k] * values[k];
  }
  for (uint64_t j = 1; j < _n_chunks; j++) {
    const uint64_t offset = j * _chunk_size;
    for (uint64_t k = 0; k < _chunk_size; k++) {
      sums[k] += _weights[offset + k] * values[offset + k];
    }
  }
}

void WeightedSum::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                uint32_t index_in_batch) {
  // Tested ahead of the optimizer, so an op without weights passes here even when it has none.
  if (_weights.empty()) {
    return;
  }
  checkOptimizer(_optimizer);
  VornVector& input = denseInputVector(inputs, index_in_batch, "WeightedSum");
  const float* sum_gradients = output->getVector(index_in_batch).gradients;
  // Holding skips only the weight gradients. The input's gradients are still filled below, so the
  // ops before this one keep receiving theirs.
  if (!_training_state_held) {
    for (uint64_t j = 0; j < _n_chunks; j++) {
      const uint64_t offset = j * _chunk_size;
      for (uint64_t k = 0; k < _chunk_size; k++) {
        // Every sample of the batch adds into the same weight gradients.
        std::atomic_ref<float>(_gradients[offset + k])
            .fetch_add(input.activations[offset + k] * sum_gradients[k], std::memory_order_relaxed);
      }
    }
  }
  if (!input.hasGradients()) {
    return;
  }
  // Each sum's gradient goes back to every chunk, scaled by the weight. With weights 1, 2, 3, 4
  // and sum gradients 1, -1 the input receives 1, -2, 3, -4.
  for (uint64_t j = 0; j < _n_chunks; j++) {
    const uint64_t offset = j * _chunk_size;
    for (uint64_t k = 0; k < _chunk_size; k++) {
      input.gradients[offset + k] += _weights[offset + k] * sum_gradients[k];
    }
  }
}

void WeightedSum::updateParameters(float learning_rate, uint32_t train_steps) {
  checkOptimizer(_optimizer);
  _optimizer->updateDense(_weights, _gradients, train_steps, learning_rate);
}

void WeightedSum::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                                bool replace_existing) {
  if (!_optimizer || replace_existing) {
    // The state is shaped as a single row of all the weights, the same shape that fromArchive and
    // load ask for.
    _optimizer = factory->makeOptimizer(1, _weights.size());
  }
  // Done even when the optimizer is kept: an op from fromArchive can arrive with optimizer state
  // but with empty gradients, and this gives them their length.
  _gradients.assign(_weights.size(), 0.0F);
}

uint64_t WeightedSum::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                        const TrainingBatch&) const {
  // Uses the same condition as initOptimizer, whose allocations it predicts; the two must change
  // together.
  const uint64_t bytes =
      !_optimizer || replace_existing ? factory.stateBytes(1, _weights.size(), sizeName()) : 0;
  return bytes + assignBytes(_gradients, _weights.size());
}

ar::ArchivePtr WeightedSum::toArchive(bool with_optimizer) {
  auto self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::str(kWeightedSumType));
  map->set("n_chunks", ar::u64(_n_chunks));
  map->set("chunk_size", ar::u64(_chunk_size));
  map->set("weights", ar::ParameterReference::make(_weights, self));
  // An op that has no optimizer yet is written without the key, even when the state was asked for;
  // fromArchive accepts its absence.
  if (with_optimizer && _optimizer) {
    map->set("optimizer", _optimizer->toArchive(self));
  }
  return map;
}

void WeightedSum::summary(std::ostream& output, const ComputationList& inputs,
                          const Computation& computation) const {
  output << "WeightedSum(" << name() << "): " << inputs.at(0)->name() << " -> "
         << computation.name() << "[n_chunks=" << _n_chunks << ", chunk_size=" << _chunk_size
         << "]";
}

// The shape is checked first so that the product can be trusted: 2^32 chunks of 2^32 would wrap to
// 0 and match an empty weight vector.
void WeightedSum::checkWeightCount(uint64_t n_chunks, uint64_t chunk_size, size_t count) {
  checkShape(n_chunks, chunk_size);
  if (count != n_chunks * chunk_size) {
    throw std::invalid_argument("Expected WeightedSum with " + std::to_string(n_chunks) +
                                " chunks of size " + std::to_string(chunk_size) + " to have " +
                                std::to_string(n_chunks * chunk_size) + " weights, but found " +
                                std::to_string(count) + ".");
  }
}

std::shared_ptr<Op> WeightedSum::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  uint64_t n_chunks = archive.getAs<uint64_t>("n_chunks");
  uint64_t chunk_size = archive.getAs<uint64_t>("chunk_size");
  // Only a reference; the values stay in the tree until moveLoadedParameter below.
  const ar::ParameterReference& weights = archive.get("weights")->param();
  checkWeightCount(n_chunks, chunk_size, weights.loadedParameter()->size());
  assertOpType(archive, kWeightedSumType);

  // Everything is checked before the weights leave the tree.
  std::unique_ptr<Optimizer> optimizer;
  if (archive.contains("optimizer")) {
    optimizer = Optimizer::fromArchive(*archive.get("optimizer"), 1, n_chunks * chunk_size);
  }
  std::shared_ptr<WeightedSum> op(
      new WeightedSum(name, n_chunks, chunk_size, weights.moveLoadedParameter()));
  op->_optimizer = std::move(optimizer);
  return op;
}

template <class Archive>
void WeightedSum::save(Archive& /*archive*/) const {
  refuseLegacySave();
}

template <class Archive>
void WeightedSum::load(Archive& archive) {
  // The order of these fields is the stored format, so they cannot be rearranged.
  archive(cereal::base_class<Op>(this), _n_chunks, _chunk_size, _weights, _serialize_optimizer);
  checkWeightCount(_n_chunks, _chunk_size, _weights.size());
  // Without the flag no record follows in the stream, so reading one would consume bytes that
  // belong to whatever comes next.
  if (!_serialize_optimizer) {
    return;
  }
  std::optional<LegacyOptimizerState> record;
  archive(record);
  if (!record) {
    throw std::runtime_error(
        "Corrupt archive: a WeightedSum op marked as holding optimizer state "
        "holds none.");
  }
  _optimizer = Adam::fromOldOptimizer(std::move(*record), 1, _weights.size());
  _gradients.assign(_weights.size(), 0.0F);
}

}  // namespace kestrin::vorn

// The string is the name cereal stores for the type and looks up when loading, so changing it
// would make existing binary models unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::WeightedSum, "kestrin::vorn::WeightedSum")
