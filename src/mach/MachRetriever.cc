#include "mach/MachRetriever.h"

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "data/Loader.h"
#include "data/TensorConversion.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/TransformedIterator.h"
#include "data/state/MachMemory.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/mach/AddMachMemorySamples.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/text/SpladeAugmentation.h"
#include "data/transformations/text/StringConcat.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/TextOptionParsers.h"
#include "engine/ActivationFunction.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/LossMetric.h"
#include "engine/metrics/MachPrecision.h"
#include "engine/metrics/MachRecall.h"
#include "engine/metrics/MetricNamePatterns.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/metrics/RecallAtK.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "engine/train/Trainer.h"
#include "mach/AutotuneSparsity.h"
#include "mach/BucketStat.h"
#include "mach/MachConfig.h"
#include "utils/Ascii.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::mach {

namespace {

// The failure of the last failing iteration is raised after a loop.
constexpr auto kKeepLastFailure = parallel::ErrorCapture::Keep::Last;

// Every unsigned 32-bit id but the largest is a valid document id.
constexpr uint32_t kIdDim = 4294967295U;
constexpr size_t kShuffleBufferRows = 64000;
constexpr size_t kEvaluateBatchSize = 2048;
constexpr uint32_t kRebuildHashTables = 4;
constexpr uint32_t kReconstructHashFunctions = 100;

// The sizes handed on as 32-bit values, refused when they do not fit.
struct NarrowedSizes {
  uint32_t text_feature_dim;
  uint32_t n_buckets;
  uint32_t n_hashes;
  uint32_t n_buckets_to_eval;
};

NarrowedSizes narrowSizes(const MachConfig& config) {
  return {util::checkedNarrow(config.text_feature_dim(), "text_feature_dim"),
          util::checkedNarrow(config.n_buckets(), "n_buckets"),
          util::checkedNarrow(config.n_hashes(), "n_hashes"),
          util::checkedNarrow(config.num_buckets_to_eval(), "num_buckets_to_eval")};
}

const std::string& requireIdColumn(const MachConfig& config) {
  if (!config.id_col()) {
    throw std::invalid_argument(
        "Must set the id column of the MachConfig before calling build. This can be done by "
        "calling the `id_col('column name')` method on the MachConfig.");
  }
  return *config.id_col();
}

const std::string& requireTextColumn(const MachConfig& config) {
  if (!config.text_col()) {
    throw std::invalid_argument(
        "Must set the text column of the MachConfig before calling build. This can be done by "
        "calling the `text_col('column name')` method on the MachConfig.");
  }
  return *config.text_col();
}

vorn::LossPtr bucketLoss(const MachConfig& config, const vorn::ComputationPtr& output,
                         const vorn::ComputationPtr& labels) {
  switch (vorn::activationFunctionFromStr(config.output_activation())) {
    case vorn::ActivationFunction::Softmax:
      return vorn::CategoricalCrossEntropy::make(output, labels);
    case vorn::ActivationFunction::Sigmoid:
      return vorn::BinaryCrossEntropy::make(output, labels);
    default:
      throw std::invalid_argument("Invalid output_act_func \"" + config.output_activation() +
                                  "\". Choose one of \"softmax\" or \"sigmoid\".");
  }
}

// Text features -> embedding -> sampled bucket scores, trained against the
// bucket labels; the id labels feed only the metrics.
vorn::ModelPtr buildModel(const MachConfig& config, const NarrowedSizes& sizes) {
  auto input = vorn::Input::make(sizes.text_feature_dim);
  auto hidden_op = vorn::Embedding::make(config.emb_dim(), sizes.text_feature_dim,
                                         config.emb_activation(), config.emb_bias());
  auto hidden = hidden_op->apply(input);
  auto output = vorn::FullyConnected::make(
                    sizes.n_buckets, hidden_op->dim(), autotuneSparsity(sizes.n_buckets),
                    config.output_activation(), nullptr, config.output_bias(), kRebuildHashTables,
                    kReconstructHashFunctions)
                    ->apply(hidden);
  auto bucket_labels = vorn::Input::make(sizes.n_buckets);
  auto loss = bucketLoss(config, output, bucket_labels);
  auto id_labels = vorn::Input::make(kIdDim);
  return vorn::Model::make({input}, {output}, {loss}, {id_labels},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

std::optional<uint32_t> matchPrefixedK(const std::string& name, const std::string& prefix) {
  static const std::regex hash_precision("hash_precision@[1-9]\\d*");
  static const std::regex hash_recall("hash_recall@[1-9]\\d*");
  const std::regex& pattern = prefix == "hash_precision@" ? hash_precision : hash_recall;
  return vorn::metrics::matchK(name, pattern, prefix);
}

// Appends `count` random buckets that the document does not own yet, so
// that its buckets stay distinct. With load balancing they must also hold
// fewer documents than the expected load while such a bucket is left.
template <class Draw>
void appendRandomBuckets(const dataset::mach::MachIndex& index, std::vector<uint32_t>& buckets,
                         uint32_t count, uint32_t expected_load, bool load_balancing, Draw& draw) {
  auto owned = [&](uint32_t bucket) {
    return std::find(buckets.begin(), buckets.end(), bucket) != buckets.end();
  };
  auto light = [&](uint32_t bucket) { return index.entitiesByHash(bucket).size() < expected_load; };
  auto light_bucket_left = [&] {
    for (uint32_t bucket = 0; bucket < index.numBuckets(); bucket++) {
      if (light(bucket) && !owned(bucket)) {
        return true;
      }
    }
    return false;
  };
  for (uint32_t i = 0; i < count; i++) {
    bool want_light = load_balancing && light_bucket_left();
    uint32_t bucket = draw();
    while (owned(bucket) || (want_light && !light(bucket))) {
      bucket = draw();
    }
    buckets.push_back(bucket);
  }
}

// `count` entries of the pool in pool order, each entry taken with the
// probability of still being needed among those left.
std::vector<uint32_t> selectionSample(const std::vector<uint32_t>& pool, uint32_t count,
                                      std::mt19937& generator) {
  std::vector<uint32_t> chosen;
  auto left = static_cast<uint32_t>(pool.size());
  for (uint32_t bucket : pool) {
    if (chosen.size() == count) {
      break;
    }
    auto needed = count - static_cast<uint32_t>(chosen.size());
    if (random::uniformInt<uint32_t>(generator, 0, left - 1) < needed) {
      chosen.push_back(bucket);
    }
    left--;
  }
  return chosen;
}

}  // namespace

MachRetriever::MachRetriever(const MachConfig& config) {
  NarrowedSizes sizes = narrowSizes(config);
  auto index =
      dataset::mach::MachIndex::make(sizes.n_buckets, sizes.n_hashes, 0, config.index_seed());
  auto memory =
      data::MachMemory::make(kInputIndices, kInputValues, requireIdColumn(config), kBuckets,
                             config.max_memory_ids(), config.max_memory_samples_per_id());
  _state = std::make_shared<data::State>(std::move(index), std::move(memory));
  _model = buildModel(config, sizes);

  _text_column = requireTextColumn(config);
  _id_column = requireIdColumn(config);

  _text_transform = std::make_shared<data::TextTokenizer>(
      _text_column, kInputIndices, kInputValues,
      automl::getTextTokenizerFromString(config.tokenizer()),
      automl::getTextEncoderFromString(config.contextual_encoding()), config.lowercase(),
      sizes.text_feature_dim);
  _id_to_buckets = std::make_shared<data::MachLabel>(_id_column, kBuckets);
  _add_mach_memory_samples = std::make_shared<data::AddMachMemorySamples>();

  _vorn_input_columns = {data::OutputColumns(kInputIndices, kInputValues)};
  auto bucket_fill = ascii::toLower(config.output_activation()) == "softmax"
                         ? data::ValueFillType::SumToOne
                         : data::ValueFillType::Ones;
  _vorn_label_columns = {data::OutputColumns(kBuckets, bucket_fill),
                         data::OutputColumns(_id_column, data::ValueFillType::Ones)};
  _all_vorn_columns = {kInputIndices, kInputValues, kBuckets, _id_column};

  _mach_sampling_threshold = config.mach_sampling_threshold();
  _n_buckets_to_eval = sizes.n_buckets_to_eval;
  _freeze_hash_tables_epoch = config.freeze_hash_tables_epoch();
}

vorn::History MachRetriever::train(const data::ColumnMapIteratorPtr& data, float learning_rate,
                                   uint32_t epochs, const std::vector<std::string>& metrics,
                                   const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                   const TrainOptions& options) {
  insertNewIds(data);
  auto pipeline = std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      _text_transform, _id_to_buckets, _add_mach_memory_samples});
  auto loader = std::make_shared<data::Loader>(
      data, pipeline, _state, _vorn_input_columns, _vorn_label_columns, options.batch_size,
      /* shuffle= */ true, options.verbose, kShuffleBufferRows, global_random::nextSeed());
  vorn::Trainer trainer(_model, _freeze_hash_tables_epoch, /* gradient_update_interval= */ 1,
                        options.interrupt_check.value_or(nullptr));
  auto train_metrics = getMetrics(metrics, "train_");
  return trainer.trainWithDataLoader(
      loader, epochs, options.max_in_memory_batches, learning_rate, train_metrics,
      /* validation_data= */ nullptr, /* validation_metrics= */ {},
      /* steps_per_validation= */ std::nullopt, /* use_sparsity_in_validation= */ false, callbacks,
      /* autotune_rehash_rebuild= */ true, options.verbose,
      /* logging_interval= */ std::nullopt, /* comm= */ nullptr);
}

