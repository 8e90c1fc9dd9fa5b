/*
 * Trains, evaluates and runs a single-output model, and adds a tuned cut-off for two-class
 * outputs. The model and its embedding computation form a pair that construction, replacement and
 * loading set together, since embedding() runs the one and then reads the other's tensor. Training
 * with named metrics over a data::LoaderPtr can end in a threshold search, whose result
 * predictedClass prefers to the highest activation; the other training overloads leave the
 * threshold as it was. Work on a dataset::DatasetLoader goes through a Trainer made here, work on
 * a data::LoaderPtr through trainModel and evaluateModel.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/Classifier.h"

#include <cereal/types/memory.hpp>

#include <cmath>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "automl/pax/BatchRows.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/ModelTraining.h"
#include "automl/pax/TensorResults.h"
#include "engine/LegacySave.h"
#include "engine/metrics/MetricNames.h"
#include "engine/metrics_v1/MetricFactory.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax::utils {

namespace {

// The threshold search reads at most this many batches.
constexpr size_t kMaxTuningBatches = 488;
// Candidates lie 0.001 apart: index 0 stands for 0.001 and index 998 for 0.999, so neither 0 nor 1
// is tried as a threshold.
constexpr uint32_t kThresholdCandidates = 999;
constexpr size_t kDefaultBatchSize = 2048;

void checkSingleOutput(const vorn::Model& model) {
  // Prediction and the threshold search take element 0 of what forward returns, and training looks
  // at the first output's width, so a second output would go unread.
  if (model.outputs().size() != 1) {
    throw std::invalid_argument("Classifier utility is intended for single output models.");
  }
}

// The computation before the output, in the order inputs first.
vorn::ComputationPtr embeddingOf(const vorn::Model& model) {
  const vorn::ComputationList computations = model.allComputations();
  // With one computation or none, the unsigned size minus 2 below would wrap to a huge index. With
  // three, the index is 1, the computation between input and output.
  if (computations.size() < 2) {
    throw std::out_of_range("vector");
  }
  return computations[computations.size() - 2];
}

float classOneActivation(const VornVector& output) {
  // The search scores rows by neuron 1 and predictedClass compares the same neuron, so a tuned
  // threshold keeps its meaning only while both read it here.
  return output.findActiveNeuronNoTemplate(1).activation;
}

// The name the threshold is tuned on after training: the first validation
// metric, else the first training metric.
std::optional<std::string> tuningMetric(const std::vector<std::string>& train_metrics,
                                        const std::vector<std::string>& val_metrics) {
  // train picks the loader for the search by the same test, so metric and data both come from
  // validation or both from training.
  if (!val_metrics.empty()) {
    return val_metrics.front();
  }
  if (!train_metrics.empty()) {
    return train_metrics.front();
  }
  return std::nullopt;
}

std::optional<uint32_t> narrowed(std::optional<size_t> value, const std::string& name) {
  if (!value) {
    // An absent limit has to stay absent and not turn into a number such as 0.
    return std::nullopt;
  }
  return util::checkedNarrow(*value, name);
}

}  // namespace

Classifier::Classifier(vorn::ModelPtr model, bool freeze_hash_tables)
    : _model(std::move(model)), _freeze_hash_tables(freeze_hash_tables) {
  checkSingleOutput(*_model);
  _emb = embeddingOf(*_model);
}

vorn::Trainer Classifier::makeTrainer(bool freeze,
                                      const vorn::InterruptCheck& interrupt_check) const {
  // The optional holds 1 when freezing and is empty otherwise. Dataset-loader evaluation passes
  // false, whatever _freeze_hash_tables says.
  return vorn::Trainer(_model, freeze ? std::optional<uint32_t>(1) : std::nullopt,
                       /*gradient_update_interval=*/1, interrupt_check);
}

