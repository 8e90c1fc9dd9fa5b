/*
 * Changes which documents a text retrieves, in two ways. `introduce` leaves the model's weights
 * alone and writes new ids into the index, under buckets chosen from the model's scores of the
 * documents' own texts. `upvote` and `associate` instead make labelled rows and hand them to
 * `trainWithBalancing`, which mixes in stored samples and updates the model. Seeds come from one
 * global sequence, so the order of checks, draws and model runs is part of the behaviour: moving a
 * draw changes the results of those after it. Size estimates run before the large copies they are
 * meant to guard.
 */
#include "mach/MachRetriever.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <stdexcept>

#include "data/TensorConversion.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/MachMemory.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"
#include "data/transformations/text/StringConcat.h"
#include "mach/BucketChoice.h"
#include "mach/BucketStat.h"
#include "mach/DocumentIdDim.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::mach {

namespace {

// What a row copied for training takes besides its lists and texts: its
// slot in every column (a list, a text, an id) and in the repeated and
// shuffled orders, and its entries in the tensors.
constexpr uint64_t kCopiedRowBytes = 384;

}  // namespace

// Adds the fixed cost of the rows to the held lists, then multiplies by the copies. For 2 copies
// of 10 rows with 1000 bytes in all and 3 held, that is 2 * (10 * 384 + 1000 * 3) = 13680 bytes.
uint64_t MachRetriever::checkedTrainingBytes(uint64_t copies, uint64_t num_rows, uint64_t row_bytes,
                                             uint64_t held, const std::string& name) {
  const uint64_t slots = util::arrayBytes({num_rows}, kCopiedRowBytes, name);
  const uint64_t lists = util::arrayBytes({row_bytes}, held, name);
  return util::checkedArrayBytes({copies}, slots + lists, name);
}

// Counts list entries and text characters only; the fixed cost per row is added by
// `checkedTrainingBytes`. A row with 5 indices, 5 values and the text "hello" counts 20 + 20 + 6 =
// 46 bytes.
uint64_t MachRetriever::featureBytes(const data::ColumnMap& columns) const {
  uint64_t bytes = 0;
  auto add_lists = [&](const std::string& name, uint64_t element_bytes) {
    // Columns that are not there yet count as nothing. `associationSamples` measures its rows
    // before it sets their labels, so it has to add the label bytes itself.
    if (!columns.containsColumn(name)) {
      return;
    }
    auto column = columns.getColumn(name);
    if (auto lists = std::dynamic_pointer_cast<data::ArrayColumnBase<uint32_t>>(column)) {
      for (size_t row = 0; row < lists->numRows(); row++) {
        bytes += lists->row(row).size() * element_bytes;
      }
    } else if (auto values = std::dynamic_pointer_cast<data::ArrayColumnBase<float>>(column)) {
      for (size_t row = 0; row < values->numRows(); row++) {
        bytes += values->row(row).size() * element_bytes;
      }
    }
  };
  for (const auto* records : {&_vorn_input_columns, &_vorn_label_columns}) {
    for (const auto& record : *records) {
      add_lists(record.indices(), sizeof(uint32_t));
      if (record.values()) {
        add_lists(*record.values(), sizeof(float));
      }
    }
  }
  if (columns.containsColumn(_text_column)) {
    if (auto texts = std::dynamic_pointer_cast<data::ValueColumnBase<std::string>>(
            columns.getColumn(_text_column))) {
      for (size_t row = 0; row < texts->numRows(); row++) {
        bytes += texts->value(row).size() + 1;
      }
    }
  }
  return bytes;
}

// The memory keeps the samples of erased documents: they can still be drawn
// as balancing samples.
void MachRetriever::erase(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    index()->erase(id);
  }
}

void MachRetriever::clear() { index()->clear(); }

