/*
 * Teaches the model extra text-to-bucket pairs by turning them into labelled samples and training
 * these together with other featurized rows. Association labels a source text with buckets
 * predicted for its target, while up-voting takes the buckets the index holds for a label.
 * associate and upvote mix in rows drawn from the balancing store and run a plain update loop; the
 * associateTrain, associateColdStart and coldStartWithBalancingSamples paths mix in a data source
 * and go through the trainer, after giving new document ids their buckets. Memory estimates run
 * before samples are made, and each path shuffles the joined rows before cutting them into
 * batches.
 */
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>

#include "automl/pax/mach/MachBackendSteps.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/StoreRules.h"
#include "engine/train/Trainer.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::automl::pax {

namespace {

constexpr size_t kDefaultBatchSize = 2048;

// The store's draw per pair, counted in 64 bits: in 32 bits 2^31 samples of
// two pairs would draw none.
uint64_t balancingRows(uint32_t n_balancing_samples, size_t num_pairs) {
  return uint64_t{n_balancing_samples} * num_pairs;
}

// Copies the first element of each pair in order. The template covers both text targets
// (association) and integer labels (up-voting), since the size check needs only the sources.
template <class Target>
std::vector<std::string> sourcesOf(const std::vector<std::pair<std::string, Target>>& pairs) {
  std::vector<std::string> sources;
  sources.reserve(pairs.size());
  for (const auto& pair : pairs) {
    sources.push_back(pair.first);
  }
  return sources;
}

// The mixed paths join and shuffle all rows in memory before batching, which a run that holds only
// some batches at a time could not do. `method` only completes the message.
void checkNotStreaming(const TrainOptions& options, const std::string& method) {
  if (options.max_in_memory_batches) {
    throw std::invalid_argument("Streaming is not supported for " + method +
                                ". Please pass max_in_memory_batches=None.");
  }
}

// Featurized rows of several kinds, shuffled together and run through the
// trainer without validation. The metrics are built last, once the batches
// and the trainer are ready, so that a fault in the rows is reported before
// one in the metric names.
vorn::History trainOnMixedRows(const vorn::ModelPtr& model, const MachFeaturizer& featurizer,
                               data::ColumnMap rows, float learning_rate, uint32_t epochs,
                               const std::function<vorn::metrics::MetricMap()>& make_metrics,
                               const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                               const TrainOptions& options) {
  // The rows arrive as one block after another. Shuffling before batching spreads the few taught
  // rows among the others; afterwards the batches are fixed, so a shuffle here would come too
  // late.
  rows.shuffle(global_random::nextSeed());
  auto batches = featurizer.featurizeDataset(rows, options.batch_size.value_or(kDefaultBatchSize));
  vorn::Trainer trainer(model, /* freeze_hash_tables_epoch= */ std::nullopt,
                        /* gradient_update_interval= */ 1, /* interrupt_check= */ nullptr);
  const auto metrics = make_metrics();
  return trainer.train(batches, learning_rate, epochs, metrics,
                       /* validation_data= */ std::nullopt, /* validation_metrics= */ {},
                       /* steps_per_validation= */ std::nullopt,
                       /* use_sparsity_in_validation= */ false, callbacks,
                       /* autotune_rehash_rebuild= */ true, options.verbose,
                       options.logging_interval, /* comm= */ nullptr);
}

}  // namespace

// Sizes are checked first, then buckets are predicted, then training starts. With 3 pairs, 16
// association samples and 10 balancing samples per pair, 48 taught rows are mixed with a draw of
// 30 stored rows.
void PAXMach::associate(
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
    float learning_rate, uint32_t epochs, bool force_non_empty, uint64_t batch_size) {
  checkedSampleBytes(sourcesOf(source_target_samples), n_association_samples, n_buckets,
                     "n_association_samples");
  checkedBalancingBytes(balancingRows(n_balancing_samples, source_target_samples.size()));
  // Without pairs both checks above count zero bytes, so the call ends here without asking for a
  // balancing store.
  if (source_target_samples.empty()) {
    return;
  }
  // The target buckets are predicted once, before the first update, so the labels do not shift
  // while the model learns from them.
  auto samples =
      associationSamples(source_target_samples, n_buckets, n_association_samples, force_non_empty);
  trainOnAssociationSamples(samples,
                            balancingRows(n_balancing_samples, source_target_samples.size()),
                            epochs, batch_size, learning_rate);
}

