#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "data/transformations/Transformation.h"
#include "ner/model/NerClassifier.h"
#include "ner/model/NerModelInterface.h"

namespace kestrin::vorn::NER {

// The embedding tagger: the token and its two neighbours go through one
// shared embedding table, the neighbours are mixed by a learned weighted sum,
// and a softmax layer gives one probability per tag. Tokens are texts of
// space-separated decimal ids below the model's first input dimension.
// Complete after construction; copies share the network and the classifier.
class NerVornModel final : public NerModelInterface {
 public:
  // Over a network of that shape, such as one read from an archive. Fails
  // with std::invalid_argument for a null model or one without inputs.
  NerVornModel(ModelPtr model, std::string tokens_column, std::string tags_column,
               TagToLabel tag_to_label);

  // A new network for a new tag set whose embedding table starts from the
  // pretrained tagger's "emb_1". Fails with std::invalid_argument for an
  // empty `tag_to_label` or an "emb_1" of fewer rows than the pretrained
  // model's input dimension, with std::runtime_error when "emb_1" is not an
  // embedding.
  NerVornModel(const std::shared_ptr<NerVornModel>& pretrained, std::string tokens_column,
               std::string tags_column, TagToLabel tag_to_label);

  static std::shared_ptr<NerVornModel> fromArchive(const ar::Archive& archive);

  SentenceTags getTags(std::vector<std::vector<std::string>> tokens, uint32_t top_k) const final;

  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics) final;

  // "vorn_model" (without optimiser state), "tokens_column", "tags_column"
  // and "tag_to_label".
  ar::ArchivePtr toArchive() const final;

  std::string type() const final { return "vorn_ner"; }

  TagToLabel getTagToLabel() const final { return _tag_to_label; }
  std::string getTokensColumn() const final { return _tokens_column; }
  std::string getTagsColumn() const final { return _tags_column; }
  ModelPtr getModel() const final { return _model; }

  std::shared_ptr<NerClassifier> classifier() const { return _classifier; }

 private:
  // Builds the pipelines, the classifier and the inverse map.
  void initialize();

  // The token-context expansion and the id casts; with labels for training.
  data::TransformationPtr featurization(bool inference) const;

  ModelPtr _model;
  std::string _tokens_column;
  std::string _tags_column;
  TagToLabel _tag_to_label;
  LabelToTag _label_to_tag;
  std::shared_ptr<NerClassifier> _classifier;
  size_t _input_dim;
};

}  // namespace kestrin::vorn::NER
