/*
 * Writes a fully connected layer to an archive map and reads it back, and also reads the legacy
 * binary body, which it refuses to write. Saving takes the weights through savedWeights, which
 * puts them in row-major order whatever order the layer holds them in. Both readers check the
 * stored shape before they fill the layer, and finish with ensureNeuronIndex and then
 * resetTouchTracking, once the dimensions and sparsity are in place.
 */
#include "archive/BinaryArchives.h"

#include "engine/layers/FullyConnectedLayer.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/LegacySave.h"
#include "engine/Transpose.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

// What every reader checks before it trusts stored dimensions: the
// kernels index the parameters by them, and a sparsity outside (0, 1]
// would ask for more active neurons than the layer has.
void checkStoredShape(uint64_t dim, uint64_t input_dim, float sparsity,
                      const std::vector<float>& weights, const std::vector<float>& biases) {
  util::checkedNarrow(dim, "dim");
  util::checkedNarrow(input_dim, "input_dim");
  if (!(sparsity > 0.0F && sparsity <= 1.0F)) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  auto check = [](size_t found, uint64_t expected, const std::string& what) {
    if (found != expected) {
      throw std::runtime_error("FullyConnected layer has " + std::to_string(found) + " " + what +
                               " values but expected " + std::to_string(expected) + ".");
    }
  };
  // One weight per output and input pair, one bias per output: dim 3 with input_dim 4 needs 12
  // weights and 3 biases.
  check(weights.size(), dim * input_dim, "weight");
  check(biases.size(), dim, "bias");
}

}  // namespace

// Returns plain pointers to the weights and their optimizer, with an owner that keeps both alive.
// The caller must hold that owner for as long as it uses the pointers.
FullyConnectedLayer::SavedWeights FullyConnectedLayer::savedWeights(
    const std::shared_ptr<Op>& owner, bool with_optimizer) const {
  // The layer's own storage is already in the saved order, so nothing is copied and the op itself
  // is the owner.
  if (!_input_major) {
    return {&_weights, _weight_optimizer.get(), owner};
  }
  // Reordering the layer itself would change the rounding of what it
  // computes: a save must not change the model.
  struct Copies {
    // Held so that the op outlives the copies: the pointer handed out below addresses the op but
    // counts references to this struct.
    std::shared_ptr<Op> owner;
    std::vector<float> weights;
    std::shared_ptr<Optimizer> optimizer;
  };
  auto copies = std::make_shared<Copies>(Copies{owner, transposed(_weights, _input_dim, _dim), {}});
  if (with_optimizer && _weight_optimizer) {
    // The layer went input-major only because its state could be reordered.
    copies->optimizer = _weight_optimizer->transposedCopy();
    // Stopping here keeps reordered weights from being saved beside optimizer state that is
    // missing.
    if (!copies->optimizer) {
      throw std::logic_error("An input-major layer holds optimizer state it cannot reorder.");
    }
  }
  // Points at the op, as every parameter node's owner does, and keeps the
  // copies alive with it.
  std::shared_ptr<Op> keeper(copies, owner.get());
  // The raw pointers stay valid after the return because the copies live on the heap and keeper
  // shares their ownership.
  return {&copies->weights, copies->optimizer.get(), std::move(keeper)};
}

void FullyConnectedLayer::addToArchive(ar::Map& map, const std::shared_ptr<Op>& owner,
                                       bool with_optimizer) const {
  // Taken once, so the weights and the weight optimizer written below come from the same copies
  // and share one owner.
  const SavedWeights saved = savedWeights(owner, with_optimizer);
  map.set("dim", ar::u64(_dim));
  map.set("input_dim", ar::u64(_input_dim));
  map.set("sparsity", ar::f32(_sparsity));
  map.set("activation", ar::str(activationFunctionToStr(_activation)));
  map.set("use_bias", ar::boolean(_use_bias));
  map.set("weights", ar::ParameterReference::make(*saved.weights, saved.owner));
  // Biases hold one value per output, so they have no order to change and are referenced in place,
  // under the op itself.
  map.set("biases", ar::ParameterReference::make(_biases, owner));
  if (_neuron_index) {
    // Must come before toArchive: an index that ensureNeuronIndex made by default may still be
    // marked as unbuilt.
    buildFrozenDefaultIndex();
    map.set("neuron_index", _neuron_index->toArchive());
  }
  map.set("index_frozen", ar::boolean(_index_frozen));
  map.set("disable_sparse_parameter_updates", ar::boolean(_disable_sparse_parameter_updates));
  // Optimizer state is written for both parameters or for neither. When this holds,
  // saved.optimizer is not null, since savedWeights either returned the layer's own or threw.
  if (with_optimizer && _weight_optimizer && _bias_optimizer) {
    map.set("weight_optimizer", saved.optimizer->toArchive(saved.owner));
    map.set("bias_optimizer", _bias_optimizer->toArchive(owner));
  }
}