// Needs no prediction: the labels come straight from the index, so each sample carries the label's
// full set of buckets rather than a random choice, and all copies of a pair are identical.
void PAXMach::upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
                     uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
                     uint32_t epochs, uint64_t batch_size) {
  const auto index = machIndex();
  checkedSampleBytes(sourcesOf(source_target_samples), n_upvote_samples, index->numHashes(),
                     "n_upvote_samples");
  checkedBalancingBytes(balancingRows(n_balancing_samples, source_target_samples.size()));
  std::vector<RlhfSample> samples;
  for (const auto& [source, label] : source_target_samples) {
    // Each label is looked up before any training starts, so a lookup that throws leaves the
    // model's weights as they were.
    const auto& buckets = index->getHashes(label);
    for (uint32_t i = 0; i < n_upvote_samples; i++) {
      samples.push_back({source, buckets});
    }
  }
  if (source_target_samples.empty()) {
    return;
  }
  trainOnAssociationSamples(samples,
                            balancingRows(n_balancing_samples, source_target_samples.size()),
                            epochs, batch_size, learning_rate);
}

BackendResult PAXMach::associateTrain(
    const DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& interrupt_check) {
  // Empty column lists select plain featurization of the balancing data, so both entry points
  // share one body and one order of steps.
  return associateColdStart(balancing_data, {}, {}, source_target_samples, n_buckets,
                            n_association_samples, learning_rate, epochs, metrics,
                            std::move(options), interrupt_check);
}

BackendResult PAXMach::associateColdStart(
    const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, TrainOptions options,
    const vorn::InterruptCheck& /* interrupt_check */) {
  checkedSampleBytes(sourcesOf(source_target_samples), n_association_samples, n_buckets,
                     "n_association_samples");
  // New ids need their buckets before the rows that carry them are featurized, and the sampling
  // switch has to follow any change of the index. Both happen before the streaming check, so the
  // ids stay indexed when that check throws.
  _featurizer->insertNewDocIds(balancing_data);
  updateSamplingStrategy();
  warnOnAssociationMetrics(metrics);
  checkNotStreaming(options, "associate_train/associate_cold_start");

  auto rows = _featurizer->featurizeDataSource(balancing_data, strong_column_names,
                                               weak_column_names, std::nullopt);
  // Must run before trainOnMixedRows, so that the targets' buckets reflect the model as it was
  // when the call began.
  auto samples = associationSamples(source_target_samples, n_buckets, n_association_samples,
                                    /* force_non_empty= */ true);
  auto association_rows = _featurizer->featurizeRlhfSamples(samples);
  return trainOnMixedRows(
      model(), *_featurizer, rows.concat(association_rows), learning_rate, epochs,
      [&] { return getMetrics(metrics, "train_"); }, {}, options);
}

BackendResult PAXMach::coldStartWithBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const vorn::InterruptCheck& /* interrupt_check */) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  // Comes before the first use of the store, because the code below dereferences the optional
  // without testing it again.
  requireRlhf(_balancing_samples.has_value());
  // Fills the store before it is counted below, so the stored rows mixed in can include rows of
  // this same data. The data is restarted afterwards, which lets the featurization below read it
  // from its first row.
  addBalancingSamples(data, strong_column_names, weak_column_names, variable_length);
  warnOnAssociationMetrics(metrics);
  checkNotStreaming(options, "cold_start_with_balancing_samples");

  auto rows = _featurizer->featurizeDataSource(data, strong_column_names, weak_column_names,
                                               variable_length);
  // The store groups its rows by document, so the total is summed over the documents.
  uint64_t num_stored = 0;
  for (const auto& [doc_id, doc_samples] : _balancing_samples->samples()) {
    num_stored += doc_samples.size();
  }
  // Caps the stored rows at the number of featurized rows. With 500 data rows, 2000 stored rows
  // give a draw of 500 and 1000 rows in total; 300 stored rows are all taken, giving 800.
  auto balancing = num_stored > rows.numRows()
                       ? _balancing_samples->balancingSamples(rows.numRows())
                       : _balancing_samples->allBalancingSamples();
  return trainOnMixedRows(
      model(), *_featurizer, rows.concat(balancing), learning_rate, epochs,
      [&] { return getMetrics(metrics, "train_"); }, callbacks, options);
}

// Measures one sample per source and lets the namespace function scale that by per_pair, so the
// check itself stays cheap for a large per_pair. The `pax::` qualifier on that call is needed
// because this member hides the function of the same name.
uint64_t PAXMach::checkedSampleBytes(const std::vector<std::string>& sources, uint32_t per_pair,
                                     uint32_t labels, const std::string& name) {
  // Without a text input the call's own steps refuse it.
  if (sources.empty() || per_pair == 0 || !_featurizer->textDataset()) {
    return 0;
  }
  // Every sample of a source featurizes alike; its labels are as long as
  // its target's choice.
  std::vector<RlhfSample> one_each;
  one_each.reserve(sources.size());
  for (const auto& source : sources) {
    // The zero buckets are only fillers that give the label list its greatest length; these
    // samples are measured and never trained on.
    one_each.push_back({source, std::vector<uint32_t>(labels, 0)});
  }
  const uint64_t featurized = listBytes(_featurizer->featurizeRlhfSamples(one_each));
  uint64_t samples = 0;
  for (const auto& sample : one_each) {
    samples += sizeof(RlhfSample) + sample.text.size() + 1 + labels * sizeof(uint32_t);
  }
  // The samples stay while their rows are featurized, joined, shuffled and
  // turned into tensors beside the rows.
  return pax::checkedSampleBytes(per_pair, sources.size(), samples + featurized, 3, name);
}

