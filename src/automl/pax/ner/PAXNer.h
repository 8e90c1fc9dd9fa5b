#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automl/pax/PAXBackend.h"
#include "automl/pax/ner/NerModelConfig.h"
#include "automl/types/DataType.h"
#include "automl/types/TokenTagsDataType.h"
#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/transformations/Transformation.h"
#include "ner/TagTracker.h"
#include "ner/features/NerTokenizerUnigram.h"
#include "ner/rules/RuleCollection.h"

namespace kestrin::automl::pax {

// Holds one column of featurised sentence tokens, one row per token.
inline const std::string kFeaturizedSentenceTokens = "__featurized_sentence_tokens__";

// Per sentence its token candidates best first, and its tokens' (begin, end)
// positions, end exclusive.
struct NerPredictions {
  std::vector<std::vector<std::vector<std::pair<std::string, float>>>> tags;
  std::vector<std::vector<std::pair<size_t, size_t>>> offsets;
};

// The NER step of a pipeline built by `PAXNer::buildTransform`: the third
// step of the training pipeline, the first of the inference one; null when
// `transform` is not such a pipeline.
std::shared_ptr<data::NerTokenizerUnigram> getNerTokenizerUnigram(
    const data::TransformationPtr& transform, bool for_inference);

// Tags every token of a sentence with an entity or the default tag. One tag
// tracker numbers the model's tags and is shared with the NER step of both
// pipelines, so a tag registered later is seen by featurisation and
// prediction at once. Optional rules override the model on the tokens they
// match.
class PAXNer final : public PAXBackend {
 public:
  // With `pretrained`, its embedding and featurisation replace the model
  // options.
  PAXNer(const ColumnDataTypes& data_types, const std::shared_ptr<TokenTagsDataType>& target,
         const std::string& target_name, const PAXNer* pretrained, const ArgumentMap& options);

  static std::unique_ptr<PAXNer> fromArchive(const ar::Archive& archive);

  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  vorn::ModelPtr model() const final { return _model; }

  void setModel(const vorn::ModelPtr& model) final;

  std::vector<std::string> listNerTags() const final { return _tag_tracker->tagNames(); }

  // Refuses an entity the rules already cover or that has no built-in rule.
  void addNewRule(const std::string& rule_name) final;

  // Widens the output layer by one neuron per new tag, keeping the learned
  // rows; refuses, before changing anything, a name already known or given
  // twice.
  void addNewEntityToModel(const std::vector<NerEntity>& entities) final;

  NerPredictions predictTags(const std::vector<std::string>& sentences, bool sparse_inference,
                             uint32_t top_k, bool as_unicode, float threshold) const;

  std::shared_ptr<data::Loader> getDataLoader(const DataSourcePtr& data, size_t batch_size,
                                              bool shuffle) const;

  const std::shared_ptr<data::ner::RuleCollection>& rule() const { return _rule; }
  const data::TransformationPtr& supervisedTransform() const { return _supervised_transform; }
  const data::TransformationPtr& inferenceTransform() const { return _inference_transform; }
  const std::string& tokensColumn() const { return _tokens_column; }
  const std::string& tagsColumn() const { return _tags_column; }
  const std::shared_ptr<data::ner::utils::TagTracker>& tagTracker() const { return _tag_tracker; }

  // The one text column beside the target.
  static std::string tokensColumn(const ColumnDataTypes& data_types,
                                  const std::string& target_name);

  static vorn::ModelPtr buildModel(uint32_t input_dim, uint32_t embedding_dim, uint32_t num_labels,
                                   const std::shared_ptr<vorn::Embedding>& pretrained_embedding);

  static data::TransformationPtr buildTransform(
      bool for_inference, const std::string& tags_column, const std::string& tokens_column,
      const std::shared_ptr<data::ner::utils::TagTracker>& tag_tracker, uint32_t input_dim,
      uint32_t dyadic_num_intervals,
      const std::vector<std::shared_ptr<dataset::TextTokenizer>>& target_tokenizers,
      const std::optional<data::FeatureEnhancementConfig>& feature_config);

 private:
  explicit PAXNer(const ar::Archive& archive);

  // The token candidates of one model output row.
  std::vector<std::pair<std::string, float>> tokenTags(const VornVector& output,
                                                       const std::string& token, uint32_t top_k,
                                                       float threshold) const;

  vorn::ModelPtr _model;
  std::shared_ptr<data::ner::RuleCollection> _rule;
  data::TransformationPtr _supervised_transform;
  data::TransformationPtr _inference_transform;
  std::vector<data::OutputColumns> _vorn_inputs;
  std::string _tokens_column;
  std::string _tags_column;
  std::shared_ptr<data::ner::utils::TagTracker> _tag_tracker;
};

}  // namespace kestrin::automl::pax
