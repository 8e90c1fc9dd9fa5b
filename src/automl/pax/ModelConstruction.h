#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automl/types/ArgumentMap.h"
#include "engine/Model.h"

// The one-input, one-output models of the classification-style backends:
// the default architecture or a JSON configuration file, and the checks on
// a model handed in from outside. Every model trains with Adam (0.9, 0.999,
// 1e-7).
namespace kestrin::automl::pax::utils {

// The output-layer sparsity for `output_dim` classes.
float autotuneSparsity(uint32_t output_dim);

// Input, an embedding-style hidden layer (relu, or tanh), an optional layer
// normalisation, and a fully connected output of autotuned sparsity with
// softmax and categorical cross-entropy, or sigmoid and binary
// cross-entropy. `extra_label` adds a label input of the largest dimension.
// An output layer too large for memory is refused naming `output_name`: the
// option that set output_dim.
vorn::ModelPtr defaultModel(uint32_t input_dim, uint32_t embedding_dimension, uint32_t output_dim,
                            bool use_sigmoid_bce, bool use_tanh, bool hidden_bias, bool output_bias,
                            bool extra_label, bool normalize_embeddings,
                            const std::string& output_name = "output_dim");

// With `model_config`, the model of that file, and no option is read;
// otherwise the default model with "embedding_dimension", "use_tanh",
// "hidden_bias", "output_bias" and "normalize_embeddings" from `options`,
// which must not hold the withdrawn "use_bias".
vorn::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ArgumentMap& options,
                          const std::optional<std::string>& model_config, bool use_sigmoid_bce,
                          bool extra_label, const std::string& output_name = "output_dim");

// The model of a scrambled JSON configuration file, with "output_dim" as its
// one user parameter. Any failure to read or build it is reported as the
// path's; an output of another width than `output_dim` is refused apart.
vorn::ModelPtr modelFromConfig(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                               const std::string& path, bool extra_label);

// Refuses a replacement whose inputs, single output or labels differ from
// the current model's; stores nothing.
void setModel(const vorn::ModelPtr& current, const vorn::ModelPtr& replacement);

// Whether the model's single output is a fully connected softmax layer.
bool hasSoftmaxOutput(const vorn::ModelPtr& model);

}  // namespace kestrin::automl::pax::utils
