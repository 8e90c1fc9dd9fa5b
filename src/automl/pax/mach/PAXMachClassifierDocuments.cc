/*
 * Places documents in a MACH index by the buckets the model scores highest for their text, removes
 * them again, and trains or predicts on bucket ids directly. Both ways of introducing share one
 * course: a forward pass, mach::rowBuckets for each row, topHashesForDoc to merge the rows of one
 * document, then an insert. Introducing a document leaves the model's weights alone;
 * trainWithHashes is the method that updates them. The index is reached through machIndex(), and
 * each method here that changes it calls updateSamplingStrategy afterwards.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/ColdStartSources.h"
#include "automl/pax/BatchRows.h"
#include "automl/pax/ClassificationHead.h"
#include "automl/pax/mach/BucketScore.h"
#include "automl/pax/mach/IntegerLabel.h"
#include "automl/pax/mach/MachBackendSteps.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "engine/train/DatasetConversion.h"
#include "mach/BucketChoice.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {

namespace {

// The first id of a cold-start row's label text. Ids are uint32, so a sign
// would only turn a negative id into another document.
uint32_t documentId(const std::string& label_text) {
  const int32_t id = util::parseInt32Prefix(label_text);
  // The test has to come before the cast below, which would turn -1 into 4294967295.
  if (id < 0) {
    throw std::invalid_argument("Invalid document id '" + std::to_string(id) +
                                "': document ids cannot be negative.");
  }
  return static_cast<uint32_t>(id);
}

// This backend never balances bucket loads, so no load is expected.
constexpr uint32_t kNoExpectedLoad = 0;

}  // namespace

// Works in two passes: the first scores all rows and groups their buckets by document id, the
// second chooses buckets and inserts. A document whose rows are spread over several batches is
// therefore placed with all its rows voting together.
void PAXMachClassifier::introduceDocuments(const DataSourcePtr& data,
                                           const std::vector<std::string>& strong_column_names,
                                           const std::vector<std::string>& weak_column_names,
                                           std::optional<uint32_t> num_buckets_to_sample,
                                           uint32_t num_random_hashes, bool /* load_balancing */,
                                           bool fast_approximation, bool verbose,
                                           bool sort_random_hashes,
                                           const vorn::InterruptCheck& interrupt_check) {
  const cold_start::ColdStartMetaDataPtr metadata = coldStartMetaData();
  // The source stays in use to the end: it feeds the loader, its label column gives the ids, and
  // addBalancingSamples takes it once the index is filled.
  const auto source =
      fast_approximation
          ? cold_start::concatenatedColdStartSource(data, strong_column_names, weak_column_names,
                                                    _dataset_factory, metadata)
          : cold_start::preprocessColdStartTrainSource(data, strong_column_names, weak_column_names,
                                                       _dataset_factory, metadata, std::nullopt);
  const vorn::ModelPtr& model = _classifier->model();
  // The loader yields no labels, so the document ids are read from the source's label column
  // instead.
  auto batches = vorn::convertDatasets(
      _dataset_factory->makeLabellessDatasetLoader(source)->loadAll(kIntroduceBatchSize, verbose),
      model->inputDims(), /* copy= */ false);

  const auto index = machIndex();
  const uint32_t num_to_sample = num_buckets_to_sample.value_or(index->numHashes());
  const std::optional<ClassificationHead> head = ClassificationHead::fromModel(model);
  const auto& label_texts = *source->labelColumn();
  DocumentEvidence evidence;
  // Runs on across batches, while row restarts at 0 in each. With batches of 2 and 3 rows, row 0
  // of the second batch takes the id of source row 2. The pairing holds only while the loader
  // keeps the source's row order.
  size_t source_row = 0;
  for (const vorn::TensorList& inputs : batches) {
    // Without a classification head the whole model runs. Sparsity is off there, so that no bucket
    // is left out of the ranking.
    vorn::TensorPtr output =
        head ? head->forward(inputs) : model->forward(inputs, /* use_sparsity= */ false).at(0);
    for (size_t row = 0; row < output->batchSize(); row++) {
      evidence.add(documentId(label_texts.value(source_row++)),
                   mach::rowBuckets(output->getVector(row), num_to_sample));
    }
    // An exception here leaves the index as it was, since inserting starts after the last batch.
    // In the loop below, documents inserted before an interrupt stay in the index.
    checkInterrupt(interrupt_check);
  }

  for (uint32_t id : evidence.ids) {
    index->insert(id, topHashesForDoc(evidence.rows.at(id), num_to_sample, num_random_hashes,
                                      sort_random_hashes));
    checkInterrupt(interrupt_check);
  }
  addBalancingSamples(source);
  updateSamplingStrategy();
}

