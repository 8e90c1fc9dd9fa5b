#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "automl/featurizers/RecurrentFeaturizer.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/DataType.h"
#include "automl/types/SequenceDataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "data/state/State.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl::pax {

// Predicts a target sequence element by element with one classifier: the
// output holds, for each of the target's max_length positions, a slice of
// one score per vocabulary id and one for the end marker. Decoding writes
// each predicted element back into the target column and runs the model
// again, until the end marker wins or max_length elements are out.
//
// Decoding looks elements up in its own copy of the target vocabulary, so
// that what it feeds back (an id without a string comes back as "[UNSEEN
// CLASS]") never becomes an entry of the saved vocabulary; training and
// evaluation grow the vocabulary itself.
//
// Binary archives: the older body (version string, target name, target
// type, model, featurizer, freezing flag) is only read, registered as
// "kestrin::automl::pax::PAXRecurrentClassifier", class version 1.
class PAXRecurrentClassifier final : public PAXBackend {
 public:
  // Refuses temporal tracking; the target needs max_length and n_classes.
  // Prints "Initialized a Paxmodel for Recurrence Classification".
  PAXRecurrentClassifier(const ColumnDataTypes& data_types,
                         const UserTemporalRelationships& temporal_tracking_relationships,
                         const std::string& target_name,
                         const std::shared_ptr<SequenceDataType>& target,
                         const TabularOptions& tabular_options,
                         const std::optional<std::string>& model_config,
                         const ArgumentMap& options);

  // Prints nothing; "type" is not read.
  static std::unique_ptr<PAXRecurrentClassifier> fromArchive(const ar::Archive& archive);

  BackendResult train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const vorn::DistributedCommPtr& comm,
                      const CallOptions& call_options,
                      const vorn::InterruptCheck& interrupt_check) final;

  // Dense inference only.
  BackendResult evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const CallOptions& call_options,
                         const vorn::InterruptCheck& interrupt_check) final;

  // The elements joined by the target's delimiter. Dense inference only; the
  // class and top-k arguments and the sample's own target play no part.
  BackendResult predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                        std::optional<uint32_t> top_k, const CallOptions& call_options) final;

  // One text per sample, in order; one forward pass per step for the whole
  // batch, until every sample has ended.
  BackendResult predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k,
                             const CallOptions& call_options) final;

  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  vorn::ModelPtr model() const final { return _model; }

  void verifyCanDistribute() const final;

  const RecurrentFeaturizerPtr& recurrentFeaturizer() const { return _featurizer; }
  const std::shared_ptr<SequenceDataType>& target() const { return _target; }
  bool freezeHashTables() const { return _freeze_hash_tables; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  PAXRecurrentClassifier() = default;

  // Refuses a loaded featurizer whose chains would not give the model its
  // input.
  void checkFeaturizerFits() const;

  // The featurizer's State with a copy of the target vocabulary in place of
  // its own; fails as the State does when there is no vocabulary yet.
  data::State decodingState() const;

  vorn::TensorPtr forward(const MapInputBatch& samples, data::State& state) const;

  // Whether the sample ended; otherwise `element` is its next element.
  bool decodeStep(const VornVector& output, uint32_t step,
                  const dataset::ThreadSafeVocabulary& vocabulary, std::string& element) const;

  // The best id within slice `step` of `slice_width` scores, the lowest on
  // ties.
  static uint32_t predictionAtStep(const VornVector& output, uint32_t step, uint64_t slice_width);

  static std::string elementString(uint32_t id, const dataset::ThreadSafeVocabulary& vocabulary);

  void addPredictionToSample(MapInput& sample, const std::string& element) const;

  // Copies of the samples with empty targets.
  MapInputBatch startingSamples(const MapInputBatch& samples) const;

  template <class Archive>
  void save(Archive& archive, uint32_t version) const;
  template <class Archive>
  void load(Archive& archive, uint32_t version);

  std::string _target_name;
  std::shared_ptr<SequenceDataType> _target;
  vorn::ModelPtr _model;
  RecurrentFeaturizerPtr _featurizer;
  bool _freeze_hash_tables = false;
};

}  // namespace kestrin::automl::pax