// Fills an empty layer from the map that addToArchive writes. The index and the optimizers are
// optional keys; a missing one among the others is not tested for here.
std::unique_ptr<FullyConnectedLayer> FullyConnectedLayer::fromArchive(const ar::Archive& archive) {
  std::unique_ptr<FullyConnectedLayer> layer(new FullyConnectedLayer());
  layer->_dim = archive.getAs<uint64_t>("dim");
  layer->_input_dim = archive.getAs<uint64_t>("input_dim");
  layer->_sparsity = archive.getAs<float>("sparsity");
  layer->_activation = activationFunctionFromStr(archive.getAs<std::string>("activation"));
  const ar::ParameterReference& weights = archive.get("weights")->param();
  const ar::ParameterReference& biases = archive.get("biases")->param();
  // Checks the sizes while the parameters are still in the archive; the moves below take them out
  // of it.
  checkStoredShape(layer->_dim, layer->_input_dim, layer->_sparsity, *weights.loadedParameter(),
                   *biases.loadedParameter());
  // Not stored in the map, so it is derived again from dim and sparsity, which must already be
  // checked.
  layer->_sparse_dim = sparseDimFor(layer->_dim, layer->_sparsity);
  layer->_weights = weights.moveLoadedParameter();
  layer->_biases = biases.moveLoadedParameter();
  layer->_index_frozen = archive.getAs<bool>("index_frozen");
  layer->_disable_sparse_parameter_updates =
      archive.getAs<bool>("disable_sparse_parameter_updates");
  layer->_use_bias = archive.getAs<bool>("use_bias");

  if (archive.contains("neuron_index")) {
    layer->_neuron_index = NeuronIndex::fromArchive(*archive.get("neuron_index"));
  }
  if (archive.contains("weight_optimizer")) {
    layer->_weight_optimizer =
        Optimizer::fromArchive(*archive.get("weight_optimizer"), layer->_dim, layer->_input_dim);
  }
  if (archive.contains("bias_optimizer")) {
    // Biases are treated as dim rows of one value each, hence the 1.
    layer->_bias_optimizer = Optimizer::fromArchive(*archive.get("bias_optimizer"), layer->_dim, 1);
  }
  // Reads the dimensions, the sparsity and any index loaded above, so it has to follow them.
  layer->ensureNeuronIndex();
  layer->resetTouchTracking();
  return layer;
}

// Gives a sparse layer an index when it was loaded without one. An index already present is kept,
// and a dense layer gets none.
void FullyConnectedLayer::ensureNeuronIndex() {
  if (_neuron_index || _sparsity >= 1.0F) {
    return;
  }
  auto config = DWTASamplingConfig::autotune(static_cast<uint32_t>(_dim), _sparsity,
                                             /* experimental= */ false);
  _neuron_index =
      config->makeNeuronIndex(static_cast<uint32_t>(_dim), static_cast<uint32_t>(_input_dim));
  // Marks the index as made here and not loaded; addToArchive calls buildFrozenDefaultIndex before
  // it archives an index.
  _default_index_unbuilt = true;
}

template <class Archive>
void FullyConnectedLayer::save(Archive&) const {
  refuseLegacySave();
}

// The legacy body: dim, input_dim, sparse_dim (u64 each), sparsity (f32), the
// activation's 32-bit value, weights, biases, the neuron index as a
// polymorphic pointer, then the flags index_frozen,
// disable_sparse_parameter_updates, should_serialize_optimizer and use_bias;
// when the third flag is set, an optional legacy optimiser record for the
// weights and one for the biases.
template <class Archive>
void FullyConnectedLayer::load(Archive& archive) {
  // Everything is read into locals first, so a body that fails the shape checks throws before a
  // member of the layer has changed. The order in the archive call is the file's format and must
  // stay as it is.
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  uint64_t sparse_dim = 0;
  float sparsity = 1.0F;
  uint32_t activation = 0;
  std::vector<float> weights;
  std::vector<float> biases;
  NeuronIndexPtr neuron_index;
  bool index_frozen = false;
  bool disable_sparse_parameter_updates = false;
  bool should_serialize_optimizer = false;
  bool use_bias = true;
  archive(dim, input_dim, sparse_dim, sparsity, activation, weights, biases, neuron_index,
          index_frozen, disable_sparse_parameter_updates, should_serialize_optimizer, use_bias);
  ActivationFunction parsed = activationFunctionFromId(activation);
  checkStoredShape(dim, input_dim, sparsity, weights, biases);
  // Unlike fromArchive, this reader keeps the stored count, so it must be bounded: 5 active
  // neurons in a layer of dim 4 is refused.
  if (sparse_dim > dim) {
    throw std::runtime_error("Corrupt archive: a fully connected layer of dim " +
                             std::to_string(dim) + " has " + std::to_string(sparse_dim) +
                             " active neurons.");
  }

  if (should_serialize_optimizer) {
    // These records follow the main body only when the flag is set. Each may be absent in itself,
    // but the flag promises both.
    std::optional<LegacyOptimizerState> weight_record;
    std::optional<LegacyOptimizerState> bias_record;
    archive(weight_record, bias_record);
    if (!weight_record || !bias_record) {
      throw std::runtime_error(
          "Corrupt archive: a fully connected layer saved with its optimizer has no optimizer "
          "state.");
    }
    _weight_optimizer = Adam::fromOldOptimizer(std::move(*weight_record), dim, input_dim);
    _bias_optimizer = Adam::fromOldOptimizer(std::move(*bias_record), dim, 1);
    // Zeroed gradients, one per parameter. The sizes must be taken here, before the vectors are
    // moved into the members below.
    _weight_gradients.assign(weights.size(), 0.0F);
    _bias_gradients.assign(biases.size(), 0.0F);
  }

  _dim = dim;
  _input_dim = input_dim;
  _sparse_dim = sparse_dim;
  _sparsity = sparsity;
  _activation = parsed;
  _weights = std::move(weights);
  _biases = std::move(biases);
  _neuron_index = std::move(neuron_index);
  _index_frozen = index_frozen;
  _disable_sparse_parameter_updates = disable_sparse_parameter_updates;
  _should_serialize_optimizer = should_serialize_optimizer;
  _use_bias = use_bias;
  ensureNeuronIndex();
  resetTouchTracking();
}

// The bodies of save and load are templates defined in this source file, so they have to be
// instantiated here for other files to link to them.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(FullyConnectedLayer)

}  // namespace kestrin::vorn