vorn::History Classifier::train(const data::LoaderPtr& train_data, float learning_rate,
                                uint32_t epochs, const std::vector<std::string>& train_metrics,
                                const data::LoaderPtr& val_data,
                                const std::vector<std::string>& val_metrics,
                                const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                                const vorn::InterruptCheck& interrupt_check) {
  // A cut-off on neuron 1 can only decide between classes 0 and 1, so outputs of another width are
  // not tuned.
  const bool tunes = _model->outputs().front()->dim() == 2;
  const std::optional<std::string> tuning_metric = tuningMetric(train_metrics, val_metrics);
  // The threshold search after training reads the validation loader;
  // without tuning, the trainer simply skips validation without data.
  if (tunes && !val_metrics.empty() && !val_data) {
    // Thrown before training starts, so that a missing loader does not surface only after all
    // epochs have run.
    throw std::invalid_argument("Validation metrics were given without validation data.");
  }
  vorn::History history =
      trainWithMetrics(train_data, learning_rate, epochs,
                       vorn::metrics::fromMetricNames(_model, train_metrics, "train_"), val_data,
                       vorn::metrics::fromMetricNames(_model, val_metrics, "val_"), callbacks,
                       options, comm, interrupt_check);
  if (tunes && tuning_metric) {
    const data::LoaderPtr& tuning_data = val_metrics.empty() ? train_data : val_data;
    // Training has already read from this loader, and the search takes its batches from the start.
    tuning_data->restart();
    // An empty result also replaces an earlier threshold, which sends predictedClass back to the
    // highest activation. Without metric names this line is not reached and the earlier threshold
    // stays.
    _binary_prediction_threshold = tuneBinaryThreshold(tuning_data, *tuning_metric);
  }
  return history;
}

vorn::History Classifier::train(const data::LoaderPtr& train_data, float learning_rate,
                                uint32_t epochs, const vorn::metrics::MetricMap& train_metrics,
                                const data::LoaderPtr& val_data,
                                const vorn::metrics::MetricMap& val_metrics,
                                const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                                const vorn::InterruptCheck& interrupt_check) {
  // No threshold search follows on this path, even for an output of width 2.
  return trainWithMetrics(train_data, learning_rate, epochs, train_metrics, val_data, val_metrics,
                          callbacks, options, comm, interrupt_check);
}

vorn::History Classifier::trainWithMetrics(
    const data::LoaderPtr& train_data, float learning_rate, uint32_t epochs,
    const vorn::metrics::MetricMap& train_metrics, const data::LoaderPtr& val_data,
    const vorn::metrics::MetricMap& val_metrics,
    const std::vector<vorn::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
    const vorn::DistributedCommPtr& comm, const vorn::InterruptCheck& interrupt_check) {
  return trainModel(_model, _freeze_hash_tables, train_data, learning_rate, epochs, train_metrics,
                    val_data, val_metrics, callbacks, options, comm, interrupt_check);
}

vorn::History Classifier::train(const std::shared_ptr<dataset::DatasetLoader>& train_data,
                                float learning_rate, uint32_t epochs,
                                const std::vector<std::string>& train_metrics,
                                const std::shared_ptr<dataset::DatasetLoader>& val_data,
                                const std::vector<std::string>& val_metrics,
                                const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                                const vorn::InterruptCheck& interrupt_check) {
  return train(train_data, learning_rate, epochs,
               vorn::metrics::fromMetricNames(_model, train_metrics, "train_"), val_data,
               vorn::metrics::fromMetricNames(_model, val_metrics, "val_"), callbacks, options,
               comm, interrupt_check);
}

vorn::History Classifier::train(const std::shared_ptr<dataset::DatasetLoader>& train_data,
                                float learning_rate, uint32_t epochs,
                                const vorn::metrics::MetricMap& train_metrics,
                                const std::shared_ptr<dataset::DatasetLoader>& val_data,
                                const vorn::metrics::MetricMap& val_metrics,
                                const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                                const TrainOptions& options, const vorn::DistributedCommPtr& comm,
                                const vorn::InterruptCheck& interrupt_check) {
  // The option is a size_t while the trainer takes 32 bits, hence the checked conversion; 2048
  // applies when no batch size is given.
  const uint32_t batch_size =
      util::checkedNarrow(options.batch_size.value_or(kDefaultBatchSize), "batch_size");
  vorn::Trainer trainer = makeTrainer(_freeze_hash_tables, interrupt_check);
  return trainer.trainWithDatasetLoader(
      train_data, epochs, batch_size,
      narrowed(options.max_in_memory_batches, "max_in_memory_batches"), learning_rate,
      train_metrics, val_data, val_metrics, options.steps_per_validation, options.sparse_validation,
      callbacks, /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, comm);
}

