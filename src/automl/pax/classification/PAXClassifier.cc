/*
 * Implements the classification backend by pairing a featurizer, which turns rows into tensors and
 * labels into class ids, with a classifier that trains and runs the model. Data sources pass
 * through a featurizer loader and single samples through direct featurization before either
 * reaches the classifier. String labels go through a vocabulary kept in the featurizer's state,
 * and its presence tells the label methods whether names or integers are expected. Both ways of
 * loading check that the featurizer fits the model before the backend can be used.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/classification/PAXClassifier.h"

#include <cereal/types/memory.hpp>

#include <stdexcept>
#include <utility>

#include "archive/Map.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/IntegerTarget.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/ModelInputFit.h"
#include "automl/pax/classification/CppClassifier.h"
#include "automl/pax/classification/Explanation.h"
#include "automl/pax/classification/PretrainedModel.h"
#include "automl/types/DataTypes.h"
#include "automl/types/TemporalAutotuning.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/text/StringIDLookup.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "engine/LegacySave.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

namespace {

constexpr size_t kDefaultBatchSize = 2048;
// Validation and evaluation use this size whatever batch_size the training options carry.
constexpr size_t kEvaluationBatchSize = 2048;
constexpr const char* kLabelVocabKey = "__label_vocab__";

// Label values have to suit the output activation: a softmax output gets values that sum to one
// per row, while other outputs get a one for every label.
data::OutputColumns labelColumns(const vorn::ModelPtr& model) {
  return data::OutputColumns(kLabelsColumn, utils::hasSoftmaxOutput(model)
                                                ? data::ValueFillType::SumToOne
                                                : data::ValueFillType::Ones);
}

// The one text column and the one categorical column of a pretrained
// classifier's table.
struct TextClassificationColumns {
  std::string text_column;
  std::string label_column;
  std::shared_ptr<CategoricalDataType> label_type;
};

// Column order does not matter, since each column is matched by its type. With two text columns
// the second matches neither branch, the label column stays unset and the call throws; a third
// column of whatever type is refused by the size test.
TextClassificationColumns textAndLabelColumns(const ColumnDataTypes& data_types) {
  std::optional<std::string> text_column;
  std::optional<std::string> label_column;
  std::shared_ptr<CategoricalDataType> label_type;
  for (const auto& [name, type] : data_types) {
    if (!text_column && asText(type)) {
      text_column = name;
    } else if (!label_column && asCategorical(type)) {
      label_column = name;
      label_type = asCategorical(type);
    }
  }
  if (data_types.size() != 2 || !text_column || !label_column) {
    throw std::invalid_argument(
        "Expected only a text input and categorial output to use pretrained classifier.");
  }
  return {*text_column, *label_column, std::move(label_type)};
}

}  // namespace

// String targets are mapped to ids through the vocabulary, with or without a delimiter. Integer
// targets are only cast: to an array when a delimiter splits several labels, as in "3,7" with a
// comma, and to a single value otherwise. All three transforms write the same labels column and
// receive n_classes as their bound.
data::TransformationPtr classificationLabelTransform(const std::string& target_name,
                                                     bool integer_target,
                                                     std::optional<char> delimiter,
                                                     uint32_t n_classes) {
  if (!integer_target) {
    return std::make_shared<data::StringIDLookup>(target_name, kLabelsColumn, kLabelVocabKey,
                                                  n_classes, delimiter);
  }
  if (delimiter) {
    return std::make_shared<data::CastToArray<uint32_t>>(target_name, kLabelsColumn, *delimiter,
                                                         n_classes);
  }
  return std::make_shared<data::CastToValue<uint32_t>>(target_name, kLabelsColumn, n_classes);
}

PAXClassifier::PAXClassifier(const ColumnDataTypes& data_types,
                             const UserTemporalRelationships& temporal_tracking_relationships,
                             const std::string& target_name, const CategoricalDataType& target_type,
                             const TabularOptions& tabular_options,
                             const std::optional<std::string>& model_config,
                             const ArgumentMap& options) {
  // The output layer is sized from n_classes, so it must be known before the model is built.
  if (!target_type.nClasses()) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes attribute "
        "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  }
  const uint32_t n_classes = util::checkedNarrow(*target_type.nClasses(), "n_classes");
  const bool use_sigmoid_bce = options.get<bool>("sigmoid_bce", "boolean", false);
  vorn::ModelPtr model =
      utils::buildModel(tabular_options.feature_hash_range, n_classes, options, model_config,
                        use_sigmoid_bce, /* extra_label= */ false, "n_classes");
  _classifier = std::make_shared<utils::Classifier>(
      model, options.get<bool>("freeze_hash_tables", "boolean", true));

  data::TransformationPtr label_transform = classificationLabelTransform(
      target_name, isIntegerTarget(target_type), target_type.delimiter(), n_classes);
  TemporalRelationships temporal = autotuneTemporalRelationships(
      data_types, temporal_tracking_relationships, tabular_options.lookahead);
  // The featurizer is built after the model because labelColumns reads the output activation from
  // the finished model. That keeps the label values right even when a model config, not the
  // sigmoid_bce option, determines the output.
  _featurizer =
      std::make_shared<Featurizer>(data_types, temporal, target_name, std::move(label_transform),
                                   std::vector{labelColumns(model)}, tabular_options);
  printInitialization("Classification");
}

