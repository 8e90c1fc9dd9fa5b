/*
 * Holds several models, paired by position with indexes that map tokens to output buckets, behind
 * one shared tokenizer. Training fits the models one after another on the same data, each with its
 * own index. Inference tokenizes the texts once, runs them through all models, and either reports
 * the strongest output neurons as ids or adds up their scores per token. Storage goes through an
 * archive tree, from which the constructor rebuilds the tokenizer transformation and the total
 * output dimension.
 */
#include "generative/PretrainedBase.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"
#include "data/TensorConversion.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/sequence/NextWordPrediction.h"
#include "dataset/encoders/NGramEncoder.h"
#include "engine/metrics/LossMetric.h"
#include "engine/train/Trainer.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl {

namespace {

constexpr size_t kShuffleBufferSize = 1000000;
// Caps how many batches the trainer is told to hold in memory at once, so a large source is
// trained in parts.
constexpr uint64_t kMaxInMemoryBatches = 100;

}  // namespace

PretrainedBase::PretrainedBase(std::string input_column, std::vector<vorn::ModelPtr> models,
                               std::vector<dataset::mach::MachIndexPtr> indexes,
                               std::shared_ptr<dataset::TextTokenizer> tokenizer, bool lowercase)
    : _models(std::move(models)),
      _indexes(std::move(indexes)),
      _input_column(std::move(input_column)) {
  // The first model's input dimension sets the tokenizer's output range for all models, so they
  // are expected to share it. An empty model list throws std::out_of_range here.
  uint64_t dim = _models.at(0)->inputDims().at(0);
  // Uses the member `_input_column`, because the parameter of that name without the underscore has
  // been moved from. The encoder of size 1 yields single tokens.
  _tokenizer = std::make_shared<data::TextTokenizer>(
      _input_column, _source_column, std::nullopt, std::move(tokenizer),
      std::make_shared<dataset::NGramEncoder>(1), lowercase, dim);
  for (const auto& model : _models) {
    _total_output_dim += model->outputs().at(0)->dim();
  }
}

vorn::ModelPtr PretrainedBase::model() const {
  if (_models.empty()) {
    throw std::invalid_argument("Cannot access model attribute of pretrained base.");
  }
  return _models.front();
}

std::shared_ptr<data::Loader> PretrainedBase::getDataLoader(const data::ColumnMapIteratorPtr& data,
                                                            const data::StatePtr& state,
                                                            size_t batch_size) const {
  // The order matters: text becomes tokens in the source column, these are split into a context
  // and its next token, and that token is then replaced in the target column by its labels under
  // the index in `state`.
  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{})
                      ->then(_tokenizer)
                      ->then(std::make_shared<data::NextWordPrediction>(
                          _source_column, _source_column, _target_column))
                      ->then(std::make_shared<data::MachLabel>(_target_column, _target_column));
  return std::make_shared<data::Loader>(
      data, pipeline, state, std::vector<data::OutputColumns>{data::OutputColumns(_source_column)},
      std::vector<data::OutputColumns>{data::OutputColumns(_target_column)}, batch_size,
      /* shuffle= */ true, /* verbose= */ true, kShuffleBufferSize, global_random::nextSeed());
}

std::vector<PretrainedBase::History> PretrainedBase::train(
    const data::ColumnMapIteratorPtr& train_data, uint32_t epochs, size_t batch_size,
    const data::ColumnMapIteratorPtr& val_data, float learning_rate) {
  util::validateLearningRate(learning_rate, epochs);
  std::vector<History> histories;
  // Histories come back in the order of the models, one for each.
  for (size_t i = 0; i < _models.size(); i++) {
    vorn::Trainer trainer(_models[i], std::nullopt, 1, vorn::InterruptCheck());
    // Model i learns the buckets of index i, and predictNextTokens later reads its outputs through
    // the same index. A missing index throws std::out_of_range.
    auto state = std::make_shared<data::State>(_indexes.at(i));
    // Loaders are built anew for each model because they carry that model's state; the underlying
    // iterators are shared.
    auto train_loader = getDataLoader(train_data, state, batch_size);
    auto val_loader = val_data ? getDataLoader(val_data, state, batch_size) : nullptr;
    // Validation reports the model's own first loss under the name "loss".
    vorn::metrics::MetricMap val_metrics = {
        {"loss", vorn::metrics::LossMetric::make(_models[i]->losses().at(0))}};
    histories.push_back(trainer.trainWithDataLoader(
        train_loader, epochs, kMaxInMemoryBatches, learning_rate, {}, val_loader, val_metrics,
        std::nullopt, /* use_sparsity_in_validation= */ false, {},
        /* autotune_rehash_rebuild= */ false, /* verbose= */ true, std::nullopt, nullptr));
    // Rewinds the shared iterators so that the next model starts from the first row. The first
    // model starts wherever the caller left them.
    train_data->restart();
    if (val_data) {
      val_data->restart();
    }
  }
  return histories;
}