vorn::History Classifier::evaluate(const data::LoaderPtr& data,
                                   const std::vector<std::string>& metrics, bool sparse_inference,
                                   bool verbose, const vorn::InterruptCheck& interrupt_check) {
  return evaluate(data, vorn::metrics::fromMetricNames(_model, metrics, "val_"), sparse_inference,
                  verbose, interrupt_check);
}

vorn::History Classifier::evaluate(const data::LoaderPtr& data,
                                   const vorn::metrics::MetricMap& metrics, bool sparse_inference,
                                   bool verbose, const vorn::InterruptCheck& interrupt_check) {
  return evaluateModel(_model, data, metrics, sparse_inference, verbose, interrupt_check);
}

vorn::History Classifier::evaluate(const std::shared_ptr<dataset::DatasetLoader>& data,
                                   const std::vector<std::string>& metrics, bool sparse_inference,
                                   bool verbose, const vorn::InterruptCheck& interrupt_check) {
  return evaluate(data, vorn::metrics::fromMetricNames(_model, metrics, "val_"), sparse_inference,
                  verbose, interrupt_check);
}

vorn::History Classifier::evaluate(const std::shared_ptr<dataset::DatasetLoader>& data,
                                   const vorn::metrics::MetricMap& metrics, bool sparse_inference,
                                   bool verbose, const vorn::InterruptCheck& interrupt_check) {
  return makeTrainer(false, interrupt_check)
      .validateWithDatasetLoader(data, metrics, sparse_inference, verbose);
}