PAXClassifier::PAXClassifier(const ColumnDataTypes& data_types, uint32_t n_classes,
                             bool integer_target,
                             const std::shared_ptr<PretrainedBase>& pretrained_model,
                             char delimiter, const ArgumentMap& options) {
  // The base's layers are shared and change in place as they are taken: a
  // later refusal, the column check included, leaves those changes.
  const auto embedding = takePretrainedEmbedding(*pretrained_model->model());
  // Stays null unless emb_only is set to false, so by default only the base's embedding is taken
  // over.
  std::shared_ptr<vorn::FullyConnected> hidden;
  if (!options.get<bool>("emb_only", "boolean", true)) {
    hidden = takePretrainedHidden(*pretrained_model->model());
  }
  const bool dense_hidden = options.get<bool>("disable_hidden_sparsity", "boolean", true);
  vorn::ModelPtr model = pretrainedClassifierModel(embedding, hidden, n_classes, dense_hidden);
  _classifier = std::make_shared<utils::Classifier>(
      model, options.get<bool>("freeze_hash_tables", "boolean", true));
  auto [text_column, label_column, label_type] = textAndLabelColumns(data_types);

  // The new tokenizer repeats the base's tokenizer, encoder, lowercasing and dimension. The
  // embedding was trained on the token ids these settings produce, so a change in one of them
  // would make the ids point at unrelated weights.
  const data::TextTokenizer& base_tokenizer = *pretrained_model->tokenizer();
  auto input_transform = std::make_shared<data::TextTokenizer>(
      text_column, kFeaturizedInputIndices, kFeaturizedInputValues, base_tokenizer.tokenizer(),
      base_tokenizer.encoder(), base_tokenizer.lowercase(), base_tokenizer.dim());
  data::TransformationPtr label_transform = classificationLabelTransform(
      label_column, integer_target, label_type->delimiter(), n_classes);
  // One transform fills both input slots, because tokenizing has no separate training variant
  // here. The state starts new, so a string target begins with no labels carried over from the
  // base model.
  _featurizer = std::make_shared<Featurizer>(
      input_transform, input_transform, std::move(label_transform),
      std::vector{data::OutputColumns(kFeaturizedInputIndices, kFeaturizedInputValues)},
      std::vector{labelColumns(model)}, delimiter, std::make_shared<data::State>(),
      TextDatasetConfig{text_column, label_column, label_type->delimiter()});
}