vorn::History MachRetriever::coldstart(const data::ColumnMapIteratorPtr& data,
                                       const std::vector<std::string>& strong_cols,
                                       const std::vector<std::string>& weak_cols,
                                       float learning_rate, uint32_t epochs,
                                       const std::vector<std::string>& metrics,
                                       const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                       const ColdStartOptions& options) {
  auto augmentation = coldStartTransformation(strong_cols, weak_cols, options.splade_config,
                                              options.variable_length);
  auto augmented = std::make_shared<data::TransformedIterator>(data, augmentation, _state);
  return train(augmented, learning_rate, epochs, metrics, callbacks, options.train_options);
}

vorn::History MachRetriever::evaluate(const data::ColumnMapIteratorPtr& data,
                                      const std::vector<std::string>& metrics,
                                      const EvaluateOptions& options) {
  vorn::Trainer trainer(_model, _freeze_hash_tables_epoch, /* gradient_update_interval= */ 1,
                        nullptr);
  auto pipeline = std::make_shared<data::Pipeline>(
      std::vector<data::TransformationPtr>{_text_transform, _id_to_buckets});
  auto loader = std::make_shared<data::Loader>(
      data, pipeline, _state, _vorn_input_columns, _vorn_label_columns, kEvaluateBatchSize,
      /* shuffle= */ false, options.verbose, kShuffleBufferRows, global_random::nextSeed());
  auto val_metrics = getMetrics(metrics, "val_");
  return trainer.validateWithDataLoader(loader, val_metrics, options.use_sparsity, options.verbose);
}

