#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "automl/blocks/TabularDatasetFactory.h"
#include "automl/featurizers/ColdStartMetaData.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/pax/mach/MachConversionRecord.h"
#include "automl/pax/mach/MachDecoding.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "dataset/mach/MachBlock.h"
#include "dataset/mach/MachIndex.h"
#include "engine/metrics/Metric.h"
#include "mach/RowBuckets.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// The older MACH backend, over feature blocks: the target column's label
// ids become their buckets through the MachBlock that holds the only index,
// the model scores buckets, and bucket scores are decoded back into labels.
// The index starts with every class id 0 .. n_classes - 1.
//
// It has no archive-tree form. Its binary body
// ("kestrin::automl::pax::PAXMachClassifier", class version 5) is only read,
// and a loaded backend is converted into a PAXMach through conversionRecord.
class PAXMachClassifier final : public PAXBackend {
 public:
  using RLHFSampler = pax::RLHFSampler;

  // Writes the "quorra" presets into `options`, the backend's own copy, and
  // prints "Initialized a Paxmodel for Extreme Classification".
  PAXMachClassifier(const ColumnDataTypes& data_types,
                    const UserTemporalRelationships& temporal_tracking_relationships,
                    const std::string& target_name,
                    const std::shared_ptr<CategoricalDataType>& target_type, uint32_t n_classes,
                    bool integer_target, const TabularOptions& tabular_options,
                    const std::optional<std::string>& model_config, ArgumentMap options);

  static std::unique_ptr<PAXMachClassifier> make(
      const ColumnDataTypes& data_types,
      const UserTemporalRelationships& temporal_tracking_relationships,
      const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target_type,
      uint32_t n_classes, bool integer_target, const TabularOptions& tabular_options,
      const std::optional<std::string>& model_config, ArgumentMap options);

