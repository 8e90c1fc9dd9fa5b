/*
 * Trains, evaluates and serves a softmax classifier over graph nodes. Sources become loaders
 * through the featurizer, while single samples and batches are featurized directly; both routes
 * end in the same classifier utility. The graph sits in the featurizer's state and grows as
 * loaders are made, so nodes that a prediction should see as neighbours have to be indexed before
 * it. Both ways of loading compare the model's inputs with the featurizer's columns before the
 * backend is ready for use.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/graph/PAXGraphClassifier.h"

#include <cereal/types/memory.hpp>

#include <limits>
#include <stdexcept>
#include <utility>

#include "archive/Map.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/IntegerTarget.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/ModelInputFit.h"
#include "data/state/GraphInfo.h"
#include "engine/LegacySave.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "utils/Exceptions.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {

namespace {

// Used for training only when the options give no batch size; evaluation and validation use their
// own constant below.
constexpr size_t kDefaultBatchSize = 2048;
constexpr size_t kEvaluationBatchSize = 2048;
constexpr size_t kEvaluationShuffleBuffer = 64000;
// Width of the feature input. The dense layer on it holds 100000 * 256 = 25.6 million weights, so
// raising this number enlarges the model directly.
constexpr uint32_t kFeatureDim = 100000;
constexpr uint32_t kHiddenDim = 256;

// Holds the bias and hash table settings shared by the model's three fully connected layers, which
// then differ only in size, sparsity, activation and sampling.
vorn::OpPtr fullyConnected(uint32_t dim, uint32_t input_dim, float sparsity,
                           const std::string& activation,
                           const vorn::SamplingConfigPtr& sampling = nullptr) {
  return vorn::FullyConnected::make(dim, input_dim, sparsity, activation, sampling,
                                    /* use_bias= */ true, /* rebuild_hash_tables= */ 4,
                                    /* reconstruct_hash_functions= */ 100);
}

// Node and neighbour features through a dense layer beside an embedding of
// the neighbour ids, joined, a hidden layer sampling half its neurons, and
// a softmax over the classes.
vorn::ModelPtr graphModel(uint32_t n_classes) {
  // The output layer's own check would name its "dim * input_dim".
  vorn::FullyConnected::checkedBytes(n_classes, kHiddenDim, 1.0F, /* sampling_config= */ nullptr,
                                     "n_classes");
  auto features = vorn::Input::make(kFeatureDim);
  // Node ids are not tied to a node count, so the input spans the uint32_t range. The embedding
  // hashes the ids, so this width does not set its table size.
  auto neighbor_ids = vorn::Input::make(std::numeric_limits<uint32_t>::max());
  auto embedding = vorn::RobeZ::make(/* num_embedding_lookups= */ 4, /* lookup_size= */ 128,
                                     /* log_embedding_block_size= */ 20, "average",
                                     /* num_tokens_per_input= */ std::nullopt,
                                     /* update_chunk_size= */ 4, global_random::nextSeed())
                       ->apply({neighbor_ids});
  auto dense = fullyConnected(kHiddenDim, kFeatureDim, 1.0F, "relu")->apply({features});
  auto joined = vorn::Concatenate::make()->apply({dense, embedding});
  // The input width is asked from the joined op, so a change to the embedding's size carries over
  // without an edit here. Sparsity 0.5 of 256 neurons means 128 active ones.
  auto hidden = fullyConnected(kHiddenDim, joined->dim(), 0.5F, "relu",
                               std::make_shared<vorn::RandomSamplingConfig>())
                    ->apply({joined});
  vorn::OpPtr output_op = fullyConnected(n_classes, kHiddenDim, 1.0F, "softmax");
  output_op->setSizeName("n_classes");
  auto output = output_op->apply({hidden});
  auto labels = vorn::Input::make(n_classes);
  // Inputs are positional: the featurizer must deliver the feature column first and the neighbour
  // ids second, in the order listed here.
  return vorn::Model::make({features, neighbor_ids}, {output},
                           {vorn::CategoricalCrossEntropy::make(output, labels)}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Tests the target's type before its class count, so a string target is told about its type even
// when n_classes is missing too. The count is then narrowed to the 32 bits that the layer
// dimensions use.
uint32_t checkedClassCount(const CategoricalDataType& target_type) {
  if (!isIntegerTarget(target_type)) {
    throw exceptions::NotImplemented("Graph Classification requires integer typed target.");
  }
  if (!target_type.nClasses()) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes attribute "
        "specified. For example 'target': vorn.types.categorical(n_classes=10).");
  }
  return util::checkedNarrow(*target_type.nClasses(), "n_classes");
}

}  // namespace

PAXGraphClassifier::PAXGraphClassifier(const ColumnDataTypes& data_types,
                                       const CategoricalDataType& target_type,
                                       const std::string& target_name,
                                       const TabularOptions& tabular_options) {
  const uint32_t n_classes = checkedClassCount(target_type);
  // The featurizer and the model get the same n_classes, which keeps the label column as wide as
  // the softmax output.
  _featurizer =
      std::make_shared<GraphFeaturizer>(data_types, target_name, n_classes, tabular_options);
  _classifier = std::make_shared<utils::Classifier>(graphModel(n_classes),
                                                    /* freeze_hash_tables= */ false);
  printInitialization("Graph Classification");
}

