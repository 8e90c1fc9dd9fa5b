/*
 * Builds a trainable model from a JSON description of its graph. modelFromJson enters the inputs
 * in a table of names, then builds the nodes in file order, each looking up its predecessor in
 * that table and entering itself afterwards, so a node can refer only to inputs and to nodes
 * listed before it. Before a node with arrays is made, their estimated size goes into one
 * ModelBytes tally shared by the whole model, and a configuration that is too large fails there.
 * The named output finally gets a label input and a loss.
 */
#include "automl/config/ModelFromJson.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "automl/config/ConfigValues.h"
#include "engine/layers/EmbeddingLayerConfig.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::config {

namespace {

using NameTable = std::unordered_map<std::string, vorn::ComputationPtr>;

// Every width and exponent of a configuration is the file's own, so the
// arrays a node will make are tallied before it is built: one past
// util::kMaxArrayBytes is refused naming the setting that sized it, and the
// whole model past the caller's bound.
class ModelBytes {
 public:
  // The bound covers the sum over all nodes, not each node alone.
  explicit ModelBytes(uint64_t max_bytes) : _max_bytes(max_bytes) {}

  void add(std::initializer_list<uint64_t> factors, uint64_t element_bytes,
           const std::string& field) {
    // The machine's memory is checked where each array is made.
    const uint64_t bytes = util::arrayBytes(factors, element_bytes, field);
    // _total never exceeds _max_bytes, so the subtraction cannot wrap, whereas _total + bytes
    // might. With a bound of 100 and 60 already counted, 50 is refused because it is more than 40.
    // A refused array is not added.
    if (bytes > _max_bytes - _total) {
      throw std::length_error("The model config asks for more than " + std::to_string(_max_bytes) +
                              " bytes.");
    }
    _total += bytes;
  }

 private:
  uint64_t _max_bytes;
  uint64_t _total = 0;
};

// The node being built and the tally it adds to.
struct NodeContext {
  // References only: the context is made for one buildNode call, while the node's name and the
  // model's tally live in modelFromJson.
  const std::string& name;
  const pax::ArgumentMap& parameters;
  ModelBytes& bytes;

  std::string field(const std::string& key) const { return "'" + key + "' of node '" + name + "'"; }
};

// Slots, positions and the per-bin lists made from them, per drawn slot.
constexpr uint64_t kDwtaBytesPerSlot = 32;

// The DWTA index of a sparse layer: its hash family draws at least one
// round of hashes_per_table * num_tables * binsize slots, or input_dim *
// permutations when those are given; its table holds reservoirs and
// counters for 2^range_pow buckets per table. A range_pow the family
// refuses (32 or more) is still counted, capped where the count overflows.
void addDwtaIndex(const vorn::DWTASamplingConfig& config, uint32_t input_dim,
                  const std::string& field, ModelBytes& bytes) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the cap at 63.
  const uint64_t buckets = uint64_t{1} << std::min<uint32_t>(config.rangePow(), 63);
  // Reservoir entries first, then one counter per bucket. Two tables with a range_pow of 10 and
  // reservoirs of 8 give 2 * 1024 * 8 * 4 = 65536 bytes, and their counters 2 * 1024 * 4 = 8192.
  bytes.add({config.numTables(), buckets, config.reservoirSize()}, sizeof(uint32_t), field);
  bytes.add({config.numTables(), buckets}, sizeof(uint32_t), field);
  // This size and the next are both added, whichever of them the family goes by, so the tally
  // leans to the high side. Permutations that are not given count as one.
  bytes.add({config.hashesPerTable(), config.numTables(), config.binsize()}, kDwtaBytesPerSlot,
            field);
  bytes.add({input_dim, config.permutations().value_or(1)}, kDwtaBytesPerSlot, field);
}

