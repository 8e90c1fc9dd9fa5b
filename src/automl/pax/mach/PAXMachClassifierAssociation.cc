/*
 * Trains the model to score chosen buckets for given source texts, leaving the index as it is. The
 * buckets come from the model's own predictions for a target text, or for up-voting from the index
 * entry of a label. Each source is then repeated with a label sampled from its buckets. associate
 * and upvote mix these samples with stored rows of the sampler, which must be engaged, and run a
 * plain loop over fixed batches. associateTrain instead puts them into the loader of its balancing
 * data and uses the classifier's regular training.
 */
#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/ColdStartSources.h"
#include "automl/pax/mach/MachBackendSteps.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/mach/StoreRules.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::automl::pax {

void PAXMachClassifier::associate(
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
    float learning_rate, uint32_t epochs, bool force_non_empty, uint64_t batch_size) {
  // The batching loop in trainOnAssociationSamples advances by batch_size and would never end at
  // 0.
  util::validateGreaterThanZero(batch_size, "batch_size");
  // The target buckets are predicted once, before any update, so they stay fixed goals through all
  // epochs even as the model's scores move.
  auto pairs =
      predictTargetHashes(toTextRows(textColumnName(), source_target_samples), force_non_empty);
  trainOnAssociationSamples(pairs, n_buckets, n_association_samples, "n_association_samples",
                            n_balancing_samples, learning_rate, epochs, batch_size);
}

void PAXMachClassifier::upvote(
    const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
    uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
    uint64_t batch_size) {
  util::validateGreaterThanZero(batch_size, "batch_size");
  const std::string text_column = textColumnName();
  const auto& index = machIndex();
  std::vector<std::pair<MapInput, std::vector<uint32_t>>> pairs;
  pairs.reserve(source_target_samples.size());
  for (const auto& [source, label] : source_target_samples) {
    pairs.emplace_back(MapInput{{text_column, source}}, index->getHashes(label));
  }
  // Passing the index's full hash count as n_buckets makes sampleHashLabel keep all buckets of the
  // label: with 7 hashes, every sample carries 7 activations. No prediction is needed, since the
  // label's buckets are known.
  trainOnAssociationSamples(pairs, index->numHashes(), n_upvote_samples, "n_upvote_samples",
                            n_balancing_samples, learning_rate, epochs, batch_size);
}

void PAXMachClassifier::warnOnLabelMetrics(const std::vector<std::string>& metrics) {
  PAXMach::warnOnAssociationMetrics(metrics);
}

BackendResult PAXMachClassifier::associateTrain(
    const DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& interrupt_check) {
  warnOnLabelMetrics(metrics);
  std::shared_ptr<dataset::DatasetLoader> loader =
      _dataset_factory->makeDatasetLoader(balancing_data, /* shuffle= */ true);
  auto pairs = predictTargetHashes(toTextRows(textColumnName(), source_target_samples),
                                   /* force_non_empty= */ true);

  std::mt19937 generator(global_random::nextSeed());
  const std::vector<VornVector> inputs = sourceInputs(pairs);
  // Called for its refusal alone; the returned size is not used. It has to precede the loop, which
  // copies every input n_association_samples times.
  checkedSampleBytes(inputs, n_association_samples, n_buckets, "n_association_samples");
  for (size_t pair = 0; pair < pairs.size(); pair++) {
    for (uint32_t i = 0; i < n_association_samples; i++) {
      // The row follows the dataset order of the factory: input, buckets, label id. An association
      // has no label id of its own, so id 0 fills the third place, and metrics that read label ids
      // see it as label 0.
      std::vector<VornVector> row;
      row.push_back(inputs[pair]);
      row.push_back(sampleHashLabel(pairs[pair].second, n_buckets, generator));
      row.push_back(VornVector::singleElementSparseVector(0, 1.0F));
      // The samples join the balancing rows in the loader's buffer, so both are trained on in the
      // same run. With 10 pairs and 4 association samples, 40 rows are added.
      loader->insertIntoBuffer(std::move(row));
    }
  }
  return _classifier->train(loader, learning_rate, epochs, getMetrics(metrics, "train_"),
                            /* val_data= */ nullptr, /* val_metrics= */ {}, /* callbacks= */ {},
                            options, /* comm= */ nullptr, interrupt_check);
}

BackendResult PAXMachClassifier::associateColdStart(
    const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& interrupt_check) {
  // With no variable-length configuration the source is built once and serves all epochs, unlike
  // coldstart, which may build one per epoch. Its augmented rows then act as the balancing rows of
  // associateTrain.
  auto source = cold_start::preprocessColdStartTrainSource(balancing_data, strong_column_names,
                                                           weak_column_names, _dataset_factory,
                                                           coldStartMetaData(), std::nullopt);
  return associateTrain(source, source_target_samples, n_buckets, n_association_samples,
                        learning_rate, epochs, metrics, std::move(options), interrupt_check);
}

