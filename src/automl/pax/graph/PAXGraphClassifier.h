#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/GraphFeaturizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// Classifies the nodes of a graph from their own features, their
// neighbours' features and their neighbours' ids. The graph lives in the
// featurizer's State: every loader and `indexNodes` add the nodes of their
// source, and it is saved with the backend. The model is fixed: hashed
// features through a dense layer, neighbour ids through a hashed embedding,
// joined, then a sampled hidden layer and a softmax over the classes.
//
// Binary archives: the older body (version string, classifier utility,
// featurizer) is only read, registered as
// "kestrin::automl::pax::PAXGraphClassifier", class version 1.
class PAXGraphClassifier final : public PAXBackend {
 public:
  // The target must be integer-typed with n_classes, checked before anything
  // is built. Prints "Initialized a Paxmodel for Graph Classification".
  PAXGraphClassifier(const ColumnDataTypes& data_types, const CategoricalDataType& target_type,
                     const std::string& target_name, const TabularOptions& tabular_options);

  // Prints nothing; "type" is not read.
  static std::unique_ptr<PAXGraphClassifier> fromArchive(const ar::Archive& archive);

  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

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

  // Adds the source's nodes, from its current position, to the graph.
  void indexNodes(const DataSourcePtr& data) final;

  void clearGraph() final;

  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const GraphFeaturizerPtr& graphFeaturizer() const { return _featurizer; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  PAXGraphClassifier() = default;

  // Indexes the source's nodes first.
  data::LoaderPtr evaluationLoader(const DataSourcePtr& data, bool verbose);

  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  utils::ClassifierPtr _classifier;
  GraphFeaturizerPtr _featurizer;
};

}  // namespace kestrin::automl::pax
