/*
 * Builds a tagger around a three-input network and ties it to the featurisation and classifier
 * that feed it. One constructor takes a finished network; the other makes a new one for another
 * tag set and fills its embedding from a pretrained table. Both end in initialize, which needs the
 * model, columns, tags and input dimension to be set already. Training and tagging then go through
 * the classifier, which shares the network with this object.
 */
#include "ner/model/NerVornModel.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "archive/ArchiveTree.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/WeightedSum.h"
#include "engine/optimizers/AdamFactory.h"
#include "ner/features/NerTokenFromStringArray.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn::NER {

namespace {

// The model's inputs in order, and the columns the featurisation writes.
const std::vector<std::string> kInputColumns = {"tokens", "token_next", "token_previous"};

// Its name is fixed rather than counted, so that any tagger, however many
// embeddings the process made before it, can itself serve as a pretrained one.
const std::string kEmbeddingName = "emb_1";

// The columns hold bare ids, so each id enters the network with the value one.
std::vector<data::OutputColumns> inputColumns() {
  std::vector<data::OutputColumns> columns;
  for (const auto& name : kInputColumns) {
    columns.emplace_back(name, data::ValueFillType::Ones);
  }
  return columns;
}

// The number of tags, and the entry of the map that sets it (the largest
// label, the first tag by name among those holding it), which the refusals
// of the sizes it drives name.
struct TagCount {
  uint32_t tags;
  std::string entry;
};

TagCount countTags(const TagToLabel& tag_to_label) {
  if (tag_to_label.empty()) {
    throw std::invalid_argument("Invalid parameter: tag_to_label must not be empty.");
  }
  // Ties are broken by name so that the chosen entry does not depend on the map's iteration order.
  // With O = 0, PER = 2 and LOC = 2, the largest label is 2 and the entry is
  // "tag_to_label['LOC']".
  const auto largest = std::max_element(
      tag_to_label.begin(), tag_to_label.end(), [](const auto& left, const auto& right) {
        return left.second != right.second ? left.second < right.second : left.first > right.first;
      });
  std::string entry = "tag_to_label['" + largest->first + "']";
  // One more than the largest label, not the number of entries: labels 0 and 2 give 3 tags. The
  // sum is taken in 64 bits, so that label 4294967295 becomes 4294967296 and is caught by the
  // narrowing instead of wrapping to 0.
  const uint32_t tags = util::checkedNarrow(uint64_t{largest->second} + 1, entry + " + 1");
  return {tags, std::move(entry)};
}

std::shared_ptr<Embedding> pretrainedEmbedding(const Model& pretrained, uint32_t input_dim) {
  // The cast gives null both for an op of another kind and for a null pointer, so the one test
  // below covers both.
  auto embedding = std::dynamic_pointer_cast<Embedding>(pretrained.getOp(kEmbeddingName));
  if (!embedding) {
    throw std::runtime_error("Error casting 'emb_1' op to Embedding Op");
  }
  // networkFromPretrained copies input_dim rows out of this table, so a shorter one would be read
  // past its end. A longer one is accepted and its further rows go unused.
  if (embedding->inputDim() < input_dim) {
    throw std::invalid_argument(
        "The pretrained embedding 'emb_1' has " + std::to_string(embedding->inputDim()) +
        " rows, fewer than the model's input dimension " + std::to_string(input_dim) + ".");
  }
  return embedding;
}

ModelPtr networkFromPretrained(const Model& pretrained, const TagToLabel& tag_to_label,
                               uint32_t input_dim) {
  const auto [num_tags, tags_entry] = countTags(tag_to_label);
  const auto pretrained_embedding = pretrainedEmbedding(pretrained, input_dim);
  const uint32_t dim = pretrained_embedding->dim();

  const ComputationPtr token = Input::make(input_dim);
  const ComputationPtr next = Input::make(input_dim);
  const ComputationPtr previous = Input::make(input_dim);

  // A single op that is applied to all three inputs below, so that the token and its neighbours
  // read and train the same weights.
  auto embedding = Embedding::make(dim, input_dim, "relu", false);
  embedding->setName(kEmbeddingName);
  const auto& weights = pretrained_embedding->embeddings();
  // Both tables have rows of dim values, so the first input_dim rows are one contiguous run: 1000
  // rows of 64 are the first 64000 values. The cast makes the product 64 bits wide where size_t
  // is. Since the values are copied, training the new network leaves the pretrained one as it was.
  std::copy(weights.begin(), weights.begin() + static_cast<size_t>(input_dim) * dim,
            embedding->embeddings().begin());

  // The next token's vector comes before the previous one's, and the weighted sum mixes the two
  // into one vector of dim values. Joined with the token's own vector, this gives features of 2 *
  // dim: 128 for a dim of 64.
  const ComputationPtr neighbours =
      Concatenate::make()->apply({embedding->apply(next), embedding->apply(previous)});
  const ComputationPtr context = WeightedSum::make(2, dim)->apply(neighbours);
  const ComputationPtr features = Concatenate::make()->apply({embedding->apply(token), context});

  // The layer's own check would name its "dim * input_dim".
  FullyConnected::checkedBytes(num_tags, features->dim(), 1.0F, nullptr, tags_entry);
  auto output_op =
      FullyConnected::make(num_tags, features->dim(), 1.0, "softmax", nullptr, true, 4, 100);
  output_op->setSizeName(tags_entry);
  const ComputationPtr output = output_op->apply(features);
  const ComputationPtr labels = Input::make(num_tags);
  // The inputs have to stand in the order of kInputColumns. All three have the same dimension, so
  // a swap would raise no error and would only feed the wrong neighbour to each place.
  return Model::make({token, next, previous}, {output},
                     {CategoricalCrossEntropy::make(output, labels)}, {},
                     AdamFactory::make(0.9, 0.999, 1e-7));
}

// Does its own null check because the first constructor calls it from the initialiser list, before
// any code in its body could test the model.
uint32_t firstInputDim(const ModelPtr& model) {
  if (!model) {
    throw std::invalid_argument("Cannot build a NER model over a null model.");
  }
  const std::vector<uint32_t> dims = model->inputDims();
  if (dims.empty()) {
    throw std::invalid_argument("A NER model needs an input of token ids.");
  }
  return dims.front();
}

}  // namespace