void MachRetriever::insertNewIds(const data::ColumnMapIteratorPtr& data) {
  data->restart();
  while (auto columns = data->next()) {
    auto ids = columns->getArrayColumn<uint32_t>(_id_column);
    std::unordered_set<uint32_t> distinct;
    for (size_t row = 0; row < ids->numRows(); row++) {
      for (uint32_t id : ids->row(row)) {
        distinct.insert(id);
      }
    }
    index()->insertNewEntities(distinct);
  }
  data->restart();
}

vorn::metrics::MetricMap MachRetriever::getMetrics(const std::vector<std::string>& names,
                                                   const std::string& prefix) const {
  if (_model->outputs().size() != 1 || _model->labels().size() != 2 ||
      _model->losses().size() != 1) {
    throw std::invalid_argument("Expected model to have single input, two labels, and one loss.");
  }
  const auto& output = _model->outputs()[0];
  const auto& bucket_labels = _model->labels()[0];
  const auto& id_labels = _model->labels()[1];

  vorn::metrics::MetricMap metrics;
  for (const auto& name : names) {
    vorn::metrics::MetricPtr metric;
    if (auto k = vorn::metrics::matchK(name, vorn::metrics::precisionAtKPattern(), "precision@")) {
      metric =
          vorn::metrics::MachPrecision::make(index(), _n_buckets_to_eval, output, id_labels, *k);
    } else if (auto k = vorn::metrics::matchK(name, vorn::metrics::recallAtKPattern(), "recall@")) {
      metric = vorn::metrics::MachRecall::make(index(), _n_buckets_to_eval, output, id_labels, *k);
    } else if (auto k = matchPrefixedK(name, "hash_precision@")) {
      metric = vorn::metrics::PrecisionAtK::make(output, bucket_labels, *k);
    } else if (auto k = matchPrefixedK(name, "hash_recall@")) {
      metric = vorn::metrics::RecallAtK::make(output, bucket_labels, *k);
    } else if (name == "loss") {
      metric = vorn::metrics::LossMetric::make(_model->losses()[0]);
    } else {
      throw std::invalid_argument("Invalid metric '" + name +
                                  "'. Please use precision@k, recall@k, or loss.");
    }
    metrics[prefix + name] = std::move(metric);
  }
  return metrics;
}

data::TransformationPtr MachRetriever::coldStartTransformation(
    const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
    const std::optional<data::SpladeConfig>& splade_config,
    const std::optional<data::VariableLengthConfig>& variable_length) const {
  auto augmentation =
      [&](const std::vector<std::string>& strong,
          const std::optional<data::VariableLengthConfig>& config) -> data::TransformationPtr {
    uint32_t seed = global_random::nextSeed();
    if (config) {
      return std::make_shared<data::VariableLengthColdStart>(strong, weak_cols, _text_column,
                                                             *config, seed);
    }
    return std::make_shared<data::ColdStartTextAugmentation>(strong, weak_cols, _text_column,
                                                             data::ColdStartConfig(), seed);
  };
  if (!splade_config || (strong_cols.empty() && weak_cols.empty())) {
    return augmentation(strong_cols, variable_length);
  }
  auto sampling = variable_length;
  const auto& override_words = splade_config->settings().strong_sample_override;
  if (override_words && sampling) {
    sampling->strong_sample_num_words = *override_words;
  }
  std::vector<std::string> concat_inputs = strong_cols;
  concat_inputs.insert(concat_inputs.end(), weak_cols.begin(), weak_cols.end());
  auto concat = std::make_shared<data::StringConcat>(concat_inputs, kSpladeTokens, " ");
  auto splade =
      std::make_shared<data::SpladeAugmentation>(kSpladeTokens, kSpladeTokens, *splade_config);
  std::vector<std::string> strong_with_splade = strong_cols;
  strong_with_splade.push_back(kSpladeTokens);
  return std::make_shared<data::Pipeline>(std::vector<data::TransformationPtr>{
      concat, splade, augmentation(strong_with_splade, sampling)});
}

