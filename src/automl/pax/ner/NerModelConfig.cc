/*
 * Gathers the sizes, tokenizers and feature settings of a named-entity backend, either from user
 * options with defaults or from an existing backend. Both routes fill the same struct, and only
 * the second one sets an embedding to start from. No model or pipeline is built here.
 */
#include "automl/pax/ner/NerModelConfig.h"

#include <stdexcept>

#include "automl/pax/ner/NerTags.h"
#include "automl/pax/ner/PAXNer.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "utils/VectorAt.h"

namespace kestrin::automl::pax {

namespace {

using Tokenizers = std::vector<std::shared_ptr<dataset::TextTokenizer>>;

constexpr uint32_t kDyadicNumIntervals = 3;

}  // namespace

NerModelConfig NerModelConfig::fromOptions(const ArgumentMap& options) {
  NerModelConfig config;
  config.input_dim = options.get<uint32_t>("input_dim", "integer", 100000);
  // A given "fhr" wins over "input_dim" when both are present.
  if (options.contains("fhr")) {
    config.input_dim = options.get<uint32_t>("fhr", "integer");
  }
  config.embedding_dim = options.get<uint32_t>("embedding_dimension", "integer", 2000);
  config.dyadic_num_intervals = kDyadicNumIntervals;
  config.target_tokenizers = options.get<Tokenizers>(
      "target_tokenizers", "List[Tokenizer]",
      Tokenizers{dataset::NaiveSplitTokenizer::make(' '), dataset::CharKGramTokenizer::make(4)});
  config.feature_config = options.get<data::FeatureEnhancementConfig>(
      "feature_config", "FeatureConfig", defaultNerFeatureConfig());
  return config;
}

NerModelConfig NerModelConfig::fromPretrained(const PAXNer& pretrained) {
  const auto embedding = std::dynamic_pointer_cast<vorn::Embedding>(
      util::vectorAt(pretrained.model()->opExecutionOrder(), 0));
  if (!embedding) {
    throw std::invalid_argument("Invalid pretrained model for NER task.");
  }
  // False selects the layout of the supervised pipeline, where the NER step sits at index 2.
  const auto ner_step = getNerTokenizerUnigram(pretrained.supervisedTransform(), false);
  if (!ner_step) {
    throw std::invalid_argument("Invalid pretrained model for NER task.");
  }
  const data::NerDyadicDataProcessor& processor = ner_step->processor();
  // The values are positional, so their order must follow the member order of the struct. The
  // input size comes from the embedding itself, so the featurisation built from it matches the
  // copied weights.
  return NerModelConfig{static_cast<uint32_t>(embedding->inputDim()),
                        embedding->dim(),
                        processor.dyadicNumIntervals(),
                        processor.targetWordTokenizers(),
                        processor.featureEnhancementConfig(),
                        embedding};
}

}  // namespace kestrin::automl::pax