void PAXMachClassifier::enableRlhf(uint32_t num_balancing_docs,
                                   uint32_t num_balancing_samples_per_doc) {
  // Calling emplace again would replace the sampler and drop the rows it has gathered, so a second
  // call returns early, even before its arguments are checked.
  if (_rlhf_sampler) {
    std::cout << "rlhf already enabled." << std::endl;
    return;
  }
  util::validateGreaterThanZero(num_balancing_samples_per_doc, "num_balancing_samples_per_doc");
  _rlhf_sampler.emplace(num_balancing_docs, num_balancing_samples_per_doc);
}

std::vector<std::pair<MapInput, MapInput>> PAXMachClassifier::toTextRows(
    const std::string& text_column,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples) {
  std::vector<std::pair<MapInput, MapInput>> rows;
  rows.reserve(source_target_samples.size());
  for (const auto& [source, target] : source_target_samples) {
    rows.emplace_back(MapInput{{text_column, source}}, MapInput{{text_column, target}});
  }
  return rows;
}

std::vector<std::pair<MapInput, std::vector<uint32_t>>> PAXMachClassifier::predictTargetHashes(
    const std::vector<std::pair<MapInput, MapInput>>& row_pairs, bool force_non_empty) {
  std::vector<std::pair<MapInput, std::vector<uint32_t>>> pairs;
  // Without pairs there is nothing to predict, and the model is not run on an empty batch.
  if (row_pairs.empty()) {
    return pairs;
  }
  MapInputBatch targets;
  targets.reserve(row_pairs.size());
  for (const auto& pair : row_pairs) {
    targets.push_back(pair.second);
  }
  // All targets go through the model in one batch, and nullopt asks for the index's own number of
  // buckets each. Result i belongs to pair i, which the loop below relies on when it joins them to
  // the sources.
  auto hashes = predictHashesImpl(targets, /* sparse_inference= */ false, force_non_empty,
                                  /* num_hashes= */ std::nullopt);
  pairs.reserve(row_pairs.size());
  for (size_t pair = 0; pair < row_pairs.size(); pair++) {
    pairs.emplace_back(row_pairs[pair].first, std::move(hashes[pair]));
  }
  return pairs;
}

VornVector PAXMachClassifier::sampleHashLabel(const std::vector<uint32_t>& buckets, uint32_t n,
                                              std::mt19937& generator) {
  std::vector<uint32_t> chosen;
  // Buckets 8, 2, 5 with n = 2 can give 8, 2 or 8, 5 or 2, 5; with n = 7 all three are taken. The
  // activations are therefore sized by what was chosen, not by n.
  random::sample(buckets, uint64_t{n}, std::back_inserter(chosen), generator);
  return VornVector::makeSparseVector(chosen, std::vector<float>(chosen.size(), 1.0F));
}

