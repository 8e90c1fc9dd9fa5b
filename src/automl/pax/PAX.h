#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/Archive.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/DataType.h"
#include "automl/types/TemporalConfig.h"
#include "generative/PretrainedBase.h"

namespace kestrin::automl::pax {

class PAX;
class PAXMach;

// A pretrained model whose conversion waits until construction knows which
// kind it needs and has made its own checks: the Python surface hands its
// argument over this way, so a wrong Python class fails only where the Python
// class would have been read. Each conversion throws for the other kind.
struct DeferredPretrainedModel {
  std::function<std::shared_ptr<PretrainedBase>()> as_pretrained_base;
  std::function<std::shared_ptr<PAX>()> as_paxmodel;
};

// What a model may be built on: nothing, a pretrained text base (for a
// categorical target) or another auto-model holding a named-entity backend
// (for a token-tags target), either of them possibly still to be converted.
using PretrainedModel = std::variant<std::monostate, std::shared_ptr<PretrainedBase>,
                                     std::shared_ptr<PAX>, DeferredPretrainedModel>;

// The auto-model: chooses one backend from the target column's type and a
// few options, forwards every operation to it, and times the calls that
// train, evaluate, predict and explain into the telemetry histograms.
//
// A saved model is its class version (3), the library version string and the
// backend's archive tree. Files of class version 2, whose backend wrote its
// own fields behind a polymorphic pointer, are still read.
class PAX {
 public:
  PAX(const ColumnDataTypes& data_types,
      const UserTemporalRelationships& temporal_tracking_relationships, const std::string& target,
      char delimiter, const std::optional<std::string>& model_config,
      const PretrainedModel& pretrained_model, const ArgumentMap& options);

  // Around a backend built elsewhere; refuses a null one.
  explicit PAX(PAXBackendPtr backend);

