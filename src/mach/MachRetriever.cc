#include "mach/MachRetriever.h"

#include <functional>
#include <regex>
#include <stdexcept>

#include "automl/TextOptionParsers.h"
#include "data/Loader.h"
#include "data/TensorConversion.h"
#include "data/iterators/TransformedIterator.h"
#include "data/state/MachMemory.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/cold_start/VariableLengthColdStart.h"
#include "data/transformations/mach/AddMachMemorySamples.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/text/TextTokenizer.h"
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
#include "engine/train/Trainer.h"
#include "mach/AutotuneSparsity.h"
#include "mach/MachConfig.h"
#include "utils/Ascii.h"
#include "utils/GlobalRandom.h"
#include "utils/ParallelLoop.h"
#include "utils/Validation.h"

namespace kestrin::mach {

namespace {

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
  auto augmentation = coldStartTransformation(strong_cols, weak_cols, options.variable_length);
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
    const std::optional<data::VariableLengthConfig>& variable_length) const {
  uint32_t seed = global_random::nextSeed();
  if (variable_length) {
    return std::make_shared<data::VariableLengthColdStart>(strong_cols, weak_cols, _text_column,
                                                           *variable_length, seed);
  }
  return std::make_shared<data::ColdStartTextAugmentation>(strong_cols, weak_cols, _text_column,
                                                           data::ColdStartConfig(), seed);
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

}  // namespace kestrin::mach