BackendResult Classifier::predict(const vorn::TensorList& inputs, bool sparse_inference,
                                  bool return_predicted_class, bool single,
                                  std::optional<uint32_t> top_k) {
  // The check gets the same sparsity flag as the forward call after it, and must precede it to
  // refuse the batch before tensors are allocated.
  checkBatchRows(*_model, inputs, sparse_inference);
  const vorn::TensorPtr output = _model->forward(inputs, sparse_inference).at(0);
  if (return_predicted_class) {
    // Classes are returned ahead of the nonzeros test, so an output without a fixed count can
    // still yield them.
    return predictedClasses(*output, single);
  }
  if (!output->nonzeros()) {
    throw std::runtime_error("Number of nonzeros is not fixed");
  }
  if (!top_k) {
    return tensorActivations(*output, single);
  }
  // With 10 nonzeros per row, a top_k of 1 to 10 passes, while 0 and 11 throw. The limit is the
  // count of nonzeros and not the output's width, so a sparse output allows fewer; the message is
  // chosen by whether the output holds active neuron ids.
  if (*top_k == 0 || *top_k > *output->nonzeros()) {
    throw std::runtime_error(
        output->activeNeuronsPtr() != nullptr
            ? "top_k value is invalid.  top_k <= number of target classes * sparsity"
            : "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
  }
  return tensorTopK(*output, single, *top_k);
}

void Classifier::trainOnBatch(const vorn::TensorList& inputs, const vorn::TensorList& labels,
                              float learning_rate) {
  checkBatchRows(*_model, inputs, /* use_sparsity= */ true);
  // The two calls make one training step, and their order matters: the batch is processed first,
  // then the parameters are updated at the given learning rate.
  _model->trainOnBatch(inputs, labels);
  _model->updateParameters(learning_rate);
}

Activations Classifier::embedding(const vorn::TensorList& inputs) {
  checkBatchRows(*_model, inputs, /* use_sparsity= */ false);
  // The returned output is dropped. The call is made for its side effect of filling the tensor of
  // _emb, which is read next, so _emb must be a computation of this very model.
  _model->forward(inputs, /*use_sparsity=*/false);
  return tensorActivations(*_emb->tensor(), /*single=*/true);
}

uint32_t Classifier::predictedClass(const VornVector& output) const {
  // With a threshold of 0.3, a row scoring 0.65 for class 0 and 0.35 for class 1 gives class 1,
  // where the highest activation would give 0.
  if (_binary_prediction_threshold) {
    // A NaN activation compares false and gives class 0.
    return classOneActivation(output) >= *_binary_prediction_threshold ? 1 : 0;
  }
  return output.getHighestActivationId();
}

ClassIds Classifier::predictedClasses(const vorn::Tensor& output, bool single) const {
  ClassIds classes;
  // A request for a single value is honoured only for a batch of one row; larger batches remain
  // arrays.
  classes.single = single && output.batchSize() == 1;
  classes.ids.reserve(output.batchSize());
  for (size_t i = 0; i < output.batchSize(); i++) {
    classes.ids.push_back(predictedClass(output.getVector(i)));
  }
  return classes;
}

std::optional<float> Classifier::tuneBinaryThreshold(const data::LoaderPtr& data,
                                                     const std::string& metric_name) {
  // One call fetches all the batches the search will see; whatever the loader holds beyond that
  // limit does not influence the threshold.
  std::optional<data::LabeledBatches> batches = data->next(kMaxTuningBatches);
  if (!batches) {
    throw std::invalid_argument("No data found for training.");
  }
  const data::TensorBatches& inputs = batches->first;
  const data::TensorBatches& labels = batches->second;
  // One score is kept per row, grouped by batch, so the model runs once per batch and the
  // candidates are then compared without further inference.
  std::vector<std::vector<float>> scores;
  scores.reserve(inputs.size());
  for (const vorn::TensorList& batch : inputs) {
    const vorn::TensorPtr output = _model->forward(batch, /*use_sparsity=*/false).at(0);
    std::vector<float>& batch_scores = scores.emplace_back();
    for (size_t j = 0; j < output->batchSize(); j++) {
      batch_scores.push_back(classOneActivation(output->getVector(j)));
    }
  }

  const double worst = vorn_v1::makeMetric(metric_name)->worst();
  std::vector<double> values(kThresholdCandidates);
  const VornVector positive = VornVector::makeDenseVector({0, 1});
  const VornVector negative = VornVector::makeDenseVector({1, 0});
  parallel::forEach(kThresholdCandidates, [&](size_t candidate) {
    const float threshold = static_cast<float>(candidate + 1) * 0.001F;
    // A metric accumulates over the rows it records, so each candidate needs its own. Together
    // with the separate slot in values, this lets the candidates run in parallel without a lock.
    vorn_v1::MetricPtr metric = vorn_v1::makeMetric(metric_name);
    for (size_t i = 0; i < scores.size(); i++) {
      // Scores and labels are matched by position: batch i, then row j. The grouping of scores
      // must therefore follow that of the inputs.
      const vorn::Tensor& batch_labels = *labels[i].at(0);
      for (size_t j = 0; j < scores[i].size(); j++) {
        // At a threshold of 0.5, rows scoring 0.2 and 0.7 are recorded as class 0 and class 1; a
        // score equal to the threshold counts as class 1, as in predictedClass.
        metric->record(scores[i][j] >= threshold ? positive : negative, batch_labels.getVector(j));
      }
    }
    values[candidate] = metric->value();
  });

  // The candidates in order, as one thread would take them: the result is
  // the same at any thread count.
  const vorn_v1::MetricPtr metric = vorn_v1::makeMetric(metric_name);
  // Starting from the metric's worst value means a candidate must beat it to be chosen. If none
  // does, the result stays empty.
  double best = worst;
  std::optional<float> result;
  for (uint32_t candidate = 0; candidate < kThresholdCandidates; candidate++) {
    if (metric->betterThan(values[candidate], best)) {
      best = values[candidate];
      // Must be the same expression as in the parallel loop, so that the float returned is exactly
      // the one that was scored.
      result = static_cast<float>(candidate + 1) * 0.001F;
    }
  }
  return result;
}

ar::ArchivePtr Classifier::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("model", _model->toArchive(with_optimizer));
  // Only the name is stored, as the computation belongs to the model; loading looks it up there
  // again.
  map->set("emb_name", ar::str(_emb->name()));
  map->set("freeze_hash_tables", ar::boolean(_freeze_hash_tables));
  // The key is left out when there is no threshold, and assignFromArchive reads it as optional.
  if (_binary_prediction_threshold) {
    map->set("binary_prediction_threshold", ar::f32(*_binary_prediction_threshold));
  }
  return map;
}

