/*
 * Sums rows of a table, each scaled by the value of an input entry, adds an optional bias and
 * applies an activation. The backward pass marks the rows it used and records each sample in a
 * log, which `updateParameters` folds into the table's gradients when it steps the optimizers.
 * `initOptimizer` provides the optimizers and the sized gradient arrays that a training pass
 * needs. While _training_state_held is set, the backward pass leaves marks, log and bias gradients
 * alone and feeds just the input's gradients.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/Embedding.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "engine/LegacySave.h"
#include "engine/kernels/VectorKernels.h"
#include "engine/layers/RowKernels.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/MersenneTwister.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {

namespace {

const std::string kEmbeddingType = "emb";

const Op::ArchiveReaders::Registration kEmbeddingReader(kEmbeddingType, Embedding::fromArchive);

std::atomic<uint32_t> embedding_count{0};

// Rows ahead of the one being added whose cache lines are asked for.
constexpr uint32_t kPrefetchDistance = 2;

// A dim or input_dim of 0 is a table without cells, which every pass
// handles.
void validateShape(uint64_t dim, uint64_t input_dim) {
  // Both stay below 2^32, so that input_dim x dim, which sizes the table and is compared with
  // stored lengths, cannot wrap around in 64 bits.
  util::checkedNarrow(dim, "dim");
  util::checkedNarrow(input_dim, "input_dim");
}

void checkLength(size_t found, uint64_t expected, const std::string& what) {
  if (found != expected) {
    throw std::runtime_error("Embedding has " + std::to_string(found) + " " + what +
                             " values but expected " + std::to_string(expected) + ".");
  }
}

// The id of entry i: its position in a dense vector.
uint32_t idAt(const VornVector& x, bool dense, uint32_t i) {
  return dense ? i : x.active_neurons[i];
}

}  // namespace

// Takes the values as they are: `make` and `fromArchive` check shape and lengths first. The
// gradient arrays are not sized here; the row marks get one bit per input id.
Embedding::Embedding(std::string name, uint64_t dim, uint64_t input_dim,
                     ActivationFunction activation, bool use_bias, std::vector<float> embeddings,
                     std::vector<float> biases)
    : Op(std::move(name)),
      _dim(dim),
      _input_dim(input_dim),
      _use_bias(use_bias),
      _activation(activation),
      _embeddings(std::move(embeddings)),
      _biases(std::move(biases)),
      _embeddings_used(input_dim) {}

std::shared_ptr<Embedding> Embedding::make(uint64_t dim, uint64_t input_dim,
                                           const std::string& activation, bool use_bias) {
  std::string name = nextName("emb_", embedding_count);
  ActivationFunction parsed = activationFunctionFromStr(activation);
  validateShape(dim, input_dim);
  const std::string size_name = "input_dim * dim";
  util::checkedArrayBytes({allocationBytes(dim, input_dim, size_name)}, 1, size_name);

  // The table holds tens of millions of draws.
  random::MersenneTwister generator(global_random::nextSeed());
  random::NormalDistribution<float> normal(0.0F, 0.01F);
  std::vector<float> embeddings(input_dim * dim);
  normal.fill(generator, embeddings.data(), embeddings.size());
  // Holds dim zeros even without use_bias, because both loaders insist on dim bias values.
  std::vector<float> biases(dim, 0.0F);
  if (use_bias) {
    for (float& value : biases) {
      value = normal(generator);
    }
  }
  return std::shared_ptr<Embedding>(new Embedding(std::move(name), dim, input_dim, parsed, use_bias,
                                                  std::move(embeddings), std::move(biases)));
}

uint64_t Embedding::allocationBytes(uint64_t dim, uint64_t input_dim, const std::string& name) {
  const auto threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  const uint64_t table = util::arrayBytes({input_dim, dim}, sizeof(float), name);
  // Adds up the table, the biases, what filling the table takes, the marks, the log, the locks and
  // the object. Dividing table by sizeof(float) turns bytes back into a cell count. The marks come
  // in whole 64-bit words: 65 ids need (65 + 63) / 64 = 2 words, or 16 bytes.
  return table + util::arrayBytes({dim}, sizeof(float), name) +
         random::NormalDistribution<float>::fillBytes(table / sizeof(float)) +
         (input_dim + 63) / 64 * sizeof(uint64_t) + RowGradientLog::allocationBytes(threads) +
         GradientLocks::kBytes + sharedObjectBytes<Embedding>();
}

std::shared_ptr<Embedding> Embedding::fromArchive(const ar::Archive& archive) {
  const auto& name = archive.getAs<std::string>("name");
  uint64_t dim = archive.getAs<uint64_t>("dim");
  uint64_t input_dim = archive.getAs<uint64_t>("input_dim");
  bool use_bias = archive.getAs<bool>("use_bias");
  ActivationFunction activation =
      activationFunctionFromStr(archive.getAs<std::string>("activation"));
  // The parameters must be loaded before the type is even checked; their
  // floats move into the operation only once every check has passed.
  const ar::ParameterReference& embeddings = archive.get("embeddings")->param();
  const size_t num_embeddings = embeddings.loadedParameter()->size();
  const ar::ParameterReference& biases = archive.get("biases")->param();
  const size_t num_biases = biases.loadedParameter()->size();
  bool disable_sparse_parameter_updates = archive.getAs<bool>("disable_sparse_parameter_updates");
  assertOpType(archive, kEmbeddingType);
  validateShape(dim, input_dim);
  checkLength(num_embeddings, input_dim * dim, "embedding");
  checkLength(num_biases, dim, "bias");

  std::unique_ptr<Optimizer> embedding_optimizer;
  std::unique_ptr<Optimizer> bias_optimizer;
  // An archive may lack the optimizers; they then stay null until `initOptimizer` makes them. The
  // table's optimizer has one row per input id, the bias optimizer dim rows of one value.
  if (archive.contains("embedding_optimizer")) {
    embedding_optimizer =
        Optimizer::fromArchive(*archive.get("embedding_optimizer"), input_dim, dim);
  }
  if (archive.contains("bias_optimizer")) {
    bias_optimizer = Optimizer::fromArchive(*archive.get("bias_optimizer"), dim, 1);
  }

  std::shared_ptr<Embedding> op(new Embedding(name, dim, input_dim, activation, use_bias,
                                              embeddings.moveLoadedParameter(),
                                              biases.moveLoadedParameter()));
  op->_disable_sparse_parameter_updates = disable_sparse_parameter_updates;
  op->_embedding_optimizer = std::move(embedding_optimizer);
  op->_bias_optimizer = std::move(bias_optimizer);
  return op;
}

// A pass of its own before anything is written, so that a bad id leaves the output and the
// gradients as they were. For a dense input the ids are positions, so this amounts to len being at
// most input_dim.
void Embedding::checkIds(const VornVector& x) const {
  bool dense = x.isDense();
  for (uint32_t i = 0; i < x.len; i++) {
    uint32_t id = idAt(x, dense, i);
    if (id >= _input_dim) {
      throw std::invalid_argument("Embedding received input id " + std::to_string(id) +
                                  " for input with dimension " + std::to_string(_input_dim) + ".");
    }
  }
}

void Embedding::forward(const ComputationList& inputs, const TensorPtr& output,
                        uint32_t index_in_batch, bool training) {
  forwardSample(inputs.at(0)->tensor()->getVector(index_in_batch),
                output->getVector(index_in_batch).activations);
}

// With dim 2, rows 0 and 3 being [1, 2] and [10, 20], and ids 0 and 3 with values 1 and 0.5, the
// sum is [6, 12] before bias and activation. An id that occurs twice adds its row twice.
void Embedding::forwardSample(const VornVector& x, float* y) const {
  checkIds(x);
  if (_use_bias) {
    std::copy(_biases.begin(), _biases.end(), y);
  } else {
    std::fill_n(y, _dim, 0.0F);
  }

  bool dense = x.isDense();
  for (uint32_t i = 0; i < x.len; i++) {
    // The rows of a sample's ids lie far apart in a large table, where the
    // hardware cannot guess them.
    if (!dense && i + kPrefetchDistance < x.len) {
      row_kernels::prefetch(&_embeddings[x.active_neurons[i + kPrefetchDistance] * _dim], _dim);
    }
    vector_kernels::addScaled(y, x.activations[i], &_embeddings[idAt(x, dense, i) * _dim], _dim);
  }
  applyActivation(_activation, y, _dim);
}

void Embedding::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                              uint32_t index_in_batch) {
  VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  checkIds(x);
  const VornVector& y = output->getVector(index_in_batch);
  float* grad = y.gradients;
  // Turns the gradient of the output into that of the sum before the activation, in place.
  // Everything below relies on this, and a second call for the same sample would apply it again.
  applyActivationGradient(_activation, grad, y.activations, _dim);
  if (_training_state_held && !x.hasGradients()) {
    return;
  }

  bool dense = x.isDense();
  for (uint32_t i = 0; i < x.len; i++) {
    uint32_t id = idAt(x, dense, i);
    // Marked even for a value of 0: the row still takes an optimiser step.
    if (!_training_state_held) {
      _embeddings_used.set(id);
    }

    // Added, not set: the input may feed other computations too.
    if (x.hasGradients()) {
      // An entry's gradient is the dot product of its row and grad: row [1, 2] and grad [0.5, -1]
      // give 0.5 - 2 = -1.5.
      const float* row = &_embeddings[id * _dim];
      float dot = 0.0F;
      for (uint64_t k = 0; k < _dim; k++) {
        dot += row[k] * grad[k];
      }
      x.gradients[i] += dot;
    }
  }
  if (_training_state_held) {
    return;
  }
  // Row id's gradient is x_id times the output's gradients: the log takes
  // the ids as its rows and the output's gradients as its input.
  VornVector gradients_as_input(nullptr, grad, nullptr, static_cast<uint32_t>(_dim));
  // The entries' values stand where the rows' gradients are expected, so for id 7 with value 2 and
  // grad [0.5, -1], row 7 receives [1, -2]. A dense input passes no ids, its rows being its
  // positions.
  VornVector ids_as_rows(dense ? nullptr : x.active_neurons, nullptr, x.activations, x.len);
  _gradient_log.addSample(gradients_as_input, ids_as_rows, _embedding_gradients, nullptr, _dim);

  if (_use_bias) {
    // Adding 1 times each gradient is adding it, at the vector width, so
    // that the lock every sample takes is held briefly.
    _locks.withLock(0,
                    [&] { vector_kernels::addScaled(_bias_gradients.data(), 1.0F, grad, _dim); });
  }
}

// Brings the gradient array up to date for a reader, who would otherwise miss the samples still in
// the log. The array counts as not clear afterwards even if the log was empty, since a full log
// may have added into it earlier.
void Embedding::applyLoggedGradients() const {
  if (!_gradient_log.empty()) {
    _gradient_log.applyTo(_embedding_gradients, nullptr, _dim);
  }
  _embedding_gradients_clear = false;
}

void Embedding::updateParameters(float learning_rate, uint32_t train_steps) {
  // Stays empty when sparse updates are disabled, and may come back empty from the optimizer; the
  // choice of path below rests on that.
  Optimizer::RowUpdateAhead row_update;
  if (!_disable_sparse_parameter_updates) {
    row_update = _embedding_optimizer->rowUpdateAhead(_embeddings, _embedding_gradients,
                                                      train_steps, learning_rate);
  }
  if (row_update) {
    // Covers the folding of the log as well as the step, so `applyLoggedGradients` is not called
    // on this path. It is told whether the array was clear and returns the flag's new value.
    _embedding_gradients_clear =
        _gradient_log.applyThenUpdate(_embedding_gradients, nullptr, _dim, _embeddings_used,
                                      row_update, _embedding_gradients_clear);
    _embeddings_used.clearAll();
  } else {
    // The steps below read the gradient array, so the log has to be folded in first.
    applyLoggedGradients();
    if (_disable_sparse_parameter_updates) {
      _embedding_optimizer->updateDense(_embeddings, _embedding_gradients, train_steps,
                                        learning_rate);
    } else {
      _embedding_optimizer->updateSparseRows(_embeddings, _embedding_gradients, _embeddings_used,
                                             train_steps,
                                             /* clear_rows= */ true, learning_rate);
    }
  }
  // Without use_bias the backward pass gathers no bias gradients and the biases are not stepped,
  // so training leaves them unchanged.
  if (_use_bias) {
    _bias_optimizer->updateDense(_biases, _bias_gradients, train_steps, learning_rate);
  }
}