void PAXMachClassifier::trainOnAssociationSamples(
    const std::vector<std::pair<MapInput, std::vector<uint32_t>>>& pairs, uint32_t n_buckets,
    uint32_t n_samples, const std::string& n_samples_name, uint32_t n_balancing_samples,
    float learning_rate, uint32_t epochs, size_t batch_size) {
  // The sampler is dereferenced below, so a call without one has to be refused first.
  requireRlhf(_rlhf_sampler.has_value());
  // The balancing count is per pair and computed in 64 bits: 100000 samples for each of 50000
  // pairs make 5000000000, which a uint32 could not hold.
  const uint64_t n_balancing = uint64_t{n_balancing_samples} * pairs.size();
  // The size is checked before the draw, which would already copy the stored rows.
  checkedBalancingBytes(n_balancing);
  std::vector<RLHFSampler::Pair> samples = _rlhf_sampler->balancingSamples(n_balancing);

  // This one generator drives first the bucket choices and then the shuffle, so the order of these
  // steps is part of what a given seed produces.
  std::mt19937 generator(global_random::nextSeed());
  const std::vector<VornVector> inputs = sourceInputs(pairs);
  // The name is passed in so that a refusal points at the caller's own argument,
  // n_association_samples or n_upvote_samples.
  checkedSampleBytes(inputs, n_samples, n_buckets, n_samples_name);
  for (size_t pair = 0; pair < pairs.size(); pair++) {
    for (uint32_t i = 0; i < n_samples; i++) {
      // Each copy draws its buckets anew. When n_buckets is smaller than the pair's list, the
      // copies can differ and together cover more of the list than one label does.
      samples.emplace_back(inputs[pair], sampleHashLabel(pairs[pair].second, n_buckets, generator));
    }
  }
  // The balancing rows sit at the front of the vector; without the shuffle they would fill the
  // first batches on their own.
  random::shuffle(samples.begin(), samples.end(), generator);

  const vorn::ModelPtr& model = _classifier->model();
  const uint32_t input_dim = model->inputDims().at(0);
  const uint32_t label_dim = model->labelDims().at(0);
  std::vector<std::pair<vorn::TensorList, vorn::TensorList>> batches;
  for (size_t start = 0; start < samples.size(); start += batch_size) {
    // The last batch may be shorter: 10 samples at a batch_size of 4 give batches of 4, 4 and 2.
    // The placeholder below is sized by end - start for this reason.
    const size_t end = std::min(samples.size(), start + batch_size);
    std::vector<VornVector> batch_inputs;
    std::vector<VornVector> batch_labels;
    for (size_t i = start; i < end; i++) {
      // Each sample is visited once, so its vectors can be moved out; samples holds nothing usable
      // after this loop.
      batch_inputs.push_back(std::move(samples[i].first));
      batch_labels.push_back(std::move(samples[i].second));
    }
    // The model takes two label tensors, buckets and label ids. No metrics are computed in this
    // loop, so a placeholder is enough for the second.
    batches.push_back({{vorn::Tensor::convert(VornBatch(std::move(batch_inputs)), input_dim)},
                       {vorn::Tensor::convert(VornBatch(std::move(batch_labels)), label_dim),
                        labelIdPlaceholder(end - start)}});
  }
  // The tensors are converted once and reused by every epoch, with one parameter update after each
  // batch. With 0 epochs the model stays unchanged.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (const auto& [batch_inputs, batch_labels] : batches) {
      model->trainOnBatch(batch_inputs, batch_labels);
      model->updateParameters(learning_rate);
    }
  }
}

uint64_t PAXMachClassifier::checkedSampleBytes(const std::vector<std::string>& sources,
                                               uint32_t per_pair, uint32_t labels,
                                               const std::string& name) {
  std::vector<std::pair<MapInput, std::vector<uint32_t>>> pairs;
  pairs.reserve(sources.size());
  for (const auto& source : sources) {
    // The bucket list stays empty because sourceInputs reads only the row of each pair.
    pairs.emplace_back(MapInput{{textColumnName(), source}}, std::vector<uint32_t>());
  }
  return checkedSampleBytes(sourceInputs(pairs), per_pair, labels, name);
}

uint64_t PAXMachClassifier::checkedSampleBytes(const std::vector<VornVector>& inputs,
                                               uint32_t per_pair, uint32_t labels,
                                               const std::string& name) {
  // Each sample copies its source's input and gets a label of its own, with
  // an activation per bucket; the tensors copy both.
  uint64_t sample_bytes = 0;
  for (const VornVector& input : inputs) {
    // Adds up one sample of every source; per_pair is applied in the shared check below. An
    // activation takes 4 bytes of index and 4 of value, so 7 labels add 56 bytes to the pair and
    // its input vector.
    sample_bytes += sizeof(RLHFSampler::Pair) + RLHFSampler::vectorBytes(input) +
                    uint64_t{labels} * (sizeof(uint32_t) + sizeof(float));
  }
  return pax::checkedSampleBytes(per_pair, inputs.size(), sample_bytes, 2, name);
}

uint64_t PAXMachClassifier::checkedBalancingBytes(uint64_t n) const {
  // Without a sampler or without requested rows nothing is drawn. Returning here also keeps the
  // dereference below valid.
  if (!_rlhf_sampler || n == 0) {
    return 0;
  }
  // The drawn pairs, and their tensors beside them.
  return store_rules::checkedDrawBytes(
      _rlhf_sampler->samples(), n, [](const RLHFSampler::Pair& pair) {
        return 2 * RLHFSampler::drawnPairBytes(pair) + kSampleSlotBytes;
      });
}

std::vector<VornVector> PAXMachClassifier::sourceInputs(
    const std::vector<std::pair<MapInput, std::vector<uint32_t>>>& pairs) {
  std::vector<VornVector> inputs;
  if (pairs.empty()) {
    return inputs;
  }
  MapInputBatch sources;
  sources.reserve(pairs.size());
  for (const auto& pair : pairs) {
    sources.push_back(pair.first);
  }
  // The sources are featurized as one batch and the inputs are its first tensor. Row i is the
  // source of pair i, so callers can index the result by pair.
  const vorn::TensorPtr tensor = _dataset_factory->featurizeMapBatch(sources).at(0);
  inputs.reserve(tensor->batchSize());
  for (size_t row = 0; row < tensor->batchSize(); row++) {
    inputs.push_back(tensor->getVector(row));
  }
  return inputs;
}

}  // namespace kestrin::automl::pax
