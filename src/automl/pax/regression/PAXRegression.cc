/*
 * Treats regression as classification over numeric bins. The target's text is cast to a float and
 * turned into bin labels, the model is built with the same bin count, and a prediction is the
 * centre of the bin whose output is strongest. Model, featurizer and binning form one set: the
 * constructor derives them from the same arguments, and both loading paths check that they fit
 * together. Training and evaluation read data through loaders made by the featurizer, while the
 * prediction calls featurize their samples directly.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/regression/PAXRegression.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "archive/Map.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/pax/BatchRows.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/ModelInputFit.h"
#include "automl/pax/ModelTraining.h"
#include "automl/types/TemporalAutotuning.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToValue.h"
#include "engine/LegacySave.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// Stands in only for a missing bin count. The resulting number goes both to the binning and to the
// model builder, so that output i can be read as bin i.
constexpr uint32_t kDefaultBins = 100;
constexpr uint32_t kCorrectLabelRadius = 2;
constexpr size_t kDefaultBatchSize = 2048;
constexpr size_t kEvaluationBatchSize = 2048;

// Validation and evaluation loaders: unshuffled, with a fresh seed each time
// (the default configuration draws one).
data::LoaderPtr evaluationLoader(Featurizer& featurizer, const DataSourcePtr& data, bool verbose) {
  return featurizer.getDataLoader(data, kEvaluationBatchSize, /* shuffle= */ false, verbose,
                                  /* splade= */ std::nullopt, dataset::DatasetShuffleConfig());
}

// A prediction decodes the model's best output as one of the binning's
// bins, so the two must agree or a file could predict outside its range.
void checkBinningFitsModel(const data::RegressionBinning& binning, const vorn::Model& model) {
  // Only output 0 is compared because decoding reads nothing else of the forward result. With 100
  // bins and 120 outputs, for example, the strongest output could be 110, which has no bin.
  const uint64_t outputs = model.outputs().at(0)->dim();
  if (binning.numBins() != outputs) {
    throw std::runtime_error("Corrupt archive: the regression binning has " +
                             std::to_string(binning.numBins()) + " bins but the model has " +
                             std::to_string(outputs) + " outputs.");
  }
}

}  // namespace

PAXRegression::PAXRegression(const ColumnDataTypes& data_types,
                             const UserTemporalRelationships& temporal_tracking_relationships,
                             const std::string& target_name, const NumericalDataType& target_type,
                             std::optional<uint32_t> num_bins,
                             const TabularOptions& tabular_options,
                             const std::optional<std::string>& model_config,
                             const ArgumentMap& options) {
  // Zero bins would build a model without outputs and an infinite bin size.
  const uint32_t bins = num_bins.value_or(kDefaultBins);
  // An explicit 0 gets through value_or, which replaces only an absent value, so it has to be
  // refused here.
  util::validateGreaterThanZero(bins, "explicit_granularity");
  // The binning first: a granularity it refuses may size a model too large
  // to build.
  _binning = std::make_shared<data::RegressionBinning>(
      target_name, kLabelsColumn, static_cast<float>(target_type.range().first),
      static_cast<float>(target_type.range().second), bins, kCorrectLabelRadius);
  _model = utils::buildModel(tabular_options.feature_hash_range, bins, options, model_config,
                             /* use_sigmoid_bce= */ false, /* extra_label= */ false,
                             "explicit_granularity");
  // The order matters: the cast overwrites the target column with floats under the same name, and
  // the binning then reads that column and writes the labels column.
  auto label_transform = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      std::make_shared<data::CastToValue<float>>(target_name, target_name), _binning});
  // A softmax output is a distribution, so a row's label weights must add up to one; otherwise
  // each label weighs 1. Two labels in a row thus get 0.5 each or 1 each. The choice inspects the
  // model, which must therefore already be built.
  const data::OutputColumns label_columns(kLabelsColumn, utils::hasSoftmaxOutput(_model)
                                                             ? data::ValueFillType::SumToOne
                                                             : data::ValueFillType::Ones);
  TemporalRelationships temporal = autotuneTemporalRelationships(
      data_types, temporal_tracking_relationships, tabular_options.lookahead);
  // The label pipeline holds the same binning object as `_binning`, so training labels and decoded
  // predictions use identical bin edges.
  _featurizer =
      std::make_shared<Featurizer>(data_types, temporal, target_name, std::move(label_transform),
                                   std::vector{label_columns}, tabular_options);
  printInitialization("Regression");
}

std::unique_ptr<PAXRegression> PAXRegression::fromArchive(const ar::Archive& archive) {
  std::unique_ptr<PAXRegression> backend(new PAXRegression());
  backend->_model = vorn::Model::fromArchive(*archive.get("model"));
  backend->_featurizer = Featurizer::fromArchive(*archive.get("featurizer"));
  // Read from its own entry as a new object, whereas after construction the featurizer's label
  // pipeline and this member share one.
  backend->_binning = std::make_shared<data::RegressionBinning>(*archive.get("regression_binning"));
  // Both checks run before the backend is handed out; if either throws, the unique_ptr frees the
  // partly filled object.
  checkFeaturizerFitsModel(*backend->_featurizer, *backend->_model);
  checkBinningFitsModel(*backend->_binning, *backend->_model);
  return backend;
}