// Weights and biases, and for a sparse layer its neuron index: the one its
// sampling configuration builds, or the one the op autotunes without one.
// A sparsity the layer refuses builds no index.
void addFullyConnected(uint32_t dim, uint32_t input_dim, float sparsity,
                       const vorn::SamplingConfigPtr& sampling, const NodeContext& node) {
  node.bytes.add({dim, input_dim}, sizeof(float), node.field("dim"));
  node.bytes.add({dim}, sizeof(float), node.field("dim"));
  // Written as a negated range so that NaN, which fails both comparisons, also returns here. A
  // sparsity of exactly 1 is a dense layer and needs no index.
  if (!(sparsity > 0.0F && sparsity < 1.0F)) {
    return;
  }
  node.bytes.add({dim}, sizeof(uint32_t), node.field("dim"));
  // Without a configuration the autotuned one is built here just to learn its sizes.
  const vorn::SamplingConfigPtr used =
      sampling ? sampling : vorn::DWTASamplingConfig::autotune(dim, sparsity, false);
  // Other sampling kinds, such as random, add no index arrays. The error names the setting that
  // led to the index: sampling_config when a configuration was given, otherwise the sparsity that
  // drove the autotuning.
  if (const auto* dwta = dynamic_cast<const vorn::DWTASamplingConfig*>(used.get())) {
    addDwtaIndex(*dwta, input_dim,
                 sampling ? node.field("sampling_config") : node.field("sparsity"), node.bytes);
  }
}

vorn::ComputationPtr lookup(const NameTable& names, const std::string& name) {
  // The table holds only what has been built so far, so a node listed later in the file is
  // reported as not found.
  auto found = names.find(name);
  if (found == names.end()) {
    throw std::invalid_argument("Could not find node '" + name + "'.");
  }
  return found->second;
}

vorn::ComputationPtr predecessor(const json& node, const NameTable& names) {
  return lookup(names, getString(node, "predecessor"));
}

// A null result means the node has no configuration of its own; addFullyConnected then sizes the
// autotuned index instead.
vorn::SamplingConfigPtr samplingConfig(const json& node, const pax::ArgumentMap& parameters) {
  if (!node.contains("sampling_config")) {
    return nullptr;
  }
  const json& config = node.at("sampling_config");
  // Comparing JSON with a string is false for any other kind of value, so no type check is needed
  // first. The match is case-sensitive.
  if (config == "random") {
    return std::make_shared<vorn::RandomSamplingConfig>();
  }
  if (config == "experimental_autotune") {
    const uint32_t dim = getInteger(node, "dim", parameters);
    const float sparsity = getFloat(node, "sparsity", parameters);
    // The autotuner has no rule for a sparsity outside (0, 1], which the
    // layer refuses.
    if (!(sparsity > 0.0F && sparsity <= 1.0F)) {
      return nullptr;
    }
    return vorn::DWTASamplingConfig::experimentalAutotune(dim, sparsity);
  }
  // An object here is taken as the sampling parameters themselves, so sampling_config as a whole
  // cannot be a user parameter reference, though each of its six values can. All six are required,
  // permutations included.
  if (config.is_object()) {
    const uint32_t num_tables = getInteger(config, "num_tables", parameters);
    const uint32_t hashes_per_table = getInteger(config, "hashes_per_table", parameters);
    const uint32_t range_pow = getInteger(config, "range_pow", parameters);
    const uint32_t binsize = getInteger(config, "binsize", parameters);
    const uint32_t reservoir_size = getInteger(config, "reservoir_size", parameters);
    const uint32_t permutations = getInteger(config, "permutations", parameters);
    return std::make_shared<vorn::DWTASamplingConfig>(num_tables, hashes_per_table, range_pow,
                                                      binsize, reservoir_size, permutations);
  }
  throw std::invalid_argument(
      "Parameter 'sampling_config' must be a string 'random' indicating random sampling is used, "
      "or a string 'experimental_autotune' indicating experimental DWTA autotuner is used, or an "
      "object providing sampling parameters.");
}

bool optionalBias(const json& node, const pax::ArgumentMap& parameters) {
  return node.contains("use_bias") ? getBool(node, "use_bias", parameters) : true;
}

