#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "dataset/featurizers/TextGenerationFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "engine/train/LabeledDataset.h"
#include "generative/GenerativeBackend.h"

namespace kestrin::vorn {

// Scores the next token from the text-generation featurizer's views of a
// sequence (long, mid and short context, and the prompt for a model of four
// inputs) through an engine model of three or four inputs. Trains on the
// featurizer's JSON lines, loaded whole into memory.
//
// Binary form: the model, then the featurizer as an exact-type pointer.
class ContextualModel final : public GenerativeBackend {
 public:
  ContextualModel(ModelPtr model, dataset::TextGenerationFeaturizerPtr featurizer);

  TensorPtr nextTokenProbs(const std::vector<uint32_t>& prompt,
                           std::vector<std::vector<uint32_t>> sequences) final;

  // Refuses any `max_in_memory_batches`: streaming is not supported.
  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics,
                std::optional<size_t> max_in_memory_batches,
                const std::vector<callbacks::CallbackPtr>& callbacks,
                const DistributedCommPtr& comm) final;

  ModelPtr getModel() final { return _model; }

  // The model's output dimension.
  uint32_t vocabSize() const final;

  // Sized by the featurizer's view that takes the most.
  ScoringPass scoringBytes(size_t rows, size_t prompt_length, size_t length) const final;

  // Every sample of the source as input batches (without the prompt view for
  // a model of three inputs) and label batches. The model's input count is
  // checked once the data is loaded, so an empty source fails first; then
  // tensors the machine cannot hold beside the loaded samples are refused
  // (tensorBytes) before they are made.
  LabeledDataset loadData(const std::shared_ptr<dataset::DataSource>& data_source,
                          size_t batch_size, bool shuffle);

  // What copying the featurizer's five datasets (prompt, long, mid and
  // short context, label) into tensor batches allocates, by the view each
  // holds; the prompt's only `with_prompt`.
  static dataset::FeatureBytes tensorBytes(const std::vector<dataset::InMemoryDatasetPtr>& datasets,
                                           bool with_prompt);

  const dataset::TextGenerationFeaturizerPtr& featurizer() const { return _featurizer; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  ContextualModel() = default;

  // The model's input count, refused unless 3 or 4.
  size_t checkedInputCount() const;

  // Reading refuses a null model or featurizer.
  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

  ModelPtr _model;
  dataset::TextGenerationFeaturizerPtr _featurizer;
};

}  // namespace kestrin::vorn
