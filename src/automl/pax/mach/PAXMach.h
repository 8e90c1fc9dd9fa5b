#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/featurizers/MachFeaturizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/pax/mach/MachDecoding.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/Loader.h"
#include "dataset/mach/MachIndex.h"
#include "engine/metrics/Metric.h"

namespace kestrin::automl::pax {

// Extreme classification by MACH over the column pipeline: every label (an
// entity or document id) has a fixed number of buckets in the featurizer
// State's MACH index, the model scores buckets, and bucket scores are decoded
// back into labels. The set of labels grows as data and documents arrive.
//
// The output layer samples through its hash tables, or, while few buckets
// hold labels, through the index itself; every change of the index or of the
// sampling threshold re-runs that switch (updateSamplingStrategy).
class PAXMach : public PAXBackend {
 public:
  // Writes the "quorra" presets into `options`, the backend's own copy, and
  // prints "Initialized a Paxmodel for Extreme Classification".
  PAXMach(const ColumnDataTypes& data_types,
          const UserTemporalRelationships& temporal_tracking_relationships,
          const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target_type,
          const TabularOptions& tabular_options, const std::optional<std::string>& model_config,
          ArgumentMap options);

  // Gives every new document id of the data its buckets and re-runs the
  // switch before anything trains; balancing samples are taken from the
  // data when the store is engaged.
  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate) final;

  // Neither indexes new document ids nor re-runs the switch.
  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  // One row's decoded (label, score) pairs, best first.
  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  BackendResult predictActivationsBatch(const MapInputBatch& samples, bool sparse_inference) final;

  // Exactly the given labels of each row, scored; one list per row.
  BackendResult scoreBatch(const MapInputBatch& samples,
                           const std::vector<std::vector<Label>>& classes,
                           std::optional<uint32_t> top_k) final;

  // Per row, how many of its label's buckets are among the row's best
  // non-empty buckets; one label per row.
  BackendResult outputCorrectness(const MapInputBatch& samples, const std::vector<uint32_t>& labels,
                                  bool sparse_inference, std::optional<uint32_t> num_hashes) final;

  // Passes of one epoch each with a variable-length augmentation (new
  // samples every pass), else one pass of every epoch; a stop request ends
  // the call after its pass. The history of the last pass, empty without
  // epochs.
  BackendResult coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
      const vorn::InterruptCheck& interrupt_check) final;

  BackendResult embedding(const MapInputBatch& samples) final;

  // The sum of the output weight rows of the label's buckets, divided by the
  // embedding's width.
  BackendResult entityEmbedding(const Label& label) final;

  // Nothing is stored unless both values pass.
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final;

  BackendResult predictHashes(const MapInput& sample, bool sparse_inference, bool force_non_empty,
                              std::optional<uint32_t> num_hashes) final;

  BackendResult predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                   bool force_non_empty, std::optional<uint32_t> num_hashes) final;

  // The MACH metrics named, each under prefix + name.
  vorn::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                      const std::string& prefix) const;

  // Adds at most 100000 featurized rows of the data to the store when it is
  // engaged, through the cold-start augmentation when columns are named;
  // the data is restarted before and after.
  void addBalancingSamples(const DataSourcePtr& data,
                           const std::vector<std::string>& strong_column_names,
                           const std::vector<std::string>& weak_column_names,
                           const std::optional<data::VariableLengthConfig>& variable_length);

  // Per row, its decoded labels: top_k of them (refused beyond the number of
  // labels) or the default number.
  std::vector<ScoredLabels> predictImpl(const MapInputBatch& samples, bool sparse_inference,
                                        bool return_predicted_class, std::optional<uint32_t> top_k);

  // Per row, its num_hashes (default: the index's) best buckets.
  std::vector<std::vector<uint32_t>> predictHashesImpl(const MapInputBatch& samples,
                                                       bool sparse_inference, bool force_non_empty,
                                                       std::optional<uint32_t> num_hashes);

  vorn::ModelPtr model() const final { return _classifier->model(); }

  // Checks the replacement's dimensions; the sampling switch is not re-run.
  void setModel(const vorn::ModelPtr& model) final { _classifier->setModel(model); }

  FeaturizerPtr featurizer() const final { return _featurizer; }

  void verifyCanDistribute() const final;

  TextDatasetConfig textDatasetConfig() const final;

  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final;

  void setMachSamplingThreshold(float threshold) final;

  // The output sampling switch over the current index and threshold.
  void updateSamplingStrategy();

  // Fails with std::invalid_argument when the State holds no index.
  const dataset::mach::MachIndexPtr& machIndex() const { return _featurizer->state()->machIndex(); }

  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const MachFeaturizerPtr& machFeaturizer() const { return _featurizer; }
  float machSamplingThreshold() const { return _mach_sampling_threshold; }
  uint32_t defaultTopKToReturn() const { return _default_top_k_to_return; }
  uint32_t numBucketsToEval() const { return _num_buckets_to_eval; }
  const std::optional<BalancingSamples>& balancingSamples() const { return _balancing_samples; }

 private:
  // The first output of one forward pass over the rows.
  vorn::TensorPtr forward(const MapInputBatch& samples, bool sparse_inference);

  // Empty without validation data.
  data::LoaderPtr validationLoader(const DataSourcePtr& val_data, bool verbose,
                                   const CallOptions& call_options) const;

  // Destroyed in reverse: the store, then the featurizer, then the model.
  utils::ClassifierPtr _classifier;
  MachFeaturizerPtr _featurizer;
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01F;
  std::optional<BalancingSamples> _balancing_samples;
};

}  // namespace kestrin::automl::pax