void Embedding::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                              bool replace_existing) {
  // The two optimizers are made as a pair: if one is missing, both are replaced.
  if (!_embedding_optimizer || !_bias_optimizer || replace_existing) {
    _embedding_optimizer = factory->makeOptimizer(_input_dim, _dim);
    _bias_optimizer = factory->makeOptimizer(_dim, 1);
  }
  // Runs whether or not the optimizers were replaced: pending gradients are dropped, and an op
  // fresh from `fromArchive` gets its arrays here. The log goes too, or old samples would be
  // folded into the new arrays.
  _gradient_log.clear();
  _embedding_gradients.assign(_embeddings.size(), 0.0F);
  _embedding_gradients_clear = true;
  _bias_gradients.assign(_biases.size(), 0.0F);
  _embeddings_used.clearAll();
}

uint64_t Embedding::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                      const TrainingBatch& batch) const {
  const std::string name = sizeName();
  uint64_t bytes = 0;
  // The same condition as in `initOptimizer`; if the two drift apart, the estimate no longer
  // matches what that method allocates.
  if (!_embedding_optimizer || !_bias_optimizer || replace_existing) {
    bytes += factory.stateBytes(_input_dim, _dim, name) + factory.stateBytes(_dim, 1, name);
  }
  bytes += assignBytes(_embedding_gradients, _embeddings.size()) +
           assignBytes(_bias_gradients, _biases.size());
  // A row per input id, each with the sample's dense output gradients as
  // its input.
  return bytes + _gradient_log.batchBytes(batch.samples, batch.input_entries, batch.samples * _dim,
                                          /* sparse_inputs= */ false, _input_dim, _dim);
}