// Returns one output tensor per model, in model order, with one row per text.
std::vector<vorn::TensorPtr> PretrainedBase::forwardAll(std::vector<std::string> texts) const {
  data::ColumnMap columns(
      {{_input_column, data::ValueColumn<std::string>::make(std::move(texts))}});
  columns = _tokenizer->applyStateless(std::move(columns));
  // Built once and passed to each model, so all of them score identical inputs.
  auto inputs = data::toSingleTensorBatch(columns, {data::OutputColumns(_source_column)});
  std::vector<vorn::TensorPtr> outputs;
  for (const auto& model : _models) {
    outputs.push_back(model->forward(inputs, /* use_sparsity= */ false).at(0));
  }
  return outputs;
}

// Gives the models separate id ranges by shifting each neuron by the output dimensions of the
// models before it. With two models of dimension 1000, neuron 7 of the second becomes 1007, and k
// = 2 yields four ids per text, the first model's ahead of the second's.
std::vector<std::vector<uint32_t>> PretrainedBase::encodeBatch(std::vector<std::string> texts,
                                                               uint32_t k) {
  auto outputs = forwardAll(std::move(texts));
  std::vector<std::vector<uint32_t>> ids(outputs.empty() ? 0 : outputs.front()->batchSize());
  uint32_t offset = 0;
  for (size_t m = 0; m < outputs.size(); m++) {
    for (size_t row = 0; row < ids.size(); row++) {
      for (const auto& [activation, neuron] : outputs[m]->getVector(row).topKNeuronsAsVector(k)) {
        ids[row].push_back(offset + neuron);
      }
    }
    // Advances by the full output dimension, not by k, which keeps the ranges from overlapping.
    offset += _models[m]->outputs().at(0)->dim();
  }
  return ids;
}

// Each model votes for the tokens in its top k buckets, and a token's votes are added up. If model
// 0 gives 0.5 to a bucket holding tokens 10 and 11, and model 1 gives 0.25 to one holding 11,
// token 11 scores 0.75 and token 10 scores 0.5, so n = 1 returns 11.
std::vector<uint32_t> PretrainedBase::predictNextTokens(std::string text, size_t n, uint32_t k) {
  // The loop below takes the index at each model's position without a bounds check, so the count
  // is verified first.
  if (_indexes.size() < _models.size()) {
    throw std::invalid_argument("Every model of the pretrained base needs an index.");
  }
  auto outputs = forwardAll({std::move(text)});
  std::unordered_map<uint32_t, float> scores;
  for (size_t m = 0; m < outputs.size(); m++) {
    for (const auto& [activation, bucket] : outputs[m]->getVector(0).topKNeuronsAsVector(k)) {
      _indexes[m]->checkHash(bucket);
      for (uint32_t token : _indexes[m]->entitiesByHash(bucket)) {
        scores[token] += activation;
      }
    }
  }
  std::vector<std::pair<uint32_t, float>> ranked(scores.begin(), scores.end());
  // Tokens of equal score come out in no fixed order, since the map is unordered and std::sort is
  // not stable.
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<uint32_t> tokens;
  // Fewer than n tokens are returned when the chosen buckets hold fewer distinct ones.
  for (size_t i = 0; i < std::min(n, ranked.size()); i++) {
    tokens.push_back(ranked[i].first);
  }
  return tokens;
}

// Optimizer state is left out of the stored models. The keys set here are the ones fromArchive
// asks for, so both must change together.
ar::ArchivePtr PretrainedBase::toArchive() const {
  auto models = ar::List::make();
  for (const auto& model : _models) {
    models->append(model->toArchive(/* with_optimizer= */ false));
  }
  auto indexes = ar::List::make();
  for (const auto& index : _indexes) {
    indexes->append(index->toArchive());
  }
  auto map = ar::Map::make();
  map->set("models", models);
  map->set("indexes", indexes);
  // Stores the inner tokenizer, not the transformation around it, which the constructor makes
  // again from this, the lowercase flag and the input column.
  map->set("tokenizer", _tokenizer->tokenizer()->toArchive());
  map->set("lowercase", ar::boolean(_tokenizer->lowercase()));
  map->set("input_column", ar::str(_input_column));
  return map;
}

std::shared_ptr<PretrainedBase> PretrainedBase::fromArchive(const ar::Archive& archive) {
  std::vector<vorn::ModelPtr> models;
  for (const auto& node : archive.get("models")->list()) {
    models.push_back(vorn::Model::fromArchive(*node));
  }
  // Lists keep their order, which is what pairs each index with its model again.
  std::vector<dataset::mach::MachIndexPtr> indexes;
  for (const auto& node : archive.get("indexes")->list()) {
    indexes.push_back(dataset::mach::MachIndex::fromArchive(*node));
  }
  auto tokenizer = dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"));
  bool lowercase = archive.getAs<bool>("lowercase");
  return std::make_shared<PretrainedBase>(archive.getAs<std::string>("input_column"),
                                          std::move(models), std::move(indexes),
                                          std::move(tokenizer), lowercase);
}

void PretrainedBase::save(const std::string& filename) const {
  auto output = util::openOutputFile(filename, std::ios::out | std::ios::binary);
  saveStream(output);
}

void PretrainedBase::saveStream(std::ostream& output) const { ar::serialize(toArchive(), output); }

std::shared_ptr<PretrainedBase> PretrainedBase::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<PretrainedBase> PretrainedBase::loadStream(std::istream& input) {
  return fromArchive(*ar::deserialize(input));
}

}  // namespace kestrin::automl
