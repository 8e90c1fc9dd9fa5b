#pragma once

#include <cstdint>
#include <memory>

#include "engine/Model.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {

// The layers of a pretrained model a text classifier reuses: its leading
// embedding and, when asked for and present, the fully connected layer of
// a two-op model.
struct PretrainedLayers {
  std::shared_ptr<vorn::Embedding> embedding;
  std::shared_ptr<vorn::FullyConnected> hidden;
  // The embedding is the model's only op.
  bool embedding_only_op = false;
};

// Finds the layers without changing them; fails with "Invalid base
// pretrained model." unless the first op is exactly an embedding.
PretrainedLayers findPretrainedLayers(const vorn::Model& base, bool reuse_hidden);

// Input -> the shared layers -> a new softmax output of `n_classes`, named
// "output". The shared layers change in place: relu activations (the
// embedding only when it was the base's only op), and a dense hidden layer
// when `dense_hidden`.
vorn::ModelPtr pretrainedClassifierModel(const PretrainedLayers& layers, uint32_t n_classes,
                                         bool dense_hidden);

}  // namespace kestrin::automl::pax
