#include "automl/pax/classification/PretrainedModel.h"

#include <stdexcept>
#include <typeinfo>

#include "automl/pax/ModelConstruction.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl::pax {

PretrainedLayers findPretrainedLayers(const vorn::Model& base, bool reuse_hidden) {
  const std::vector<vorn::OpPtr> ops = base.opExecutionOrder();
  if (ops.empty() || !ops[0] || typeid(*ops[0]) != typeid(vorn::Embedding)) {
    throw std::invalid_argument("Invalid base pretrained model.");
  }
  PretrainedLayers layers;
  layers.embedding = std::static_pointer_cast<vorn::Embedding>(ops[0]);
  layers.embedding_only_op = ops.size() == 1;
  if (reuse_hidden && ops.size() == 2 && ops[1] &&
      typeid(*ops[1]) == typeid(vorn::FullyConnected)) {
    layers.hidden = std::static_pointer_cast<vorn::FullyConnected>(ops[1]);
  }
  return layers;
}

vorn::ModelPtr pretrainedClassifierModel(const PretrainedLayers& layers, uint32_t n_classes,
                                         bool dense_hidden) {
  if (layers.embedding_only_op) {
    layers.embedding->setActivation(vorn::ActivationFunction::ReLU);
  }
  auto input = vorn::Input::make(static_cast<uint32_t>(layers.embedding->inputDim()));
  vorn::ComputationPtr hidden = layers.embedding->apply(input);
  if (layers.hidden) {
    layers.hidden->kernel()->setActivation(vorn::ActivationFunction::ReLU);
    if (dense_hidden) {
      layers.hidden->setSparsity(1.0, /* rebuild_hash_tables= */ false,
                                 /* experimental_autotune= */ false);
    }
    hidden = layers.hidden->apply(hidden);
  }
  auto output_op = vorn::FullyConnected::make(n_classes, hidden->dim(),
                                              utils::autotuneSparsity(n_classes), "softmax",
                                              /* sampling_config= */ nullptr, /* use_bias= */ true,
                                              /* rebuild_hash_tables= */ 4,
                                              /* reconstruct_hash_functions= */ 100);
  output_op->setName("output");
  vorn::ComputationPtr output = output_op->apply(hidden);
  auto labels = vorn::Input::make(n_classes);
  return vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                           {}, vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

}  // namespace kestrin::automl::pax
