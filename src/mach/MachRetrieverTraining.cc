/*
 * Trains and evaluates the retriever on streams of column maps. Training first adds the stream's
 * ids to the index, then runs a loader whose pipeline makes token inputs, bucket labels and memory
 * samples for the trainer. Cold start puts an augmentation in front that builds training text from
 * strong and weak columns, then follows the same path. Evaluation uses a shorter pipeline and
 * leaves the index as it is. The stream is read more than once in training, so its iterator has to
 * support restarting.
 */
#include "mach/MachRetriever.h"

#include <regex>

#include "data/Loader.h"
#include "data/iterators/TransformedIterator.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "data/transformations/text/StringConcat.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/mach/MachMetricNames.h"
#include "engine/train/Trainer.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

constexpr size_t kShuffleBufferRows = 64000;
constexpr size_t kEvaluateBatchSize = 2048;

}  // namespace

vorn::History MachRetriever::train(const data::ColumnMapIteratorPtr& data, float learning_rate,
                                   uint32_t epochs, const std::vector<std::string>& metrics,
                                   const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                   const TrainOptions& options) {
  // Checked first so that a bad learning rate is refused before insertNewIds changes the index.
  util::validateLearningRate(learning_rate, epochs);
  // The ids need buckets before the loader starts, because _id_to_buckets looks them up in the
  // index while batches are prepared.
  insertNewIds(data);
  // The order matters: the memory step works on the token and bucket columns that the first two
  // steps write.
  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      _text_transform, _id_to_buckets, _add_mach_memory_samples});
  auto loader = std::make_shared<data::Loader>(
      data, pipeline, _state, _vorn_input_columns, _vorn_label_columns, options.batch_size,
      /* shuffle= */ true, options.verbose, kShuffleBufferRows, global_random::nextSeed());
  // Without an interrupt check the trainer receives an empty function.
  vorn::Trainer trainer(_model, _freeze_hash_tables_epoch, /* gradient_update_interval= */ 1,
                        options.interrupt_check.value_or(nullptr));
  auto train_metrics = getMetrics(metrics, "train_");
  return trainer.trainWithDataLoader(
      loader, epochs, options.max_in_memory_batches, learning_rate, train_metrics,
      /* validation_data= */ nullptr, /* validation_metrics= */ {},
      /* steps_per_validation= */ std::nullopt, /* use_sparsity_in_validation= */ false, callbacks,
      /* autotune_rehash_rebuild= */ true, options.verbose,
      /* logging_interval= */ std::nullopt, /* comm= */ nullptr);
}

vorn::History MachRetriever::coldstart(const data::ColumnMapIteratorPtr& data,
                                       const std::vector<std::string>& strong_cols,
                                       const std::vector<std::string>& weak_cols,
                                       float learning_rate, uint32_t epochs,
                                       const std::vector<std::string>& metrics,
                                       const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                       const ColdStartOptions& options) {
  // Before the augmentation draws its seed or loads a Splade model.
  util::validateLearningRate(learning_rate, epochs);
  auto augmentation = coldStartTransformation(strong_cols, weak_cols, options.splade_config,
                                              options.variable_length);
  // The augmentation writes its text to _text_column, the column that the tokenizer in train
  // reads. It draws its seed before train draws the one for shuffling, so changing this order
  // changes the results of a seeded run.
  auto augmented = std::make_shared<data::TransformedIterator>(data, augmentation, _state);
  return train(augmented, learning_rate, epochs, metrics, callbacks, options.train_options);
}

vorn::History MachRetriever::evaluate(const data::ColumnMapIteratorPtr& data,
                                      const std::vector<std::string>& metrics,
                                      const EvaluateOptions& options) {
  vorn::Trainer trainer(_model, _freeze_hash_tables_epoch, /* gradient_update_interval= */ 1,
                        nullptr);
  // Memory samples are left out so that the metrics cover only the rows passed in.
  auto pipeline = std::make_shared<data::Pipeline>(
      std::vector<data::TransformationPtr>{_text_transform, _id_to_buckets});
  // A seed is drawn here even though shuffling is off, so an evaluation between two trainings
  // shifts the seeds that the later one gets.
  auto loader = std::make_shared<data::Loader>(
      data, pipeline, _state, _vorn_input_columns, _vorn_label_columns, kEvaluateBatchSize,
      /* shuffle= */ false, options.verbose, kShuffleBufferRows, global_random::nextSeed());
  auto val_metrics = getMetrics(metrics, "val_");
  return trainer.validateWithDataLoader(loader, val_metrics, options.use_sparsity, options.verbose);
}

