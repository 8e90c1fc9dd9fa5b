#pragma once

#include <memory>
#include <string>

#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "ner/model/NerVornModel.h"

namespace kestrin::vorn::NER::test_taggers {

// Above the filler token 198 that stands beyond the ends of a sentence.
constexpr uint32_t kVocab = 250;
constexpr uint32_t kEmbeddingDim = 16;

// A pretrained tagger's network: an input of `vocab` ids through a layer of
// its own, and an op named `name` over a second input of `rows` ids: an
// embedding, or with `fully_connected` a layer of another type.
inline ModelPtr pretrainedNetwork(uint32_t vocab, uint32_t rows, const std::string& name = "emb_1",
                                  bool fully_connected = false) {
  const ComputationPtr tokens = Input::make(vocab);
  const ComputationPtr other = Input::make(rows);
  OpPtr named;
  ComputationPtr hidden;
  if (fully_connected) {
    auto layer = FullyConnected::make(kEmbeddingDim, rows, 1.0, "relu", nullptr, true, 4, 100);
    hidden = layer->apply(other);
    named = layer;
  } else {
    auto embedding = Embedding::make(kEmbeddingDim, rows, "relu", true);
    hidden = embedding->apply(other);
    named = embedding;
  }
  named->setName(name);
  const ComputationPtr token_features =
      Embedding::make(kEmbeddingDim, vocab, "relu", true)->apply(tokens);
  const ComputationPtr features = Concatenate::make()->apply({token_features, hidden});
  const ComputationPtr output =
      FullyConnected::make(2, 2 * kEmbeddingDim, 1.0, "softmax", nullptr, true, 4, 100)
          ->apply(features);
  const ComputationPtr labels = Input::make(2);
  return Model::make({tokens, other}, {output}, {CategoricalCrossEntropy::make(output, labels)}, {},
                     AdamFactory::make(0.9, 0.999, 1e-7));
}

inline std::shared_ptr<NerVornModel> pretrained(uint32_t rows = kVocab) {
  return std::make_shared<NerVornModel>(pretrainedNetwork(kVocab, rows), "old_tokens", "old_tags",
                                        TagToLabel{{"O", 0}, {"X", 1}});
}

inline std::shared_ptr<NerVornModel> tagger(TagToLabel tag_to_label = {{"O", 0}, {"ENT", 1}}) {
  return std::make_shared<NerVornModel>(pretrained(), "source", "target", std::move(tag_to_label));
}

}  // namespace kestrin::vorn::NER::test_taggers
