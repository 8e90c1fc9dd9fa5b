/*
 * Places, removes and trains documents for a MACH model, with optional balancing of bucket loads.
 * The featurizer turns documents into tensors, the model scores them, and topHashesForDoc merges
 * the candidate buckets of one document before the index takes it. With balancing on, all buckets
 * are candidates and an expected load computed before the inserts helps to choose among them. Each
 * method that changes the index then refreshes the sampling strategy.
 */
#include "automl/pax/BatchRows.h"
#include "automl/pax/mach/BucketScore.h"
#include "automl/pax/mach/IntegerLabel.h"
#include "automl/pax/mach/MachBackendSteps.h"
#include "automl/pax/mach/PAXMach.h"
#include "mach/BucketChoice.h"

namespace kestrin::automl::pax {

namespace {

// With load balancing every bucket may be chosen, by its load; otherwise
// only the best num_buckets_to_sample of every row.
uint32_t bucketsToSample(const dataset::mach::MachIndex& index,
                         std::optional<uint32_t> num_buckets_to_sample, bool load_balancing) {
  // With 1000 buckets and 8 hashes, balancing gives 1000 even if the caller asked for 50. Without
  // balancing the caller's 50 is used, or 8 if no number was given.
  return load_balancing ? index.numBuckets() : num_buckets_to_sample.value_or(index.numHashes());
}

// No value means that a row keeps all its buckets; a number limits it to that many of its best.
std::optional<uint32_t> candidatesPerRow(uint32_t num_to_sample, bool load_balancing) {
  return load_balancing ? std::nullopt : std::optional<uint32_t>(num_to_sample);
}

}  // namespace

// The featurizer does the inserting, so the sampling update has to be made here.
void PAXMach::insertNewDocIds(const DataSourcePtr& data) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
}

// Scores all batches before the first insert, because a document's rows may lie in different
// batches and the expected load needs the final number of documents.
void PAXMach::introduceDocuments(const DataSourcePtr& data,
                                 const std::vector<std::string>& strong_column_names,
                                 const std::vector<std::string>& weak_column_names,
                                 std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes, bool load_balancing,
                                 bool fast_approximation, bool /* verbose */,
                                 bool sort_random_hashes,
                                 const vorn::InterruptCheck& interrupt_check) {
  const auto index = machIndex();
  auto documents = _featurizer->introduceDocuments(data, strong_column_names, weak_column_names,
                                                   fast_approximation, kIntroduceBatchSize);
  const uint32_t num_to_sample = bucketsToSample(*index, num_buckets_to_sample, load_balancing);
  const auto per_row = candidatesPerRow(num_to_sample, load_balancing);

  DocumentEvidence evidence;
  for (const auto& [inputs, ids] : documents) {
    auto output = model()->forward(inputs, /* use_sparsity= */ false).at(0);
    // The ids arrive with their batch, and ids[row] names the document of output row number row.
    for (size_t row = 0; row < ids.size(); row++) {
      evidence.add(ids[row], mach::rowBuckets(output->getVector(row), per_row));
    }
    // Up to here the index is unchanged. An interrupt in the insert loop below keeps the documents
    // already placed.
    checkInterrupt(interrupt_check);
  }

  // Counts the entities as they will be after the inserts: 90 present and 10 new give 100. The
  // 64-bit operand keeps the sum from wrapping at 32 bits. It is computed once, so all documents
  // of the call are placed against the same target.
  const uint32_t expected_load =
      mach::expectedLoad(*index, uint64_t{evidence.ids.size()} + index->numEntities());
  for (uint32_t id : evidence.ids) {
    index->insert(id, topHashesForDoc(evidence.rows.at(id), num_to_sample, expected_load,
                                      num_random_hashes, load_balancing, sort_random_hashes));
    checkInterrupt(interrupt_check);
  }
  addBalancingSamples(data, strong_column_names, weak_column_names, std::nullopt);
  updateSamplingStrategy();
}