void MachRetriever::introduce(const data::ColumnMapIteratorPtr& data,
                              const std::vector<std::string>& strong_cols,
                              const std::vector<std::string>& weak_cols, bool text_augmentation,
                              std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
                              bool load_balancing, bool sort_random_hashes) {
  // A map is fully indexed before the next one is read, so an id that comes back in a later map is
  // found as a duplicate. When a later map fails, the documents of the earlier ones stay in the
  // index.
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
  // Must come before the texts are made: augmentation can give one document several rows with the
  // same id, which this check would refuse. It also rejects a bad request before a seed is drawn
  // or the index is changed.
  checkNoDuplicateIds(columns);
  // Counted before augmentation, because the expected load depends on documents and not on their
  // augmented rows.
  const uint64_t num_new_ids = columns.numRows();
  // A map without rows draws its seed and then fails in the tensor conversion.
  auto texts = documentTexts(strong_cols, weak_cols, text_augmentation);
  columns = texts->apply(std::move(columns), *_state);
  // Read after the transformation, so that row i of the ids belongs to row i of the model's
  // output.
  auto ids = columns.getValueColumn<uint32_t>(_id_column);
  auto output = scoreBuckets(columns, /* use_sparsity= */ false);

  const auto& mach_index = index();
  // Load balancing considers all the buckets and ignores `n_buckets_to_sample`. Otherwise the
  // given number is used, or the number of hashes when none is given.
  uint32_t num_to_sample = load_balancing ? mach_index->numBuckets()
                                          : n_buckets_to_sample.value_or(mach_index->numHashes());
  auto per_id = topBucketsPerId(
      *output, *ids, load_balancing ? std::nullopt : std::optional<uint32_t>(num_to_sample));

  // Computed once, before the first insert, for the index as it will be with the whole map in it.
  // Inside the loop, `numEntities` would already include some of the new ids and they would be
  // counted twice.
  const uint32_t expected_load = expectedLoad(*mach_index, mach_index->numEntities() + num_new_ids);
  // Goes through the ids in first-row order and not through the hash map, whose order is
  // unspecified: each insert changes the loads that the next choice sees, so the order affects the
  // buckets.
  for (uint32_t id : per_id.ids) {
    mach_index->insert(id, sampleBuckets(per_id.rows.at(id), num_to_sample, expected_load,
                                         n_random_hashes, load_balancing, sort_random_hashes));
  }
  // Runs after the last insert, since it depends on how much of the index is filled.
  updateSamplingStrategy();
}

data::TransformationPtr MachRetriever::documentTexts(const std::vector<std::string>& strong_cols,
                                                     const std::vector<std::string>& weak_cols,
                                                     bool text_augmentation) const {
  if (text_augmentation) {
    // Only this branch draws a seed; joining the columns takes nothing from the global sequence.
    return std::make_shared<data::ColdStartTextAugmentation>(
        strong_cols, weak_cols, _text_column, data::ColdStartConfig(), global_random::nextSeed());
  }
  // Weak columns go first: weak {"body"} and strong {"title"} are joined as body, then title.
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
    // The insert runs first, so a repeat within the columns is found without asking the index.
    // With ids 4, 9, 4 and an index without them, the third row fails; if the index already holds
    // 9, the second does.
    if (!seen.insert(id).second || mach_index->contains(id)) {
      throw std::invalid_argument("Found duplicate ID " + std::to_string(id));
    }
  }
}

// Groups the output rows by document, so that a document with several augmented rows gets one
// choice of buckets from all of them. Ids 7, 7, 3 give the id list 7, 3, with two entries under 7
// and one under 3. The output needs a row for each id row.
MachRetriever::BucketsPerId MachRetriever::topBucketsPerId(
    const vorn::Tensor& output, const data::ValueColumnBase<uint32_t>& ids,
    std::optional<uint32_t> k) {
  BucketsPerId per_id;
  for (size_t row = 0; row < ids.numRows(); row++) {
    RowBuckets buckets = rowBuckets(output.getVector(row), k);
    uint32_t id = ids.value(row);
    auto [entry, inserted] = per_id.rows.try_emplace(id);
    if (inserted) {
      per_id.ids.push_back(id);
    }
    entry->second.push_back(std::move(buckets));
  }
  return per_id;
}