  // Never adds labels to the index; balancing samples are taken first.
  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate) final;

  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  // Always refused: this backend is converted, never saved.
  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  // Exactly the given labels of each row, scored; one list per row.
  BackendResult scoreBatch(const MapInputBatch& samples,
                           const std::vector<std::vector<Label>>& classes,
                           std::optional<uint32_t> top_k) final;

  // One label per row.
  BackendResult outputCorrectness(const MapInputBatch& samples, const std::vector<uint32_t>& labels,
                                  bool sparse_inference, std::optional<uint32_t> num_hashes) final;

  vorn::ModelPtr model() const final { return _classifier->model(); }

  // Checks the replacement's dimensions; the sampling switch is not re-run.
  void setModel(const vorn::ModelPtr& model) final { _classifier->setModel(model); }

  // None: the featurization is the block factories'.
  FeaturizerPtr featurizer() const final { return nullptr; }

  void verifyCanDistribute() const final;

  // A cold-start source replaces the data (one per epoch with a
  // variable-length augmentation, which then returns the last epoch's
  // history, empty without epochs).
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

  BackendResult entityEmbedding(const Label& label) final;

  TextDatasetConfig textDatasetConfig() const final;

  // Nothing is stored unless both values pass.
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final;

  dataset::mach::MachIndexPtr getIndex() const final { return machIndex(); }

  // Through the label block, which the factory shares; refuses another
  // bucket count, leaving index and layer as they were.
  void setIndex(const dataset::mach::MachIndexPtr& index) final;

  void setMachSamplingThreshold(float threshold) final;

  // Documents, labels and bucket ids (PAXMachClassifierDocuments.cc). The
  // bucket choice never balances loads, whatever `load_balancing` says.
  // Documents read from a source take the first id of their label text;
  // rows are scored by the classification head when the model has its
  // shape.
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

  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                      bool load_balancing, bool sort_random_hashes) final;

  // The sampler keeps the forgotten label's samples.
  void forget(const Label& label) final;

  // Empties the sampler too, which stays engaged.
  void clearIndex() final;

  // Each row's target holds its bucket ids, separated by blanks.
  BackendResult trainWithHashes(const MapInputBatch& batch, float learning_rate) final;

  BackendResult predictHashes(const MapInput& sample, bool sparse_inference, bool force_non_empty,
                              std::optional<uint32_t> num_hashes) final;

  BackendResult predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                   bool force_non_empty, std::optional<uint32_t> num_hashes) final;

  // Association, up-voting and the sampler (PAXMachClassifierAssociation.cc).
  // Association and up-voting train on their own samples and the sampler's
  // in a plain loop; the index stays as it is.
  void associate(const std::vector<std::pair<std::string, std::string>>& source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
                 float learning_rate, uint32_t epochs, bool force_non_empty,
                 uint64_t batch_size) final;

  void upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint64_t batch_size) final;

  // The rows of the data are the balancing rows; no sampler is needed.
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

  // A sampler already engaged keeps its limits.
  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final;

  // What `per_pair` samples of each source text, each labelled by up to
  // `labels` buckets, hold at once beside their tensors, counted from the
  // sources' input vectors; refused naming `name` when the machine cannot
  // hold it.
  uint64_t checkedSampleBytes(const std::vector<std::string>& sources, uint32_t per_pair,
                              uint32_t labels, const std::string& name);

  // What n pairs drawn from the sampler hold at once with their tensors,
  // each as large as the largest stored pair; refused naming
  // n_balancing_samples. Nothing without a sampler.
  uint64_t checkedBalancingBytes(uint64_t n) const;

  // A new label's num_hashes buckets from the candidate lists of its rows.
  std::vector<uint32_t> topHashesForDoc(const std::vector<mach::RowBuckets>& evidence,
                                        uint32_t num_buckets_to_sample, uint32_t num_random_hashes,
                                        bool sort_random_hashes) const;

  // Per pair, a row of the text column for its source and one for its
  // target.
  static std::vector<std::pair<MapInput, MapInput>> toTextRows(
      const std::string& text_column,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples);

  // Every source row with its target's num_hashes best buckets, best first.
  std::vector<std::pair<MapInput, std::vector<uint32_t>>> predictTargetHashes(
      const std::vector<std::pair<MapInput, MapInput>>& row_pairs, bool force_non_empty);

  // n of the buckets (all when fewer), in their order, each at 1.0; the
  // choice draws 64-bit integers.
  static VornVector sampleHashLabel(const std::vector<uint32_t>& buckets, uint32_t n,
                                    std::mt19937& generator);

  // The warning of associateTrain, one line per metric over decoded labels
  // (PAXMach::warnOnAssociationMetrics).
  static void warnOnLabelMetrics(const std::vector<std::string>& metrics);

  // n_samples rows per pair labelled by n_buckets of its buckets and
  // n_balancing_samples stored rows per pair, shuffled once and trained
  // epochs times in the same batches. Needs the sampler. n_samples is
  // named as n_samples_name when refused.
  void trainOnAssociationSamples(
      const std::vector<std::pair<MapInput, std::vector<uint32_t>>>& pairs, uint32_t n_buckets,
      uint32_t n_samples, const std::string& n_samples_name, uint32_t n_balancing_samples,
      float learning_rate, uint32_t epochs, size_t batch_size);

  // Per row, its decoded labels: top_k of them (refused beyond the number of
  // labels) or the default number.
  std::vector<ScoredLabels> predictImpl(const MapInputBatch& samples, bool sparse_inference,
                                        std::optional<uint32_t> top_k);

  // Per row, its num_hashes (default: the index's) best buckets.
  std::vector<std::vector<uint32_t>> predictHashesImpl(const MapInputBatch& samples,
                                                       bool sparse_inference, bool force_non_empty,
                                                       std::optional<uint32_t> num_hashes);

  // The single input column, which must be a text column.
  std::string textColumnName() const;

  // The output sampling switch over the current index and threshold.
  void updateSamplingStrategy();

  // Adds up to 100000 featurized rows of the data to the sampler when it is
  // engaged; the data is restarted before and after.
  void addBalancingSamples(const DataSourcePtr& data);

  // The MACH metrics named, each under prefix + name.
  vorn::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                      const std::string& prefix) const;

  cold_start::ColdStartMetaDataPtr coldStartMetaData() const;

  // Shares the classifier, text block and index; copies the sampler. Refuses
  // every model but one text column featurized by a text block and the
  // tabular hash features.
  MachConversionRecord conversionRecord() const;

  const dataset::mach::MachIndexPtr& machIndex() const { return _mach_label_block->index(); }
  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const std::shared_ptr<dataset::mach::MachBlock>& machLabelBlock() const {
    return _mach_label_block;
  }
  const TabularDatasetFactoryPtr& datasetFactory() const { return _dataset_factory; }
  const TabularDatasetFactoryPtr& preHashedDatasetFactory() const {
    return _pre_hashed_dataset_factory;
  }
  uint32_t defaultTopKToReturn() const { return _default_top_k_to_return; }
  uint32_t numBucketsToEval() const { return _num_buckets_to_eval; }
  float machSamplingThreshold() const { return _mach_sampling_threshold; }
  const std::optional<RLHFSampler>& rlhfSampler() const { return _rlhf_sampler; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  PAXMachClassifier() = default;

  // The first output of one forward pass over the rows.
  vorn::TensorPtr forward(const MapInputBatch& samples, bool sparse_inference);

  // The label-id tensor of rows that have no true label id, which only the
  // metrics read: neuron 0 at 0.0 in every row.
  vorn::TensorPtr labelIdPlaceholder(size_t batch_size) const;

  // The input vector of every pair's source row, in pair order.
  std::vector<VornVector> sourceInputs(
      const std::vector<std::pair<MapInput, std::vector<uint32_t>>>& pairs);

  // checkedSampleBytes over the sources' input vectors.
  static uint64_t checkedSampleBytes(const std::vector<VornVector>& inputs, uint32_t per_pair,
                                     uint32_t labels, const std::string& name);

  // The older binary body is only read.
  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  // Destroyed in reverse: the sampler, the factories, the block, the model.
  utils::ClassifierPtr _classifier;
  std::shared_ptr<dataset::mach::MachBlock> _mach_label_block;
  TabularDatasetFactoryPtr _dataset_factory;
  TabularDatasetFactoryPtr _pre_hashed_dataset_factory;
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01F;
  std::optional<RLHFSampler> _rlhf_sampler;
};

}  // namespace kestrin::automl::pax