// _input_dim is computed from the member _model, as the parameter has been moved from. This is
// sound because _model is declared ahead of _input_dim in the class.
NerVornModel::NerVornModel(ModelPtr model, std::string tokens_column, std::string tags_column,
                           TagToLabel tag_to_label)
    : _model(std::move(model)),
      _tokens_column(std::move(tokens_column)),
      _tags_column(std::move(tags_column)),
      _tag_to_label(std::move(tag_to_label)),
      _input_dim(firstInputDim(_model)) {
  initialize();
}

NerVornModel::NerVornModel(const std::shared_ptr<NerVornModel>& pretrained,
                           std::string tokens_column, std::string tags_column,
                           TagToLabel tag_to_label)
    : _tokens_column(std::move(tokens_column)),
      _tags_column(std::move(tags_column)),
      _tag_to_label(std::move(tag_to_label)) {
  // The model is built in the body and not in the initialiser list, so that this check comes
  // before the pointer is dereferenced. _input_dim has to be set first, since it sizes the new
  // network.
  if (!pretrained) {
    throw std::invalid_argument("Cannot start a NER model from a null pretrained model.");
  }
  _input_dim = firstInputDim(pretrained->_model);
  _model = networkFromPretrained(*pretrained->_model, _tag_to_label, _input_dim);
  initialize();
}

void NerVornModel::initialize() {
  // The classifier receives the same network pointer, so what it trains is what getModel returns
  // and toArchive saves.
  _classifier = std::make_shared<NerClassifier>(_model, inputColumns(), featurization(false),
                                                featurization(true), _tokens_column, _tags_column);
  for (const auto& [tag, label] : _tag_to_label) {
    _label_to_tag[label] = tag;
  }
}

// For inference the tags column and the tag map are left out, so that sentences without tags can
// be processed. Everything else is the same in both pipelines, which keeps tagging on the features
// that training saw.
data::TransformationPtr NerVornModel::featurization(bool inference) const {
  auto pipeline = std::make_shared<data::Pipeline>(
      std::vector<data::TransformationPtr>{std::make_shared<data::NerTokenFromStringArray>(
          _tokens_column, kInputColumns[0], kInputColumns[1], kInputColumns[2],
          inference ? std::nullopt : std::optional(_tags_column),
          inference ? std::nullopt : std::optional(_tag_to_label))});
  for (const auto& column : kInputColumns) {
    // then returns the extended pipeline, so its result has to be assigned back. Each column is
    // replaced under its own name: the text "12 7" becomes the ids 12 and 7, with _input_dim as
    // their bound.
    pipeline = pipeline->then(
        std::make_shared<data::CastToArray<uint32_t>>(column, column, ' ', _input_dim));
  }
  return pipeline;
}

std::shared_ptr<NerVornModel> NerVornModel::fromArchive(const ar::Archive& archive) {
  TagToLabel tag_to_label;
  for (const auto& [tag, label] :
       archive.getAs<std::unordered_map<std::string, uint64_t>>("tag_to_label")) {
    // Labels are stored with 64 bits but used with 32; the checked narrowing refuses a larger one
    // instead of cutting it down to some other label.
    tag_to_label.emplace(tag, util::checkedNarrow(label, "label"));
  }
  return std::make_shared<NerVornModel>(
      Model::fromArchive(*archive.get("vorn_model")), archive.getAs<std::string>("tokens_column"),
      archive.getAs<std::string>("tags_column"), std::move(tag_to_label));
}

SentenceTags NerVornModel::getTags(std::vector<std::vector<std::string>> tokens,
                                   uint32_t top_k) const {
  // Both directions of the tag map go along, because the classifier holds neither.
  return _classifier->getTags(std::move(tokens), top_k, _label_to_tag, _tag_to_label);
}

History NerVornModel::train(const std::shared_ptr<dataset::DataSource>& train_data,
                            float learning_rate, uint32_t epochs, size_t batch_size,
                            const std::vector<std::string>& train_metrics,
                            const std::shared_ptr<dataset::DataSource>& val_data,
                            const std::vector<std::string>& val_metrics) {
  return _classifier->train(train_data, learning_rate, epochs, batch_size, train_metrics, val_data,
                            val_metrics);
}

// The keys and the 64-bit label type have to agree with what fromArchive reads. The type name is
// not among them, since NER::toArchive stores it one level up.
ar::ArchivePtr NerVornModel::toArchive() const {
  ar::ArchivePtr model = _model->toArchive(false);
  auto map = ar::Map::make();
  map->set("vorn_model", std::move(model));
  map->set("tokens_column", ar::str(_tokens_column));
  map->set("tags_column", ar::str(_tags_column));
  // Filled in tag order, so that the bytes depend on the tags alone: a copy of
  // the map, as every load makes, iterates in another order.
  const std::map<std::string, uint32_t> sorted(_tag_to_label.begin(), _tag_to_label.end());
  std::unordered_map<std::string, uint64_t> labels(sorted.begin(), sorted.end());
  map->set("tag_to_label", ar::mapStrU64(std::move(labels)));
  return map;
}

}  // namespace kestrin::vorn::NER
