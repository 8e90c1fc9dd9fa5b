/*
 * Answers queries by running the model and translating its bucket activations through the MACH
 * index. Samples pass through forward, which featurizes them, checks the batch and returns the
 * model's first output. predictImpl then decodes the buckets into scored documents, while
 * predictHashesImpl stops at the buckets themselves; the one-sample and batch variants share these
 * two and differ in the single flag of their result. Decoding falls back on
 * _default_top_k_to_return and _num_buckets_to_eval, which setDecodeParams changes for later
 * calls.
 */
#include "automl/pax/mach/PAXMach.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "automl/pax/BatchRows.h"
#include "automl/pax/TensorResults.h"
#include "automl/pax/mach/IntegerLabel.h"
#include "automl/pax/mach/MachDecoding.h"
#include "automl/pax/mach/MachEntityEmbedding.h"

namespace kestrin::automl::pax {

namespace {

// Rows of one forward pass of a prediction: the dense output of 4096 rows
// over 5000 buckets takes 160 MB with its gradients, a whole 50000-row batch
// 2 GB.
constexpr size_t kRowsPerForwardPass = 4096;

}  // namespace

BackendResult PAXMach::predict(const MapInput& sample, bool sparse_inference,
                               bool return_predicted_class, std::optional<uint32_t> top_k,
                               const CallOptions&) {
  auto rows = predictImpl({sample}, sparse_inference, return_predicted_class, top_k);
  return ScoredIds{std::move(rows), /* single= */ true};
}

BackendResult PAXMach::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                    bool return_predicted_class, std::optional<uint32_t> top_k,
                                    const CallOptions&) {
  return ScoredIds{predictImpl(samples, sparse_inference, return_predicted_class, top_k),
                   /* single= */ false};
}

BackendResult PAXMach::predictActivationsBatch(const MapInputBatch& samples,
                                               bool sparse_inference) {
  return tensorActivations(*forward(samples, sparse_inference), /* single= */ true);
}

BackendResult PAXMach::scoreBatch(const MapInputBatch& samples,
                                  const std::vector<std::vector<Label>>& classes,
                                  std::optional<uint32_t> top_k) {
  // Candidate lists belong to samples by position, so the two counts are compared before a forward
  // pass is spent on them.
  checkOneEntryPerSample(classes.size(), samples.size());
  // Sets merge repeated candidates: a list of 7, 7 and 9 leaves 7 and 9.
  const std::vector<std::unordered_set<uint32_t>> candidates = integerLabelSets(classes);
  // The pass is dense whatever the model's sampling, because a candidate may hash to any bucket
  // and a sparse output would lack the activations of buckets that were not selected.
  vorn::TensorPtr output = forward(samples, /* sparse_inference= */ false);
  return ScoredIds{scoreRows(*output, *machIndex(), candidates, top_k), /* single= */ false};
}

BackendResult PAXMach::outputCorrectness(const MapInputBatch& samples,
                                         const std::vector<uint32_t>& labels, bool sparse_inference,
                                         std::optional<uint32_t> num_hashes) {
  checkOneEntryPerSample(labels.size(), samples.size());
  // The caller has no say in force_non_empty here. Without num_hashes, as many buckets are taken
  // per row as the index gives each document, which matches the number the label itself has.
  auto hashes =
      predictHashesImpl(samples, sparse_inference, /* force_non_empty= */ true, num_hashes);
  return Counts{
      countCorrectHashes(hashes, *machIndex(), labels, parallel::ErrorCapture::Keep::First)};
}

BackendResult PAXMach::embedding(const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

// No sample is involved: the label's buckets are looked up in the index, and the embedding is made
// from the model for those buckets.
BackendResult PAXMach::entityEmbedding(const Label& label) {
  const dataset::mach::MachIndexPtr& index = machIndex();
  const std::vector<uint32_t> buckets = index->getHashes(integerLabel(label));
  return machEntityEmbedding(*_classifier->model(), buckets,
                             EmbeddingScaling::MultiplyByReciprocal);
}

void PAXMach::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  // The check precedes both assignments, so refused values leave the old pair in force.
  checkDecodeParams(*machIndex(), top_k_to_return, num_buckets_to_eval);
  _default_top_k_to_return = top_k_to_return;
  _num_buckets_to_eval = num_buckets_to_eval;
}

