#include "automl/config/ModelFromJson.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "automl/config/ConfigValues.h"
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
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::config {

namespace {

using NameTable = std::unordered_map<std::string, vorn::ComputationPtr>;

vorn::ComputationPtr lookup(const NameTable& names, const std::string& name) {
  auto found = names.find(name);
  if (found == names.end()) {
    throw std::invalid_argument("Could not find node '" + name + "'.");
  }
  return found->second;
}

vorn::ComputationPtr predecessor(const json& node, const NameTable& names) {
  return lookup(names, getString(node, "predecessor"));
}

vorn::SamplingConfigPtr samplingConfig(const json& node, const pax::ArgumentMap& parameters) {
  if (!node.contains("sampling_config")) {
    return nullptr;
  }
  const json& config = node.at("sampling_config");
  if (config == "random") {
    return std::make_shared<vorn::RandomSamplingConfig>();
  }
  if (config == "experimental_autotune") {
    return vorn::DWTASamplingConfig::experimentalAutotune(getInteger(node, "dim", parameters),
                                                          getFloat(node, "sparsity", parameters));
  }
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
                                    const pax::ArgumentMap& parameters) {
  const uint32_t dim = getInteger(node, "dim", parameters);
  const float sparsity = getFloat(node, "sparsity", parameters);
  const std::string activation = getStringParam(node, "activation", parameters);
  vorn::SamplingConfigPtr sampling = samplingConfig(node, parameters);
  vorn::ComputationPtr input = predecessor(node, names);
  const bool use_bias = optionalBias(node, parameters);
  return vorn::FullyConnected::make(dim, input->dim(), sparsity, activation, std::move(sampling),
                                    use_bias, /*rebuild_hash_tables=*/4,
                                    /*reconstruct_hash_functions=*/100)
      ->apply(input);
}

vorn::ComputationPtr embedding(const json& node, const NameTable& names,
                               const pax::ArgumentMap& parameters) {
  const uint32_t dim = getInteger(node, "dim", parameters);
  const std::string activation = getStringParam(node, "activation", parameters);
  vorn::ComputationPtr input = predecessor(node, names);
  const bool use_bias = optionalBias(node, parameters);
  return vorn::Embedding::make(dim, input->dim(), activation, use_bias)->apply(input);
}

vorn::ComputationPtr robez(const json& node, const NameTable& names,
                           const pax::ArgumentMap& parameters) {
  const uint32_t num_embedding_lookups = getInteger(node, "num_embedding_lookups", parameters);
  const uint32_t lookup_size = getInteger(node, "lookup_size", parameters);
  const uint32_t log_embedding_block_size =
      getInteger(node, "log_embedding_block_size", parameters);
  const std::string reduction = getStringParam(node, "reduction", parameters);
  std::optional<uint64_t> num_tokens_per_input;
  if (node.contains("num_tokens_per_input")) {
    num_tokens_per_input = getInteger(node, "num_tokens_per_input", parameters);
  }
  vorn::ComputationPtr input = predecessor(node, names);
  return vorn::RobeZ::make(num_embedding_lookups, lookup_size, log_embedding_block_size, reduction,
                           num_tokens_per_input, /*update_chunk_size=*/4, global_random::nextSeed())
      ->apply(input);
}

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

vorn::ComputationPtr buildNode(const json& node, const NameTable& names,
                               const pax::ArgumentMap& parameters) {
  const std::string type = getString(node, "type");
  if (type == "fully_connected") {
    return fullyConnected(node, names, parameters);
  }
  if (type == "embedding") {
    return embedding(node, names, parameters);
  }
  if (type == "robez") {
    return robez(node, names, parameters);
  }
  if (type == "layernorm") {
    return vorn::LayerNorm::make()->apply(predecessor(node, names));
  }
  if (type == "activation") {
    return activation(node, names);
  }
  throw std::invalid_argument("Found unsupported node type '" + type + "'.");
}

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
                             const std::vector<uint32_t>& input_dims, bool extra_label) {
  const json& input_names = getArray(config, "inputs");
  if (input_names.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Expected inputs to be an array of input names of equal size to the number of input dims "
        "provided to the model.");
  }
  NameTable names;
  vorn::ComputationList inputs;
  for (size_t i = 0; i < input_dims.size(); i++) {
    inputs.push_back(vorn::Input::make(input_dims[i]));
    if (!input_names[i].is_string()) {
      throw std::invalid_argument("Expect inputs to be an array of strings.");
    }
    names.insert_or_assign(input_names[i].get<std::string>(), inputs.back());
  }

  for (const json& node : getArray(config, "nodes")) {
    if (!node.is_object()) {
      throw std::invalid_argument("Node config must be an json object.");
    }
    const std::string name = getString(node, "name");
    names.insert_or_assign(name, buildNode(node, names, user_parameters));
  }

  vorn::ComputationPtr output = lookup(names, getString(config, "output"));
  vorn::ComputationPtr labels = vorn::Input::make(output->dim());
  vorn::LossPtr loss = makeLoss(config, output, labels);
  vorn::ComputationList additional_labels;
  if (extra_label) {
    additional_labels.push_back(vorn::Input::make(UINT32_MAX));
  }
  return vorn::Model::make(inputs, {output}, {loss}, additional_labels,
                           vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

}  // namespace kestrin::automl::config