MachRetriever::MachRetriever(const ar::Archive& archive)
    : _state(data::State::fromArchive(*archive.get("state"))),
      _model(vorn::Model::fromArchive(*archive.get("model"))),
      _text_column(archive.getAs<std::string>("text_column")),
      _id_column(archive.getAs<std::string>("id_column")),
      _text_transform(data::Transformation::fromArchive(*archive.get("text_transform"))),
      _id_to_buckets(data::Transformation::fromArchive(*archive.get("id_to_buckets"))),
      _add_mach_memory_samples(
          data::Transformation::fromArchive(*archive.get("add_mach_memory_samples"))),
      _vorn_input_columns(data::outputColumnsFromArchive(*archive.get("vorn_input_columns"))),
      _vorn_label_columns(data::outputColumnsFromArchive(*archive.get("vorn_label_columns"))),
      _all_vorn_columns(archive.getAs<std::vector<std::string>>("all_vorn_columns")),
      _mach_sampling_threshold(archive.getAs<float>("mach_sampling_threshold")),
      _n_buckets_to_eval(static_cast<uint32_t>(archive.getAs<uint64_t>("n_buckets_to_eval"))) {}

void MachRetriever::erase(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    index()->erase(id);
    if (_state->hasMachMemory()) {
      memory()->removeSamples(id);
    }
  }
}

void MachRetriever::clear() {
  index()->clear();
  if (_state->hasMachMemory()) {
    memory()->clearSamples();
  }
}

ar::ArchivePtr MachRetriever::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("state", _state->toArchive());
  map->set("model", _model->toArchive(with_optimizer));
  map->set("text_column", ar::str(_text_column));
  map->set("id_column", ar::str(_id_column));
  map->set("text_transform", _text_transform->toArchive());
  map->set("id_to_buckets", _id_to_buckets->toArchive());
  map->set("add_mach_memory_samples", _add_mach_memory_samples->toArchive());
  map->set("vorn_input_columns", data::outputColumnsToArchive(_vorn_input_columns));
  map->set("vorn_label_columns", data::outputColumnsToArchive(_vorn_label_columns));
  map->set("all_vorn_columns", ar::vecStr(_all_vorn_columns));
  map->set("mach_sampling_threshold", ar::f32(_mach_sampling_threshold));
  map->set("n_buckets_to_eval", ar::u64(_n_buckets_to_eval));
  return map;
}

void MachRetriever::save(const std::string& path, bool with_optimizer) const {
  auto tree = toArchive(with_optimizer);
  util::writeFile(path, "MACH retriever",
                  [&](std::ostream& output) { ar::serialize(tree, output); });
}

std::shared_ptr<MachRetriever> MachRetriever::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return fromArchive(*ar::deserialize(input));
}

std::vector<MachRetriever::Scores> MachRetriever::ensemble_search(
    const Ensemble& retrievers, const std::vector<std::string>& queries, uint32_t top_k) {
  checkEnsemble(retrievers);
  return ensembleResults(retrievers, queries, top_k,
                         [&](const std::vector<vorn::TensorPtr>& outputs, size_t q) {
                           return ensembleCandidates(retrievers, outputs, q);
                         });
}

std::vector<MachRetriever::Scores> MachRetriever::ensemble_rank(
    const Ensemble& retrievers, const std::vector<std::string>& queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates, uint32_t top_k) {
  if (candidates.size() != queries.size()) {
    throw std::invalid_argument("Number of candidate sets and queries must match.");
  }
  checkEnsemble(retrievers);
  return ensembleResults(
      retrievers, queries, top_k,
      [&](const std::vector<vorn::TensorPtr>&, size_t q) { return candidates[q]; });
}

void MachRetriever::checkEnsemble(const Ensemble& retrievers) {
  if (retrievers.empty()) {
    throw std::invalid_argument("An ensemble needs at least one retriever.");
  }
  std::unordered_set<const MachRetriever*> distinct;
  for (const auto& retriever : retrievers) {
    if (!retriever) {
      throw std::invalid_argument("An ensemble cannot hold a null retriever.");
    }
    if (!distinct.insert(retriever.get()).second) {
      throw std::invalid_argument("An ensemble cannot hold the same retriever twice.");
    }
  }
}

std::vector<MachRetriever::Scores> MachRetriever::ensembleResults(
    const Ensemble& retrievers, const std::vector<std::string>& queries, uint32_t top_k,
    const std::function<std::unordered_set<uint32_t>(const std::vector<vorn::TensorPtr>&, size_t)>&
        candidates_of) {
  std::vector<Scores> results(queries.size());
  if (queries.empty()) {
    return results;
  }
  auto outputs = ensembleOutputs(retrievers, queries);
  parallel::forEachIf(
      queries.size() >= 2, queries.size(),
      [&](size_t q) {
        Scores scores;
        for (uint32_t id : candidates_of(outputs, q)) {
          scores.emplace_back(id, 0.0);
        }
        ensembleScores(retrievers, outputs, q, scores);
        std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
          return static_cast<float>(a.second) > static_cast<float>(b.second);
        });
        if (top_k < scores.size()) {
          scores.resize(top_k);
        }
        results[q] = std::move(scores);
      },
      kKeepLastFailure);
  return results;
}