ar::ArchivePtr PAXRegression::toArchive(bool with_optimizer) const {
  // The last three keys are the ones fromArchive looks up, so a renamed key must change in both
  // places. `with_optimizer` affects only the model's entry.
  auto map = ar::Map::make();
  map->set("type", ar::str("pax_regression"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("regression_binning", _binning->toArchive());
  return map;
}

BackendResult PAXRegression::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                                   const std::vector<std::string>& train_metrics,
                                   const DataSourcePtr& val_data,
                                   const std::vector<std::string>& val_metrics,
                                   const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                   TrainOptions options, const vorn::DistributedCommPtr& comm,
                                   const CallOptions&,
                                   const vorn::InterruptCheck& interrupt_check) {
  data::LoaderPtr train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true, options.verbose,
      /* splade= */ std::nullopt, options.shuffle_config);
  // Stays null without validation data and is passed on to trainModel in that state.
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = evaluationLoader(*_featurizer, val_data, options.verbose);
  }
  return utils::trainModel(_model, /* freeze_hash_tables= */ false, train_loader, learning_rate,
                           epochs, train_metrics, val_loader, val_metrics, callbacks, options, comm,
                           interrupt_check);
}

BackendResult PAXRegression::evaluate(const DataSourcePtr& data,
                                      const std::vector<std::string>& metrics,
                                      bool sparse_inference, bool verbose, const CallOptions&,
                                      const vorn::InterruptCheck& interrupt_check) {
  return utils::evaluateModel(_model, evaluationLoader(*_featurizer, data, verbose), metrics,
                              sparse_inference, verbose, interrupt_check);
}

// Predictions are quantized: a range of 0 to 50 in 100 bins gives steps of 0.5, however confident
// the model is. The id must be below the bin count, which checkBinningFitsModel ensures for loaded
// backends.
float PAXRegression::decode(const VornVector& output) const {
  return _binning->binCenter(output.getHighestActivationId());
}

BackendResult PAXRegression::predict(const MapInput& sample, bool sparse_inference, bool,
                                     std::optional<uint32_t>, const CallOptions&) {
  const vorn::TensorPtr output =
      _model->forward(_featurizer->featurizeInput(sample), sparse_inference).at(0);
  // `single` marks a lone value, as opposed to predictBatch's list. The unnamed class and top-k
  // arguments have no effect on either call.
  return Floats{{decode(output->getVector(0))}, /* single= */ true};
}

BackendResult PAXRegression::predictBatch(const MapInputBatch& samples, bool sparse_inference, bool,
                                          std::optional<uint32_t>, const CallOptions&) {
  const vorn::TensorList inputs = _featurizer->featurizeInputBatch(samples);
  // Has to precede the forward pass, which would otherwise run on unchecked rows.
  checkBatchRows(*_model, inputs, sparse_inference);
  const vorn::TensorPtr output = _model->forward(inputs, sparse_inference).at(0);
  Floats values;
  values.values.reserve(output->batchSize());
  // Values are appended in row order, so result i belongs to sample i.
  for (size_t row = 0; row < output->batchSize(); row++) {
    values.values.push_back(decode(output->getVector(row)));
  }
  return values;
}

template <class Archive>
void PAXRegression::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

template <class Archive>
void PAXRegression::load(Archive& archive, uint32_t version) {
  // The framing comes first in the stream and must be consumed before the body, since a binary
  // archive is read purely by position.
  legacyBackendFraming(archive, version, "PAX_REGRESSION");
  vorn::ModelPtr model;
  FeaturizerPtr featurizer;
  std::shared_ptr<data::RegressionBinning> binning;
  // This sequence is the stored layout; swapping two of the pointers would misread the bytes.
  archive(model, featurizer, binning);
  // A serialized shared_ptr may come back null, and the checks below dereference all three.
  if (!model || !featurizer || !binning) {
    throw std::runtime_error(
        "Corrupt archive: a regression backend lacks its model, featurizer or binning.");
  }
  checkFeaturizerFitsModel(*featurizer, *model);
  checkBinningFitsModel(*binning, *model);
  // Members are assigned only after every check has passed, so a refused archive leaves them as
  // they were.
  _model = std::move(model);
  _featurizer = std::move(featurizer);
  _binning = std::move(binning);
}

}  // namespace kestrin::automl::pax

// cereal binds a registered type to the archives whose headers came earlier, so the archive
// include must stay above these macros. The registered name is what a stored polymorphic pointer
// is looked up by; changing it would make existing files unreadable.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXRegression, 1)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXRegression,
                               "kestrin::automl::pax::PAXRegression")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXRegression)
