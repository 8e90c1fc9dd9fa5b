#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/History.h"
#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/metrics/Metric.h"
#include "engine/train/DistributedComm.h"
#include "engine/train/LabeledDataset.h"
#include "utils/ProgressBar.h"

namespace kestrin::data {
class Loader;
}  // namespace kestrin::data

namespace kestrin::dataset {
class DatasetLoader;
}  // namespace kestrin::dataset

namespace kestrin::vorn {

// Signals an interrupt by throwing; the trainer calls it between batches.
using InterruptCheck = std::function<void()>;

// The epoch and batch loop of one model. Per batch it runs the callbacks and
// the model's forward and backward passes, updates the parameters every
// `gradient_update_interval` batches of an epoch and records the training
// metrics on those batches; it validates every `steps_per_validation`
// batches and at the end of an epoch, logs, honours a stop request from a
// callback and the interrupt check, and returns a copy of the metric history,
// which every call of this trainer appends to.
//
// Every call runs on the caller's thread; the model's batch passes and the
// metric recording are parallel inside.
class Trainer {
 public:
  // Fails with std::invalid_argument for a null model and for an update
  // interval of 0.
  Trainer(ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
          uint32_t gradient_update_interval, InterruptCheck interrupt_check);

  // Runs `epochs` epochs counted from the model's epoch count. A stop
  // requested by a callback ends the run after the current epoch (within a
  // batch: after that batch), without `onTrainEnd`. Fails with
  // std::invalid_argument for a logging interval of 0, and for a learning
  // rate that is NaN or infinite, given or set by a schedule or callback
  // during the run: the update that would apply it is refused, so the model
  // keeps the parameters of its last good update.
  History train(const LabeledDataset& data, float learning_rate, uint32_t epochs,
                const metrics::MetricMap& train_metrics,
                const std::optional<LabeledDataset>& validation_data,
                const metrics::MetricMap& validation_metrics,
                std::optional<uint32_t> steps_per_validation, bool use_sparsity_in_validation,
                const std::vector<callbacks::CallbackPtr>& callbacks, bool autotune_rehash_rebuild,
                bool verbose, std::optional<uint32_t> logging_interval,
                const DistributedCommPtr& comm);

  // `train` with the metrics named: training metrics under "train_" and
  // validation metrics under "val_" followed by the name.
  History trainWithMetricNames(const LabeledDataset& data, float learning_rate, uint32_t epochs,
                               const std::vector<std::string>& train_metrics,
                               const std::optional<LabeledDataset>& validation_data,
                               const std::vector<std::string>& validation_metrics,
                               std::optional<uint32_t> steps_per_validation,
                               bool use_sparsity_in_validation,
                               const std::vector<callbacks::CallbackPtr>& callbacks,
                               bool autotune_rehash_rebuild, bool verbose,
                               std::optional<uint32_t> logging_interval,
                               const DistributedCommPtr& comm);

  // Training from a loader, in batches of the loader's size. Without
  // `max_in_memory_batches` everything is loaded and trained as by `train`.
  // With it, each epoch streams the data in chunks of at most that many
  // batches: batches are counted across the chunks of an epoch, so updates
  // fall every `gradient_update_interval` batches of the epoch, and an epoch
  // with fewer batches than that fails once the data runs out. Every chunk
  // writes the running training-metric values and an epoch line; the
  // epoch-end validation follows `onEpochEnd`. The loader is restarted after
  // every finished epoch. A stop request ends the epoch, which is then not
  // counted in the model's epochs, and the run without restarting the
  // loader: the next call goes on where the stop left it, and a loader the
  // stop left exhausted makes that call fail with the update-interval error
  // for an epoch of 0 batches, before anything is trained, until the caller
  // restarts it. The validation loader is read whole in either case. Fails
  // with std::invalid_argument for a chunk of 0 batches.
  History trainWithDataLoader(
      const std::shared_ptr<data::Loader>& train_data, uint32_t epochs,
      std::optional<uint64_t> max_in_memory_batches, float learning_rate,
      const metrics::MetricMap& train_metrics, const std::shared_ptr<data::Loader>& validation_data,
      const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
      bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
      const DistributedCommPtr& comm);

  // `trainWithDataLoader` over the block pipeline's loader, in batches of
  // `batch_size`; the loader must give one dataset per model input and
  // label, inputs first.
  History trainWithDatasetLoader(
      const std::shared_ptr<dataset::DatasetLoader>& train_data, uint32_t epochs,
      uint32_t batch_size, std::optional<uint32_t> max_in_memory_batches, float learning_rate,
      const metrics::MetricMap& train_metrics,
      const std::shared_ptr<dataset::DatasetLoader>& validation_data,
      const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
      bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
      bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
      const DistributedCommPtr& comm);

  // One pass over the data without updates or callbacks.
  History validate(const LabeledDataset& data, const metrics::MetricMap& validation_metrics,
                   bool use_sparsity_in_validation, bool verbose);