// The classifier reads its entries from the top level of the archive and the featurizer from a
// nested one, mirroring toArchive. The fit check runs before the backend is returned, so a
// mismatched pair throws here and not at the first prediction.
std::unique_ptr<PAXClassifier> PAXClassifier::fromArchive(const ar::Archive& archive) {
  std::unique_ptr<PAXClassifier> backend(new PAXClassifier());
  backend->_classifier = utils::Classifier::fromArchive(archive);
  backend->_featurizer = Featurizer::fromArchive(*archive.get("featurizer"));
  checkFeaturizerFitsModel(*backend->_featurizer, *backend->_classifier->model());
  return backend;
}

ar::ArchivePtr PAXClassifier::toArchive(bool with_optimizer) const {
  // The classifier's own map is extended, not wrapped, which is why fromArchive can hand the whole
  // archive to Classifier::fromArchive. PAX::backendFromArchive picks the backend by the "type"
  // entry added here.
  auto map = std::dynamic_pointer_cast<ar::Map>(_classifier->toArchive(with_optimizer));
  map->set("type", ar::str("pax_classifier"));
  map->set("featurizer", _featurizer->toArchive());
  return map;
}

data::LoaderPtr PAXClassifier::evaluationLoader(
    const DataSourcePtr& data, bool verbose,
    const std::optional<data::SpladeConfig>& splade) const {
  // A fresh seed each time: the default configuration draws one.
  return _featurizer->getDataLoader(data, kEvaluationBatchSize, /* shuffle= */ false, verbose,
                                    splade, dataset::DatasetShuffleConfig());
}

// The common end of train and coldstart, which differ only in the training loader they build.
// Without validation data the loader passed on is null.
BackendResult PAXClassifier::trainWith(
    const data::LoaderPtr& train_loader, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
    const vorn::DistributedCommPtr& comm, const std::optional<data::SpladeConfig>& val_splade,
    const vorn::InterruptCheck& interrupt_check) {
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = evaluationLoader(val_data, options.verbose, val_splade);
  }
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm, interrupt_check);
}

BackendResult PAXClassifier::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                                   const std::vector<std::string>& train_metrics,
                                   const DataSourcePtr& val_data,
                                   const std::vector<std::string>& val_metrics,
                                   const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                   TrainOptions options, const vorn::DistributedCommPtr& comm,
                                   const CallOptions& call_options,
                                   const vorn::InterruptCheck& interrupt_check) {
  const auto splade = getSpladeConfig(call_options);
  // Validation rows get the splade settings only when the call options ask for it; otherwise they
  // are featurized without them even though the training rows use them.
  const auto val_splade = getUseSpladeInValidation(call_options) ? splade : std::nullopt;
  data::LoaderPtr train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true, options.verbose,
      splade, options.shuffle_config);
  return trainWith(train_loader, learning_rate, epochs, train_metrics, val_data, val_metrics,
                   callbacks, options, comm, val_splade, interrupt_check);
}

BackendResult PAXClassifier::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const vorn::DistributedCommPtr& comm, const CallOptions& call_options,
    const vorn::InterruptCheck& interrupt_check) {
  const auto splade = getSpladeConfig(call_options);
  const auto val_splade = getUseSpladeInValidation(call_options) ? splade : std::nullopt;
  // Cold start builds its training rows from the strong and weak text columns, while validation
  // still goes through the ordinary evaluation loader. Validation data therefore needs the columns
  // the featurizer expects for normal training.
  data::LoaderPtr train_loader = _featurizer->getColdStartDataLoader(
      data, strong_column_names, weak_column_names, splade, variable_length,
      /* fast_approximation= */ false, options.batch_size.value_or(kDefaultBatchSize),
      /* shuffle= */ true, options.verbose, options.shuffle_config);
  return trainWith(train_loader, learning_rate, epochs, train_metrics, val_data, val_metrics,
                   callbacks, options, comm, val_splade, interrupt_check);
}

