#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "automl/types/ArgumentMap.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "engine/ops/parameterized/Embedding.h"
#include "ner/features/FeatureEnhancementConfig.h"

namespace kestrin::automl::pax {

class PAXNer;

// The model and featurisation settings of a named-entity backend, gathered
// before anything is built.
struct NerModelConfig {
  uint32_t input_dim;
  uint32_t embedding_dim;
  uint32_t dyadic_num_intervals;
  std::vector<std::shared_ptr<dataset::TextTokenizer>> target_tokenizers;
  std::optional<data::FeatureEnhancementConfig> feature_config;
  // Null unless the settings come from a pretrained backend.
  std::shared_ptr<vorn::Embedding> pretrained_embedding;

  static NerModelConfig fromOptions(const ArgumentMap& options);

  // The embedding and featurisation of `pretrained`; refuses a backend whose
  // model does not start with an embedding or whose pipeline has no NER step.
  static NerModelConfig fromPretrained(const PAXNer& pretrained);
};

}  // namespace kestrin::automl::pax
