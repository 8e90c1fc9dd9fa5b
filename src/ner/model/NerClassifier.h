#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/Loader.h"
#include "data/OutputColumns.h"
#include "data/transformations/Transformation.h"
#include "dataset/DataSource.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "ner/model/TagDecoding.h"

namespace kestrin::vorn::NER {

// The learned tagger's network with its two featurisations: training from
// JSON lines of token and tag lists, and decoding the tags of sentences.
// Each call runs on the caller's thread; the pipeline and the network
// parallelise inside. One caller at a time, since the network's output
// tensors are reused between batches.
class NerClassifier {
 public:
  // `input_columns` name the model's inputs in order: the token, the next
  // token, the previous token.
  NerClassifier(ModelPtr model, std::vector<data::OutputColumns> input_columns,
                data::TransformationPtr train_transformation,
                data::TransformationPtr inference_transformation, std::string tokens_column,
                std::string tags_column);

  // Trains on every batch of `train_data` (shuffled) and validates on those
  // of `val_data` (in order), none when it is null. Fails with
  // std::invalid_argument for a null `train_data`.
  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics) const;

  // JSON lines of the tokens and tags columns, featurised for training.
  data::Loader getDataLoader(std::shared_ptr<dataset::DataSource> data, size_t batch_size,
                             bool shuffle) const;

  // Per sentence, per token, its top_k candidates, most probable first.
  // top_k must lie in 1..the number of output neurons; it is checked before
  // anything is featurised.
  SentenceTags getTags(std::vector<std::vector<std::string>> tokens, uint32_t top_k,
                       const LabelToTag& label_to_tag, const TagToLabel& tag_to_label) const;

 private:
  ModelPtr _model;
  data::TransformationPtr _train_transformation;
  data::TransformationPtr _inference_transformation;
  std::vector<data::OutputColumns> _input_columns;
  std::string _tokens_column;
  std::string _tags_column;
};

}  // namespace kestrin::vorn::NER