// Takes one training step on the given rows and returns an empty result, so the caller gets no
// metrics from it.
BackendResult PAXClassifier::trainBatch(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  _classifier->trainOnBatch(inputs, labels, learning_rate);
  return std::monostate{};
}

// Returns null unless the model has exactly one output whose op is a FullyConnected and not a
// class derived from it. Callers must test for null and raise their own error.
std::shared_ptr<vorn::FullyConnected> PAXClassifier::fullyConnectedOutput() const {
  const vorn::ComputationList& outputs = _classifier->model()->outputs();
  if (outputs.size() != 1) {
    return nullptr;
  }
  vorn::OpPtr op = outputs.front()->op();
  // The null test has to come first, because typeid on a dereferenced null pointer throws
  // std::bad_typeid. The exact type match is also what makes the static cast below valid.
  if (!op || typeid(*op) != typeid(vorn::FullyConnected)) {
    return nullptr;
  }
  return std::static_pointer_cast<vorn::FullyConnected>(op);
}

void PAXClassifier::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  std::shared_ptr<vorn::FullyConnected> output = fullyConnectedOutput();
  if (!output) {
    throw std::runtime_error(
        "The method is only supported for classifiers that have a single fully connected layer "
        "output.");
  }
  output->setSparsity(sparsity, rebuild_hash_tables, /* experimental_autotune= */ false);
}

BackendResult PAXClassifier::evaluate(const DataSourcePtr& data,
                                      const std::vector<std::string>& metrics,
                                      bool sparse_inference, bool verbose,
                                      const CallOptions& call_options,
                                      const vorn::InterruptCheck& interrupt_check) {
  // Splade settings apply here whenever the call options hold them; the switch that governs
  // validation during training is not consulted.
  return _classifier->evaluate(evaluationLoader(data, verbose, getSpladeConfig(call_options)),
                               metrics, sparse_inference, verbose, interrupt_check);
}

BackendResult PAXClassifier::predict(const MapInput& sample, bool sparse_inference,
                                     bool return_predicted_class, std::optional<uint32_t> top_k,
                                     const CallOptions&) {
  // The single flag marks a result for one sample, whereas predictBatch clears it even when its
  // batch holds one row. The call options have no effect on either method.
  return _classifier->predict(_featurizer->featurizeInput(sample), sparse_inference,
                              return_predicted_class, /* single= */ true, top_k);
}

BackendResult PAXClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                          bool return_predicted_class,
                                          std::optional<uint32_t> top_k, const CallOptions&) {
  return _classifier->predict(_featurizer->featurizeInputBatch(samples), sparse_inference,
                              return_predicted_class, /* single= */ false, top_k);
}

BackendResult PAXClassifier::embedding(const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

// Null means that the state holds no label vocabulary, which the callers take as a sign of an
// integer target.
std::shared_ptr<dataset::ThreadSafeVocabulary> PAXClassifier::labelVocab() const {
  data::State::Vocabs& vocabs = _featurizer->state()->vocabs();
  auto found = vocabs.find(_label_vocab_key);
  return found == vocabs.end() ? nullptr : found->second;
}

// The kind of label must match the target: names need a vocabulary and integers need its absence,
// and the wrong kind throws instead of being converted.
uint32_t PAXClassifier::labelToClassId(const Label& label) {
  std::shared_ptr<dataset::ThreadSafeVocabulary> vocab = labelVocab();
  if (const auto* name = std::get_if<std::string>(&label)) {
    if (!vocab) {
      throw std::invalid_argument(
          "Received a string but integer_target is set to True. Target must be passed in as an "
          "integer.");
    }
    // A new name takes the next id while the vocabulary has room.
    return vocab->isFull() ? vocab->existingUid(*name) : vocab->uidForString(*name);
  }
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    if (vocab) {
      throw std::invalid_argument(
          "Received an integer but integer_target is set to False (it is False by default). "
          "Target must be passed in as a string.");
    }
    return *id;
  }
  throw std::invalid_argument("Invalid entity type.");
}

