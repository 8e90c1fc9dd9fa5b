/*
 * Builds, trains, decodes and archives a model whose single output vector is cut into equal
 * slices, one per target position. Training and evaluation read batches from the featurizer's
 * loaders and hand them to the shared training helpers. Prediction instead loops over the
 * non-augmenting chain: run the model, read the slice of the current step, append the winner to
 * the row's target text and run again. The slice width is the recurrence's vocabulary size plus
 * one, and the constructor and decodeStep have to compute it alike. Both ways of loading fill the
 * members first and then check that the featurizer suits the model.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/recurrent/PAXRecurrentClassifier.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>
#include <utility>

#include "archive/Map.h"
#include "automl/pax/BatchRows.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/ModelInputFit.h"
#include "automl/pax/ModelTraining.h"
#include "data/TensorConversion.h"
#include "data/columns/ColumnMap.h"
#include "engine/LegacySave.h"
#include "text/StringManipulation.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

// Used for training when the options name no batch size.
constexpr size_t kDefaultBatchSize = 2048;
constexpr size_t kEvaluationBatchSize = 2048;
// The lowest finite float: any score but NaN beats it.
constexpr float kLowestScore = -3.4028235e38F;

// Called first thing in evaluate and predictBatch, so a refused call has neither opened a loader
// nor copied the vocabulary. predict is covered through predictBatch.
void refuseSparseInference(bool sparse_inference) {
  if (sparse_inference) {
    throw std::invalid_argument(
        "PAX cannot use sparse inference when doing recurrent classification.");
  }
}

// Validation and evaluation loaders: unshuffled, with a fresh seed each time
// (the default configuration draws one).
data::LoaderPtr evaluationLoader(RecurrentFeaturizer& featurizer, const DataSourcePtr& data,
                                 bool verbose) {
  return featurizer.getDataLoader(data, kEvaluationBatchSize, /* shuffle= */ false, verbose,
                                  dataset::DatasetShuffleConfig());
}

// The output holds a slice per step and a neuron per class and the end in
// each slice; the sequence type's options set both.
constexpr const char* kOutputDimName = "(n_classes + 1) * max_length";

// A model configuration takes over completely: `embedding_dimension` and `use_tanh` are read only
// on the default path, so they have no effect beside a configuration.
vorn::ModelPtr recurrentModel(uint32_t input_dim, uint32_t output_dim,
                              const std::optional<std::string>& model_config,
                              const ArgumentMap& options) {
  if (model_config) {
    return utils::modelFromConfig({input_dim}, output_dim, *model_config, /* extra_label= */ false);
  }
  const auto embedding_dimension = options.get<uint32_t>("embedding_dimension", "integer", 512);
  const bool use_tanh = options.get<bool>("use_tanh", "bool", false);
  // The end marker is already counted in output_dim, once per slice, so no extra label is
  // requested here.
  return utils::defaultModel(input_dim, embedding_dimension, output_dim,
                             /* use_sigmoid_bce= */ false, use_tanh, /* hidden_bias= */ true,
                             /* output_bias= */ true, /* extra_label= */ false,
                             /* normalize_embeddings= */ false, kOutputDimName);
}

}  // namespace

// The featurizer has to exist before the model, because its recurrence supplies the vocabulary
// size from which the output dimension follows.
PAXRecurrentClassifier::PAXRecurrentClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const std::shared_ptr<SequenceDataType>& target,
    const TabularOptions& tabular_options, const std::optional<std::string>& model_config,
    const ArgumentMap& options)
    : _target_name(target_name), _target(target) {
  if (!temporal_tracking_relationships.empty()) {
    throw std::invalid_argument(
        "PAX does not support temporal tracking when doing recurrent classification.");
  }
  _featurizer =
      std::make_shared<RecurrentFeaturizer>(data_types, target_name, target, tabular_options);
  // With a vocabulary size of 4 and a max_length of 3, a slice is 5 scores wide and the output has
  // 15 neurons: 0 to 4 for the first position, 5 to 9 for the second, 10 to 14 for the third.
  const uint64_t slice_width = _featurizer->recurrenceAugmentation()->targetVocabSize() + 1;
  // The product is formed in 64 bits and only then narrowed, so an oversized combination reaches
  // checkedNarrow as its true value instead of wrapping. The target's max_length must be set by
  // now, since it is dereferenced.
  const uint32_t output_dim =
      util::checkedNarrow(slice_width * *target->maxLength(), kOutputDimName);
  _model = recurrentModel(tabular_options.feature_hash_range, output_dim, model_config, options);
  _freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);
  printInitialization("Recurrence Classification");
}