std::vector<vorn::TensorPtr> MachRetriever::ensembleOutputs(
    const Ensemble& retrievers, const std::vector<std::string>& queries) {
  data::ColumnMap columns(
      {{retrievers[0]->_text_column, data::ValueColumn<std::string>::make(std::vector(queries))}});
  std::vector<vorn::TensorPtr> outputs(retrievers.size());
  parallel::forEachIf(
      queries.size() == 1, retrievers.size(),
      [&](size_t i) {
        outputs[i] = retrievers[i]->scoreBuckets(columns, /* use_sparsity= */ false);
      },
      kKeepLastFailure);
  return outputs;
}

std::unordered_set<uint32_t> MachRetriever::ensembleCandidates(
    const Ensemble& retrievers, const std::vector<vorn::TensorPtr>& outputs, size_t q) {
  std::vector<std::unordered_set<uint32_t>> found(retrievers.size());
  parallel::forEachIf(
      outputs[0]->batchSize() == 1, retrievers.size(),
      [&](size_t i) {
        const auto& mach_index = retrievers[i]->index();
        auto top = outputs[i]->getVector(q).topKNeurons(retrievers[i]->_n_buckets_to_eval);
        for (; !top.empty(); top.pop()) {
          const auto& entities = mach_index->entitiesByHash(top.top().second);
          found[i].insert(entities.begin(), entities.end());
        }
      },
      kKeepLastFailure);
  std::unordered_set<uint32_t> candidates;
  for (const auto& ids : found) {
    candidates.insert(ids.begin(), ids.end());
  }
  return candidates;
}

void MachRetriever::ensembleScores(const Ensemble& retrievers,
                                   const std::vector<vorn::TensorPtr>& outputs, size_t q,
                                   Scores& candidates) {
  std::vector<Scores> per_retriever(retrievers.size(), candidates);
  parallel::forEachIf(
      outputs[0]->batchSize() == 1, retrievers.size(),
      [&](size_t i) {
        const auto& mach_index = retrievers[i]->index();
        const VornVector& row = outputs[i]->getVector(q);
        for (auto& [id, score] : per_retriever[i]) {
          score = 0;
          for (uint32_t bucket : mach_index->getHashes(id)) {
            score += static_cast<double>(row.activations[bucket]);
          }
        }
      },
      kKeepLastFailure);
  for (const auto& scores : per_retriever) {
    for (size_t c = 0; c < candidates.size(); c++) {
      candidates[c].second += scores[c].second;
    }
  }
}

void MachRetriever::introduce(const data::ColumnMapIteratorPtr& data,
                              const std::vector<std::string>& strong_cols,
                              const std::vector<std::string>& weak_cols, bool text_augmentation,
                              std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
                              bool load_balancing, bool sort_random_hashes) {
  while (auto columns = data->next()) {
    introduceColumns(std::move(*columns), strong_cols, weak_cols, text_augmentation,
                     n_buckets_to_sample, n_random_hashes, load_balancing, sort_random_hashes);
  }
}

void MachRetriever::introduceColumns(data::ColumnMap columns,
                                     const std::vector<std::string>& strong_cols,
                                     const std::vector<std::string>& weak_cols,
                                     bool text_augmentation,
                                     std::optional<uint32_t> n_buckets_to_sample,
                                     uint32_t n_random_hashes, bool load_balancing,
                                     bool sort_random_hashes) {
  checkNoDuplicateIds(columns);
  auto num_new_ids = static_cast<uint32_t>(columns.numRows());
  if (num_new_ids == 0) {
    return;
  }
  auto texts = documentTexts(strong_cols, weak_cols, text_augmentation);
  columns = texts->apply(std::move(columns), *_state);
  auto ids = columns.getValueColumn<uint32_t>(_id_column);
  auto output = scoreBuckets(columns, /* use_sparsity= */ false);

  const auto& mach_index = index();
  uint32_t num_to_sample = load_balancing ? mach_index->numBuckets()
                                          : n_buckets_to_sample.value_or(mach_index->numHashes());
  auto per_id = topBucketsPerId(
      *output, *ids, load_balancing ? std::nullopt : std::optional<uint32_t>(num_to_sample));

  uint32_t total_load = (mach_index->numEntities() + num_new_ids) * mach_index->numHashes();
  uint32_t expected_load =
      total_load / mach_index->numBuckets() + (total_load % mach_index->numBuckets() != 0 ? 1 : 0);
  for (uint32_t id : per_id.ids) {
    mach_index->insert(id, sampleBuckets(per_id.rows.at(id), num_to_sample, expected_load,
                                         n_random_hashes, load_balancing, sort_random_hashes));
  }
  updateSamplingStrategy();
}

