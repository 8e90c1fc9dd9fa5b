/*
 * Builds classification networks and checks models handed in from outside. buildModel takes one of
 * two routes: with a configuration path it hands over to modelFromConfig, otherwise it reads the
 * options and passes them to defaultModel, which wires layers, loss and optimizer into a model.
 * setModel and hasSoftmaxOutput inspect finished models without changing them. Nothing is kept
 * between calls, and a rejected option, configuration or replacement is reported by an exception.
 */
#include "automl/pax/ModelConstruction.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "automl/config/ConfigFile.h"
#include "automl/config/ModelFromJson.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/optimizers/AdamFactory.h"
#include "mach/AutotuneSparsity.h"

namespace kestrin::automl::pax::utils {

namespace {

vorn::OptimizerFactoryPtr adam() { return vorn::AdamFactory::make(0.9, 0.999, 1e-7); }

}  // namespace

float autotuneSparsity(uint32_t output_dim) { return mach::autotuneSparsity(output_dim); }

vorn::ModelPtr defaultModel(uint32_t input_dim, uint32_t embedding_dimension, uint32_t output_dim,
                            bool use_sigmoid_bce, bool use_tanh, bool hidden_bias, bool output_bias,
                            bool extra_label, bool normalize_embeddings,
                            const std::string& output_name) {
  vorn::ComputationPtr input = vorn::Input::make(input_dim);
  auto embedding = vorn::Embedding::make(embedding_dimension, input_dim, use_tanh ? "tanh" : "relu",
                                         hidden_bias);
  // The first training step's memory check names the option that sized
  // each layer.
  embedding->setSizeName("embedding_dimension");
  vorn::ComputationPtr hidden = embedding->apply(input);
  if (normalize_embeddings) {
    hidden = vorn::LayerNorm::make()->apply(hidden);
  }
  // After the hidden layer, whose own check refuses an embedding_dimension
  // too wide for memory first; the output layer's would name its
  // "dim * input_dim", which no caller sets.
  const float sparsity = autotuneSparsity(output_dim);
  // Called for its refusal alone, so the byte count is dropped. The widths and sparsity must stay
  // the same as those of the layer made below, or the check would speak about a different layer.
  vorn::FullyConnected::checkedBytes(output_dim, hidden->dim(), sparsity,
                                     /*sampling_config=*/nullptr, output_name);
  auto output_op = vorn::FullyConnected::make(
      output_dim, hidden->dim(), sparsity, use_sigmoid_bce ? "sigmoid" : "softmax",
      /*sampling_config=*/nullptr, output_bias,
      /*rebuild_hash_tables=*/4, /*reconstruct_hash_functions=*/100);
  output_op->setSizeName(output_name);
  vorn::ComputationPtr output = output_op->apply(hidden);
  vorn::ComputationPtr labels = vorn::Input::make(output_dim);
  // The loss has to pair with the activation chosen above, so both branch on use_sigmoid_bce. The
  // explicit LossPtr gives the two arms of the conditional a common type.
  vorn::LossPtr loss = use_sigmoid_bce
                           ? vorn::LossPtr(vorn::BinaryCrossEntropy::make(output, labels))
                           : vorn::CategoricalCrossEntropy::make(output, labels);
  vorn::ComputationList additional_labels;
  if (extra_label) {
    // The loss does not read this label; it reaches the model as an additional label. UINT32_MAX
    // is the largest width the type can express.
    additional_labels.push_back(vorn::Input::make(UINT32_MAX));
  }
  return vorn::Model::make({input}, {output}, {loss}, additional_labels, adam());
}

vorn::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ArgumentMap& options,
                          const std::optional<std::string>& model_config, bool use_sigmoid_bce,
                          bool extra_label, const std::string& output_name) {
  // use_sigmoid_bce and output_name are not passed on here, so they have no effect on a model
  // built from a file.
  if (model_config) {
    return modelFromConfig({input_dim}, output_dim, *model_config, extra_label);
  }
  const uint32_t embedding_dimension = options.get<uint32_t>("embedding_dimension", "integer", 512);
  const bool use_tanh = options.get<bool>("use_tanh", "bool", false);
  // Presence alone is refused, whatever the value. If the key were ignored, both biases would keep
  // their default of true, and a caller passing false would get them without notice.
  if (options.contains("use_bias")) {
    throw std::invalid_argument(
        "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.");
  }
  const bool hidden_bias = options.get<bool>("hidden_bias", "bool", true);
  const bool output_bias = options.get<bool>("output_bias", "bool", true);
  const bool normalize_embeddings = options.get<bool>("normalize_embeddings", "bool", false);
  return defaultModel(input_dim, embedding_dimension, output_dim, use_sigmoid_bce, use_tanh,
                      hidden_bias, output_bias, extra_label, normalize_embeddings, output_name);
}

vorn::ModelPtr modelFromConfig(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                               const std::string& path, bool extra_label) {
  vorn::ModelPtr model;
  // Any std::exception from reading, parsing or building is replaced by one message with the path,
  // so the underlying cause is not passed on. The width check sits after the try block to keep its
  // own, more specific message.
  try {
    ArgumentMap user_parameters;
    user_parameters.set("output_dim", static_cast<uint32_t>(output_dim));
    // With ignore_comments false, a comment in the JSON is a parse error and ends in the catch
    // below.
    const nlohmann::json config = nlohmann::json::parse(config::readConfig(path),
                                                        /*cb=*/nullptr,
                                                        /*allow_exceptions=*/true,
                                                        /*ignore_comments=*/false);
    model = config::modelFromJson(config, user_parameters, input_dims, extra_label);
  } catch (const std::exception&) {
    throw std::invalid_argument("Invalid model config found at the path: " + path + "\n");
  }
  // A file can fix its output width instead of using the output_dim parameter, so the built model
  // is measured. With output_dim 10 and a file that yields 20, this throws and names both numbers.
  const uint32_t actual = model->outputs().at(0)->dim();
  if (actual != output_dim) {
    throw std::invalid_argument("Expected model with output dim " + std::to_string(output_dim) +
                                ", but the model config yielded a model with output dim " +
                                std::to_string(actual) + ".");
  }
  return model;
}

void setModel(const vorn::ModelPtr& current, const vorn::ModelPtr& replacement) {
  if (replacement->inputDims() != current->inputDims()) {
    throw std::invalid_argument("Input dim mismatch in set_model.");
  }
  // The count is tested first, so front() is not called on an empty list.
  if (replacement->outputs().size() != 1 ||
      replacement->outputs().front()->dim() != current->outputs().at(0)->dim()) {
    throw std::invalid_argument("Output dim mismatch in set_model.");
  }
  if (replacement->labelDims() != current->labelDims()) {
    throw std::invalid_argument("Label dim mismatch in set_model.");
  }
}

bool hasSoftmaxOutput(const vorn::ModelPtr& model) {
  const vorn::ComputationList& outputs = model->outputs();
  // No output at all is an error, while several outputs give a plain false.
  if (outputs.empty()) {
    throw std::out_of_range("Model has no output.");
  }
  if (outputs.size() != 1) {
    return false;
  }
  // The cast yields null for any other kind of output layer, and the null test before the kernel
  // access turns that into false.
  auto fully_connected = std::dynamic_pointer_cast<vorn::FullyConnected>(outputs.front()->op());
  return fully_connected &&
         fully_connected->kernel()->activation() == vorn::ActivationFunction::Softmax;
}

}  // namespace kestrin::automl::pax::utils
