#pragma once

#include <cstdint>
#include <memory>

#include "engine/Model.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"

// The layers a text classifier reuses from a pretrained model are shared with
// it and change in place as soon as they are taken, so a later refusal of
// the classifier leaves those changes in the pretrained model.
namespace kestrin::automl::pax {

// The leading embedding, refused with "Invalid base pretrained model." unless
// the first op is exactly an embedding; its activation becomes relu when it
// is the model's only op.
std::shared_ptr<vorn::Embedding> takePretrainedEmbedding(const vorn::Model& base);

// The fully connected layer of a two-op model, its activation now relu; null
// for any other model.
std::shared_ptr<vorn::FullyConnected> takePretrainedHidden(const vorn::Model& base);

// Input -> embedding -> the hidden layer when given (dense first when
// `dense_hidden`) -> a new softmax output of `n_classes`, named "output".
vorn::ModelPtr pretrainedClassifierModel(const std::shared_ptr<vorn::Embedding>& embedding,
                                         const std::shared_ptr<vorn::FullyConnected>& hidden,
                                         uint32_t n_classes, bool dense_hidden);

}  // namespace kestrin::automl::pax