// A class's embedding is the weight vector of its neuron in the output layer, so its width is that
// layer's input dimension. With 512 inputs the result is one row of 512 values.
BackendResult PAXClassifier::entityEmbedding(const Label& label) {
  const uint32_t id = labelToClassId(label);
  std::shared_ptr<vorn::FullyConnected> output = fullyConnectedOutput();
  if (!output) {
    throw std::invalid_argument(
        "This PAX architecture currently doesn't support getting entity embeddings.");
  }
  std::vector<float> weights = output->kernel()->neuronWeights(id);
  Activations result;
  result.rows = 1;
  result.width = static_cast<uint32_t>(weights.size());
  result.values = std::move(weights);
  result.single = true;
  return result;
}

// With a vocabulary, an id that has no name yet gives the placeholder text. With an integer target
// the id is its own name, so 7 gives "7".
std::string PAXClassifier::className(uint32_t class_id) const {
  if (std::shared_ptr<dataset::ThreadSafeVocabulary> vocab = labelVocab()) {
    return vocab->getString(class_id, "[UNSEEN CLASS]");
  }
  return std::to_string(class_id);
}

// Call this before distributed training starts: it changes nothing and reports an unsupported
// setup by throwing. A label vocabulary or temporal transformations are each enough for a refusal.
void PAXClassifier::verifyCanDistribute() const {
  if (labelVocab()) {
    throw std::invalid_argument(
        "PAX with a categorical target cannot be trained in distributed setting without "
        "type='int' for the target. Please convert the categorical target column into an integer "
        "target to train PAX in a distributed setting.");
  }
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "PAX with temporal relationships cannot be trained in a distributed setting.");
  }
}

std::vector<std::pair<std::string, float>> PAXClassifier::explain(
    const MapInput& sample, const std::optional<Label>& target_class) {
  // Left empty without a target class, which makes explainRow explain the model's own prediction.
  std::optional<uint32_t> neuron;
  if (target_class) {
    neuron = labelToClassId(*target_class);
  }
  return explainRow(*_featurizer, _classifier->model(), sample, neuron);
}

void PAXClassifier::saveCppClassifier(const std::string& path) const {
  // Construction checks the architecture and the threshold, so an unsuitable model throws before
  // writeFile is reached. The exported object shares the featurizer with this backend and is
  // needed only for the write.
  const CppClassifier exported(_featurizer, _classifier->model(),
                               _classifier->binaryPredictionThreshold());
  util::writeFile(path, "classifier", [&](std::ostream& output) {
    ar::BinaryOutputArchive archive(output);
    exported.save(archive);
  });
}

// Backends are written through toArchive, so this direction only refuses. It still has to exist,
// because registering the type with cereal instantiates both saving and loading for the included
// archives.
template <class Archive>
void PAXClassifier::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

template <class Archive>
void PAXClassifier::load(Archive& archive, uint32_t version) {
  // The framing precedes the two pointers in the stream and must be consumed before them.
  legacyBackendFraming(archive, version, "PAX_CLASSIFIER");
  utils::ClassifierPtr classifier;
  FeaturizerPtr featurizer;
  archive(classifier, featurizer);
  if (!classifier || !featurizer) {
    throw std::runtime_error(
        "Corrupt archive: a classifier backend lacks its model or featurizer.");
  }
  checkFeaturizerFitsModel(*featurizer, *classifier->model());
  // The members are replaced only after the null and fit checks, so a failed load leaves this
  // backend's classifier and featurizer as they were.
  _classifier = std::move(classifier);
  _featurizer = std::move(featurizer);
}

}  // namespace kestrin::automl::pax

// The version is the number cereal stores and passes to load. The registered name is written into
// archives to identify the concrete type behind a backend pointer, so changing it would make
// existing archives unreadable. Registration covers the archive types included above it, hence the
// archive header at the top.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXClassifier, 1)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXClassifier,
                               "kestrin::automl::pax::PAXClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXClassifier)
