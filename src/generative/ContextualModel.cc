/*
 * Connects a model with three or four text-context inputs to text generation. For scoring, the
 * featurizer turns a prompt and candidate sequences into input tensors, and one forward pass
 * yields the next-token rows. Training uses the same featurizer: the source is read whole into
 * memory, split into inputs and labels, converted to tensors and given to a `Trainer`. Model and
 * featurizer are archived together.
 */
#include "archive/BinaryArchives.h"

#include "generative/ContextualModel.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/loaders/DatasetLoader.h"
#include "engine/train/DatasetConversion.h"
#include "engine/train/Trainer.h"
#include "generative/ScoringBytes.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "vector/VornBatch.h"

namespace kestrin::vorn {

namespace {

constexpr uint64_t kShuffleBufferVectors = 64000;
// Prompt, long, mid and short context, label.
constexpr size_t kFeaturizedDatasets = 5;
// A tensor object with its shared pointer's control block.
constexpr uint64_t kTensorBytes = sizeof(Tensor) + 32;

}  // namespace

ContextualModel::ContextualModel(ModelPtr model, dataset::TextGenerationFeaturizerPtr featurizer)
    : _model(std::move(model)), _featurizer(std::move(featurizer)) {}

// The pass runs without sparsity because `BeamSearchDecoder` refuses rows that carry
// `active_neurons`. The output taken is the one whose width `vocabSize` reports.
TensorPtr ContextualModel::nextTokenProbs(const std::vector<uint32_t>& prompt,
                                          std::vector<std::vector<uint32_t>> sequences) {
  auto inputs = _featurizer->featurizeInferenceBatch(prompt, sequences, _model->inputDims());
  return _model->forward(inputs, /* use_sparsity= */ false).at(0);
}

// The feature bytes are also part of the total, so a caller can subtract them from it without
// wrapping.
ScoringPass ContextualModel::scoringBytes(size_t rows, size_t prompt_length, size_t length) const {
  const dataset::FeatureBytes features = _featurizer->inferenceBytes(rows, prompt_length, length);
  return {util::saturatingAdd(features.total(), forwardBytes(*_model, rows)), features.total(),
          features.sizedBy()};
}

uint32_t ContextualModel::vocabSize() const { return _model->outputs().at(0)->dim(); }

History ContextualModel::train(const std::shared_ptr<dataset::DataSource>& train_data,
                               float learning_rate, uint32_t epochs, size_t batch_size,
                               const std::vector<std::string>& train_metrics,
                               const std::shared_ptr<dataset::DataSource>& val_data,
                               const std::vector<std::string>& val_metrics,
                               std::optional<size_t> max_in_memory_batches,
                               const std::vector<callbacks::CallbackPtr>& callbacks,
                               const DistributedCommPtr& comm) {
  // Any value is refused, even one larger than the data, since `loadData` reads the whole source.
  if (max_in_memory_batches) {
    throw std::runtime_error("Streaming data loading is not implemented for ContextualModel");
  }
  checkTrainingSource(train_data);
  LabeledDataset train_batches = loadData(train_data, batch_size, /* shuffle= */ true);
  std::optional<LabeledDataset> val_batches;
  if (val_data) {
    val_batches = loadData(val_data, batch_size, /* shuffle= */ false);
  }
  // Sets no epoch for freezing hash tables, updates after every batch and has no interrupt check.
  // The call below gives no validation step count, so validation runs only at epoch ends.
  Trainer trainer(_model, std::nullopt, 1, nullptr);
  return trainer.trainWithMetricNames(
      train_batches, learning_rate, epochs, train_metrics, val_batches, val_metrics, std::nullopt,
      /* use_sparsity_in_validation= */ false, callbacks,
      /* autotune_rehash_rebuild= */ false, /* verbose= */ true, std::nullopt, comm);
}

LabeledDataset ContextualModel::loadData(const std::shared_ptr<dataset::DataSource>& data_source,
                                         size_t batch_size, bool shuffle) {
  dataset::DatasetLoader loader(
      data_source, _featurizer, shuffle,
      dataset::DatasetShuffleConfig(kShuffleBufferVectors, global_random::nextSeed()),
      dataset::DatasetLoader::kInternalBatchSize);
  auto datasets = loader.loadAll(batch_size, /* verbose= */ true);
  const bool with_prompt = checkedInputCount() == 4;
  // Must stay ahead of the lines below: it establishes that there are exactly five datasets, so
  // `back` and `erase` have elements to act on, and it checks the memory before the copies are
  // made.
  tensorBytes(datasets, with_prompt).check();
  auto labels = std::move(datasets.back());
  datasets.pop_back();
  // A model with three inputs takes no prompt; dropping the first dataset leaves the long, mid and
  // short context in input order.
  if (!with_prompt) {
    datasets.erase(datasets.begin());
  }
  // Copies are requested because the loaded datasets are locals that go out of scope on return.
  return {convertDatasets(datasets, _model->inputDims(), /* copy= */ true),
          convertDataset(labels, _model->labelDims().at(0), /* copy= */ true)};
}

dataset::FeatureBytes ContextualModel::tensorBytes(
    const std::vector<dataset::InMemoryDatasetPtr>& datasets, bool with_prompt) {
  if (datasets.size() != kFeaturizedDatasets) {
    throw std::invalid_argument("Expected " + std::to_string(kFeaturizedDatasets) +
                                " datasets of text-generation samples, found " +
                                std::to_string(datasets.size()) + ".");
  }
  dataset::FeatureBytes bytes;
  // Follows the order of the datasets, with the label counted under `rest`; changing one order
  // alone would charge bytes to the wrong input.
  uint64_t* views[] = {&bytes.prompt, &bytes.long_context, &bytes.mid_context, &bytes.short_context,
                       &bytes.rest};
  // Starting at 1 leaves out the prompt, which `loadData` drops for three inputs.
  for (size_t k = with_prompt ? 0 : 1; k < kFeaturizedDatasets; k++) {
    for (const VornBatch& batch : datasets[k]->batches()) {
      // A batch with rows of 3 and 5 entries adds 8 * 8 = 64 bytes, two `VornVector` objects and
      // `kTensorBytes`.
      uint64_t entries = 0;
      for (const VornVector& vector : batch.vectors) {
        entries += vector.len;
      }
      // Tensor::convertCopy: every entry's id and activation in one array
      // each, and a vector for each row.
      *views[k] = util::saturatingAdd(
          *views[k],
          util::saturatingAdd(util::saturatingMultiply(entries, sizeof(uint32_t) + sizeof(float)),
                              batch.vectors.size() * sizeof(VornVector) + kTensorBytes));
    }
  }
  // The lists of one tensor per input and of the label's, for every batch.
  bytes.rest = util::saturatingAdd(
      bytes.rest, util::saturatingMultiply(
                      datasets.front()->numBatches(),
                      2 * sizeof(TensorList) + (kFeaturizedDatasets + 1) * sizeof(TensorPtr)));
  return bytes;
}

size_t ContextualModel::checkedInputCount() const {
  const size_t count = _model->inputDims().size();
  if (count != 3 && count != 4) {
    throw std::invalid_argument("Unsupported model input size (" + std::to_string(count) +
                                "). Featurization logic doesnot fits for this model's inputs.");
  }
  return count;
}

template <ar::OutputArchive Archive>
void ContextualModel::save(Archive& archive) const {
  // `load` reads the fields in this same order, so the two must change together.
  archive(cereal::base_class<GenerativeBackend>(this), _model, _featurizer);
}

template <ar::InputArchive Archive>
void ContextualModel::load(Archive& archive) {
  archive(cereal::base_class<GenerativeBackend>(this), _model, _featurizer);
  // cereal restores a null pointer without an error, and the other methods dereference both
  // members unchecked.
  if (!_model || !_featurizer) {
    throw std::runtime_error("Corrupt archive: a contextual model has no model or featurizer.");
  }
}

}  // namespace kestrin::vorn

// The name is stored in archives to identify the type behind a base pointer, so changing it makes
// existing archives unreadable. cereal binds the type to the archive headers included before this
// macro, so that include must stay above it.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::ContextualModel, "kestrin::vorn::ContextualModel")
