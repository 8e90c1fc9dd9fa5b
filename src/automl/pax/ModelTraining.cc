/*
 * Runs training and evaluation of a model through a trainer built afresh for each call, so no
 * trainer state carries over from one call to the next. The overloads taking metric names turn
 * them into metric maps bound to the model and forward to the overloads taking maps, which do the
 * actual run. Training changes the model passed in, and both kinds of run return the trainer's
 * history.
 */
#include "automl/pax/ModelTraining.h"

#include <optional>

#include "engine/metrics/MetricNames.h"

namespace kestrin::automl::pax::utils {

namespace {

vorn::Trainer makeTrainer(const vorn::ModelPtr& model, bool freeze_hash_tables,
                          const vorn::InterruptCheck& interrupt_check) {
  // The value 1 is the epoch count after which the hash tables freeze, while nullopt leaves them
  // unfrozen. The update interval of 1 applies the gradient after each batch instead of
  // accumulating over several.
  return vorn::Trainer(model, freeze_hash_tables ? std::optional<uint32_t>(1) : std::nullopt,
                       /*gradient_update_interval=*/1, interrupt_check);
}

}  // namespace

vorn::History trainModel(const vorn::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                         const vorn::metrics::MetricMap& train_metrics,
                         const data::LoaderPtr& val_data,
                         const vorn::metrics::MetricMap& val_metrics,
                         const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                         const vorn::InterruptCheck& interrupt_check) {
  // The trainer is a temporary that lives until this call returns. Its arguments are positional,
  // with several neighbouring numbers and flags that would convert into one another silently, so
  // their order needs care when the signature changes.
  return makeTrainer(model, freeze_hash_tables, interrupt_check)
      .trainWithDataLoader(
          train_data, epochs, options.max_in_memory_batches, learning_rate, train_metrics, val_data,
          val_metrics, options.steps_per_validation, options.sparse_validation, callbacks,
          /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, comm);
}

vorn::History trainModel(const vorn::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                         const std::vector<std::string>& train_metrics,
                         const data::LoaderPtr& val_data,
                         const std::vector<std::string>& val_metrics,
                         const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                         const vorn::InterruptCheck& interrupt_check) {
  // Both name lists are resolved before the trainer exists, so a name that fails to resolve throws
  // before any training. The validation names are resolved even when val_data is null. The
  // distinct prefixes keep the same metric apart when it is used for both.
  return trainModel(model, freeze_hash_tables, train_data, learning_rate, epochs,
                    vorn::metrics::fromMetricNames(model, train_metrics, "train_"), val_data,
                    vorn::metrics::fromMetricNames(model, val_metrics, "val_"), callbacks, options,
                    comm, interrupt_check);
}

vorn::History evaluateModel(const vorn::ModelPtr& model, const data::LoaderPtr& data,
                            const vorn::metrics::MetricMap& metrics, bool sparse_inference,
                            bool verbose, const vorn::InterruptCheck& interrupt_check) {
  // Freezing is a matter of training epochs, so evaluation passes false whatever the model was
  // trained with.
  return makeTrainer(model, /* freeze_hash_tables= */ false, interrupt_check)
      .validateWithDataLoader(data, metrics, sparse_inference, verbose);
}

vorn::History evaluateModel(const vorn::ModelPtr& model, const data::LoaderPtr& data,
                            const std::vector<std::string>& metrics, bool sparse_inference,
                            bool verbose, const vorn::InterruptCheck& interrupt_check) {
  // Uses the same prefix as validation during training, so a metric has the same key in both
  // histories.
  return evaluateModel(model, data, vorn::metrics::fromMetricNames(model, metrics, "val_"),
                       sparse_inference, verbose, interrupt_check);
}

}  // namespace kestrin::automl::pax::utils
