/*
 * Builds a text classifier's model out of the first layers of a pretrained one. The two take
 * functions pull the embedding and, from a two-op base, the fully connected layer out of the
 * base's execution order; pretrainedClassifierModel then chains them with a new softmax output, a
 * cross entropy loss and Adam.
 */
#include "automl/pax/classification/PretrainedModel.h"

#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "automl/pax/ModelConstruction.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl::pax {

std::shared_ptr<vorn::Embedding> takePretrainedEmbedding(const vorn::Model& base) {
  const std::vector<vorn::OpPtr> ops = base.opExecutionOrder();
  // typeid compares exact dynamic types, so a class derived from Embedding is refused too.
  if (ops.empty() || !ops[0] || typeid(*ops[0]) != typeid(vorn::Embedding)) {
    throw std::invalid_argument("Invalid base pretrained model.");
  }
  auto embedding = std::static_pointer_cast<vorn::Embedding>(ops[0]);
  if (ops.size() == 1) {
    embedding->setActivation(vorn::ActivationFunction::ReLU);
  }
  return embedding;
}

std::shared_ptr<vorn::FullyConnected> takePretrainedHidden(const vorn::Model& base) {
  const std::vector<vorn::OpPtr> ops = base.opExecutionOrder();
  // The size is tested first, so ops[1] is only read when it exists.
  if (ops.size() != 2 || !ops[1] || typeid(*ops[1]) != typeid(vorn::FullyConnected)) {
    return nullptr;
  }
  auto hidden = std::static_pointer_cast<vorn::FullyConnected>(ops[1]);
  hidden->kernel()->setActivation(vorn::ActivationFunction::ReLU);
  return hidden;
}

vorn::ModelPtr pretrainedClassifierModel(const std::shared_ptr<vorn::Embedding>& embedding,
                                         const std::shared_ptr<vorn::FullyConnected>& hidden,
                                         uint32_t n_classes, bool dense_hidden) {
  // The input takes its width from the embedding, so the token ids it accepts are those the
  // embedding was built for.
  auto input = vorn::Input::make(static_cast<uint32_t>(embedding->inputDim()));
  vorn::ComputationPtr last = embedding->apply(input);
  if (hidden) {
    if (dense_hidden) {
      hidden->setSparsity(1.0, /* rebuild_hash_tables= */ false,
                          /* experimental_autotune= */ false);
    }
    // Without a hidden layer `last` is still the embedding's output. The new layer sizes itself
    // from last->dim(), so it fits either case.
    last = hidden->apply(last);
  }
  // The layer's own check would name its "dim * input_dim".
  const float sparsity = utils::autotuneSparsity(n_classes);
  vorn::FullyConnected::checkedBytes(n_classes, last->dim(), sparsity,
                                     /* sampling_config= */ nullptr, "n_classes");
  auto output_op = vorn::FullyConnected::make(n_classes, last->dim(), sparsity, "softmax",
                                              /* sampling_config= */ nullptr, /* use_bias= */ true,
                                              /* rebuild_hash_tables= */ 4,
                                              /* reconstruct_hash_functions= */ 100);
  output_op->setName("output");
  output_op->setSizeName("n_classes");
  vorn::ComputationPtr output = output_op->apply(last);
  // The labels have the same width as the output, one position per class, which the loss compares
  // pairwise.
  auto labels = vorn::Input::make(n_classes);
  return vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                           {}, vorn::AdamFactory::make(0.9, 0.999, 1e-7));
}

}  // namespace kestrin::automl::pax
