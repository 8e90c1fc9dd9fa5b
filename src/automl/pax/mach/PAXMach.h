#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "automl/featurizers/MachFeaturizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAXBackend.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/types/ArgumentMap.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "dataset/mach/MachIndex.h"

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
  // Destroyed in reverse: the store, then the featurizer, then the model.
  utils::ClassifierPtr _classifier;
  MachFeaturizerPtr _featurizer;
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01F;
  std::optional<BalancingSamples> _balancing_samples;
};

}  // namespace kestrin::automl::pax
