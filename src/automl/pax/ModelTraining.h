#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automl/pax/TrainOptions.h"
#include "data/Loader.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "engine/callbacks/Callback.h"
#include "engine/metrics/Metric.h"
#include "engine/train/DistributedComm.h"
#include "engine/train/Trainer.h"

// The trainer runs every column-pipeline backend shares: a gradient update
// every batch, rehash and rebuild autotuning on, and with
// `freeze_hash_tables` the hash tables frozen after the first epoch.
namespace kestrin::automl::pax::utils {

// `val_data` may be null.
vorn::History trainModel(const vorn::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                         const vorn::metrics::MetricMap& train_metrics,
                         const data::LoaderPtr& val_data,
                         const vorn::metrics::MetricMap& val_metrics,
                         const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                         const vorn::InterruptCheck& interrupt_check);

// The metrics named, with the prefixes "train_" and "val_".
vorn::History trainModel(const vorn::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                         const std::vector<std::string>& train_metrics,
                         const data::LoaderPtr& val_data,
                         const std::vector<std::string>& val_metrics,
                         const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                         const vorn::InterruptCheck& interrupt_check);

// One pass over what the loader has left.
vorn::History evaluateModel(const vorn::ModelPtr& model, const data::LoaderPtr& data,
                            const vorn::metrics::MetricMap& metrics, bool sparse_inference,
                            bool verbose, const vorn::InterruptCheck& interrupt_check);

// The metrics named, with the prefix "val_".
vorn::History evaluateModel(const vorn::ModelPtr& model, const data::LoaderPtr& data,
                            const std::vector<std::string>& metrics, bool sparse_inference,
                            bool verbose, const vorn::InterruptCheck& interrupt_check);

}  // namespace kestrin::automl::pax::utils