BackendResult PAXMach::predictHashes(const MapInput& sample, bool sparse_inference,
                                     bool force_non_empty, std::optional<uint32_t> num_hashes) {
  return IdLists{predictHashesImpl({sample}, sparse_inference, force_non_empty, num_hashes),
                 /* single= */ true};
}

BackendResult PAXMach::predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                          bool force_non_empty,
                                          std::optional<uint32_t> num_hashes) {
  return IdLists{predictHashesImpl(samples, sparse_inference, force_non_empty, num_hashes),
                 /* single= */ false};
}

std::vector<ScoredLabels> PAXMach::predictImpl(const MapInputBatch& samples, bool sparse_inference,
                                               bool return_predicted_class,
                                               std::optional<uint32_t> top_k) {
  // The flag is part of the shared backend signature but has no meaning for this decoding, so it
  // is refused before any work is done.
  if (return_predicted_class) {
    throw std::invalid_argument(
        "PAX Extreme Classification does not support the return_predicted_class flag.");
  }
  // A large batch runs in slices, so that its output tensors (one activation
  // and one gradient per bucket and row) stay small; rows are independent,
  // so the results are those of one pass.
  std::vector<ScoredLabels> results;
  results.reserve(samples.size());
  // The begin == 0 test lets an empty batch through once, so that it meets the same featurizing
  // and checks as any other. With 10000 samples the slices are 0 to 4096, 4096 to 8192 and 8192 to
  // 10000, the last one holding 1808 rows.
  for (size_t begin = 0; begin == 0 || begin < samples.size(); begin += kRowsPerForwardPass) {
    const size_t end = std::min(samples.size(), begin + kRowsPerForwardPass);
    // A batch that fits into one slice is passed on as it is; only a larger one pays for copying
    // its samples. Each output is released at the end of its turn, before the next slice allocates
    // its own.
    vorn::TensorPtr output =
        end - begin == samples.size()
            ? forward(samples, sparse_inference)
            : forward(MapInputBatch(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                    samples.begin() + static_cast<std::ptrdiff_t>(end)),
                      sparse_inference);
    const dataset::mach::MachIndexPtr& index = machIndex();
    // Only a top_k given by the caller needs checking here, as the stored default went through
    // checkDecodeParams if it was set by setDecodeParams.
    checkTopK(*index, top_k);
    std::vector<ScoredLabels> rows =
        decodeRows(*output, *index, top_k.value_or(_default_top_k_to_return), _num_buckets_to_eval);
    // Slices are taken and appended in order, which keeps each result at the position of its
    // sample.
    std::move(rows.begin(), rows.end(), std::back_inserter(results));
  }
  return results;
}

std::vector<std::vector<uint32_t>> PAXMach::predictHashesImpl(const MapInputBatch& samples,
                                                              bool sparse_inference,
                                                              bool force_non_empty,
                                                              std::optional<uint32_t> num_hashes) {
  vorn::TensorPtr output = forward(samples, sparse_inference);
  const dataset::mach::MachIndexPtr& index = machIndex();
  // Without num_hashes, a row yields as many buckets as the index assigns to a document.
  return topHashes(*output, *index, num_hashes.value_or(index->numHashes()), force_non_empty);
}

vorn::TensorPtr PAXMach::forward(const MapInputBatch& samples, bool sparse_inference) {
  const vorn::TensorList inputs = _featurizer->featurizeInputBatch(samples);
  // The check needs the featurized inputs and the inference mode, and has to come before the model
  // allocates its output for the batch.
  checkBatchRows(*_classifier->model(), inputs, sparse_inference);
  return _classifier->model()->forward(inputs, sparse_inference).front();
}

}  // namespace kestrin::automl::pax
