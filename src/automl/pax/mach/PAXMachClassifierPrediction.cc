/*
 * Answers prediction, scoring, correctness and embedding requests by turning samples into bucket
 * scores and decoding these through the MACH index. Most requests run through forward, which
 * featurizes the samples, checks the batch and returns the model's first output. predictImpl then
 * decodes the scores to labels, while predictHashesImpl stops at the buckets. Decoding defaults
 * are members set by setDecodeParams, and a call may override the number of results.
 */
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "automl/pax/BatchRows.h"
#include "automl/pax/mach/IntegerLabel.h"
#include "automl/pax/mach/MachDecoding.h"
#include "automl/pax/mach/MachEntityEmbedding.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/types/DataTypes.h"

namespace kestrin::automl::pax {

namespace {

// Throws on the flag instead of ignoring it, so that a caller expecting a class does not get
// scored ids. Both predict methods call it before any work is done.
void refusePredictedClass(bool return_predicted_class) {
  if (return_predicted_class) {
    throw std::invalid_argument(
        "PAX Extreme Classification does not support the return_predicted_class flag.");
  }
}

}  // namespace

BackendResult PAXMachClassifier::predict(const MapInput& sample, bool sparse_inference,
                                         bool return_predicted_class, std::optional<uint32_t> top_k,
                                         const CallOptions&) {
  refusePredictedClass(return_predicted_class);
  return ScoredIds{predictImpl({sample}, sparse_inference, top_k), /* single= */ true};
}

BackendResult PAXMachClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                              bool return_predicted_class,
                                              std::optional<uint32_t> top_k, const CallOptions&) {
  refusePredictedClass(return_predicted_class);
  return ScoredIds{predictImpl(samples, sparse_inference, top_k), /* single= */ false};
}

// Scores only the classes listed for each sample, with classes[i] belonging to samples[i]. The
// lists become sets, so {7, 7, 9} counts as {7, 9}.
BackendResult PAXMachClassifier::scoreBatch(const MapInputBatch& samples,
                                            const std::vector<std::vector<Label>>& classes,
                                            std::optional<uint32_t> top_k) {
  checkOneEntryPerSample(classes.size(), samples.size());
  const std::vector<std::unordered_set<uint32_t>> candidates = integerLabelSets(classes);
  // Runs dense because sparse inference could skip neurons that a listed class needs for its
  // score.
  vorn::TensorPtr output = forward(samples, /* sparse_inference= */ false);
  return ScoredIds{scoreRows(*output, *machIndex(), candidates, top_k), /* single= */ false};
}

// Counts, for each sample, how many predicted buckets are among those the index holds for its
// label. The labels must match the samples one to one.
BackendResult PAXMachClassifier::outputCorrectness(const MapInputBatch& samples,
                                                   const std::vector<uint32_t>& labels,
                                                   bool sparse_inference,
                                                   std::optional<uint32_t> num_hashes) {
  checkOneEntryPerSample(labels.size(), samples.size());
  auto hashes =
      predictHashesImpl(samples, sparse_inference, /* force_non_empty= */ true, num_hashes);
  return Counts{
      countCorrectHashes(hashes, *machIndex(), labels, parallel::ErrorCapture::Keep::Last)};
}

BackendResult PAXMachClassifier::embedding(const MapInputBatch& samples) {
  return _classifier->embedding(_dataset_factory->featurizeMapBatch(samples));
}

// Starts from the buckets the index holds for the label and runs no sample through the model, so
// the result changes when the label is placed in other buckets.
BackendResult PAXMachClassifier::entityEmbedding(const Label& label) {
  const std::vector<uint32_t> buckets = machIndex()->getHashes(integerLabel(label));
  return machEntityEmbedding(*_classifier->model(), buckets, EmbeddingScaling::DivideByWidth);
}

TextDatasetConfig PAXMachClassifier::textDatasetConfig() const {
  return {textColumnName(), _mach_label_block->column().name(), _mach_label_block->delimiter()};
}

// The check covers both values before either is stored, so a refused call keeps the old pair.
void PAXMachClassifier::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  checkDecodeParams(*machIndex(), top_k_to_return, num_buckets_to_eval);
  _default_top_k_to_return = top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
}

std::vector<ScoredLabels> PAXMachClassifier::predictImpl(const MapInputBatch& samples,
                                                         bool sparse_inference,
                                                         std::optional<uint32_t> top_k) {
  vorn::TensorPtr output = forward(samples, sparse_inference);
  const dataset::mach::MachIndex& index = *machIndex();
  // An absent top_k is passed on as absent, and the stored default takes its place below. The
  // number of buckets to evaluate has no override per call.
  checkTopK(index, top_k);
  return decodeRows(*output, index, top_k.value_or(_default_top_k_to_return), _num_buckets_to_eval);
}

std::vector<std::vector<uint32_t>> PAXMachClassifier::predictHashesImpl(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  vorn::TensorPtr output = forward(samples, sparse_inference);
  const dataset::mach::MachIndex& index = *machIndex();
  // Without num_hashes, a sample gets as many buckets as the index gives each entity.
  return topHashes(*output, index, num_hashes.value_or(index.numHashes()), force_non_empty);
}

// Also serves textDatasetConfig and conversionRecord, which therefore throw for the same models.
// With two input columns it throws whatever their types are.
std::string PAXMachClassifier::textColumnName() const {
  const ColumnDataTypes input_types = _dataset_factory->inputDataTypes();
  // The size test comes first, so begin() is not dereferenced on an empty map.
  if (input_types.size() != 1 || !asText(input_types.begin()->second)) {
    throw std::invalid_argument(
        "Introducing documents can only be used when PAX is configured with a single text input "
        "column and target column. The current model is configured with " +
        std::to_string(input_types.size()) + " input columns.");
  }
  return input_types.begin()->first;
}

// The inputs are checked with the same sparsity setting the model then runs with, so the two calls
// must be given the same flag.
vorn::TensorPtr PAXMachClassifier::forward(const MapInputBatch& samples, bool sparse_inference) {
  const vorn::TensorList inputs = _dataset_factory->featurizeMapBatch(samples);
  checkBatchRows(*_classifier->model(), inputs, sparse_inference);
  return _classifier->model()->forward(inputs, sparse_inference).front();
}

}  // namespace kestrin::automl::pax