  // Every call that trains refuses a NaN or infinite learning rate before the
  // backend sees it: such a rate would leave every prediction NaN. A call of
  // zero epochs takes no step, so it takes any rate.
  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options, const vorn::InterruptCheck& interrupt_check);

  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate);

  void setOutputSparsity(float sparsity, bool rebuild_hash_tables);

  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check);

  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options);

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options);

  BackendResult predictActivationsBatch(const MapInputBatch& samples, bool sparse_inference);

  BackendResult scoreBatch(const MapInputBatch& samples,
                           const std::vector<std::vector<Label>>& classes,
                           std::optional<uint32_t> top_k);

  std::vector<std::string> listNerTags() const;

  BackendResult coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
      const vorn::InterruptCheck& interrupt_check);

  BackendResult outputCorrectness(const MapInputBatch& samples, const std::vector<uint32_t>& labels,
                                  bool sparse_inference, std::optional<uint32_t> num_hashes);

  BackendResult embedding(const MapInputBatch& samples);

  BackendResult entityEmbedding(const Label& label);

  // Temporal indexing through the backend's featurizer; nothing happens for
  // a backend without one.
  void index(const MapInput& sample);
  void indexBatch(const MapInputBatch& samples);
  void resetTemporalTrackers();

  void indexNodes(const DataSourcePtr& data);

  void clearGraph();

  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval);

  void insertNewDocIds(const DataSourcePtr& data);

  void introduceDocuments(const DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                          bool load_balancing, bool fast_approximation, bool verbose,
                          bool sort_random_hashes, const vorn::InterruptCheck& interrupt_check);

  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names, const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                         bool load_balancing, bool sort_random_hashes);

  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                      bool load_balancing, bool sort_random_hashes);

  void forget(const Label& label);

  void clearIndex();

  BackendResult trainWithHashes(const MapInputBatch& batch, float learning_rate);

  BackendResult predictHashes(const MapInput& sample, bool sparse_inference, bool force_non_empty,
                              std::optional<uint32_t> num_hashes);

  BackendResult predictHashesBatch(const MapInputBatch& samples, bool sparse_inference,
                                   bool force_non_empty, std::optional<uint32_t> num_hashes);

  void associate(const std::vector<std::pair<std::string, std::string>>& source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
                 float learning_rate, uint32_t epochs, bool force_non_empty, uint64_t batch_size);

  void upvote(const std::vector<std::pair<std::string, uint32_t>>& source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint64_t batch_size);

  BackendResult associateTrain(
      const DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check);

  BackendResult associateColdStart(
      const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options,
      const vorn::InterruptCheck& interrupt_check);

  BackendResult coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics,
      const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const vorn::InterruptCheck& interrupt_check);

  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc);

  dataset::mach::MachIndexPtr getIndex() const;

  void setIndex(const dataset::mach::MachIndexPtr& index);

  void setMachSamplingThreshold(float threshold);

  std::vector<std::pair<std::string, float>> explain(const MapInput& sample,
                                                     const std::optional<Label>& target_class);

  std::string className(uint32_t class_id) const;

  vorn::ModelPtr model() const;

  void setModel(const vorn::ModelPtr& model);

  // The output dimension of every computation of the model, its inputs
  // first, then in execution order.
  std::vector<uint32_t> modelDims() const;

  TextDatasetConfig textDatasetConfig() const;

  void verifyCanDistribute() const;

  // Whether the backend is the older extreme-classification one.
  bool isV1() const;

  // Replaces an older extreme-classification backend by the newer one built
  // from its conversion record; any other backend stays. A refused
  // conversion leaves the older backend.
  void upgradeLegacyMach();

  void saveCppClassifier(const std::string& path) const;

  void addNewRule(const std::string& rule_name);

  void addNewEntityToModel(const std::vector<NerEntity>& entities);

  // Without optimizer state. The previous file stays as it was when the
  // save fails.
  void save(const std::string& filename);

  // With optimizer state, until a later save or pickle.
  void checkpoint(const std::string& filename);

  // The bytes of `save`, for pickling.
  void saveToStream(std::ostream& output);

  static std::shared_ptr<PAX> load(const std::string& filename);

  static std::shared_ptr<PAX> loadFromStream(std::istream& input);

  // The backend that a tree's "type" names.
  static PAXBackendPtr backendFromArchive(const ar::Archive& archive);

  const PAXBackend& backend() const { return *_backend; }
  PAXBackend& backend() { return *_backend; }

  // Per row, (label, score) pairs, best first.
  using ScoredRows = std::vector<std::vector<std::pair<uint32_t, double>>>;
  using ProbedRows = std::vector<std::vector<std::pair<uint32_t, float>>>;

  // Each extreme-classification model's own batch prediction, in model
  // order, over either MACH backend. The models run in parallel for a one-row batch (each predicts
  // its rows in parallel otherwise); a model listed twice runs serially.
  static std::vector<ScoredRows> parallelInference(const std::vector<std::shared_ptr<PAX>>& models,
                                                   const MapInputBatch& batch,
                                                   bool sparse_inference,
                                                   std::optional<uint32_t> top_k);

  // One ranking from several single-hash extreme-classification models:
  // the entities of every model's best buckets for a row, each scored by the
  // sum of its bucket's activation in every model. top_k defaults to the
  // first model's.
  static ProbedRows labelProbeMultipleMach(const std::vector<std::shared_ptr<PAX>>& models,
                                           const MapInputBatch& batch, bool sparse_inference,
                                           std::optional<uint32_t> top_k);

  // labelProbeMultipleMach over each shard of models.
  static std::vector<ProbedRows> labelProbeMultipleShards(
      const std::vector<std::vector<std::shared_ptr<PAX>>>& shards, const MapInputBatch& batch,
      bool sparse_inference, std::optional<uint32_t> top_k);

  // The bytes of the hash tables that the default sampling would build for
  // an output layer of `output_dim` neurons at `sparsity` (else the
  // autotuned one), without building them. A sparsity above 1 follows the
  // same formula; NaN, a negative one and one asking for 2^32 tables or
  // more are refused. `output_dim` is taken as 64 bits and used as its low
  // 32.
  static uint64_t estimateHashTableSize(uint64_t output_dim, std::optional<float> sparsity);

 private:
  // The target of loading.
  PAX() = default;

  void saveFile(const std::string& filename, bool with_optimizer);

  // Per model its extreme-classification backend, null for a null model or
  // another backend.
  static std::vector<PAXMach*> machBackends(const std::vector<std::shared_ptr<PAX>>& models);

  // Everything after the class version.
  template <class Archive>
  void loadBody(Archive& archive, uint32_t version);

  PAXBackendPtr _backend;
  bool _save_with_optimizer = false;
};

using PAXPtr = std::shared_ptr<PAX>;

}  // namespace kestrin::automl::pax