// Fills a default-constructed backend key by key; the keys must stay the ones toArchive writes.
std::unique_ptr<PAXRecurrentClassifier> PAXRecurrentClassifier::fromArchive(
    const ar::Archive& archive) {
  std::unique_ptr<PAXRecurrentClassifier> backend(new PAXRecurrentClassifier());
  backend->_target_name = archive.getAs<std::string>("target_name");
  backend->_model = vorn::Model::fromArchive(*archive.get("model"));
  backend->_featurizer = RecurrentFeaturizer::fromArchive(*archive.get("featurizer"));
  backend->_freeze_hash_tables = archive.getAs<bool>("freeze_hash_tables");
  // A missing entry leaves the length unset, and predictBatch then takes no steps at all. A stored
  // one is 64 bits wide and has to fit 32.
  std::optional<uint32_t> max_length;
  if (std::optional<uint64_t> stored = archive.getOpt<uint64_t>("max_length")) {
    max_length = util::checkedNarrow(*stored, "max_length");
  }
  // Only the delimiter and the length are restored for the target. Decoding takes the slice width
  // from the featurizer's recurrence, so it needs nothing more from this object.
  backend->_target = std::make_shared<SequenceDataType>(
      std::nullopt, archive.getAs<char>("target_delimiter"), max_length);
  // Runs last because it reads both the model and the featurizer.
  backend->checkFeaturizerFits();
  return backend;
}

// The counterpart of fromArchive. `max_length` is left out when unset, which the reader takes as
// unset again.
ar::ArchivePtr PAXRecurrentClassifier::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("type", ar::str("pax_recurrent"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("target_name", ar::str(_target_name));
  map->set("target_delimiter", ar::character(_target->delimiter()));
  if (std::optional<uint32_t> max_length = _target->maxLength()) {
    map->set("max_length", ar::u64(*max_length));
  }
  map->set("freeze_hash_tables", ar::boolean(_freeze_hash_tables));
  return map;
}

BackendResult PAXRecurrentClassifier::train(
    const DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const vorn::DistributedCommPtr& comm, const CallOptions&,
    const vorn::InterruptCheck& interrupt_check) {
  // Stays null without validation data and is passed on that way.
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = evaluationLoader(*_featurizer, val_data, options.verbose);
  }
  // Unlike the evaluation loader, this one shuffles, and takes its shuffle configuration from the
  // caller's options.
  data::LoaderPtr train_loader =
      _featurizer->getDataLoader(data, options.batch_size.value_or(kDefaultBatchSize),
                                 /* shuffle= */ true, options.verbose, options.shuffle_config);
  return utils::trainModel(_model, _freeze_hash_tables, train_loader, learning_rate, epochs,
                           train_metrics, val_loader, val_metrics, callbacks, options, comm,
                           interrupt_check);
}

BackendResult PAXRecurrentClassifier::evaluate(const DataSourcePtr& data,
                                               const std::vector<std::string>& metrics,
                                               bool sparse_inference, bool verbose,
                                               const CallOptions&,
                                               const vorn::InterruptCheck& interrupt_check) {
  refuseSparseInference(sparse_inference);
  return utils::evaluateModel(_model, evaluationLoader(*_featurizer, data, verbose), metrics,
                              /* sparse_inference= */ false, verbose, interrupt_check);
}

// The copied State still points to the featurizer's vocabulary. getVocab returns a reference to
// the pointer inside the copy, so assigning through it redirects the copy alone and leaves the
// featurizer's State as it was.
data::State PAXRecurrentClassifier::decodingState() const {
  data::State state = *_featurizer->state();
  data::State::VocabPtr& vocabulary = state.getVocab(RecurrentFeaturizer::kVocabKey);
  // The round trip through an archive yields a separate vocabulary with the same content; copying
  // the pointer would keep both States on one object.
  vocabulary = dataset::ThreadSafeVocabulary::fromArchive(*vocabulary->toArchive());
  return state;
}

