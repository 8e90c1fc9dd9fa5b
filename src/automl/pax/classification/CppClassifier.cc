/*
 * Exports, reloads and runs a small classifier made of a featurizer, a three-step model and an
 * optional threshold. Construction and loading share one check of the architecture, and loading
 * also tests that the featurizer matches the model. Prediction featurizes one row, runs the model
 * densely and picks a class.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/classification/CppClassifier.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "automl/pax/ModelInputFit.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "utils/SafeFileIO.h"

namespace kestrin {

namespace {

// Comparing typeid accepts the named class itself and refuses classes derived from it, which a
// dynamic_cast would let through. A null pointer gives false.
template <class Expected, class T>
bool isExactly(const std::shared_ptr<T>& object) {
  return object && typeid(*object) == typeid(Expected);
}

// The size tests stand before the indexing they protect, so a shorter model gives false instead of
// an out-of-range access.
bool hasExportableArchitecture(const vorn::Model& model) {
  const vorn::ComputationList computations = model.allComputations();
  const std::vector<vorn::LossPtr>& losses = model.losses();
  return computations.size() == 3 && isExactly<vorn::Input>(computations[0]->op()) &&
         isExactly<vorn::Embedding>(computations[1]->op()) &&
         isExactly<vorn::FullyConnected>(computations[2]->op()) && losses.size() == 1 &&
         isExactly<vorn::CategoricalCrossEntropy>(losses[0]);
}

}  // namespace

CppClassifier::CppClassifier(automl::FeaturizerPtr featurizer, vorn::ModelPtr model,
                             std::optional<float> binary_prediction_threshold)
    : _featurizer(std::move(featurizer)),
      _model(std::move(model)),
      _binary_prediction_threshold(binary_prediction_threshold) {
  check();
}

void CppClassifier::check() const {
  if (!hasExportableArchitecture(*_model)) {
    throw std::invalid_argument("Model architecture is not compatible for use with CppClassifier.");
  }
  if (_binary_prediction_threshold && _model->outputs().at(0)->dim() != 2) {
    throw std::invalid_argument("Binary classifier must have output dim=2.");
  }
}

template <class Archive>
void CppClassifier::save(Archive& archive) const {
  archive(_featurizer, _model, _binary_prediction_threshold);
}

std::shared_ptr<CppClassifier> CppClassifier::load(const std::string& path) {
  std::ifstream input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<CppClassifier> CppClassifier::loadStream(std::istream& input) {
  std::shared_ptr<CppClassifier> classifier(new CppClassifier());
  ar::BinaryInputArchive archive(input);
  // Reads the fields in the order save writes them.
  archive(classifier->_featurizer, classifier->_model, classifier->_binary_prediction_threshold);
  // check() dereferences the model, so null pointers have to be refused before it runs.
  if (!classifier->_featurizer || !classifier->_model) {
    throw std::runtime_error("Corrupt archive: a classifier lacks its featurizer or model.");
  }
  classifier->check();
  automl::pax::checkFeaturizerFitsModel(*classifier->_featurizer, *classifier->_model);
  return classifier;
}

uint32_t CppClassifier::predict(const std::unordered_map<std::string, std::string>& row) {
  vorn::TensorList outputs = _model->forward(_featurizer->featurizeInput(row),
                                             /* use_sparsity= */ false);
  const VornVector& output = outputs.at(0)->getVector(0);
  // The threshold replaces the highest-activation rule: with 0.3 and activations 0.6 and 0.4, the
  // result is class 1 although class 0 scores higher.
  if (_binary_prediction_threshold) {
    // A NaN activation compares false and gives class 0.
    return output.activations[1] >= *_binary_prediction_threshold ? 1 : 0;
  }
  return output.getHighestActivationId();
}

// The template's body is in this source file, so other sources can link only to the archive type
// instantiated here.
template void CppClassifier::save(ar::BinaryOutputArchive&) const;

}  // namespace kestrin