// Only chooses; the caller inserts the result. It reads the index as it is at the time of the
// call, so the same rows can get other buckets after another document has been inserted.
std::vector<uint32_t> MachRetriever::sampleBuckets(const std::vector<RowBuckets>& rows,
                                                   uint32_t num_to_sample, uint32_t expected_load,
                                                   uint32_t n_random_hashes, bool load_balancing,
                                                   bool sort_random_hashes) const {
  return chooseBuckets<BucketStat, &BucketStat::count>(*index(), rows, num_to_sample, expected_load,
                                                       n_random_hashes, load_balancing,
                                                       sort_random_hashes, "n_");
}

void MachRetriever::upvote(data::ColumnMap upvotes, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                           size_t batch_size) {
  util::validateLearningRate(learning_rate, epochs);
  data::Pipeline labelled({_text_transform, _id_to_buckets});
  auto columns = labelled.apply(std::move(upvotes), *_state);
  // Taken here because the columns are moved into the training call below, and the number of
  // balancing samples depends on the original rows, not on their copies.
  const uint64_t num_rows = columns.numRows();
  // The rows are repeated from the featurized request and converted to
  // tensors beside the repeated rows, their bucket lists with a value each.
  checkedTrainingBytes(n_upvote_samples, num_rows, featureBytes(columns), 3, "n_upvote_samples");
  // With 3 rows, 16 up-vote samples and 4 balancing samples, this asks for 48 copied rows and 12
  // stored ones.
  trainWithBalancing(std::move(columns), n_upvote_samples, num_rows * n_balancing_samples, epochs,
                     batch_size, learning_rate);
}

void MachRetriever::associate(data::ColumnMap sources, data::ColumnMap targets, uint32_t n_buckets,
                              uint32_t n_association_samples, uint32_t n_balancing_samples,
                              float learning_rate, uint32_t epochs, bool force_non_empty,
                              size_t batch_size) {
  // Before the association samples draw their seed.
  util::validateLearningRate(learning_rate, epochs);
  // Counted before the targets are moved away.
  const uint64_t num_targets = targets.numRows();
  auto samples = associationSamples(std::move(sources), std::move(targets), n_buckets,
                                    n_association_samples, force_non_empty);
  // One copy is enough, because `associationSamples` has already made a row for each sample. With
  // 2 targets, 3 association samples and 4 balancing samples, 6 rows are trained together with 8
  // requested from the memory.
  trainWithBalancing(std::move(samples), 1, n_balancing_samples * num_targets, epochs, batch_size,
                     learning_rate);
}