// Augmentation can turn one document into several texts. Each becomes a row holding just the text
// column, and introduceLabel treats all of them as evidence for new_label. textColumnName throws
// first if the model is not set up with a single text input column.
void PAXMachClassifier::introduceDocument(const MapInput& document,
                                          const std::vector<std::string>& strong_column_names,
                                          const std::vector<std::string>& weak_column_names,
                                          const Label& new_label,
                                          std::optional<uint32_t> num_buckets_to_sample,
                                          uint32_t num_random_hashes, bool /* load_balancing */,
                                          bool sort_random_hashes) {
  const std::string text_column = textColumnName();
  const data::ColdStartTextAugmentation augmentation(strong_column_names, weak_column_names,
                                                     text_column, data::ColdStartConfig{},
                                                     global_random::nextSeed());
  MapInputBatch rows;
  for (std::string& text : augmentation.augmentMapInput(document)) {
    rows.push_back({{text_column, std::move(text)}});
  }
  introduceLabel(rows, new_label, num_buckets_to_sample, num_random_hashes,
                 /* load_balancing= */ false, sort_random_hashes);
}

// All samples describe the same new label. The index changes only after scoring and choosing are
// done, so a failure in either leaves it untouched.
void PAXMachClassifier::introduceLabel(const MapInputBatch& samples, const Label& new_label,
                                       std::optional<uint32_t> num_buckets_to_sample,
                                       uint32_t num_random_hashes, bool /* load_balancing */,
                                       bool sort_random_hashes) {
  checkHasRows(samples.size());
  vorn::TensorPtr output = forward(samples, /* sparse_inference= */ false);
  // By default a row offers as many candidates as an entity has hashes: with 8 hashes, its 8 best
  // buckets.
  const uint32_t num_to_sample = num_buckets_to_sample.value_or(machIndex()->numHashes());
  std::vector<mach::RowBuckets> evidence;
  evidence.reserve(output->batchSize());
  for (size_t row = 0; row < output->batchSize(); row++) {
    evidence.push_back(mach::rowBuckets(output->getVector(row), num_to_sample));
  }
  auto hashes = topHashesForDoc(evidence, num_to_sample, num_random_hashes, sort_random_hashes);
  machIndex()->insert(integerLabel(new_label), hashes);
  updateSamplingStrategy();
}

// Merges the rows' candidates into the final buckets of one document. The load arguments are
// constants, which is why the load_balancing flag of the public methods has no effect here.
std::vector<uint32_t> PAXMachClassifier::topHashesForDoc(
    const std::vector<mach::RowBuckets>& evidence, uint32_t num_buckets_to_sample,
    uint32_t num_random_hashes, bool sort_random_hashes) const {
  return mach::chooseBuckets<BucketScore, &BucketScore::votes>(
      *machIndex(), evidence, num_buckets_to_sample, kNoExpectedLoad, num_random_hashes,
      /* load_balancing= */ false, sort_random_hashes, "num_");
}

void PAXMachClassifier::forget(const Label& label) {
  const auto& index = machIndex();
  // Erasing comes first so that the warning and the sampling update both see the index without
  // this label.
  index->erase(integerLabel(label));
  warnIfEverythingForgotten(*index);
  updateSamplingStrategy();
}

void PAXMachClassifier::clearIndex() {
  machIndex()->clear();
  updateSamplingStrategy();
  if (_rlhf_sampler) {
    _rlhf_sampler->clear();
  }
}

// Takes one training step on a batch whose targets are already buckets, so the index is not
// consulted to translate labels.
BackendResult PAXMachClassifier::trainWithHashes(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _pre_hashed_dataset_factory->featurizeTrainingBatch(batch);
  // The model expects label ids as a second label tensor, which a batch of bare buckets cannot
  // supply. The placeholder fills that slot and must follow the bucket labels.
  labels.push_back(labelIdPlaceholder(batch.size()));
  const vorn::ModelPtr& model = _classifier->model();
  // Checked before trainOnBatch so that a rejected batch changes no parameters.
  checkBatchRows(*model, inputs, /* use_sparsity= */ true);
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return std::monostate{};
}

BackendResult PAXMachClassifier::predictHashes(const MapInput& sample, bool sparse_inference,
                                               bool force_non_empty,
                                               std::optional<uint32_t> num_hashes) {
  // The sample travels as a batch of one; the single flag records that the result belongs to one
  // sample and not to a batch.
  return IdLists{predictHashesImpl({sample}, sparse_inference, force_non_empty, num_hashes),
                 /* single= */ true};
}

BackendResult PAXMachClassifier::predictHashesBatch(const MapInputBatch& samples,
                                                    bool sparse_inference, bool force_non_empty,
                                                    std::optional<uint32_t> num_hashes) {
  return IdLists{predictHashesImpl(samples, sparse_inference, force_non_empty, num_hashes),
                 /* single= */ false};
}

// The tensor needs one row per input row and the width of the model's second label dimension to be
// accepted beside the bucket labels.
vorn::TensorPtr PAXMachClassifier::labelIdPlaceholder(size_t batch_size) const {
  // Tensor entries start at zero: neuron 0 with activation 0 in every row.
  return vorn::Tensor::sparse(batch_size, _classifier->model()->labelDims().at(1), 1);
}

}  // namespace kestrin::automl::pax