// The featurizer may turn the document into several rows, which introduceLabelImpl uses together
// as evidence for the one label.
void PAXMach::introduceDocument(const MapInput& document,
                                const std::vector<std::string>& strong_column_names,
                                const std::vector<std::string>& weak_column_names,
                                const Label& new_label,
                                std::optional<uint32_t> num_buckets_to_sample,
                                uint32_t num_random_hashes, bool load_balancing,
                                bool sort_random_hashes) {
  introduceLabelImpl(
      _featurizer->featurizeInputColdStart(document, strong_column_names, weak_column_names),
      new_label, num_buckets_to_sample, num_random_hashes, load_balancing, sort_random_hashes);
}

void PAXMach::introduceLabel(const MapInputBatch& samples, const Label& new_label,
                             std::optional<uint32_t> num_buckets_to_sample,
                             uint32_t num_random_hashes, bool load_balancing,
                             bool sort_random_hashes) {
  // Checked before featurizing, so an empty batch does not reach the featurizer. The shared method
  // below checks again, because a cold-start document arrives there without this test.
  checkHasRows(samples.size());
  introduceLabelImpl(_featurizer->featurizeInputBatch(samples), new_label, num_buckets_to_sample,
                     num_random_hashes, load_balancing, sort_random_hashes);
}

// Common end of introduceDocument and introduceLabel: every input row votes for the buckets of the
// same label. The index is written last, so a failure while scoring or choosing leaves it
// unchanged.
void PAXMach::introduceLabelImpl(const data::TensorList& inputs, const Label& new_label,
                                 std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes, bool load_balancing,
                                 bool sort_random_hashes) {
  // An empty tensor list counts as zero rows, since front() may not be called on it.
  checkHasRows(inputs.empty() ? 0 : inputs.front()->batchSize());
  auto output = model()->forward(inputs, /* use_sparsity= */ false).at(0);
  const auto index = machIndex();
  const uint32_t num_to_sample = bucketsToSample(*index, num_buckets_to_sample, load_balancing);
  const auto per_row = candidatesPerRow(num_to_sample, load_balancing);
  std::vector<mach::RowBuckets> evidence;
  evidence.reserve(output->batchSize());
  for (size_t row = 0; row < output->batchSize(); row++) {
    evidence.push_back(mach::rowBuckets(output->getVector(row), per_row));
  }
  // The 1 is the label about to be inserted: with 99 entities present the load is computed for
  // 100.
  const uint32_t expected_load = mach::expectedLoad(*index, uint64_t{1} + index->numEntities());
  auto hashes = topHashesForDoc(evidence, num_to_sample, expected_load, num_random_hashes,
                                load_balancing, sort_random_hashes);
  machIndex()->insert(integerLabel(new_label), hashes);
  updateSamplingStrategy();
}

// Passes the balancing settings through unchanged, so num_buckets_to_sample and expected_load must
// have been computed for the same load_balancing value.
std::vector<uint32_t> PAXMach::topHashesForDoc(const std::vector<mach::RowBuckets>& evidence,
                                               uint32_t num_buckets_to_sample,
                                               uint32_t expected_load, uint32_t num_random_hashes,
                                               bool load_balancing, bool sort_random_hashes) const {
  return mach::chooseBuckets<BucketScore, &BucketScore::votes>(
      *machIndex(), evidence, num_buckets_to_sample, expected_load, num_random_hashes,
      load_balancing, sort_random_hashes, "num_");
}

void PAXMach::forget(const Label& label) {
  const auto index = machIndex();
  index->erase(integerLabel(label));
  // Needs the index after the erase, as it is about what remains.
  warnIfEverythingForgotten(*index);
  updateSamplingStrategy();
}

void PAXMach::clearIndex() {
  machIndex()->clear();
  updateSamplingStrategy();
  // Balancing samples are optional. They go together with the index, so that none outlive the
  // entities just cleared.
  if (_balancing_samples) {
    _balancing_samples->clear();
  }
}

// One training step on given buckets. The featurizer supplies the label tensors complete, so they
// go to the model as they are.
BackendResult PAXMach::trainWithHashes(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeHashesTrainingBatch(batch);
  checkBatchRows(*model(), inputs, /* use_sparsity= */ true);
  model()->trainOnBatch(inputs, labels);
  // Applies the gradients that trainOnBatch has just computed, so it must come second.
  model()->updateParameters(learning_rate);
  return std::monostate{};
}

}  // namespace kestrin::automl::pax