vorn::ComputationPtr fullyConnected(const json& node, const NameTable& names,
                                    const NodeContext& context) {
  const pax::ArgumentMap& parameters = context.parameters;
  const uint32_t dim = getInteger(node, "dim", parameters);
  const float sparsity = getFloat(node, "sparsity", parameters);
  const std::string activation = getStringParam(node, "activation", parameters);
  vorn::SamplingConfigPtr sampling = samplingConfig(node, parameters);
  vorn::ComputationPtr input = predecessor(node, names);
  const bool use_bias = optionalBias(node, parameters);
  // The tally must come before make(), both to refuse an oversized layer before its arrays exist
  // and because make() is handed `sampling` by move.
  addFullyConnected(dim, input->dim(), sparsity, sampling, context);
  return vorn::FullyConnected::make(dim, input->dim(), sparsity, activation, std::move(sampling),
                                    use_bias, /*rebuild_hash_tables=*/4,
                                    /*reconstruct_hash_functions=*/100)
      ->apply(input);
}

vorn::ComputationPtr embedding(const json& node, const NameTable& names,
                               const NodeContext& context) {
  const pax::ArgumentMap& parameters = context.parameters;
  const uint32_t dim = getInteger(node, "dim", parameters);
  const std::string activation = getStringParam(node, "activation", parameters);
  vorn::ComputationPtr input = predecessor(node, names);
  const bool use_bias = optionalBias(node, parameters);
  // Weights, then biases; the biases are counted whatever use_bias says. A dim of 128 over an
  // input of 1000 adds 512000 and 512 bytes.
  context.bytes.add({dim, input->dim()}, sizeof(float), context.field("dim"));
  context.bytes.add({dim}, sizeof(float), context.field("dim"));
  return vorn::Embedding::make(dim, input->dim(), activation, use_bias)->apply(input);
}

vorn::ComputationPtr robez(const json& node, const NameTable& names, const NodeContext& context) {
  const pax::ArgumentMap& parameters = context.parameters;
  const uint32_t num_embedding_lookups = getInteger(node, "num_embedding_lookups", parameters);
  const uint32_t lookup_size = getInteger(node, "lookup_size", parameters);
  const uint32_t log_embedding_block_size =
      getInteger(node, "log_embedding_block_size", parameters);
  const std::string reduction = getStringParam(node, "reduction", parameters);
  // Left empty when the key is absent, so an unset count is not mistaken for 0.
  std::optional<uint64_t> num_tokens_per_input;
  if (node.contains("num_tokens_per_input")) {
    num_tokens_per_input = getInteger(node, "num_tokens_per_input", parameters);
  }
  vorn::ComputationPtr input = predecessor(node, names);
  constexpr uint64_t kUpdateChunkSize = 4;
  // Built only to ask for the size of the embedding block. It takes the same values as make()
  // below, and the two must stay in step or the tally would describe another layer. The input's
  // width plays no part in the count.
  const vorn::EmbeddingLayerConfig shape(num_embedding_lookups, lookup_size,
                                         log_embedding_block_size, kUpdateChunkSize, reduction,
                                         num_tokens_per_input);
  context.bytes.add({shape.embeddingBlockSize()}, sizeof(float),
                    context.field("log_embedding_block_size"));
  return vorn::RobeZ::make(num_embedding_lookups, lookup_size, log_embedding_block_size, reduction,
                           num_tokens_per_input, kUpdateChunkSize, global_random::nextSeed())
      ->apply(input);
}

// The name is read as a plain string, so here it cannot be a user parameter, unlike the activation
// of a fully connected or embedding node. Nothing is added to the tally, which is why no context
// is passed.
vorn::ComputationPtr activation(const json& node, const NameTable& names) {
  vorn::ComputationPtr input = predecessor(node, names);
  const std::string name = ascii::toLower(getString(node, "activation"));
  if (name == "relu") {
    return vorn::Activation<vorn::ReluImpl>::make()->apply(input);
  }
  if (name == "tanh") {
    return vorn::Activation<vorn::TanhImpl>::make()->apply(input);
  }
  throw std::invalid_argument("Invalid activation type '" + name +
                              "'. Please use 'relu' or 'tanh'.");
}