uint64_t PAXMach::checkedBalancingBytes(uint64_t n) const {
  if (!_balancing_samples || n == 0) {
    return 0;
  }
  // The drawn rows, and their tensors beside them.
  return store_rules::checkedDrawBytes(
      _balancing_samples->samples(), n, [](const BalancingSamples::Sample& sample) {
        // Indices, values and labels are counted at four bytes each, labels twice. A row with 10
        // indices, 10 values and 8 labels adds (10 + 10 + 16) * 4 = 144 bytes to its drawn row and
        // slot.
        return BalancingSamples::drawnRowBytes(sample) + kSampleSlotBytes +
               (sample.indices.size() + sample.values.size() + 2 * sample.labels.size()) *
                   sizeof(uint32_t);
      });
}

std::vector<RlhfSample> PAXMach::associationSamples(
    const std::vector<std::pair<std::string, std::string>>& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, bool force_non_empty) {
  const std::string& text_column = _featurizer->textDatasetConfig().text_column;
  // An empty batch has no columns to predict from.
  if (source_target_samples.empty()) {
    return {};
  }
  MapInputBatch targets;
  targets.reserve(source_target_samples.size());
  for (const auto& pair : source_target_samples) {
    targets.push_back({{text_column, pair.second}});
  }
  // The default number of hashes limits the candidates to the index's hashes per label, so a
  // larger n_buckets cannot yield more labels than that.
  auto predicted = predictHashesImpl(targets, /* sparse_inference= */ false, force_non_empty,
                                     /* num_hashes= */ std::nullopt);

  // One generator serves all pairs, so repeated samples of a source continue the same random
  // sequence instead of restarting it.
  std::mt19937 generator(global_random::nextSeed());
  std::vector<RlhfSample> samples;
  samples.reserve(size_t{n_association_samples} * source_target_samples.size());
  for (size_t pair = 0; pair < source_target_samples.size(); pair++) {
    for (uint32_t i = 0; i < n_association_samples; i++) {
      RlhfSample& sample = samples.emplace_back();
      sample.text = source_target_samples[pair].first;
      // Each copy of a source makes its own draw. With 8 predicted buckets, n_buckets = 5 gives
      // each copy its own 5 of them, while n_buckets = 10 gives every copy all 8.
      random::sample(predicted[pair], n_buckets, std::back_inserter(sample.buckets), generator);
    }
  }
  return samples;
}

// Shared last step of associate and upvote. The batches are built once, so each epoch replays them
// in the same order; 3 epochs over 4 batches make 12 updates, and zero epochs leave the weights
// alone.
void PAXMach::trainOnAssociationSamples(const std::vector<RlhfSample>& samples,
                                        uint64_t n_balancing, uint32_t epochs, size_t batch_size,
                                        float learning_rate) {
  // Checked even when nothing is to be drawn, so both callers need an engaged store as soon as
  // they have pairs.
  requireRlhf(_balancing_samples.has_value());
  // Without a draw the store's empty map has none of the columns to join.
  std::optional<data::ColumnMap> balancing;
  if (n_balancing > 0) {
    balancing = _balancing_samples->balancingSamples(n_balancing);
  }
  auto rows = _featurizer->featurizeRlhfSamples(samples);
  if (balancing) {
    rows = rows.concat(*balancing);
  }
  rows.shuffle(global_random::nextSeed());

  auto [inputs, labels] = _featurizer->featurizeDataset(rows, batch_size);
  const vorn::ModelPtr& model = _classifier->model();
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (size_t batch = 0; batch < inputs.size(); batch++) {
      model->trainOnBatch(inputs[batch], labels[batch]);
      // Applies the gradients of the batch just run, so the next batch already sees the new
      // weights.
      model->updateParameters(learning_rate);
    }
  }
}

void PAXMach::warnOnAssociationMetrics(const std::vector<std::string>& metrics) {
  // The whole name must match, so only names starting with "hash_" or "loss" stay silent:
  // "hash_precision@5" passes, while "precision@1" and even "train_loss" would warn. Callers
  // therefore pass the names before getMetrics adds its prefix.
  static const std::regex kUnaffected("((hash_)|(loss)).*", std::regex::ECMAScript);
  for (const auto& metric : metrics) {
    if (!std::regex_match(metric, kUnaffected)) {
      std::cerr << "Warning: using precision/recall with associate_train can cause skewed results "
                   "since the association samples may not have a true label."
                << std::endl;
    }
  }
}

}  // namespace kestrin::automl::pax
