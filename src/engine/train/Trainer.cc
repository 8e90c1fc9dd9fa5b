/*
 * Trains and validates one model. Data in memory, or a loader drained at once, goes through
 * `train`; a loader read piece by piece goes through `trainInChunks`. Both make a `Run`, loop over
 * epochs and hand batches to `trainEpoch`, which trains, updates the parameters every
 * `_gradient_update_interval` batches and validates when due. The history belongs to the trainer
 * and outlives a call, so later calls add to it and callers get a copy. The loops leave early once
 * `stop_training` is set in the train state shared with the callbacks.
 */
#include "engine/train/Trainer.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "data/Loader.h"
#include "dataset/loaders/DatasetLoader.h"
#include "engine/TrainState.h"
#include "engine/callbacks/CallbackList.h"
#include "engine/metrics/MetricCollection.h"
#include "engine/metrics/MetricNames.h"
#include "engine/train/DatasetConversion.h"
#include "utils/Logging.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

// Results of `all()` and `next()` are passed on as a `LabeledDataset` without conversion, so both
// names must stay one type.
static_assert(std::is_same_v<data::LabeledBatches, LabeledDataset>,
              "the loader hands out the trainer's data sets");

namespace {

using Clock = std::chrono::steady_clock;

// Durations are whole milliseconds; seconds are derived from them.
int64_t millisecondsSince(Clock::time_point start) {
  // The cast drops the fraction: 1.9 ms counts as 1, and less than a millisecond as 0. A steady
  // clock keeps the result from turning negative when the system time is set back.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

double secondsSince(Clock::time_point start) {
  return static_cast<double>(millisecondsSince(start)) * 0.001;
}

// Passes pair inputs and labels by index, so unequal counts are refused before the pass trains a
// batch.
void checkBatchCounts(const LabeledDataset& data) {
  if (data.first.size() != data.second.size()) {
    throw std::invalid_argument("Data and labels must have same number of batches.");
  }
}

// An absent interval turns the periodic metric line off. Zero is refused because `trainEpoch`
// takes the step count modulo this value.
void checkLoggingInterval(const std::optional<uint32_t>& logging_interval) {
  if (logging_interval) {
    util::validateGreaterThanZero(*logging_interval, "logging_interval");
  }
}

// Must run before the loader is used, as the access functions dereference it without a check of
// their own.
template <class Loader>
void requireLoader(const std::shared_ptr<Loader>& loader) {
  if (!loader) {
    throw std::invalid_argument("Cannot train or validate without a data loader.");
  }
}

// The first tensor stands for the whole list; `at` throws on a list without tensors.
uint32_t batchSizeOf(const TensorList& batch) {
  return static_cast<uint32_t>(batch.at(0)->batchSize());
}

}  // namespace

// The settings of one training call that its epoch passes read.
struct Trainer::PassOptions {
  // Both pointers refer to objects of the caller, which must live until the training call returns.
  // A null `validation_data` turns validation off, while `validation_metrics` is always set.
  const LabeledDataset* validation_data;
  const metrics::MetricMap* validation_metrics;
  std::optional<uint32_t> steps_per_validation;
  bool use_sparsity_in_validation;
  bool autotune_rehash_rebuild;
  bool verbose;
  std::optional<uint32_t> logging_interval;
  DistributedCommPtr comm;
};

// What one training call shares between its epochs: the train state, the
// training metrics and the bound callbacks, made in that order.
struct Trainer::Run {
  // `callbacks` is built from `state`, so `state` must stay declared ahead of it: members are
  // initialized in declaration order, whatever the order of this list.
  Run(const Trainer& trainer, float learning_rate, const metrics::MetricMap& train_metric_map,
      const std::vector<callbacks::CallbackPtr>& callback_list, const PassOptions& pass_options)
      : state(std::make_shared<TrainState>(learning_rate)),
        train_metrics(train_metric_map),
        callbacks(callback_list, trainer._model, state, trainer._history),
        options(pass_options),
        samples_at_update(trainer._model->totalTrainingSamples()) {}