// One pass over the whole batch. The caller's State goes through the transform, so whatever
// featurisation looks up or adds there concerns that State and not the featurizer's own. The
// result is the model's first output, with one row per sample in the order given.
vorn::TensorPtr PAXRecurrentClassifier::forward(const MapInputBatch& samples,
                                                data::State& state) const {
  const data::TensorList inputs =
      data::toSingleTensorBatch(_featurizer->nonAugmentingTransform()->apply(
                                    data::ColumnMap::fromMapInputBatch(samples), state),
                                _featurizer->vornInputColumns());
  checkBatchRows(*_model, inputs, /* use_sparsity= */ false);
  return _model->forward(inputs, /* use_sparsity= */ false).at(0);
}

// Finds the arg max within one slice and returns it relative to the slice's start. With a slice
// width of 5, step 2 covers indices 10 to 14; a best score at index 13 gives id 3.
uint32_t PAXRecurrentClassifier::predictionAtStep(const VornVector& output, uint32_t step,
                                                  uint64_t slice_width) {
  // slice_width is 64 bits wide, so neither the product nor the end can wrap in 32 bits before the
  // length check below.
  const uint64_t begin = step * slice_width;
  const uint64_t end = begin + slice_width;
  // A loaded model need not fit the loaded featurizer.
  if (!output.isDense() || output.len < end) {
    throw std::invalid_argument(
        "The model's output does not hold a score for every element at every position.");
  }
  float best = kLowestScore;
  // Starting at the slice's first index means that a slice in which no score compares greater, as
  // when all are NaN, still yields a valid id, 0.
  uint64_t best_index = begin;
  for (uint64_t index = begin; index < end; index++) {
    // The strict comparison keeps the earlier index when two scores are equal.
    if (output.activations[index] > best) {
      best = output.activations[index];
      best_index = index;
    }
  }
  return static_cast<uint32_t>(best_index - begin);
}

// A bounded vocabulary folds the id into its range first: with a maximum size of 4, id 6 is looked
// up as 2. Without a bound, or with a bound of 0, the id is used unchanged, which also avoids a
// division by zero.
std::string PAXRecurrentClassifier::elementString(uint32_t id,
                                                  const dataset::ThreadSafeVocabulary& vocabulary) {
  const std::optional<uint32_t> max_size = vocabulary.maxVocabSize();
  const uint32_t uid = max_size && *max_size > 0 ? id % *max_size : id;
  return vocabulary.getString(uid, "[UNSEEN CLASS]");
}

// Tests for the end marker before any lookup, so the marker is not turned into text. `element` is
// left untouched when the sample has ended.
bool PAXRecurrentClassifier::decodeStep(const VornVector& output, uint32_t step,
                                        const dataset::ThreadSafeVocabulary& vocabulary,
                                        std::string& element) const {
  const data::Recurrence& recurrence = *_featurizer->recurrenceAugmentation();
  // The width must equal the one the constructor sized the output with; otherwise later steps
  // would read scores that belong to a neighbouring position.
  const uint32_t id = predictionAtStep(output, step, recurrence.targetVocabSize() + 1);
  if (recurrence.isEOS(id)) {
    return true;
  }
  element = elementString(id, vocabulary);
  return false;
}

// Grows the target text the next forward pass will see. The delimiter goes between elements only:
// with ',' an empty target becomes "a" and then "a,b".
void PAXRecurrentClassifier::addPredictionToSample(MapInput& sample,
                                                   const std::string& element) const {
  std::string& target = sample[_target_name];
  if (!target.empty()) {
    target += _target->delimiter();
  }
  target += element;
}

// Clearing the target keeps a value supplied by the caller from being read as elements already
// predicted. The subscript also creates the column in samples that lack it, and the caller's own
// samples stay unchanged.
MapInputBatch PAXRecurrentClassifier::startingSamples(const MapInputBatch& samples) const {
  MapInputBatch copies = samples;
  for (MapInput& sample : copies) {
    sample[_target_name] = "";
  }
  return copies;
}

// A batch of one, marked as single so that the result is told apart from a batch that happens to
// hold one sample.
BackendResult PAXRecurrentClassifier::predict(const MapInput& sample, bool sparse_inference, bool,
                                              std::optional<uint32_t>, const CallOptions&) {
  Texts result = std::get<Texts>(predictBatch({sample}, sparse_inference, false, {}, {}));
  result.single = true;
  return result;
}