  History validateWithMetricNames(const LabeledDataset& data,
                                  const std::vector<std::string>& validation_metrics,
                                  bool use_sparsity_in_validation, bool verbose);

  // Validates on everything the loader has left.
  History validateWithDataLoader(const std::shared_ptr<data::Loader>& validation_data,
                                 const metrics::MetricMap& validation_metrics,
                                 bool use_sparsity_in_validation, bool verbose);

  // Validates on everything the loader has left, in batches of 2048.
  History validateWithDatasetLoader(const std::shared_ptr<dataset::DatasetLoader>& validation_data,
                                    const metrics::MetricMap& validation_metrics,
                                    bool use_sparsity_in_validation, bool verbose);

 private:
  struct PassOptions;
  struct Run;

  // A source of the next chunk of an epoch's batches, empty once the epoch's
  // data is exhausted.
  using ChunkSource = std::function<std::optional<LabeledDataset>()>;

  // Keeps pointers to the validation data and metrics, which must outlive
  // the call.
  static PassOptions passOptions(const std::optional<LabeledDataset>& validation_data,
                                 const metrics::MetricMap& validation_metrics,
                                 std::optional<uint32_t> steps_per_validation,
                                 bool use_sparsity_in_validation, bool autotune_rehash_rebuild,
                                 bool verbose, std::optional<uint32_t> logging_interval,
                                 const DistributedCommPtr& comm);

  // How the shared loop reaches one kind of loader: all that is left, the
  // next chunk of at most a given number of batches, and a restart.
  struct LoaderAccess {
    std::function<LabeledDataset()> all;
    std::function<std::optional<LabeledDataset>(uint64_t)> next;
    std::function<void()> restart;
  };

  // Training from either kind of loader; `validation` reads the validation
  // loader whole, when there is one.
  History trainFromLoader(const LoaderAccess& train_data,
                          std::optional<uint64_t> max_in_memory_batches, float learning_rate,
                          uint32_t epochs, const metrics::MetricMap& train_metrics,
                          const std::function<std::optional<LabeledDataset>()>& validation,
                          const metrics::MetricMap& validation_metrics,
                          std::optional<uint32_t> steps_per_validation,
                          bool use_sparsity_in_validation,
                          const std::vector<callbacks::CallbackPtr>& callbacks,
                          bool autotune_rehash_rebuild, bool verbose,
                          std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm);

  // Up to `max_batches` batches as the model's inputs and labels; none when
  // the loader has nothing left.
  std::optional<LabeledDataset> loadSomeFromDatasetLoader(dataset::DatasetLoader& loader,
                                                          uint32_t batch_size, uint64_t max_batches,
                                                          bool verbose);
  LabeledDataset loadAllFromDatasetLoader(dataset::DatasetLoader& loader, uint32_t batch_size,
                                          bool verbose);

  // The epoch loop over a streamed source; `restart` begins its next pass.
  History trainInChunks(const ChunkSource& next_chunk, const std::function<void()>& restart,
                        float learning_rate, uint32_t epochs,
                        const metrics::MetricMap& train_metrics,
                        const std::vector<callbacks::CallbackPtr>& callbacks,
                        const PassOptions& options);

  // Freezes the hash tables at their epoch and starts the epoch's callbacks;
  // returns the epoch's start.
  std::chrono::steady_clock::time_point beginEpoch(Run& run);
  // Records the epoch's duration and resets the training metrics.
  void endEpochPasses(Run& run, std::chrono::steady_clock::time_point start);

  // Trains on the data, whose batches follow `batches_before` batches of the
  // same epoch, and returns the number of batches it covers. A pass that is
  // the whole epoch checks the update interval against it first.
  uint32_t trainEpoch(const LabeledDataset& data, Run& run, uint32_t batches_before,
                      bool whole_epoch);

  // The communicator's exchange and the callbacks' `beforeUpdate`, under a
  // training-state hold of the model.
  void exchangeBeforeUpdate(Run& run);

  // One update at the train state's rate. A refused rate also drops every
  // batch gathered since the last update: gradients, marks and sample count.
  void updateParameters(Run& run);

  // Writes the pass's training-metric values, agreed between workers when
  // there are several, and the epoch line, which also closes the bar.
  void finishPass(Run& run, uint32_t num_batches, double seconds, std::optional<ProgressBar>& bar);

  void runValidation(const LabeledDataset& data, const metrics::MetricMap& validation_metrics,
                     bool use_sparsity_in_validation, bool verbose);
  void validateIfDue(Run& run);
  void validateAtEpochEnd(Run& run);

  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);
  void checkUpdateInterval(uint32_t num_batches) const;

  ModelPtr _model;
  HistoryPtr _history;
  std::optional<uint32_t> _freeze_hash_tables_epoch;
  uint32_t _gradient_update_interval;
  InterruptCheck _interrupt_check;
};

}  // namespace kestrin::vorn
