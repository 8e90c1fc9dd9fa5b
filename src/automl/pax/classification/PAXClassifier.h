#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "generative/PretrainedBase.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// Sorts rows into `n_classes` classes (several per row with a delimited
// target). Classes are integer ids taken from the data, or names numbered in
// order of first appearance by a vocabulary in the featurizer's State; which
// of the two is decided only by whether that vocabulary exists, so a
// string-target backend that has seen no labelled row yet answers as an
// integer-target one.
//
// Binary archives: the older body (version string, classifier utility,
// featurizer) is only read, registered as
// "kestrin::automl::pax::PAXClassifier", class version 1.
class PAXClassifier final : public PAXBackend {
 public:
  // Prints "Initialized a Paxmodel for Classification".
  PAXClassifier(const ColumnDataTypes& data_types,
                const UserTemporalRelationships& temporal_tracking_relationships,
                const std::string& target_name, const CategoricalDataType& target_type,
                const TabularOptions& tabular_options,
                const std::optional<std::string>& model_config, const ArgumentMap& options);

  // A text classifier over a pretrained base's tokenization and embedding
  // (whose ops it shares); prints nothing. Every check runs before the base
  // is changed.
  PAXClassifier(const ColumnDataTypes& data_types, uint32_t n_classes, bool integer_target,
                const std::shared_ptr<PretrainedBase>& pretrained_model, char delimiter,
                const ArgumentMap& options);

  // Prints nothing; "type" is not read.
  static std::unique_ptr<PAXClassifier> fromArchive(const ar::Archive& archive);

  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  // No metrics, no hash-table freezing, no threshold tuning.
  BackendResult trainBatch(const MapInputBatch& batch, float learning_rate) final;

  // Only for a single plain fully connected output; otherwise refuses with
  // std::runtime_error and changes nothing.
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final;

  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  vorn::ModelPtr model() const final { return _classifier->model(); }

  void setModel(const vorn::ModelPtr& model) final { _classifier->setModel(model); }

  FeaturizerPtr featurizer() const final { return _featurizer; }

  void verifyCanDistribute() const final;

  // Each feature the row sets, described by where it came from, weighted by
  // its share of the total gradient magnitude (signs kept), largest first.
  // Changes neither the model nor the label vocabulary.
  std::vector<std::pair<std::string, float>> explain(
      const MapInput& sample, const std::optional<Label>& target_class) final;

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

  // The output neuron's weight row.
  BackendResult entityEmbedding(const Label& label) final;

  // The name of a string target's class ("[UNSEEN CLASS]" for an id no name
  // has taken), else the id in decimal.
  std::string className(uint32_t class_id) const final;

  // Checks the model as the exported classifier does before opening `path`.
  void saveCppClassifier(const std::string& path) const final;

  // A class name the vocabulary lacks is added while it has room.
  uint32_t labelToClassId(const Label& label);

  const utils::ClassifierPtr& classifier() const { return _classifier; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  PAXClassifier() = default;

  // The label vocabulary, when the featurizer has made one.
  std::shared_ptr<dataset::ThreadSafeVocabulary> labelVocab() const;

  // The model's output op, when it is a single plain fully connected one.
  std::shared_ptr<vorn::FullyConnected> fullyConnectedOutput() const;

  // Validation and evaluation loaders: 2048 rows, unshuffled.
  data::LoaderPtr evaluationLoader(const DataSourcePtr& data, bool verbose,
                                   const std::optional<data::SpladeConfig>& splade) const;

  BackendResult trainWith(const data::LoaderPtr& train_loader, float learning_rate, uint32_t epochs,
                          const std::vector<std::string>& train_metrics,
                          const DataSourcePtr& val_data,
                          const std::vector<std::string>& val_metrics,
                          const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                          const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                          const std::optional<data::SpladeConfig>& val_splade,
                          const vorn::InterruptCheck& interrupt_check);

  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  utils::ClassifierPtr _classifier;
  FeaturizerPtr _featurizer;
  std::string _label_vocab_key = "__label_vocab__";
};

// The label step of a categorical target: ids cast from the column (an
// array of them with a delimiter), or names looked up in the label
// vocabulary of at most `n_classes` entries.
data::TransformationPtr classificationLabelTransform(const std::string& target_name,
                                                     bool integer_target,
                                                     std::optional<char> delimiter,
                                                     uint32_t n_classes);

}  // namespace kestrin::automl::pax