void MachRetriever::insertNewIds(const data::ColumnMapIteratorPtr& data) {
  // The caller may have read part of the stream already; starting in the middle would miss the ids
  // of the earlier rows.
  data->restart();
  while (auto columns = data->next()) {
    auto ids = columns->getArrayColumn<uint32_t>(_id_column);
    // Duplicates are removed within one chunk only: rows [1, 2] and [2, 3] give {1, 2, 3}, while
    // an id that returns in a later chunk is passed to the index again.
    std::unordered_set<uint32_t> distinct;
    for (size_t row = 0; row < ids->numRows(); row++) {
      for (uint32_t id : ids->row(row)) {
        distinct.insert(id);
      }
    }
    index()->insertNewEntities(distinct);
  }
  // The pass above has used up the stream, and without this rewind the loader would find no rows.
  data->restart();
}

vorn::metrics::MetricMap MachRetriever::getMetrics(const std::vector<std::string>& names,
                                                   const std::string& prefix) const {
  // The model's shape comes first; the index is looked up, name by name,
  // only for the metrics that decode ids, so that a state without one
  // still measures the loss and the buckets.
  vorn::metrics::MetricMap metrics =
      vorn::metrics::fromMachMetricNames(*_model, nullptr, _n_buckets_to_eval, {}, prefix);
  for (const auto& name : names) {
    // regex_match needs the whole name to fit the pattern, so a name that merely contains a
    // precision or recall metric does not cause an index lookup.
    const bool decodes = std::regex_match(name, vorn::metrics::precisionAtKPattern()) ||
                         std::regex_match(name, vorn::metrics::recallAtKPattern());
    for (auto& [key, metric] : vorn::metrics::fromMachMetricNames(
             *_model, decodes ? index() : nullptr, _n_buckets_to_eval, {name}, prefix)) {
      // Entries are stored by key, so a metric requested twice appears once.
      metrics[key] = std::move(metric);
    }
  }
  return metrics;
}

// Returns either the plain augmentation or a pipeline that runs Splade before it. Exactly one
// augmentation is created on each path, so one seed is drawn per call.
data::TransformationPtr MachRetriever::coldStartTransformation(
    const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
    const std::optional<data::SpladeConfig>& splade_config,
    const std::optional<data::VariableLengthConfig>& variable_length) const {
  // The lambda takes the strong columns and the configuration as arguments because the Splade path
  // changes both; the weak columns are the same on either path.
  auto augmentation =
      [&](const std::vector<std::string>& strong,
          const std::optional<data::VariableLengthConfig>& config) -> data::TransformationPtr {
    uint32_t seed = global_random::nextSeed();
    if (config) {
      return std::make_shared<data::VariableLengthColdStart>(strong, weak_cols, _text_column,
                                                             *config, seed);
    }
    return std::make_shared<data::ColdStartTextAugmentation>(strong, weak_cols, _text_column,
                                                             data::ColdStartConfig(), seed);
  };
  // With no strong or weak columns there is no text to join for Splade, so its configuration is
  // ignored.
  if (!splade_config || (strong_cols.empty() && weak_cols.empty())) {
    return augmentation(strong_cols, variable_length);
  }
  // Works on a copy, so the word override does not alter the caller's options. The override
  // applies only to variable-length sampling; the phrase-based augmentation is built with its
  // default configuration.
  auto sampling = variable_length;
  const auto& override_words = splade_config->settings().strong_sample_override;
  if (override_words && sampling) {
    sampling->strong_sample_num_words = *override_words;
  }
  std::vector<std::string> concat_inputs = strong_cols;
  concat_inputs.insert(concat_inputs.end(), weak_cols.begin(), weak_cols.end());
  // Strong columns come first: a title "red shoe" and a description "for running" become "red shoe
  // for running".
  auto concat = std::make_shared<data::StringConcat>(concat_inputs, kSpladeTokens, " ");
  // Input and output are the same column, so the joined text is replaced by the Splade result.
  auto splade =
      std::make_shared<data::SpladeAugmentation>(kSpladeTokens, kSpladeTokens, *splade_config);
  // The Splade column joins the strong columns, and the original columns stay in use beside it.
  std::vector<std::string> strong_with_splade = strong_cols;
  strong_with_splade.push_back(kSpladeTokens);
  // Each step reads what the one before it wrote, so the three cannot be reordered.
  return std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      concat, splade, augmentation(strong_with_splade, sampling)});
}

}  // namespace kestrin::mach