vorn::ComputationPtr layerNorm(const json& node, const NameTable& names,
                               const NodeContext& context) {
  vorn::ComputationPtr input = predecessor(node, names);
  // Two float vectors as wide as the input: a width of 256 adds 2048 bytes. The node has no size
  // setting of its own, so an error names the predecessor the width comes from.
  context.bytes.add({2, input->dim()}, sizeof(float), context.field("predecessor"));
  return vorn::LayerNorm::make()->apply(input);
}

vorn::ComputationPtr buildNode(const json& node, const NameTable& names,
                               const NodeContext& context) {
  // Node types match exactly, in lower case, unlike loss and activation names, which are lowered
  // first.
  const std::string type = getString(node, "type");
  if (type == "fully_connected") {
    return fullyConnected(node, names, context);
  }
  if (type == "embedding") {
    return embedding(node, names, context);
  }
  if (type == "robez") {
    return robez(node, names, context);
  }
  if (type == "layernorm") {
    return layerNorm(node, names, context);
  }
  if (type == "activation") {
    return activation(node, names);
  }
  throw std::invalid_argument("Found unsupported node type '" + type + "'.");
}

// `labels` must be as wide as `output`; modelFromJson makes it from the output's own dim.
vorn::LossPtr makeLoss(const json& config, const vorn::ComputationPtr& output,
                       const vorn::ComputationPtr& labels) {
  const std::string loss = getString(config, "loss");
  const std::string lowered = ascii::toLower(loss);
  if (lowered == "categoricalcrossentropyloss") {
    return vorn::CategoricalCrossEntropy::make(output, labels);
  }
  if (lowered == "binarycrossentropyloss") {
    return vorn::BinaryCrossEntropy::make(output, labels);
  }
  throw std::invalid_argument("Invalid loss function '" + loss + "' provided in model config.");
}

}  // namespace

vorn::ModelPtr modelFromJson(const json& config, const pax::ArgumentMap& user_parameters,
                             const std::vector<uint32_t>& input_dims, bool extra_label,
                             uint64_t max_bytes) {
  const json& input_names = getArray(config, "inputs");
  // The loop below indexes input_names by the positions of input_dims, so the sizes must agree
  // first.
  if (input_names.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Expected inputs to be an array of input names of equal size to the number of input dims "
        "provided to the model.");
  }
  NameTable names;
  ModelBytes bytes(max_bytes);
  vorn::ComputationList inputs;
  for (size_t i = 0; i < input_dims.size(); i++) {
    inputs.push_back(vorn::Input::make(input_dims[i]));
    if (!input_names[i].is_string()) {
      throw std::invalid_argument("Expect inputs to be an array of strings.");
    }
    // A repeated name points to the latest input in the table, while the earlier one stays in
    // `inputs`; the model still takes one input per entry of input_dims, in that order.
    names.insert_or_assign(input_names[i].get<std::string>(), inputs.back());
  }

  for (const json& node : getArray(config, "nodes")) {
    if (!node.is_object()) {
      throw std::invalid_argument("Node config must be an json object.");
    }
    const std::string name = getString(node, "name");
    // buildNode finishes before the name is entered, so a node cannot be its own predecessor. If
    // it reuses an earlier name, its predecessor may still be the old holder of that name, and
    // nodes after it see the new one.
    names.insert_or_assign(name, buildNode(node, names, {name, user_parameters, bytes}));
  }

  // Any name in the table will do, an input's as well as a node's.
  vorn::ComputationPtr output = lookup(names, getString(config, "output"));
  vorn::ComputationPtr labels = vorn::Input::make(output->dim());
  vorn::LossPtr loss = makeLoss(config, output, labels);
  vorn::ComputationList additional_labels;
  if (extra_label) {
    // This label input is given to the model but not to the loss, so it does not affect what is
    // optimised. UINT32_MAX is the largest dim the type allows, leaving label ids practically
    // unbounded.
    additional_labels.push_back(vorn::Input::make(UINT32_MAX));
  }
  // The model always has one output and one loss, and the optimizer's settings are fixed here, out
  // of the configuration's reach.
  return vorn::Model::make(inputs, {output}, {loss}, additional_labels,
                           vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

}  // namespace kestrin::automl::config
