#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/pax/BackendResult.h"
#include "automl/pax/TrainOptions.h"
#include "data/Loader.h"
#include "dataset/loaders/DatasetLoader.h"
#include "engine/Computation.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "engine/Tensor.h"
#include "engine/callbacks/Callback.h"
#include "engine/metrics/Metric.h"
#include "engine/train/DistributedComm.h"
#include "engine/train/Trainer.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax::utils {

// A single-output model with what the classification-style backends share:
// training through the trainer, evaluation, prediction as classes,
// activations or the k best classes, the activations of the embedding (the
// computation before the output), and for two classes a decision threshold
// tuned after training with metric names.
//
// Not guarded: one object must not train, predict or save from two threads.
class Classifier {
 public:
  // Fails with std::invalid_argument for a model without exactly one output
  // and std::out_of_range for one of fewer than two computations.
  Classifier(vorn::ModelPtr model, bool freeze_hash_tables);

  // Trains with the metrics named (prefixes "train_" and "val_"), then, for
  // a two-wide output, tunes the threshold on the first validation metric
  // over the validation data, else on the first training metric over the
  // training data. A tuning metric the older family lacks ("loss") fails the
  // search after training, which stays done. Validation metrics without
  // validation data are refused only where the search would read them.
  vorn::History train(const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const data::LoaderPtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                      const vorn::InterruptCheck& interrupt_check);

  // Trains with the caller's metrics; no tuning.
  vorn::History train(const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
                      const vorn::metrics::MetricMap& train_metrics,
                      const data::LoaderPtr& val_data, const vorn::metrics::MetricMap& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                      const vorn::InterruptCheck& interrupt_check);

  // The block pipeline's loaders, in batches of the options' size (2048
  // when unset); no tuning.
  vorn::History train(const std::shared_ptr<dataset::DatasetLoader>& train_data,
                      float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const std::shared_ptr<dataset::DatasetLoader>& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                      const vorn::InterruptCheck& interrupt_check);
  vorn::History train(const std::shared_ptr<dataset::DatasetLoader>& train_data,
                      float learning_rate, uint32_t epochs,
                      const vorn::metrics::MetricMap& train_metrics,
                      const std::shared_ptr<dataset::DatasetLoader>& val_data,
                      const vorn::metrics::MetricMap& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                      const vorn::InterruptCheck& interrupt_check);

  // One pass over what the loader has left; metrics named get "val_".
  vorn::History evaluate(const data::LoaderPtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose,
                         const vorn::InterruptCheck& interrupt_check);
  vorn::History evaluate(const data::LoaderPtr& data, const vorn::metrics::MetricMap& metrics,
                         bool sparse_inference, bool verbose,
                         const vorn::InterruptCheck& interrupt_check);
  vorn::History evaluate(const std::shared_ptr<dataset::DatasetLoader>& data,
                         const std::vector<std::string>& metrics, bool sparse_inference,
                         bool verbose, const vorn::InterruptCheck& interrupt_check);
  vorn::History evaluate(const std::shared_ptr<dataset::DatasetLoader>& data,
                         const vorn::metrics::MetricMap& metrics, bool sparse_inference,
                         bool verbose, const vorn::InterruptCheck& interrupt_check);

  // One gradient step on one batch: no metrics, no callbacks.
  void trainOnBatch(const vorn::TensorList& inputs, const vorn::TensorList& labels,
                    float learning_rate);

  // The classes, the output activations, or each row's k best classes;
  // `single` for one row given alone.
  BackendResult predict(const vorn::TensorList& inputs, bool sparse_inference,
                        bool return_predicted_class, bool single, std::optional<uint32_t> top_k);

  // The activations of the embedding computation, after a dense forward pass.
  Activations embedding(const vorn::TensorList& inputs);

  // With a threshold, 1 when the activation of class 1 reaches it (never for
  // NaN), else 0; without one, the first highest activation's class.
  uint32_t predictedClass(const VornVector& output) const;
  ClassIds predictedClasses(const vorn::Tensor& output, bool single) const;

  // The threshold among 0.001 .. 0.999 at which `metric_name` of the older
  // family is best over at most 488 batches of the loader, the later of
  // equal values winning as in a scan in candidate order; none when no
  // candidate reaches the metric's worst value.
  std::optional<float> tuneBinaryThreshold(const data::LoaderPtr& data,
                                           const std::string& metric_name);

  ar::ArchivePtr toArchive(bool with_optimizer) const;
  static std::shared_ptr<Classifier> fromArchive(const ar::Archive& archive);
  // Replaces this object's state with the tree's; unchanged when reading
  // fails.
  void assignFromArchive(const ar::Archive& archive);

  const vorn::ModelPtr& model() const { return _model; }
  // Checks the replacement against the current model (utils::setModel),
  // then takes it and its embedding computation; the threshold stays.
  void setModel(const vorn::ModelPtr& model);

  const vorn::ComputationPtr& emb() const { return _emb; }
  bool freezeHashTables() const { return _freeze_hash_tables; }
  std::optional<float> binaryPredictionThreshold() const { return _binary_prediction_threshold; }

  // The older binary body (model, embedding computation, freezing flag,
  // optional threshold) is only read.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  Classifier() = default;

  vorn::Trainer makeTrainer(bool freeze, const vorn::InterruptCheck& interrupt_check) const;

  vorn::History trainWithMetrics(const data::LoaderPtr& train_data, float learning_rate,
                                 uint32_t epochs, const vorn::metrics::MetricMap& train_metrics,
                                 const data::LoaderPtr& val_data,
                                 const vorn::metrics::MetricMap& val_metrics,
                                 const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                 const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                                 const vorn::InterruptCheck& interrupt_check);

  vorn::ModelPtr _model;
  vorn::ComputationPtr _emb;
  bool _freeze_hash_tables = false;
  std::optional<float> _binary_prediction_threshold;
};

using ClassifierPtr = std::shared_ptr<Classifier>;

}  // namespace kestrin::automl::pax::utils
