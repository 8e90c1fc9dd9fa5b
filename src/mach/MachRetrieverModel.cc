/*
 * Builds a new retriever from a MachConfig. The constructor narrows the sizes, creates the index
 * and sample memory inside one shared state, builds the network, and then sets up the
 * transformations and column lists that turn table rows into the network's inputs and labels. The
 * parts are tied together by column names and by label order, so a change to the model's labels or
 * to its output activation has to be matched in the column setup.
 */
#include "mach/MachRetriever.h"

#include <stdexcept>

#include "data/transformations/mach/AddMachMemorySamples.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/TextOptionParsers.h"
#include "engine/ActivationFunction.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "mach/AutotuneSparsity.h"
#include "mach/DocumentIdDim.h"
#include "mach/MachConfig.h"
#include "mach/OutputSampling.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::mach {

namespace {

constexpr uint32_t kRebuildHashTables = 4;
constexpr uint32_t kReconstructHashFunctions = 100;

// The sizes handed on as 32-bit values, refused when they do not fit.
struct NarrowedSizes {
  uint32_t text_feature_dim;
  uint32_t n_buckets;
  uint32_t n_hashes;
  uint32_t n_buckets_to_eval;
};

// Runs before anything is allocated. A plain cast would turn 4294967296 into 0 and build a network
// of the wrong size without any error.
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

// The loss has to agree with the label values chosen in the constructor: softmax treats the
// buckets as one distribution, while sigmoid treats each bucket as its own yes-or-no target. An
// activation that parses but is neither of these is refused.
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
  // The output layer has one neuron per bucket, so a neuron's position is the bucket number that
  // the index uses.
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

}  // namespace

MachRetriever::MachRetriever(const MachConfig& config) {
  NarrowedSizes sizes = narrowSizes(config);
  auto index =
      dataset::mach::MachIndex::make(sizes.n_buckets, sizes.n_hashes, 0, config.index_seed());
  // The memory is given the same column names that the text transformation and the label
  // transformation write, so stored samples fit the layout of a training batch when
  // _add_mach_memory_samples runs. The id column is checked here, before the model is built.
  auto memory =
      data::MachMemory::make(kInputIndices, kInputValues, requireIdColumn(config), kBuckets,
                             config.max_memory_ids(), config.max_memory_samples_per_id());
  // The index and the memory are reached through the state, which is passed to the transformations
  // when they run, so they need no pointer of their own to either.
  _state = std::make_shared<data::State>(std::move(index), std::move(memory));
  _model = buildModel(config, sizes);

  _text_column = requireTextColumn(config);
  _id_column = requireIdColumn(config);

  _text_transform = std::make_shared<data::TextTokenizer>(
      _text_column, kInputIndices, kInputValues,
      automl::getTextTokenizerFromString(config.tokenizer()),
      automl::getTextEncoderFromString(config.contextual_encoding()), config.lowercase(),
      sizes.text_feature_dim);
  // Turns the ids of a row into bucket labels through the index in the state, so an id has to be
  // in the index before its row is used for training.
  _id_to_buckets = std::make_shared<data::MachLabel>(_id_column, kBuckets);
  _add_mach_memory_samples = std::make_shared<data::AddMachMemorySamples>();

  _vorn_input_columns = {data::OutputColumns(kInputIndices, kInputValues)};
  // Softmax targets must add up to one, so a row with 4 bucket labels gives each of them 0.25;
  // with sigmoid each of the 4 gets 1.0. The comparison ignores case.
  auto bucket_fill = ascii::toLower(config.output_activation()) == "softmax"
                         ? data::ValueFillType::SumToOne
                         : data::ValueFillType::Ones;
  // The order mirrors buildModel, where the bucket labels of the loss come before the extra id
  // labels. Swapping the two would feed ids to the loss.
  _vorn_label_columns = {data::OutputColumns(kBuckets, bucket_fill),
                         data::OutputColumns(_id_column, data::ValueFillType::Ones)};
  _all_vorn_columns = {kInputIndices, kInputValues, kBuckets, _id_column};

  _mach_sampling_threshold = config.mach_sampling_threshold();
  _n_buckets_to_eval = sizes.n_buckets_to_eval;
  _freeze_hash_tables_epoch = config.freeze_hash_tables_epoch();
}

void MachRetriever::updateSamplingStrategy() {
  // The namespace qualifier is required: inside this method the bare name would find the member
  // itself, which takes no arguments.
  mach::updateSamplingStrategy(*_model, index(), _mach_sampling_threshold);
}

}  // namespace kestrin::mach