std::shared_ptr<Classifier> Classifier::fromArchive(const ar::Archive& archive) {
  std::shared_ptr<Classifier> classifier(new Classifier());
  classifier->assignFromArchive(archive);
  return classifier;
}

void Classifier::assignFromArchive(const ar::Archive& archive) {
  // Everything that is read or checked goes into locals first. If an entry is missing or the model
  // has several outputs, the exception leaves this object as it was.
  vorn::ModelPtr model = vorn::Model::fromArchive(*archive.get("model"));
  const bool freeze_hash_tables = archive.getAs<bool>("freeze_hash_tables");
  const std::optional<float> threshold = archive.getOpt<float>("binary_prediction_threshold");
  checkSingleOutput(*model);
  vorn::ComputationPtr emb = model->getComputation(archive.getAs<std::string>("emb_name"));
  // From here on the members are only assigned. The move comes after the embedding lookup, which
  // still needs the local model.
  _model = std::move(model);
  _emb = std::move(emb);
  _freeze_hash_tables = freeze_hash_tables;
  _binary_prediction_threshold = threshold;
}

void Classifier::setModel(const vorn::ModelPtr& model) {
  utils::setModel(_model, model);
  // Looked up in the new model, because the old embedding would no longer be filled by the forward
  // calls that embedding() makes.
  vorn::ComputationPtr emb = embeddingOf(*model);
  _model = model;
  _emb = std::move(emb);
}

template <class Archive>
void Classifier::save(Archive&) const {
  vorn::refuseLegacySave();
}

template <class Archive>
void Classifier::load(Archive& archive) {
  vorn::ModelPtr model;
  vorn::ComputationPtr emb;
  bool freeze_hash_tables = false;
  // cereal's optional: 1 when absent, 0 when a float follows.
  uint8_t threshold_absent = 1;
  // The order of these fields is the stored layout and cannot change without making existing
  // archives unreadable.
  archive(model, emb, freeze_hash_tables, threshold_absent);
  std::optional<float> threshold;
  if (threshold_absent == 0) {
    float value = 0;
    // The float is present in the stream only in this case; reading it otherwise would consume
    // bytes that belong to whatever follows.
    archive(value);
    threshold = value;
  }
  // A serialized shared pointer may be null, and the checks below dereference the model.
  if (!model) {
    throw std::runtime_error("Corrupt archive: a classifier holds no model.");
  }
  checkSingleOutput(*model);
  // Normally the model's own computation already; always the one of that
  // name in the model, so that the embedding is read where the model runs.
  // Without one, the computation construction would take.
  vorn::ComputationPtr model_emb = emb ? model->getComputation(emb->name()) : embeddingOf(*model);
  // The members change only after all reads and checks have succeeded, so a failed load keeps the
  // previous state.
  _model = std::move(model);
  _emb = std::move(model_emb);
  _freeze_hash_tables = freeze_hash_tables;
  _binary_prediction_threshold = threshold;
}

// save and load are templates defined in this source file, so the archive types they serve have to
// be instantiated here.
KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Classifier)

}  // namespace kestrin::automl::pax::utils