  TrainStatePtr state;
  metrics::MetricCollection train_metrics;
  callbacks::CallbackList callbacks;
  // A reference, so the options must outlive the run: `train` makes them ahead of its `Run`, and
  // `trainInChunks` gets them from its caller.
  const PassOptions& options;
  // The model's sample count as the last update (or the call's start) left it.
  uint64_t samples_at_update;
};

// Points at the data set inside the optional instead of copying its tensors, so neither the
// optional nor the metric map may be a temporary that ends before the run does.
Trainer::PassOptions Trainer::passOptions(const std::optional<LabeledDataset>& validation_data,
                                          const metrics::MetricMap& validation_metrics,
                                          std::optional<uint32_t> steps_per_validation,
                                          bool use_sparsity_in_validation,
                                          bool autotune_rehash_rebuild, bool verbose,
                                          std::optional<uint32_t> logging_interval,
                                          const DistributedCommPtr& comm) {
  return {validation_data ? &*validation_data : nullptr,
          &validation_metrics,
          steps_per_validation,
          use_sparsity_in_validation,
          autotune_rehash_rebuild,
          verbose,
          logging_interval,
          comm};
}

Trainer::Trainer(ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
                 uint32_t gradient_update_interval, InterruptCheck interrupt_check)
    : _model(std::move(model)),
      _history(std::make_shared<History>()),
      _freeze_hash_tables_epoch(freeze_hash_tables_epoch),
      _gradient_update_interval(gradient_update_interval),
      _interrupt_check(std::move(interrupt_check)) {
  if (!_model) {
    throw std::invalid_argument("Cannot train a null model.");
  }
  // The interval is a divisor in `trainEpoch`, so zero must not get past construction.
  util::validateGreaterThanZero(gradient_update_interval, "gradient_update_interval");
}

History Trainer::train(const LabeledDataset& data, float learning_rate, uint32_t epochs,
                       const metrics::MetricMap& train_metrics,
                       const std::optional<LabeledDataset>& validation_data,
                       const metrics::MetricMap& validation_metrics,
                       std::optional<uint32_t> steps_per_validation,
                       bool use_sparsity_in_validation,
                       const std::vector<callbacks::CallbackPtr>& callbacks,
                       bool autotune_rehash_rebuild, bool verbose,
                       std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  util::validateLearningRate(learning_rate, epochs);
  checkLoggingInterval(logging_interval);
  const PassOptions options = passOptions(validation_data, validation_metrics, steps_per_validation,
                                          use_sparsity_in_validation, autotune_rehash_rebuild,
                                          verbose, logging_interval, comm);
  Run run(*this, learning_rate, train_metrics, callbacks, options);

  run.callbacks.onTrainBegin();
  // The epoch count belongs to the model and goes on across calls: with 3 epochs behind it and
  // `epochs` 2, the model trains until the count is 5.
  const uint32_t end = _model->epochs() + epochs;
  while (_model->epochs() < end) {
    const auto start = beginEpoch(run);
    trainEpoch(data, run, /* batches_before= */ 0, /* whole_epoch= */ true);
    endEpochPasses(run, start);
    // Validation comes before `onEpochEnd`, so the callbacks find its values in the history they
    // share. The epoch count rises only after both, so they still see the number of the epoch just
    // trained.
    validateAtEpochEnd(run);
    run.callbacks.onEpochEnd();
    _model->incrementEpochs();
    // Tested once the epoch is closed and counted, so an epoch cut short by a stop still adds one
    // to the model's count. `onTrainEnd` is reached only when the epochs run out.
    if (run.state->stop_training) {
      return *_history;
    }
  }
  run.callbacks.onTrainEnd();
  return *_history;
}

History Trainer::trainWithMetricNames(
    const LabeledDataset& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const std::optional<LabeledDataset>& validation_data,
    const std::vector<std::string>& validation_metrics,
    std::optional<uint32_t> steps_per_validation, bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks, bool autotune_rehash_rebuild,
    bool verbose, std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  // The two maps get different prefixes because training and validation write to one history. As
  // locals they live until `train` returns, which the pointer kept in the pass options relies on.
  const auto train_map = metrics::fromMetricNames(_model, train_metrics, "train_");
  const auto validation_map = metrics::fromMetricNames(_model, validation_metrics, "val_");
  return train(data, learning_rate, epochs, train_map, validation_data, validation_map,
               steps_per_validation, use_sparsity_in_validation, callbacks, autotune_rehash_rebuild,
               verbose, logging_interval, comm);
}

History Trainer::trainWithDataLoader(
    const std::shared_ptr<data::Loader>& train_data, uint32_t epochs,
    std::optional<uint64_t> max_in_memory_batches, float learning_rate,
    const metrics::MetricMap& train_metrics, const std::shared_ptr<data::Loader>& validation_data,
    const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
    const DistributedCommPtr& comm) {
  requireLoader(train_data);
  // The functions capture the loader by reference and are used only within this call. They put
  // this kind of loader behind the same three operations as a `DatasetLoader`: load all, load
  // some, restart.
  const LoaderAccess access{[&] { return train_data->all(); },
                            [&](uint64_t batches) { return train_data->next(batches); },
                            [&] { train_data->restart(); }};
  // Deferred so that `trainFromLoader` can refuse bad settings before any validation data is read.
  // An absent loader is allowed here and means no validation.
  auto validation = [&]() -> std::optional<LabeledDataset> {
    if (!validation_data) {
      return std::nullopt;
    }
    return validation_data->all();
  };
  return trainFromLoader(access, max_in_memory_batches, learning_rate, epochs, train_metrics,
                         validation, validation_metrics, steps_per_validation,
                         use_sparsity_in_validation, callbacks, autotune_rehash_rebuild, verbose,
                         logging_interval, comm);
}

History Trainer::trainWithDatasetLoader(
    const std::shared_ptr<dataset::DatasetLoader>& train_data, uint32_t epochs, uint32_t batch_size,
    std::optional<uint32_t> max_in_memory_batches, float learning_rate,
    const metrics::MetricMap& train_metrics,
    const std::shared_ptr<dataset::DatasetLoader>& validation_data,
    const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
    const DistributedCommPtr& comm) {
  requireLoader(train_data);
  // Same three operations as for a `data::Loader`, but each load also converts the loader's data
  // sets to tensors and checks their number against the model.
  const LoaderAccess access{
      [&] { return loadAllFromDatasetLoader(*train_data, batch_size, verbose); },
      [&](uint64_t batches) {
        return loadSomeFromDatasetLoader(*train_data, batch_size, batches, verbose);
      },
      [&] { train_data->restart(); }};
  auto validation = [&]() -> std::optional<LabeledDataset> {
    if (!validation_data) {
      return std::nullopt;
    }
    return loadAllFromDatasetLoader(*validation_data, batch_size, verbose);
  };
  std::optional<uint64_t> chunk_batches;
  if (max_in_memory_batches) {
    chunk_batches = *max_in_memory_batches;
  }
  return trainFromLoader(access, chunk_batches, learning_rate, epochs, train_metrics, validation,
                         validation_metrics, steps_per_validation, use_sparsity_in_validation,
                         callbacks, autotune_rehash_rebuild, verbose, logging_interval, comm);
}

// Common path of both loader kinds. Without `max_in_memory_batches` all training data is loaded
// and `train` takes over; with it, only the validation data is held whole and the training data
// comes in chunks.
History Trainer::trainFromLoader(
    const LoaderAccess& train_data, std::optional<uint64_t> max_in_memory_batches,
    float learning_rate, uint32_t epochs, const metrics::MetricMap& train_metrics,
    const std::function<std::optional<LabeledDataset>()>& validation,
    const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
    const DistributedCommPtr& comm) {
  // `train` checks these again, but here they fail before a possibly long load.
  util::validateLearningRate(learning_rate, epochs);
  checkLoggingInterval(logging_interval);
  if (max_in_memory_batches) {
    util::validateGreaterThanZero(*max_in_memory_batches, "max_in_memory_batches");
  }

  std::optional<LabeledDataset> data;
  if (!max_in_memory_batches) {
    data = train_data.all();
  }
  // Must stay alive until the end of the call, since the pass options only point into it. It is
  // loaded once and used again for each validation.
  const std::optional<LabeledDataset> validation_batches = validation();
  if (data) {
    return train(*data, learning_rate, epochs, train_metrics, validation_batches,
                 validation_metrics, steps_per_validation, use_sparsity_in_validation, callbacks,
                 autotune_rehash_rebuild, verbose, logging_interval, comm);
  }

  const PassOptions options = passOptions(validation_batches, validation_metrics,
                                          steps_per_validation, use_sparsity_in_validation,
                                          autotune_rehash_rebuild, verbose, logging_interval, comm);
  // Holds a value here: without a limit `data` was filled and the call returned above.
  const uint64_t chunk_batches = *max_in_memory_batches;
  return trainInChunks([&] { return train_data.next(chunk_batches); }, train_data.restart,
                       learning_rate, epochs, train_metrics, callbacks, options);
}

// Loads up to `max_batches` batches and splits the data sets into inputs and labels by position.
// An empty result from the loader is passed on and tells `trainInChunks` that the epoch's data is
// used up.
std::optional<LabeledDataset> Trainer::loadSomeFromDatasetLoader(dataset::DatasetLoader& loader,
                                                                 uint32_t batch_size,
                                                                 uint64_t max_batches,
                                                                 bool verbose) {
  auto datasets = loader.loadSome(batch_size, max_batches, verbose);
  if (!datasets) {
    return std::nullopt;
  }
  const std::vector<uint32_t> input_dims = _model->inputDims();
  const std::vector<uint32_t> label_dims = _model->labelDims();
  if (datasets->size() != input_dims.size() + label_dims.size()) {
    throw std::invalid_argument(fmt::format(
        "DatasetLoader generated {} but the model was expecting {} inputs and {} labels.",
        datasets->size(), input_dims.size(), label_dims.size()));
  }
  // Inputs come first: with two inputs and one label, data sets 0 and 1 are inputs and 2 is the
  // label. The batches are taken over rather than copied, as the data sets were loaded for this
  // call and are dropped after it.
  const auto split = datasets->begin() + static_cast<std::ptrdiff_t>(input_dims.size());
  return LabeledDataset{convertDatasets({datasets->begin(), split}, input_dims, /* copy= */ false),
                        convertDatasets({split, datasets->end()}, label_dims, /* copy= */ false)};
}

LabeledDataset Trainer::loadAllFromDatasetLoader(dataset::DatasetLoader& loader,
                                                 uint32_t batch_size, bool verbose) {
  // The largest 32-bit count, passed as a limit that leaves the load bounded by the source itself.
  constexpr uint64_t kAllBatches = 4294967295;
  auto data = loadSomeFromDatasetLoader(loader, batch_size, kAllBatches, verbose);
  if (!data) {
    throw std::runtime_error("Unable to load data from data source.");
  }
  // Without the move, returning the optional's content would copy the tensor lists.
  return std::move(*data);
}

// Like `train`, but an epoch is as many chunks as `next_chunk` yields before it returns nothing.
// Each chunk is released before the next is loaded, so one at a time is held in memory.
History Trainer::trainInChunks(const ChunkSource& next_chunk, const std::function<void()>& restart,
                               float learning_rate, uint32_t epochs,
                               const metrics::MetricMap& train_metrics,
                               const std::vector<callbacks::CallbackPtr>& callbacks,
                               const PassOptions& options) {
  Run run(*this, learning_rate, train_metrics, callbacks, options);

  run.callbacks.onTrainBegin();
  const uint32_t end = _model->epochs() + epochs;
  while (_model->epochs() < end) {
    const auto start = beginEpoch(run);
    uint32_t epoch_batches = 0;
    // A stop during a chunk, or already in `onEpochBegin`, keeps the next chunk from being read.
    while (!run.state->stop_training) {
      std::optional<LabeledDataset> chunk = next_chunk();
      if (!chunk) {
        // Only here is the epoch's length known, so the check comes after training instead of
        // before it. An epoch without batches fails as well, since the interval is at least 1.
        checkUpdateInterval(epoch_batches);
        break;
      }
      // The running count carries the update interval across chunks. With chunks of 3 and an
      // interval of 4, the first update falls on the second chunk's first batch, as 3 + 0 + 1 = 4.
      epoch_batches += trainEpoch(*chunk, run, epoch_batches, /* whole_epoch= */ false);
    }
    endEpochPasses(run, start);
    run.callbacks.onEpochEnd();
    validateAtEpochEnd(run);
    // A stopped run leaves the loader where it stopped: a further call goes
    // on from there, and refuses (no batches) a loader the stop exhausted
    // until it is restarted.
    if (run.state->stop_training) {
      return *_history;
    }
    // Rewinds the loader after a full epoch so that the next one finds data again. This also
    // happens after the last epoch, which leaves the loader ready for another call.
    restart();
    _model->incrementEpochs();
  }
  run.callbacks.onTrainEnd();
  return *_history;
}

std::chrono::steady_clock::time_point Trainer::beginEpoch(Run& run) {
  // An empty setting equals no epoch, so the tables are then never frozen here. The comparison is
  // with the model's total count: a setting of 2 does nothing for a model that starts the call at
  // 3.
  if (_freeze_hash_tables_epoch == _model->epochs()) {
    _model->freezeHashTables(/* insert_labels_if_not_found= */ true);
  }
  // The clock is read after the callbacks, so their work at the start is not part of the epoch
  // time.
  run.callbacks.onEpochBegin();
  return Clock::now();
}

// Closes the passes of an epoch. The time includes validations run between batches but not the one
// at the epoch's end, which the callers start later. The reset keeps this epoch's records out of
// the next; a pass that ran to its end has already put its values in the history.
void Trainer::endEpochPasses(Run& run, std::chrono::steady_clock::time_point start) {
  (*_history)["epoch_times"].push_back(static_cast<float>(secondsSince(start)));
  run.train_metrics.reset();
}

// Trains one pass over `data`, a whole epoch or one chunk of it. `batches_before` counts the
// epoch's batches from earlier chunks. The result is the number of batches planned for the pass,
// also when a stop cuts it short.
uint32_t Trainer::trainEpoch(const LabeledDataset& data, Run& run, uint32_t batches_before,
                             bool whole_epoch) {
  const PassOptions& options = run.options;
  checkBatchCounts(data);
  if (options.validation_data) {
    checkBatchCounts(*options.validation_data);
  }
  const auto& [inputs, labels] = data;
  // Uses this worker's own batch count, before the workers agree on one, and in a chunked run is
  // repeated for each chunk with that chunk's size. `at(0)` throws when there are no batches.
  if (options.autotune_rehash_rebuild) {
    autotuneRehashRebuild(static_cast<uint32_t>(inputs.size()), batchSizeOf(inputs.at(0)));
  }
  auto num_batches = static_cast<uint32_t>(inputs.size());
  if (options.comm) {
    // Workers must agree on the count so that they make the same number of exchanges. If the
    // answer is 8 for 10 batches, the last two are not trained; an answer above the real count
    // makes `inputs.at` throw.
    num_batches = static_cast<uint32_t>(options.comm->min_num_batches(num_batches));
  }
  if (whole_epoch) {
    // A whole epoch shows its length up front, so an interval that would never be reached fails
    // before any training. A chunk may be shorter than the interval, hence the later check in
    // `trainInChunks`.
    checkUpdateInterval(num_batches);
  }

  std::optional<ProgressBar> bar;
  if (options.verbose) {
    bar.emplace("train", num_batches);
  }
  const auto start = Clock::now();

  // Reads the model's counters when called, so the line for an update shows the step count as the
  // update left it.
  auto logStep = [&](const char* step, uint32_t batch, Clock::time_point step_start) {
    logging::info(fmt::format("func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
                              step, _model->epochs(), _model->trainSteps(), batch,
                              millisecondsSince(step_start)));
  };

  for (uint32_t i = 0; i < num_batches; i++) {
    const uint32_t batch = batches_before + i;
    run.callbacks.onBatchBegin();
    const TensorList& batch_inputs = inputs.at(i);
    const TensorList& batch_labels = labels.at(i);

    auto step_start = Clock::now();
    _model->trainOnBatch(batch_inputs, batch_labels);
    logStep("train_on_batch", batch, step_start);

    // Gradients gather over the interval and are applied on its last batch: with an interval of 4,
    // batches 3 and 7 of ten update.
    if ((batch + 1) % _gradient_update_interval == 0) {
      exchangeBeforeUpdate(run);
      // Restarted after the exchange, so the logged time covers the update alone.
      step_start = Clock::now();
      updateParameters(run);
      logStep("update_parameter", batch, step_start);
      // Reached only on batches that update, so with an interval of 4 the training metrics record
      // one batch in four.
      run.train_metrics.recordBatch(batchSizeOf(batch_inputs));
    }

    run.callbacks.onBatchEnd();
    if (bar) {
      bar->increment();
    }
    validateIfDue(run);
    if (options.logging_interval && _model->trainSteps() % *options.logging_interval == 0) {
      logging::info(fmt::format("train | epoch {} | train_steps {} | {}", _model->epochs(),
                                _model->trainSteps(), run.train_metrics.summary()));
    }
    // A stopped pass writes no metric values and no epoch line.
    if (run.state->stop_training) {
      return num_batches;
    }
    // Any result is ignored, so the check can end the pass only by throwing. It runs once per
    // batch, after the batch's callbacks, validation and logging are done.
    if (_interrupt_check) {
      _interrupt_check();
    }
  }

  finishPass(run, num_batches, secondsSince(start), bar);
  return num_batches;
}

void Trainer::exchangeBeforeUpdate(Run& run) {
  // What the communicator and the callbacks run here (a prediction, an
  // evaluation, an explanation of the model being trained) neither writes
  // into the batch's tensors, which the metrics read after the update, nor
  // marks neurons for the update.
  Model::TrainingStateHold hold(*_model);
  // The gradients are combined first, so `beforeUpdate` callbacks see what the update will use.
  // The hold ends with this function, ahead of `updateParameters`.
  if (run.options.comm) {
    run.options.comm->communicate(_model);
  }
  run.callbacks.beforeUpdate();
}

void Trainer::updateParameters(Run& run) {
  // Read anew for each update, so a rate that a callback sets, even in `beforeUpdate`, applies at
  // once.
  const float learning_rate = run.state->learning_rate;
  if (!std::isfinite(learning_rate)) {
    // A callback or schedule handed over a rate no entry point saw, which the
    // model refuses. The batches gathered since the last update go with it,
    // so the model stays as that update left it and the next call starts
    // from clean gradients.
    _model->clearGradients();
    // The dropped batches no longer count as trained, so the total goes back to its value at the
    // last update.
    _model->setTotalTrainingSamples(run.samples_at_update);
  }
  // Throws on the rate handled above, so the line below records the sample count only after an
  // update that succeeded.
  _model->updateParameters(learning_rate);
  run.samples_at_update = _model->totalTrainingSamples();
}

void Trainer::finishPass(Run& run, uint32_t num_batches, double seconds,
                         std::optional<ProgressBar>& bar) {
  const DistributedCommPtr& comm = run.options.comm;
  // Without metrics there is nothing to agree on and the communicator is not called, so workers
  // need to agree on whether they have any.
  const bool exchange = comm && run.train_metrics.hasMetrics();
  metrics::MetricValues agreed;
  if (exchange) {
    agreed = comm->broadcast_metrics(run.train_metrics.values());
  }
  // Local values are written first, then `setValues` gets the same history with the agreed ones.
  // The summary line is built after both steps.
  run.train_metrics.updateHistory(*_history);
  if (exchange) {
    run.train_metrics.setValues(*_history, agreed);
  }

  const std::string line = fmt::format(
      "train | epoch {} | train_steps {} | {} | train_batches {} | time {:.3f}s", _model->epochs(),
      _model->trainSteps(), run.train_metrics.summary(), num_batches, seconds);
  logging::info(line);
  if (bar) {
    bar->close(line);
  }
}

History Trainer::validate(const LabeledDataset& data, const metrics::MetricMap& validation_metrics,
                          bool use_sparsity_in_validation, bool verbose) {
  // Adds to the trainer's history, so the copy returned also holds what earlier calls recorded.
  runValidation(data, validation_metrics, use_sparsity_in_validation, verbose);
  return *_history;
}

History Trainer::validateWithMetricNames(const LabeledDataset& data,
                                         const std::vector<std::string>& validation_metrics,
                                         bool use_sparsity_in_validation, bool verbose) {
  return validate(data, metrics::fromMetricNames(_model, validation_metrics, "val_"),
                  use_sparsity_in_validation, verbose);
}

History Trainer::validateWithDataLoader(const std::shared_ptr<data::Loader>& validation_data,
                                        const metrics::MetricMap& validation_metrics,
                                        bool use_sparsity_in_validation, bool verbose) {
  requireLoader(validation_data);
  return validate(validation_data->all(), validation_metrics, use_sparsity_in_validation, verbose);
}

// Loads the whole source into memory, in batches of 2048, before the first forward pass. A source
// that yields nothing makes the load throw.
History Trainer::validateWithDatasetLoader(
    const std::shared_ptr<dataset::DatasetLoader>& validation_data,
    const metrics::MetricMap& validation_metrics, bool use_sparsity_in_validation, bool verbose) {
  constexpr uint32_t kValidationBatchSize = 2048;
  requireLoader(validation_data);
  return validate(loadAllFromDatasetLoader(*validation_data, kValidationBatchSize, verbose),
                  validation_metrics, use_sparsity_in_validation, verbose);
}

// Used by the public validate calls and in the middle of training. It keeps its records in a
// collection of its own, so a validation between two training batches leaves the running training
// metrics alone.
void Trainer::runValidation(const LabeledDataset& data,
                            const metrics::MetricMap& validation_metrics,
                            bool use_sparsity_in_validation, bool verbose) {
  metrics::MetricCollection metrics(validation_metrics);
  const auto& [inputs, labels] = data;
  const auto num_batches = static_cast<uint32_t>(inputs.size());

  std::optional<ProgressBar> bar;
  if (verbose) {
    bar.emplace("validate", num_batches);
  }
  const auto start = Clock::now();
  for (uint32_t i = 0; i < num_batches; i++) {
    // Batch counts are not compared beforehand on the public validate calls; `at` throws if the
    // labels run out first.
    _model->forwardWithLabels(inputs[i], labels.at(i), use_sparsity_in_validation);
    metrics.recordBatch(batchSizeOf(inputs[i]));
    if (bar) {
      bar->increment();
    }
    if (_interrupt_check) {
      _interrupt_check();
    }
  }

  metrics.updateHistory(*_history);
  // Read after `updateHistory`, so the time includes working out the metric values. The same
  // reading goes to the history and the log line, so the two agree.
  const double seconds = secondsSince(start);
  (*_history)["val_times"].push_back(static_cast<float>(seconds));
  const std::string line =
      fmt::format("validate | epoch {} | train_steps {} | {} | val_batches {} | time {:.3f}s",
                  _model->epochs(), _model->trainSteps(), metrics.summary(), num_batches, seconds);
  logging::info(line);
  if (bar) {
    bar->close(line);
  }
  metrics.reset();
}

// Counts every training batch, also across chunks and epochs. With `steps_per_validation` 3 and a
// counter at 0, seven batches validate after the third and sixth and leave the counter at 1, so
// `validateAtEpochEnd` validates once more.
void Trainer::validateIfDue(Run& run) {
  TrainState& state = *run.state;
  state.batches_since_validation++;
  const PassOptions& options = run.options;
  if (options.steps_per_validation && options.validation_data &&
      state.batches_since_validation == *options.steps_per_validation) {
    runValidation(*options.validation_data, *options.validation_metrics,
                  options.use_sparsity_in_validation, /* verbose= */ true);
    state.batches_since_validation = 0;
  }
}

void Trainer::validateAtEpochEnd(Run& run) {
  const PassOptions& options = run.options;
  // A counter of 0 means the last batch was just validated, so a second run on the same parameters
  // is skipped. With no step interval the counter is never reset between batches, and each epoch
  // that trained a batch ends with a validation.
  if (options.validation_data && run.state->batches_since_validation != 0) {
    runValidation(*options.validation_data, *options.validation_metrics,
                  options.use_sparsity_in_validation, /* verbose= */ true);
    run.state->batches_since_validation = 0;
  }
}

void Trainer::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  for (const OpPtr& op : _model->ops()) {
    op->autotuneOwnRehashRebuild(num_batches, batch_size);
  }
}

// Equality passes: an interval of 8 over 8 batches gives one update on the last batch, while 9
// over 8 would give none and is refused.
void Trainer::checkUpdateInterval(uint32_t num_batches) const {
  if (_gradient_update_interval > num_batches) {
    throw std::runtime_error(fmt::format(
        "Error: gradient_update_interval ({}) exceeds num_batches ({}). Model parameters will "
        "not be updated under this condition.",
        _gradient_update_interval, num_batches));
  }
}

}  // namespace kestrin::vorn