data::TransformationPtr MachRetriever::documentTexts(const std::vector<std::string>& strong_cols,
                                                     const std::vector<std::string>& weak_cols,
                                                     bool text_augmentation) const {
  if (text_augmentation) {
    return std::make_shared<data::ColdStartTextAugmentation>(
        strong_cols, weak_cols, _text_column, data::ColdStartConfig(), global_random::nextSeed());
  }
  std::vector<std::string> weak_then_strong = weak_cols;
  weak_then_strong.insert(weak_then_strong.end(), strong_cols.begin(), strong_cols.end());
  return std::make_shared<data::StringConcat>(std::move(weak_then_strong), _text_column, "");
}

void MachRetriever::checkNoDuplicateIds(const data::ColumnMap& columns) const {
  auto ids = columns.getValueColumn<uint32_t>(_id_column);
  const auto& mach_index = index();
  std::unordered_set<uint32_t> seen;
  for (size_t row = 0; row < ids->numRows(); row++) {
    uint32_t id = ids->value(row);
    if (!seen.insert(id).second || mach_index->contains(id)) {
      throw std::invalid_argument("Found duplicate ID " + std::to_string(id));
    }
  }
}

MachRetriever::BucketsPerId MachRetriever::topBucketsPerId(
    const vorn::Tensor& output, const data::ValueColumnBase<uint32_t>& ids,
    std::optional<uint32_t> k) {
  BucketsPerId per_id;
  for (size_t row = 0; row < ids.numRows(); row++) {
    const VornVector& scores = output.getVector(row);
    RowBuckets buckets;
    if (k) {
      auto top = scores.topKNeurons(*k);
      while (!top.empty()) {
        buckets.push_back(top.top());
        top.pop();
      }
    } else {
      for (uint32_t i = 0; i < scores.len; i++) {
        buckets.emplace_back(scores.activations[i],
                             scores.isDense() ? i : scores.active_neurons[i]);
      }
    }
    uint32_t id = ids.value(row);
    auto [entry, inserted] = per_id.rows.try_emplace(id);
    if (inserted) {
      per_id.ids.push_back(id);
    }
    entry->second.push_back(std::move(buckets));
  }
  return per_id;
}

std::vector<uint32_t> MachRetriever::sampleBuckets(const std::vector<RowBuckets>& rows,
                                                   uint32_t num_to_sample, uint32_t expected_load,
                                                   uint32_t n_random_hashes, bool load_balancing,
                                                   bool sort_random_hashes) const {
  const auto& mach_index = index();
  const uint32_t num_hashes = mach_index->numHashes();
  const uint32_t num_buckets = mach_index->numBuckets();
  if (num_to_sample < num_hashes) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
        "using fewer hashes, please reset the number of hashes for the index.");
  }
  if (num_to_sample > num_buckets) {
    throw std::invalid_argument("Cannot sample more buckets than there are in the index.");
  }

  std::unordered_map<uint32_t, BucketStat> stats;
  auto count = [&](uint32_t bucket, float score) {
    BucketStat& stat = stats.try_emplace(bucket, BucketStat{bucket, 0, 0}).first->second;
    stat.count++;
    stat.score += score;
  };
  for (const auto& row : rows) {
    for (const auto& [activation, bucket] : row) {
      count(bucket, activation);
    }
  }

  std::mt19937 generator(global_random::nextSeed());
  auto random_bucket = [&] { return random::uniformInt<uint32_t>(generator, 0, num_buckets - 1); };
  if (n_random_hashes > 0 && sort_random_hashes) {
    for (uint32_t i = 0; i < n_random_hashes; i++) {
      count(random_bucket(), 0);
    }
  }

  std::vector<BucketStat> ranked;
  ranked.reserve(stats.size());
  for (const auto& [bucket, stat] : stats) {
    ranked.push_back(stat);
  }
  std::sort(ranked.begin(), ranked.end(), scoreOrder);
  if (num_hashes < num_to_sample) {
    auto size = [&](uint32_t bucket) { return mach_index->entitiesByHash(bucket).size(); };
    auto end = ranked.begin() + std::min<size_t>(num_to_sample, ranked.size());
    std::sort(ranked.begin(), end, [&](const BucketStat& a, const BucketStat& b) {
      return loadOrder(a, size(a.bucket), b, size(b.bucket), expected_load, load_balancing);
    });
  }

  if (n_random_hashes > num_hashes) {
    throw std::invalid_argument("n_random_hashes cannot be greater than num hashes.");
  }
  size_t num_ranked = sort_random_hashes ? num_hashes : num_hashes - n_random_hashes;
  std::vector<uint32_t> buckets;
  for (size_t i = 0; i < std::min(num_ranked, ranked.size()); i++) {
    buckets.push_back(ranked[i].bucket);
  }
  if (n_random_hashes > 0 && !sort_random_hashes) {
    appendRandomBuckets(*mach_index, buckets, n_random_hashes, expected_load, load_balancing,
                        random_bucket);
  }
  return buckets;
}

