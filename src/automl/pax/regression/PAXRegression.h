#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/DataType.h"
#include "automl/types/NumericalDataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/transformations/tabular/RegressionBinning.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// Predicts a number by classification: the target's range is cut into equal
// bins, each row trains its value's bin and the two on either side, and a
// prediction is the centre of the best bin.
//
// Binary archives: the older body (version string, model, featurizer,
// binning) is only read, registered as "kestrin::automl::pax::PAXRegression",
// class version 1.
class PAXRegression final : public PAXBackend {
 public:
  // `num_bins` defaults to 100 and must not be 0. Prints "Initialized a
  // Paxmodel for Regression".
  PAXRegression(const ColumnDataTypes& data_types,
                const UserTemporalRelationships& temporal_tracking_relationships,
                const std::string& target_name, const NumericalDataType& target_type,
                std::optional<uint32_t> num_bins, const TabularOptions& tabular_options,
                const std::optional<std::string>& model_config, const ArgumentMap& options);

  // Prints nothing; "type" is not read.
  static std::unique_ptr<PAXRegression> fromArchive(const ar::Archive& archive);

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

  // A single float; the class and top-k arguments play no part.
  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  vorn::ModelPtr model() const final { return _model; }

  FeaturizerPtr featurizer() const final { return _featurizer; }

  // The centre of the output's best bin, the first on ties.
  float decode(const VornVector& output) const;

  const std::shared_ptr<data::RegressionBinning>& binning() const { return _binning; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  PAXRegression() = default;

  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  vorn::ModelPtr _model;
  FeaturizerPtr _featurizer;
  std::shared_ptr<data::RegressionBinning> _binning;
};

}  // namespace kestrin::automl::pax