data::ColumnMap MachRetriever::associationSamples(data::ColumnMap sources, data::ColumnMap targets,
                                                  uint32_t n_buckets,
                                                  uint32_t n_association_samples,
                                                  bool force_non_empty) {
  const auto& mach_index = index();
  // The pool has at least as many buckets as there are hashes, so a small `n_buckets` gives
  // samples of one target different labels. With 7 hashes and `n_buckets` 4, each sample takes 4
  // of up to 7; with `n_buckets` 10, each takes the whole pool.
  uint32_t pool_size = std::max(n_buckets, mach_index->numHashes());
  auto pools =
      predictBuckets(std::move(targets), /* use_sparsity= */ false, pool_size, force_non_empty);
  auto source_texts = sources.getValueColumn<std::string>(_text_column);

  // One generator serves all the samples, so their choices differ within a target. It is seeded
  // after the targets have been scored.
  std::mt19937 generator(global_random::nextSeed());
  // Every sample of a source has the source's features, so each source that
  // has a target is featurized once and its samples copy it.
  std::vector<std::string> paired_texts;
  // The smaller count leaves out sources without a target, and keeps this loop within bounds when
  // there are too few sources; that case fails in the sampling loop below.
  for (size_t source = 0; source < std::min(pools.size(), source_texts->numRows()); source++) {
    paired_texts.push_back(source_texts->value(source));
  }
  auto featurized = _text_transform->applyStateless(data::ColumnMap(
      {{_text_column, data::ValueColumn<std::string>::make(std::move(paired_texts))}}));
  // Each sample's labels; the training repeats the samples once more, beside
  // them, before the tensors are made.
  const uint64_t label_bytes =
      sizeof(std::vector<uint32_t>) + uint64_t{std::min(n_buckets, pool_size)} * sizeof(uint32_t);
  checkedTrainingBytes(n_association_samples, featurized.numRows(),
                       featureBytes(featurized) + featurized.numRows() * label_bytes, 4,
                       "n_association_samples");

  std::vector<size_t> positions;
  std::vector<std::vector<uint32_t>> labels;
  for (size_t target = 0; target < pools.size(); target++) {
    const auto& pool = pools[target];
    // A pool can hold fewer buckets than asked for, for instance when only non-empty ones qualify,
    // so the count is limited for each target.
    auto count = std::min(n_buckets, static_cast<uint32_t>(pool.size()));
    for (uint32_t sample = 0; sample < n_association_samples; sample++) {
      auto& chosen = labels.emplace_back();
      random::sample(pool, count, std::back_inserter(chosen), generator);
      // A target without a source is refused where it is reached.
      source_texts->value(target);
      // Row i of the featurized texts is source i, so the target number also selects the features.
      // Two targets with 3 samples each give 0, 0, 0, 1, 1, 1, in step with the labels.
      positions.push_back(target);
    }
  }

  size_t num_rows = positions.size();
  auto samples = featurized.permute(positions);
  samples.setColumn(kBuckets,
                    data::ArrayColumn<uint32_t>::make(std::move(labels), mach_index->numBuckets()));
  // The id 0 is a filler: these rows get their labels from the buckets chosen above, not from
  // looking up a document.
  samples.setColumn(_id_column,
                    data::ValueColumn<uint32_t>::make(std::vector<uint32_t>(num_rows, 0), kIdDim));
  return samples;
}

// Shared last stage of `upvote` and `associate`; the columns must already hold features and
// labels. Sampling, shuffling and tensor conversion happen once, so every epoch sees the same
// batches in the same order. With zero epochs the model is not updated, but the shuffle still
// draws its seed.
void MachRetriever::trainWithBalancing(data::ColumnMap columns, uint32_t n_copies,
                                       uint64_t n_balancing, uint32_t epochs, size_t batch_size,
                                       float learning_rate) {
  const auto& machine_memory = memory();
  // Each drawn sample joins the rows and is shuffled and converted with
  // them.
  if (n_balancing > 0) {
    // Nothing is known yet about which samples will be drawn, so each is counted at the size of
    // the largest one stored.
    checkedTrainingBytes(n_balancing, 1, machine_memory->largestSampleBytes() + sizeof(uint32_t), 3,
                         "n_balancing_samples");
  }
  auto balancing = machine_memory->balancingSamples(n_balancing);

  // Holds the source row of each copy: 2 rows with 3 copies give 0, 0, 0, 1, 1, 1. With zero
  // copies the list is empty, so the division by `n_copies` is never reached.
  std::vector<size_t> repeated(columns.numRows() * n_copies);
  for (size_t i = 0; i < repeated.size(); i++) {
    repeated[i] = i / n_copies;
  }
  // Both sides are reduced to the same columns, so that the stored samples can be appended to the
  // rows.
  auto rows = columns.permute(repeated).selectColumns(_all_vorn_columns);
  if (balancing) {
    auto samples = balancing->selectColumns(_all_vorn_columns);
    rows = rows.concat(samples);
  }
  // Without the shuffle, copies of one row would sit next to each other and the stored samples
  // would all come last, so many batches would hold only one kind of row.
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

void MachRetriever::upvote(const std::vector<std::string>& queries,
                           const std::vector<uint32_t>& ids, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                           size_t batch_size) {
  // The vectors are copied because the columns take ownership of their data and the caller keeps
  // its own. The id column is given the dimension that bounds valid document ids.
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
  // Wraps both lists under the text column and leaves the checks and the pairing by position to
  // the column form.
  associate(textColumns(sources), textColumns(targets), n_buckets, n_association_samples,
            n_balancing_samples, learning_rate, epochs, force_non_empty, batch_size);
}

}  // namespace kestrin::mach