std::shared_ptr<vorn::FullyConnected> MachRetriever::outputOp() const {
  auto ops = _model->opExecutionOrder();
  auto output = ops.empty() ? nullptr : std::dynamic_pointer_cast<vorn::FullyConnected>(ops.back());
  if (!output) {
    throw std::invalid_argument("Expected the model's last op to be a fully connected layer.");
  }
  return output;
}

void MachRetriever::updateSamplingStrategy() {
  auto output = outputOp();
  const auto& layer = output->kernel();
  const auto& mach_index = index();
  float nonempty_share = mach_index->nonemptyBucketFraction();
  if (nonempty_share > 0 && nonempty_share <= _mach_sampling_threshold) {
    output->setSparsity(nonempty_share, /* rebuild_hash_tables= */ false,
                        /* experimental_autotune= */ false);
    layer->setNeuronIndex(std::make_shared<vorn::MachNeuronIndex>(mach_index));
    return;
  }
  if (std::dynamic_pointer_cast<vorn::MachNeuronIndex>(layer->neuronIndex())) {
    float sparsity = autotuneSparsity(output->dim());
    auto sampling = vorn::DWTASamplingConfig::autotune(output->dim(), sparsity,
                                                       /* experimental= */ false);
    output->setSparsity(sparsity, /* rebuild_hash_tables= */ false,
                        /* experimental_autotune= */ false);
    if (sampling) {
      layer->setNeuronIndex(sampling->makeNeuronIndex(output->dim(), output->inputDim()));
    }
  }
}

void MachRetriever::upvote(data::ColumnMap upvotes, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                           size_t batch_size) {
  data::Pipeline labelled({_text_transform, _id_to_buckets});
  auto columns = labelled.apply(std::move(upvotes), *_state);
  auto num_rows = static_cast<uint32_t>(columns.numRows());
  trainWithBalancing(std::move(columns), n_upvote_samples, num_rows * n_balancing_samples, epochs,
                     batch_size, learning_rate);
}

void MachRetriever::associate(data::ColumnMap sources, data::ColumnMap targets, uint32_t n_buckets,
                              uint32_t n_association_samples, uint32_t n_balancing_samples,
                              float learning_rate, uint32_t epochs, bool force_non_empty,
                              size_t batch_size) {
  auto num_targets = static_cast<uint32_t>(targets.numRows());
  auto samples = associationSamples(std::move(sources), std::move(targets), n_buckets,
                                    n_association_samples, force_non_empty);
  trainWithBalancing(std::move(samples), 1, n_balancing_samples * num_targets, epochs, batch_size,
                     learning_rate);
}

data::ColumnMap MachRetriever::associationSamples(data::ColumnMap sources, data::ColumnMap targets,
                                                  uint32_t n_buckets,
                                                  uint32_t n_association_samples,
                                                  bool force_non_empty) {
  const auto& mach_index = index();
  uint32_t pool_size = std::max(n_buckets, mach_index->numHashes());
  auto pools =
      predictBuckets(std::move(targets), /* use_sparsity= */ false, pool_size, force_non_empty);
  auto source_texts = sources.getValueColumn<std::string>(_text_column);

  std::mt19937 generator(global_random::nextSeed());
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> labels;
  for (size_t target = 0; target < pools.size(); target++) {
    const auto& pool = pools[target];
    auto count = std::min(n_buckets, static_cast<uint32_t>(pool.size()));
    for (uint32_t sample = 0; sample < n_association_samples; sample++) {
      labels.push_back(selectionSample(pool, count, generator));
      texts.push_back(source_texts->value(target));
    }
  }

  size_t num_rows = texts.size();
  auto samples = _text_transform->applyStateless(
      data::ColumnMap({{_text_column, data::ValueColumn<std::string>::make(std::move(texts))}}));
  samples.setColumn(kBuckets,
                    data::ArrayColumn<uint32_t>::make(std::move(labels), mach_index->numBuckets()));
  samples.setColumn(_id_column,
                    data::ValueColumn<uint32_t>::make(std::vector<uint32_t>(num_rows, 0), kIdDim));
  return samples;
}

std::vector<std::vector<uint32_t>> MachRetriever::predictBuckets(data::ColumnMap columns,
                                                                 bool use_sparsity,
                                                                 std::optional<uint32_t> k,
                                                                 bool force_non_empty) {
  std::vector<std::vector<uint32_t>> buckets(columns.numRows());
  if (buckets.empty()) {
    return buckets;
  }
  auto output = scoreBuckets(std::move(columns), use_sparsity);
  const auto& mach_index = index();
  uint32_t num_buckets = k.value_or(mach_index->numHashes());
  parallel::forEach(buckets.size(), [&](size_t row) {
    const VornVector& scores = output->getVector(row);
    auto top = force_non_empty ? mach_index->topBuckets(scores, num_buckets)
                               : scores.topKNeurons(num_buckets);
    while (!top.empty()) {
      buckets[row].push_back(top.top().second);
      top.pop();
    }
    std::reverse(buckets[row].begin(), buckets[row].end());
  });
  return buckets;
}