std::unique_ptr<PAXGraphClassifier> PAXGraphClassifier::fromArchive(const ar::Archive& archive) {
  // The default constructor is private, so std::make_unique could not call it. Until the next
  // lines run, both members are null.
  std::unique_ptr<PAXGraphClassifier> backend(new PAXGraphClassifier());
  backend->_classifier = utils::Classifier::fromArchive(archive);
  backend->_featurizer = GraphFeaturizer::fromArchive(*archive.get("featurizer"));
  // The two parts are restored independently, and nothing else here ties their sizes together.
  // Comparing them now brings a mismatch out at loading instead of at the first batch.
  checkInputsFitModel(backend->_featurizer->inputTransform(),
                      backend->_featurizer->vornInputColumns(), *backend->_classifier->model());
  return backend;
}

ar::ArchivePtr PAXGraphClassifier::toArchive(bool with_optimizer) const {
  // The classifier's own map is extended rather than nested, which is why fromArchive passes the
  // whole archive to utils::Classifier. The two keys added here therefore share one set of names
  // with the classifier's keys.
  auto map = std::dynamic_pointer_cast<ar::Map>(_classifier->toArchive(with_optimizer));
  map->set("type", ar::str("pax_graph"));
  map->set("featurizer", _featurizer->toArchive());
  return map;
}

data::LoaderPtr PAXGraphClassifier::evaluationLoader(const DataSourcePtr& data, bool verbose) {
  // Rows keep their source order. The buffer size and seed are still arguments of the shared
  // loader call, and taking the seed advances the global generator.
  return _featurizer->getDataLoader(data, kEvaluationBatchSize, /* shuffle= */ false, verbose,
                                    kEvaluationShuffleBuffer, global_random::nextSeed());
}

BackendResult PAXGraphClassifier::train(const DataSourcePtr& data, float learning_rate,
                                        uint32_t epochs,
                                        const std::vector<std::string>& train_metrics,
                                        const DataSourcePtr& val_data,
                                        const std::vector<std::string>& val_metrics,
                                        const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                        TrainOptions options, const vorn::DistributedCommPtr& comm,
                                        const CallOptions&,
                                        const vorn::InterruptCheck& interrupt_check) {
  // Both loaders are made before training starts, the training one first. Since making a loader
  // indexes its source, the validation nodes are already in the graph during the first epoch.
  data::LoaderPtr train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true, options.verbose,
      options.shuffle_config.min_vecs_in_buffer, options.shuffle_config.seed);
  // Stays null without validation data, and the classifier is called with the null loader.
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = evaluationLoader(val_data, options.verbose);
  }
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm, interrupt_check);
}

BackendResult PAXGraphClassifier::evaluate(const DataSourcePtr& data,
                                           const std::vector<std::string>& metrics,
                                           bool sparse_inference, bool verbose, const CallOptions&,
                                           const vorn::InterruptCheck& interrupt_check) {
  // Making the loader adds the evaluated nodes to the graph, so an evaluation can change the
  // neighbours that later predictions see.
  return _classifier->evaluate(evaluationLoader(data, verbose), metrics, sparse_inference, verbose,
                               interrupt_check);
}

BackendResult PAXGraphClassifier::predict(const MapInput& sample, bool sparse_inference,
                                          bool return_predicted_class,
                                          std::optional<uint32_t> top_k, const CallOptions&) {
  // One sample takes the same path as a batch; only the featurizer call and the `single` flag
  // differ from predictBatch.
  return _classifier->predict(_featurizer->featurizeInput(sample), sparse_inference,
                              return_predicted_class, /* single= */ true, top_k);
}

BackendResult PAXGraphClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                               bool return_predicted_class,
                                               std::optional<uint32_t> top_k, const CallOptions&) {
  return _classifier->predict(_featurizer->featurizeInputBatch(samples), sparse_inference,
                              return_predicted_class, /* single= */ false, top_k);
}

void PAXGraphClassifier::indexNodes(const DataSourcePtr& data) { _featurizer->index(data); }

// Only the graph is emptied. The weights and the featurizer's settings stay, so new nodes can be
// indexed and classified without retraining.
void PAXGraphClassifier::clearGraph() { _featurizer->state()->graph()->clear(); }

template <class Archive>
void PAXGraphClassifier::save(Archive&, uint32_t) const {
  // Registering the type with cereal instantiates saving as well as loading, so this body must
  // exist even though it only refuses.
  vorn::refuseLegacySave();
}

template <class Archive>
void PAXGraphClassifier::load(Archive& archive, uint32_t version) {
  // The stream has no field names, so the order of reads is the format: framing, then classifier,
  // then featurizer.
  legacyBackendFraming(archive, version, "PAX_GRAPH_CLASSIFIER");
  // Read into locals first, so an exception on the way leaves the members as they were.
  utils::ClassifierPtr classifier;
  GraphFeaturizerPtr featurizer;
  archive(classifier, featurizer);
  // A stored smart pointer may be null and still read without an error, so both are tested before
  // they are dereferenced below.
  if (!classifier || !featurizer) {
    throw std::runtime_error(
        "Corrupt archive: a graph backend lacks its classifier or featurizer.");
  }
  checkInputsFitModel(featurizer->inputTransform(), featurizer->vornInputColumns(),
                      *classifier->model());
  _classifier = std::move(classifier);
  _featurizer = std::move(featurizer);
}

}  // namespace kestrin::automl::pax

// cereal binds a registered type to the archives already known at this point, so the archive
// header has to come earlier in the file. The registered name identifies the class inside a
// polymorphic archive; changing it would make existing archives unreadable.
CEREAL_CLASS_VERSION(kestrin::automl::pax::PAXGraphClassifier, 1)
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXGraphClassifier,
                               "kestrin::automl::pax::PAXGraphClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXGraphClassifier)
