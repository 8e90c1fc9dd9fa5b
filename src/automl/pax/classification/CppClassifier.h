#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "automl/featurizers/Featurizer.h"
#include "engine/Model.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin {

// A trained classification model a native program can load and run without
// the interpreter: the featurizer, a model of exactly input -> embedding ->
// fully connected output with categorical cross-entropy, and the decision
// threshold of a two-class model.
//
// File: a binary archive of the featurizer and the model (shared pointers)
// and the threshold (cereal's optional), no header of its own.
//
// `predict` runs the model's own tensors: one object predicts on one thread
// at a time.
class CppClassifier {
 public:
  // Fails with std::invalid_argument for another architecture, or for a
  // threshold on an output that is not two wide.
  CppClassifier(automl::FeaturizerPtr featurizer, vorn::ModelPtr model,
                std::optional<float> binary_prediction_threshold);

  template <class Archive>
  void save(Archive& archive) const;

  // A loaded file passes the constructor's checks too, and its featurizer must
  // give the model its input (std::runtime_error otherwise).
  static std::shared_ptr<CppClassifier> load(const std::string& path);
  static std::shared_ptr<CppClassifier> loadStream(std::istream& input);

  // The class of one row: with the threshold, 1 when class 1's activation
  // reaches it; otherwise the first highest activation.
  uint32_t predict(const std::unordered_map<std::string, std::string>& row);

 private:
  friend class cereal::access;

  CppClassifier() = default;

  void check() const;

  automl::FeaturizerPtr _featurizer;
  vorn::ModelPtr _model;
  std::optional<float> _binary_prediction_threshold;
};

}  // namespace kestrin