void MachRetriever::trainWithBalancing(data::ColumnMap columns, uint32_t n_copies,
                                       uint32_t n_balancing, uint32_t epochs, size_t batch_size,
                                       float learning_rate) {
  auto balancing = memory()->balancingSamples(n_balancing);

  std::vector<size_t> repeated(columns.numRows() * n_copies);
  for (size_t i = 0; i < repeated.size(); i++) {
    repeated[i] = i / n_copies;
  }
  auto rows = columns.permute(repeated).selectColumns(_all_vorn_columns);
  if (balancing) {
    auto samples = balancing->selectColumns(_all_vorn_columns);
    rows = rows.concat(samples);
  }
  rows.shuffle(global_random::nextSeed());

  auto [inputs, labels] =
      data::toInputLabelTensors(rows, _vorn_input_columns, _vorn_label_columns, batch_size);
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (size_t batch = 0; batch < inputs.size(); batch++) {
      _model->trainOnBatch(inputs[batch], labels[batch]);
      _model->updateParameters(learning_rate);
    }
  }
}

vorn::TensorPtr MachRetriever::scoreBuckets(data::ColumnMap columns, bool use_sparsity) {
  columns = _text_transform->apply(std::move(columns), *_state);
  auto inputs = data::toSingleTensorBatch(columns, _vorn_input_columns);
  return _model->forward(inputs, use_sparsity).at(0);
}

std::vector<MachRetriever::Scores> MachRetriever::search(data::ColumnMap queries, uint32_t top_k,
                                                         bool sparse_inference) {
  return scoreEachRow(std::move(queries), sparse_inference, [&](const VornVector& output, size_t) {
    return index()->decode(output, top_k, _n_buckets_to_eval);
  });
}

std::vector<MachRetriever::Scores> MachRetriever::rank(
    data::ColumnMap queries, const std::vector<std::unordered_set<uint32_t>>& candidates,
    std::optional<uint32_t> top_k, bool sparse_inference) {
  if (candidates.size() != queries.numRows()) {
    throw std::invalid_argument("Number of queries must match number of candidate sets.");
  }
  return scoreEachRow(std::move(queries), sparse_inference,
                      [&](const VornVector& output, size_t row) {
                        return index()->scoreCandidates(output, candidates[row], top_k);
                      });
}

std::vector<MachRetriever::Scores> MachRetriever::scoreEachRow(
    data::ColumnMap queries, bool sparse_inference,
    const std::function<Scores(const VornVector&, size_t)>& score_row) {
  std::vector<Scores> results(queries.numRows());
  if (results.empty()) {
    return results;
  }
  auto output = scoreBuckets(std::move(queries), sparse_inference);
  parallel::forEach(
      results.size(), [&](size_t row) { results[row] = score_row(output->getVector(row), row); },
      parallel::ErrorCapture::Keep::Last);
  return results;
}

data::ColumnMap MachRetriever::textColumns(const std::vector<std::string>& texts) const {
  return data::ColumnMap(
      {{_text_column, data::ValueColumn<std::string>::make(std::vector(texts))}});
}

std::vector<MachRetriever::Scores> MachRetriever::search(const std::vector<std::string>& queries,
                                                         uint32_t top_k, bool sparse_inference) {
  return search(textColumns(queries), top_k, sparse_inference);
}

MachRetriever::Scores MachRetriever::search(const std::string& query, uint32_t top_k,
                                            bool sparse_inference) {
  return search(std::vector<std::string>{query}, top_k, sparse_inference).front();
}

std::vector<MachRetriever::Scores> MachRetriever::rank(
    const std::vector<std::string>& queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates, uint32_t top_k,
    bool sparse_inference) {
  return rank(textColumns(queries), candidates, top_k, sparse_inference);
}

MachRetriever::Scores MachRetriever::rank(const std::string& query,
                                          const std::unordered_set<uint32_t>& candidates,
                                          uint32_t top_k, bool sparse_inference) {
  return rank(std::vector<std::string>{query}, std::vector{candidates}, top_k, sparse_inference)
      .front();
}

void MachRetriever::upvote(const std::vector<std::string>& queries,
                           const std::vector<uint32_t>& ids, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                           size_t batch_size) {
  data::ColumnMap upvotes(
      {{_text_column, data::ValueColumn<std::string>::make(std::vector(queries))},
       {_id_column, data::ValueColumn<uint32_t>::make(std::vector(ids), kIdDim)}});
  upvote(std::move(upvotes), n_upvote_samples, n_balancing_samples, learning_rate, epochs,
         batch_size);
}

void MachRetriever::associate(const std::vector<std::string>& sources,
                              const std::vector<std::string>& targets, uint32_t n_buckets,
                              uint32_t n_association_samples, uint32_t n_balancing_samples,
                              float learning_rate, uint32_t epochs, bool force_non_empty,
                              size_t batch_size) {
  associate(textColumns(sources), textColumns(targets), n_buckets, n_association_samples,
            n_balancing_samples, learning_rate, epochs, force_non_empty, batch_size);
}

}  // namespace kestrin::mach