void Embedding::clearGradients() {
  // A full log adds into the array directly, so the array is cleared even
  // when it was known to be clear before.
  _gradient_log.clear();
  std::fill(_embedding_gradients.begin(), _embedding_gradients.end(), 0.0F);
  _embedding_gradients_clear = true;
  std::fill(_bias_gradients.begin(), _bias_gradients.end(), 0.0F);
  _embeddings_used.clearAll();
}

// The pointers lead to the op's own arrays, in the same order as in `parameters`. Samples logged
// after this call may be missing from the table's array until the log is folded in again.
std::vector<std::vector<float>*> Embedding::gradients() {
  applyLoggedGradients();
  return {&_embedding_gradients, &_bias_gradients};
}

std::vector<std::vector<float>*> Embedding::parameters() { return {&_embeddings, &_biases}; }

ComputationPtr Embedding::apply(const ComputationList& inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected Embedding op to have one input.");
  }
  return apply(inputs.front());
}

ComputationPtr Embedding::apply(const ComputationPtr& input) {
  if (input->dim() != _input_dim) {
    throw std::invalid_argument("Input has too large of a dimension for embedding.");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr Embedding::toArchive(bool with_optimizer) {
  std::shared_ptr<Embedding> self = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::str(kEmbeddingType));
  map->set("dim", ar::u64(_dim));
  map->set("input_dim", ar::u64(_input_dim));
  map->set("activation", ar::str(activationFunctionToStr(_activation)));
  map->set("use_bias", ar::boolean(_use_bias));
  map->set("embeddings", ar::ParameterReference::make(_embeddings, self));
  map->set("biases", ar::ParameterReference::make(_biases, self));
  // Optimizer state is written as a pair or not at all, even when with_optimizer is set.
  if (with_optimizer && _embedding_optimizer && _bias_optimizer) {
    map->set("embedding_optimizer", _embedding_optimizer->toArchive(self));
    map->set("bias_optimizer", _bias_optimizer->toArchive(self));
  }
  map->set("disable_sparse_parameter_updates", ar::boolean(_disable_sparse_parameter_updates));
  return map;
}

void Embedding::summary(std::ostream& output, const ComputationList& inputs,
                        const Computation& computation) const {
  output << "Embedding(" << name() << "): " << inputs.at(0)->name() << " -> " << computation.name()
         << " [dim=" << _dim << ", activation=" << activationFunctionToStr(_activation)
         << ", bias=" << (_use_bias ? "true" : "false") << "]";
}

ParameterNorms Embedding::parameterNorms() const {
  ParameterNorms norms;
  appendParameterNorms(_embeddings, "embeddings", norms);
  if (_embedding_optimizer) {
    applyLoggedGradients();
    appendParameterNorms(_embedding_gradients, "embeddings_grad", norms);
  }
  if (_use_bias) {
    appendParameterNorms(_biases, "bias", norms);
    if (_bias_optimizer) {
      appendParameterNorms(_bias_gradients, "bias_grad", norms);
    }
  }
  return norms;
}

template <class Archive>
void Embedding::save(Archive&) const {
  refuseLegacySave();
}

// The legacy body: the op's name, dim, input_dim, use_bias, the activation's
// 32-bit value, the embeddings, the biases, the two flags, and when the
// second flag is set the optimisers' records and a bit vector nobody reads.
template <class Archive>
void Embedding::load(Archive& archive) {
  // Read into locals, to be checked before they reach the fields; the op's name goes straight into
  // the base class.
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  bool use_bias = false;
  uint32_t activation = 0;
  std::vector<float> embeddings;
  std::vector<float> biases;
  bool disable_sparse_parameter_updates = false;
  bool should_serialize_optimizer = false;
  archive(cereal::base_class<Op>(this), dim, input_dim, use_bias, activation, embeddings, biases,
          disable_sparse_parameter_updates, should_serialize_optimizer);
  ActivationFunction parsed = activationFunctionFromId(activation);
  validateShape(dim, input_dim);
  checkLength(embeddings.size(), input_dim * dim, "embedding");
  checkLength(biases.size(), dim, "bias");

  if (should_serialize_optimizer) {
    std::optional<LegacyOptimizerState> embedding_record;
    std::optional<LegacyOptimizerState> bias_record;
    std::vector<bool> unused_rows;
    // The bit vector has to be read although nothing uses it, because whatever follows in the
    // archive starts after it.
    archive(embedding_record, bias_record, unused_rows);
    if (!embedding_record || !bias_record) {
      throw std::runtime_error(
          "Corrupt archive: an Embedding op saved with its optimizer has no "
          "optimizer state.");
    }
    _embedding_optimizer = Adam::fromOldOptimizer(std::move(*embedding_record), input_dim, dim);
    _bias_optimizer = Adam::fromOldOptimizer(std::move(*bias_record), dim, 1);
    // Sized from the local vectors while they are still full; the moves further down empty them.
    _embedding_gradients.assign(embeddings.size(), 0.0F);
    _bias_gradients.assign(biases.size(), 0.0F);
  }

  _dim = dim;
  _input_dim = input_dim;
  _use_bias = use_bias;
  _activation = parsed;
  _embeddings = std::move(embeddings);
  _biases = std::move(biases);
  _disable_sparse_parameter_updates = disable_sparse_parameter_updates;
  _should_serialize_optimizer = should_serialize_optimizer;
  // Sized anew because input_dim is known only after reading.
  _embeddings_used = BitVector(input_dim);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Embedding)

}  // namespace kestrin::vorn

// The string differs from the class's own path. It is the name by which cereal finds the type in
// an archive, so it must not follow a renaming of the class or its namespace.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::Embedding, "kestrin::vorn::nn::ops::Embedding")