// Decodes the rows in step. If a row's slices pick "a", "b" and then the end marker, it takes
// three passes and yields "a" and "b" joined by the delimiter, even when max_length allows more.
BackendResult PAXRecurrentClassifier::predictBatch(const MapInputBatch& samples,
                                                   bool sparse_inference, bool,
                                                   std::optional<uint32_t>, const CallOptions&) {
  refuseSparseInference(sparse_inference);
  // One copy serves the whole call. `vocabulary` refers into it, so `state` has to outlive the
  // loop.
  data::State state = decodingState();
  const dataset::ThreadSafeVocabulary& vocabulary = *state.getVocab(RecurrentFeaturizer::kVocabKey);
  MapInputBatch current = startingSamples(samples);
  std::vector<std::vector<std::string>> predictions(samples.size());
  std::vector<bool> finished(samples.size(), false);
  size_t unfinished = samples.size();
  // An unset length counts as 0: the loop is skipped and each sample gets an empty text.
  const uint32_t max_length = _target->maxLength().value_or(0);
  // The second condition stops as soon as the last row has ended, and keeps an empty batch from
  // reaching the model.
  for (uint32_t step = 0; step < max_length && unfinished > 0; step++) {
    // Finished rows stay in the batch with their target as it stands, so a row's index in the
    // output keeps matching its index in `samples`. Their output is simply not read.
    const vorn::TensorPtr output = forward(current, state);
    for (size_t row = 0; row < samples.size(); row++) {
      if (finished[row]) {
        continue;
      }
      std::string element;
      if (decodeStep(output->getVector(row), step, vocabulary, element)) {
        finished[row] = true;
        unfinished--;
      } else {
        // Must come before the move below, which may leave `element` empty.
        addPredictionToSample(current[row], element);
        predictions[row].push_back(std::move(element));
      }
    }
  }
  // A row that met the end marker at its first step has no elements and joins to an empty text, so
  // results still line up with the samples.
  Texts result;
  for (const std::vector<std::string>& elements : predictions) {
    result.values.push_back(text::join(elements, std::string(1, _target->delimiter())));
  }
  return result;
}

// Refuses unconditionally, whatever the model or the options.
void PAXRecurrentClassifier::verifyCanDistribute() const {
  throw std::invalid_argument(
      "PAX with a sequence target currently does not support distributed training.");
}

// Cereal expects a save beside the load for a registered type; this one refuses, so toArchive is
// the way to store a backend.
template <class Archive>
void PAXRecurrentClassifier::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

// Both chains are checked against the same input columns, since forward runs the non-augmenting
// one and a fit of the other would say nothing about it.
void PAXRecurrentClassifier::checkFeaturizerFits() const {
  for (const auto& chain :
       {_featurizer->augmentingTransform(), _featurizer->nonAugmentingTransform()}) {
    checkInputsFitModel(chain, _featurizer->vornInputColumns(), *_model);
  }
}

// Reads into locals first and moves them into the members once the pointers are known to be set,
// so a truncated or incomplete archive leaves the members as they were. The fit check needs the
// members and therefore comes after the moves.
template <class Archive>
void PAXRecurrentClassifier::load(Archive& archive, uint32_t version) {
  legacyBackendFraming(archive, version, "PAX_RECURRENT_CLASSIFIER");
  std::string target_name;
  std::shared_ptr<SequenceDataType> target;
  vorn::ModelPtr model;
  RecurrentFeaturizerPtr featurizer;
  bool freeze_hash_tables = false;
  // The binary format carries no keys, so this order is the format itself; reordering the
  // arguments would break reading.
  archive(target_name, target, model, featurizer, freeze_hash_tables);
  if (!target || !model || !featurizer) {
    throw std::runtime_error(
        "Corrupt archive: a recurrent backend lacks its target type, model or featurizer.");
  }
  _target_name = std::move(target_name);
  _target = std::move(target);
  _model = std::move(model);
  _featurizer = std::move(featurizer);
  _freeze_hash_tables = freeze_hash_tables;
  checkFeaturizerFits();
}

}  // namespace kestrin::automl::pax

// Cereal hands this number to load as `version`. The name registered below is what archives hold
// to identify the type, so it has to stay the same even if the class is renamed or moved.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXRecurrentClassifier, 1)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXRecurrentClassifier,
                               "kestrin::automl::pax::PAXRecurrentClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXRecurrentClassifier)
