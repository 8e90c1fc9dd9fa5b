#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/MachFeaturizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/pax/mach/MachConversionRecord.h"
#include "automl/pax/mach/MachDecoding.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/Loader.h"
#include "dataset/mach/MachIndex.h"
#include "engine/metrics/Metric.h"
#include "mach/RowBuckets.h"

namespace cereal {
class access;
}  // namespace cereal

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

  // Introducing and forgetting documents. A new label's buckets are those
  // the model already scores best for its rows (topHashesForDoc); every
  // change of the index ends with the sampling switch.

  void insertNewDocIds(const DataSourcePtr& data) final;

  // The documents one after another, in the order of their first rows, so
  // that each sees the loads of those before it. Checks for an interrupt
  // after every batch and every document; documents inserted before a
  // failure stay.
  void introduceDocuments(const DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                          bool load_balancing, bool fast_approximation, bool verbose,
                          bool sort_random_hashes,
                          const vorn::InterruptCheck& interrupt_check) final;

  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names, const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                         bool load_balancing, bool sort_random_hashes) final;

  // Every row is evidence for the one label.
  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                      bool load_balancing, bool sort_random_hashes) final;

  void forget(const Label& label) final;

  // Keeps the bucket count and hashes per label; the store stays engaged,
  // empty.
  void clearIndex() final;

  // The target of each row holds its bucket ids; the index is left alone.
  BackendResult trainWithHashes(const MapInputBatch& batch, float learning_rate) final;

  // The shared body of introduceDocument and introduceLabel: every row of
  // the inputs is evidence for the label, which is checked once its buckets
  // are chosen.
  void introduceLabelImpl(const data::TensorList& inputs, const Label& new_label,
                          std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                          bool load_balancing, bool sort_random_hashes);

  // The buckets of one new label from the candidate lists of its rows, with
  // `expected_load` the bucket load that load balancing stays below.
  std::vector<uint32_t> topHashesForDoc(const std::vector<mach::RowBuckets>& evidence,
                                        uint32_t num_buckets_to_sample, uint32_t expected_load,
                                        uint32_t num_random_hashes, bool load_balancing,
                                        bool sort_random_hashes) const;

  // Association and up-voting teach the model a few texts, mixed with other
  // featurized rows: stored balancing rows, or a data source.

  // Source i should score the buckets the model predicts for target i.
  void associate(const std::vector<std::pair<std::string, std::string>>& source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
                 float learning_rate, uint32_t epochs, bool force_non_empty,
                 uint64_t batch_size) final;

  // Source i should score the buckets of label i.
  void upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint64_t batch_size) final;

  BackendResult associateTrain(
      const DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check) final;

  BackendResult associateColdStart(
      const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check) final;

  // A cold start mixed with as many stored rows as it has rows (all of them
  // when fewer are stored); the store first takes rows of the data.
  BackendResult coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const vorn::InterruptCheck& interrupt_check) final;

  // Per pair, n_association_samples rows of its source, each labelled by
  // n_buckets of the target's predicted buckets (all when fewer), in
  // prediction order.
  std::vector<RlhfSample> associationSamples(
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, bool force_non_empty);

  // What `per_pair` samples of each source, each labelled by up to `labels`
  // buckets, hold at once as they are made, featurized, shuffled and turned
  // into tensors, counted from one featurized sample of each source;
  // refused naming `name` when the machine cannot hold it. Nothing without
  // a text input.
  uint64_t checkedSampleBytes(const std::vector<std::string>& sources, uint32_t per_pair,
                              uint32_t labels, const std::string& name);

  // What n rows drawn from the balancing-sample store hold at once with
  // their tensors, each as large as the largest stored row; refused naming
  // n_balancing_samples. Nothing without a store.
  uint64_t checkedBalancingBytes(uint64_t n) const;

  // The samples and n stored rows, shuffled together and trained in a plain
  // loop of one update per batch.
  void trainOnAssociationSamples(const std::vector<RlhfSample>& samples, uint64_t n_balancing,
                                 uint32_t epochs, size_t batch_size, float learning_rate);

  // Decoded metrics judge association rows by their placeholder label id: one
  // warning per such name on standard error. The older backend warns alike.
  static void warnOnAssociationMetrics(const std::vector<std::string>& metrics);

  // Saved forms, the index handed out and replaced, and the upgrade of the
  // older backend (PAXMachPersistence.cc). Neither a load nor the upgrade
  // runs the sampling switch: a layer that sampled through the index comes
  // back on hash tables until the index or the threshold next changes.
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  static std::unique_ptr<PAXMach> fromArchive(const ar::Archive& archive);
  // Shares the record's classifier and index.
  static std::unique_ptr<PAXMach> upgrade(const MachConversionRecord& record);
  // The State's own index, shared with the caller.
  dataset::mach::MachIndexPtr getIndex() const final;
  // Refuses an index of another bucket count, leaving index and layer as
  // they were.
  void setIndex(const dataset::mach::MachIndexPtr& index) final;

 private:
  // The first output of one forward pass over the rows.
  vorn::TensorPtr forward(const MapInputBatch& samples, bool sparse_inference);

  // Empty without validation data.
  data::LoaderPtr validationLoader(const DataSourcePtr& val_data, bool verbose,
                                   const std::optional<data::SpladeConfig>& splade) const;

  friend class cereal::access;

  // Only the target of loading and of the upgrade.
  PAXMach() = default;

  // Refuses a State without index and an index that does not fit the
  // model's output.
  void checkIndexFitsModel() const;

  // The older binary body is only read.
  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  // Destroyed in reverse: the store, then the featurizer, then the model.
  utils::ClassifierPtr _classifier;
  MachFeaturizerPtr _featurizer;
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01F;
  std::optional<BalancingSamples> _balancing_samples;
};

}  // namespace kestrin::automl::pax
