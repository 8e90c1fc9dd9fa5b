/*
 * Answers a text query with the closest known phrases. Training featurises the correct phrases,
 * and the source texts if there are some, and inserts them into a hash index under the phrase's
 * id; a query is featurised the same way, looked up, and the ids found are turned back into text.
 * The phrase vocabulary is shared by labelling and by that last step, so index and vocabulary
 * belong together. The n-gram sizes shape training and query features alike and must be set before
 * the inference featurizer is built. An optional spell checker expands a query into several
 * candidates, whose results are merged.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/reformulation/PAXQueryReformulation.h"

#include <fmt/format.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "automl/config/ConfigFile.h"
#include "automl/config/LshIndexConfig.h"
#include "automl/pax/InitializationMessage.h"
#include "automl/pax/LegacyFraming.h"
#include "automl/pax/reformulation/DefaultFlashIndex.h"
#include "automl/pax/reformulation/PhraseLabelBlock.h"
#include "automl/types/DataTypes.h"
#include "dataset/CsvParser.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/columns/MapBatchRef.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/loaders/DatasetLoader.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "engine/LegacySave.h"
#include "utils/ParallelLoop.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {

namespace {

constexpr size_t kDefaultTrainBatchSize = 10000;
// Evaluation and the spell checker's rows always come in batches of this.
constexpr size_t kFixedBatchSize = 10000;
constexpr size_t kLinesPerRead = 2048;
// The column the inference featurizer reads. Prediction samples must carry their text under this
// key, whatever the training columns are called.
constexpr const char* kPhraseKey = "phrase";
constexpr const char* kTopKMessage = "top_k is a required argument for query reformulation.";

// Takes the map by value because it erases the target to find what remains. With the target alone
// nothing remains and the result is empty, which later means training without source texts and no
// evaluation.
std::optional<std::string> findIncorrectColumn(ColumnDataTypes data_types,
                                               const std::string& target_name) {
  if (data_types.size() != 1 && data_types.size() != 2) {
    throw std::invalid_argument(
        "Only either target or source/target columns must be supplied to QueryReformulation.");
  }
  data_types.erase(target_name);
  if (data_types.empty()) {
    return std::nullopt;
  }
  const auto& [name, type] = *data_types.begin();
  if (!asText(type)) {
    throw std::invalid_argument(
        "Non target column should be vorn.types.text() in QueryReformulation.");
  }
  return name;
}

// Checks the sizes read by either way of loading. It sees unsigned values, so in effect it catches
// 0; the constructor tests its signed input itself.
void checkNGrams(const std::vector<uint32_t>& n_grams) {
  for (uint32_t n : n_grams) {
    if (n < 1) {
      throw std::invalid_argument("n_grams argument must contain only positive integers.");
    }
  }
}

// Counts whole milliseconds, so 1500.9 ms is reported as "1.5". The steady clock keeps a change of
// the system time from distorting the figure.
std::string secondsSince(std::chrono::steady_clock::time_point start) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
  return fmt::format("{}", static_cast<double>(milliseconds) * 0.001);
}

// The phrase id of a label vector: its first active index.
uint32_t phraseId(const VornVector& label) {
  // An empty vector has no first index to read.
  if (label.len == 0) {
    throw std::invalid_argument("A row has no phrase id.");
  }
  return label.neuronAt(0);
}

// Counts the queries whose true phrase id is anywhere among the predicted ids: {7, 2, 9} is a hit
// for label 2, and its rank does not matter. `labels` needs a row for each query.
uint32_t countCorrect(const std::vector<std::vector<uint32_t>>& predicted,
                      const VornBatch& labels) {
  // Bytes rather than std::vector<bool>, whose packed bits share memory: threads setting
  // neighbouring flags would race.
  std::vector<uint8_t> hit(predicted.size());
  parallel::forEach(predicted.size(), [&](size_t query) {
    hit[query] =
        std::ranges::find(predicted[query], phraseId(labels[query])) != predicted[query].end();
  });
  return static_cast<uint32_t>(std::ranges::count(hit, uint8_t{1}));
}

// Evaluation gets top_k from the call options, whereas predictBatch takes it as an argument of its
// own; both refuse a missing value with the same message.
uint32_t requiredTopK(const CallOptions& call_options) {
  const std::optional<uint32_t> top_k = call_options.top_k.read();
  if (!top_k) {
    throw std::invalid_argument(kTopKMessage);
  }
  return *top_k;
}

}  // namespace

PAXQueryReformulation::PAXQueryReformulation(const ColumnDataTypes& data_types,
                                             const std::string& target_name, char delimiter,
                                             const std::optional<std::string>& model_config,
                                             const ArgumentMap& options)
    : _incorrect_column_name(findIncorrectColumn(data_types, target_name)),
      _correct_column_name(target_name),
      _use_spell_checker(options.get<bool>("use_spell_checker", "boolean", false)),
      _delimiter(delimiter) {
  // `dataset_size` is read only without a configuration, and defaults to "medium".
  if (model_config) {
    // The parser is told to throw on malformed JSON and not to accept comments.
    _flash_index = config::lshLabelIndex(
        nlohmann::json::parse(config::readConfig(*model_config), nullptr, true, false), options);
  } else {
    _flash_index = defaultFlashIndex(options.get<std::string>("dataset_size", "string", "medium"));
  }
  if (_use_spell_checker) {
    // Exists only when asked for; elsewhere the flag alone decides whether this pointer is
    // dereferenced, so the two must agree.
    _symspell_backend = std::make_shared<SymPreTrainer>(3, 7, false);
  }
  _phrase_id_map = dataset::ThreadSafeVocabulary::make();
  if (options.contains("n_grams")) {
    // Given sizes replace the initial ones instead of adding to them.
    _n_grams.clear();
    for (int32_t n : options.get<std::vector<int32_t>>("n_grams", "List[int]")) {
      // Tested while still signed: stored as uint32_t, -1 would become 4294967295 and look
      // positive.
      if (n < 1) {
        throw std::invalid_argument("n_grams argument must contain only positive integers.");
      }
      _n_grams.push_back(n);
    }
  }
  // Reads the n-gram sizes, so it has to come after they are final.
  buildInferenceFeaturizer();
  printInitialization("Query Reformulation");
}

// Makes one block per n-gram size, all over the same column and in one group, so that they yield
// one input vector. Training and inference both come through here, which keeps a query's features
// comparable to the indexed ones. Text is lowercased, so "Hello" and "hello" are treated alike.
dataset::BlockGroup PAXQueryReformulation::inputBlocks(const std::string& column) const {
  std::vector<dataset::BlockPtr> blocks;
  for (uint32_t n : _n_grams) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        dataset::ColumnIdentifier(column), std::make_shared<dataset::CharKGramTokenizer>(n),
        std::make_shared<dataset::NGramEncoder>(1), /*lowercase=*/true, UINT32_MAX));
  }
  return dataset::BlockGroup(std::move(blocks), UINT32_MAX);
}

// Captures the sizes as they are now; changing them later without another call would leave queries
// featurised differently from the index. Queries come as maps keyed by column name, hence no
// header.
void PAXQueryReformulation::buildInferenceFeaturizer() {
  _inference_featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockGroup>{inputBlocks(kPhraseKey)}, /*has_header=*/false, ',',
      /*parallel=*/true);
}

// Takes the next line as the header, so the source must stand at its start. It is rewound before
// anything can throw, and callers can go on to read it from the top.
bool PAXQueryReformulation::containsColumn(const DataSourcePtr& data,
                                           const std::string& column) const {
  std::optional<std::string> header = data->nextLine();
  data->restart();
  if (!header) {
    throw std::invalid_argument("File '" + data->resourceName() + "' is empty.");
  }
  // Parsed with the file's delimiter, so the comparison is with whole fields: "source" does not
  // match a column named "source_text".
  for (const std::string& field : dataset::parseCsvLine(*header, _delimiter)) {
    if (field == column) {
      return true;
    }
  }
  return false;
}

// Reads `column` as input and the correct column as label. Labelling works on the shared phrase
// map, so loading can add phrases to it although this method is const.
PAXQueryReformulation::Datasets PAXQueryReformulation::loadData(const DataSourcePtr& data,
                                                                const std::string& column,
                                                                size_t batch_size,
                                                                bool verbose) const {
  std::vector<dataset::BlockGroup> groups;
  groups.push_back(inputBlocks(column));
  groups.emplace_back(std::vector<dataset::BlockPtr>{std::make_shared<PhraseLabelBlock>(
      dataset::ColumnIdentifier(_correct_column_name), _phrase_id_map)});
  auto featurizer =
      std::make_shared<dataset::TabularFeaturizer>(std::move(groups), true, _delimiter, true);
  // Order must be kept: train pairs the labels of one load with the inputs of another, and
  // evaluate pairs them with rows from loadPhrases. A seed is drawn all the same, which advances
  // the process-wide generator on each load.
  dataset::DatasetLoader loader(data, featurizer, /*shuffle=*/false,
                                dataset::DatasetShuffleConfig(64000, global_random::nextSeed()),
                                kLinesPerRead);
  std::vector<dataset::InMemoryDatasetPtr> datasets = loader.loadAll(batch_size, verbose);
  // The positions follow the order of the groups above: inputs first, labels second.
  return {datasets.at(0), datasets.at(1)};
}

// Loads the raw texts for the spell checker, renamed from `column` to the key the inference
// featurizer expects. Unshuffled batches of the fixed size line up with those evaluate loads for
// its labels.
std::vector<MapInputBatch> PAXQueryReformulation::loadPhrases(const DataSourcePtr& data,
                                                              const std::string& column) const {
  auto featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockGroup>{inputBlocks(column)}, true, _delimiter, true);
  dataset::DatasetLoader loader(data, featurizer, /*shuffle=*/false,
                                dataset::DatasetShuffleConfig(64000, global_random::nextSeed()),
                                kLinesPerRead);
  return loader.loadMapInputs(kFixedBatchSize, kPhraseKey, column);
}

// Inserts batch i of the inputs under the phrase ids of batch i of the labels. Both datasets must
// therefore come from the same rows, in the same order and with the same batch size.
void PAXQueryReformulation::addDataToIndex(const dataset::InMemoryDataset& inputs,
                                           const dataset::InMemoryDataset& labels,
                                           std::optional<ProgressBar>& bar) {
  for (size_t i = 0; i < inputs.numBatches(); i++) {
    const VornBatch& label_batch = labels.batches().at(i);
    std::vector<uint32_t> ids(label_batch.getBatchSize());
    // Each iteration writes its own slot, so the threads need no lock.
    parallel::forEach(ids.size(), [&](size_t j) { ids[j] = phraseId(label_batch[j]); });
    _flash_index->addBatch(inputs.batches()[i], ids);
    if (bar) {
      bar->increment();
    }
  }
}

// Training is insertion, not optimisation: there is one pass per text column, and learning rate,
// epochs, metrics, validation data and callbacks play no part. For a source "helo" with the target
// "hello" under id 5, both texts are inserted under 5, so a query close to either one can find the
// phrase.
BackendResult PAXQueryReformulation::train(const DataSourcePtr& data, float, uint32_t,
                                           const std::vector<std::string>&, const DataSourcePtr&,
                                           const std::vector<std::string>&,
                                           const std::vector<vorn::callbacks::CallbackPtr>&,
                                           TrainOptions options, const vorn::DistributedCommPtr&,
                                           const CallOptions&, const vorn::InterruptCheck&) {
  // Settled first because it reads the header and rewinds; a configured source column may still be
  // missing from this particular file, and then only the correct phrases are indexed.
  const bool has_source = _incorrect_column_name && containsColumn(data, *_incorrect_column_name);
  const size_t batch_size = options.batch_size.value_or(kDefaultTrainBatchSize);
  auto [inputs, labels] = loadData(data, _correct_column_name, batch_size, options.verbose);
  if (_use_spell_checker) {
    // The load above has read the source to its end, so it must be rewound before it is read
    // again.
    data->restart();
    // The checker learns from correct phrases only; source texts would teach it the misspellings.
    _symspell_backend->pretrain(loadPhrases(data, _correct_column_name));
  }

  std::optional<ProgressBar> bar;
  if (options.verbose) {
    // One step per inserted batch, and twice as many when the source texts follow.
    bar.emplace("train", inputs->numBatches() * (has_source ? 2 : 1));
  }
  const auto start = std::chrono::steady_clock::now();
  addDataToIndex(*inputs, *labels, bar);
  if (has_source) {
    data->restart();
    // The labels of the first load are reused below, which works because this load has the same
    // batch size and the same unshuffled order.
    auto source = loadData(data, *_incorrect_column_name, batch_size, /*verbose=*/false);
    addDataToIndex(*source.first, *labels, bar);
  }
  if (bar) {
    bar->close("train | time " + secondsSince(start) + "s | complete");
  }
  // There are no training metrics to report.
  return std::monostate();
}

// Reports the share of rows whose correct phrase is among the top_k results. The requested metric
// names and the sparse flag are ignored.
BackendResult PAXQueryReformulation::evaluate(const DataSourcePtr& data,
                                              const std::vector<std::string>&, bool, bool verbose,
                                              const CallOptions& call_options,
                                              const vorn::InterruptCheck&) {
  const uint32_t top_k = requiredTopK(call_options);
  // Both columns are needed: the source texts are the queries and the correct ones the expected
  // answers. Each check rewinds the data, so the next one sees the header again.
  if (!_incorrect_column_name || !containsColumn(data, *_incorrect_column_name) ||
      !containsColumn(data, _correct_column_name)) {
    throw std::invalid_argument(
        "Cannot evalate query reformulation without both source and target columns.");
  }
  // Labelling gives correct texts never seen in training phrase ids of
  // their own: they are not indexed, so they count as misses. Named, not
  // bound: clang cannot capture a structured binding in the counting lambda.
  const Datasets loaded = loadData(data, *_incorrect_column_name, kFixedBatchSize, verbose);
  const dataset::InMemoryDatasetPtr& inputs = loaded.first;
  const dataset::InMemoryDatasetPtr& labels = loaded.second;
  // Lets loadPhrases below read the rows again from the top.
  data->restart();

  std::optional<ProgressBar> bar;
  if (verbose) {
    bar.emplace("evaluate", inputs->numBatches());
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t correct = 0;
  uint64_t total = 0;
  // `batch` selects the labels that belong to the predictions, so it must be the index of the
  // batch that was queried.
  auto count = [&](const std::vector<std::vector<uint32_t>>& predicted, size_t batch) {
    if (bar) {
      bar->increment();
    }
    correct += countCorrect(predicted, labels->batches().at(batch));
    total += predicted.size();
  };
  if (_use_spell_checker) {
    // Correction needs text rather than hashed features, so the rows are loaded once more as maps.
    // They come in the same batch size and order, so rows[i] matches label batch i.
    const std::vector<MapInputBatch> rows = loadPhrases(data, *_incorrect_column_name);
    for (size_t i = 0; i < rows.size(); i++) {
      count(queryBatch(rows[i], top_k).first, i);
    }
  } else {
    for (size_t i = 0; i < inputs->numBatches(); i++) {
      // Without correction the features loaded above are queried directly, sparing a second
      // featurisation.
      count(_flash_index->query(inputs->batches()[i], top_k, false).first, i);
    }
  }
  // Three hits in four queries give 0.75.
  const float recall = static_cast<float>(correct) / static_cast<float>(total);
  if (bar) {
    bar->close(
        fmt::format("evaluate | recall={} | time {}s | complete", recall, secondsSince(start)));
  }
  return vorn::History{{"val_recall", {recall}}};
}

// Returns one list of ids and one of scores per row, in row order. With the spell checker a row
// becomes several candidate queries, which are looked up in one batch and then merged back into a
// single list per row.
hashing::LshLabelIndex::QueryResults PAXQueryReformulation::queryBatch(const MapInputBatch& rows,
                                                                       uint32_t top_k) const {
  auto featurize = [&](const MapInputBatch& queries) {
    // The batch refers to `queries`, so those must stay alive until featurisation is done. The
    // featurizer has a single block group, hence the first result.
    dataset::MapBatchRef batch(queries);
    return VornBatch(std::move(_inference_featurizer->featurizeBatch(batch).at(0)));
  };
  // Nothing to look up, so neither the featurizer nor the spell checker is run.
  if (rows.empty()) {
    return {};
  }
  if (!_use_spell_checker) {
    return _flash_index->query(featurize(rows), top_k, false);
  }
  // The candidates of all rows lie in one flat list, and offsets[row] is the end, exclusive, of
  // that row's part. Offsets {3, 5} give candidates 0 to 2 to row 0 and 3 to 4 to row 1.
  const CandidateQueries candidates = _symspell_backend->generateCandidateQueries(rows);
  const auto [ids, scores] = _flash_index->query(featurize(candidates.queries), top_k, false);
  hashing::LshLabelIndex::QueryResults results;
  size_t begin = 0;
  for (size_t row = 0; row < rows.size(); row++) {
    const size_t end = candidates.offsets.at(row);
    const std::vector<std::vector<uint32_t>> row_ids(ids.begin() + begin, ids.begin() + end);
    const std::vector<std::vector<float>> row_scores(scores.begin() + begin, scores.begin() + end);
    // Each candidate brought its own top_k results; merging takes top_k again so that the row gets
    // a single list.
    vorn::IndexValueArrays merged =
        SymPreTrainer::mergeCandidateResults(row_ids, row_scores, top_k);
    results.first.push_back(std::move(merged.indices));
    results.second.push_back(std::move(merged.values));
    // The next row's candidates start where this row's end.
    begin = end;
  }
  return results;
}

// Keeps the order of the ids, so phrase k of a row still belongs to score k. Rows are handled in
// parallel and each writes its own vector. An id without a string gives "[UNSEEN CLASS]".
std::vector<std::vector<std::string>> PAXQueryReformulation::idsToPhrases(
    const std::vector<std::vector<uint32_t>>& ids) const {
  std::vector<std::vector<std::string>> phrases(ids.size());
  parallel::forEach(ids.size(), [&](size_t row) {
    for (uint32_t id : ids[row]) {
      phrases[row].push_back(_phrase_id_map->getString(id, "[UNSEEN CLASS]"));
    }
  });
  return phrases;
}

// The result keeps the batch form, with one row.
BackendResult PAXQueryReformulation::predict(const MapInput& sample, bool sparse_inference,
                                             bool return_predicted_class,
                                             std::optional<uint32_t> top_k,
                                             const CallOptions& call_options) {
  return predictBatch({sample}, sparse_inference, return_predicted_class, top_k, call_options);
}

BackendResult PAXQueryReformulation::predictBatch(const MapInputBatch& samples, bool, bool,
                                                  std::optional<uint32_t> top_k,
                                                  const CallOptions&) {
  // Refused before any featurisation or lookup is done.
  if (!top_k) {
    throw std::invalid_argument(kTopKMessage);
  }
  auto [ids, scores] = queryBatch(samples, *top_k);
  return ScoredTexts{idsToPhrases(ids), std::move(scores)};
}

// An index answers the queries here, so there is no network to hand out.
vorn::ModelPtr PAXQueryReformulation::model() const {
  throw notSupported("accessing underlying model");
}

// Optional parts are left out when unset, and fromArchive treats their absence the same way. The
// inference featurizer is not stored, because it can be rebuilt from the n-gram sizes.
ar::ArchivePtr PAXQueryReformulation::toArchive(bool) const {
  auto map = ar::Map::make();
  map->set("type", ar::str("pax_query_reformulation"));
  map->set("flash_index", _flash_index->toArchive());
  map->set("phrase_id_map", _phrase_id_map->toArchive());
  if (_incorrect_column_name) {
    map->set("incorrect_column_name", ar::str(*_incorrect_column_name));
  }
  map->set("correct_column_name", ar::str(_correct_column_name));
  map->set("use_spell_checker", ar::boolean(_use_spell_checker));
  if (_symspell_backend) {
    map->set("symspell_backend", _symspell_backend->toArchive());
  }
  map->set("n_grams", ar::vecU32(_n_grams));
  map->set("delimiter", ar::character(_delimiter));
  return map;
}

std::unique_ptr<PAXQueryReformulation> PAXQueryReformulation::fromArchive(
    const ar::Archive& archive) {
  std::unique_ptr<PAXQueryReformulation> backend(new PAXQueryReformulation());
  backend->_flash_index = hashing::LshLabelIndex::fromArchive(*archive.get("flash_index"));
  backend->_phrase_id_map =
      dataset::ThreadSafeVocabulary::fromArchive(*archive.get("phrase_id_map"));
  backend->_incorrect_column_name = archive.getOpt<std::string>("incorrect_column_name");
  backend->_correct_column_name = archive.getAs<std::string>("correct_column_name");
  backend->_use_spell_checker = archive.getAs<bool>("use_spell_checker");
  backend->_n_grams = archive.getAs<std::vector<uint32_t>>("n_grams");
  backend->_delimiter = archive.getAs<char>("delimiter");
  // Decided by the entry, not by the flag; checkLoaded then refuses a set flag without a checker.
  if (archive.contains("symspell_backend")) {
    backend->_symspell_backend = std::make_shared<SymPreTrainer>(*archive.get("symspell_backend"));
  }
  // The order matters: sizes are checked before blocks are made from them, and checkLoaded
  // requires the featurizer to be there.
  checkNGrams(backend->_n_grams);
  backend->buildInferenceFeaturizer();
  backend->checkLoaded();
  return backend;
}

// train and queryBatch go by the flag and dereference the checker without a test, so a set flag
// with a null pointer has to be stopped here. The same holds for the index, featurizer and
// vocabulary.
void PAXQueryReformulation::checkLoaded() const {
  if (_use_spell_checker && !_symspell_backend) {
    throw std::invalid_argument(
        "Corrupt archive: a query reformulation model uses a spell checker but holds none.");
  }
  if (!_flash_index || !_inference_featurizer || !_phrase_id_map) {
    throw std::invalid_argument(
        "Corrupt archive: a query reformulation model lacks its index, featurizer or "
        "vocabulary.");
  }
}

// Present because cereal expects a save beside the load; storing goes through toArchive.
template <class Archive>
void PAXQueryReformulation::save(Archive&, uint32_t) const {
  vorn::refuseLegacySave();
}

// Reads the older binary layout, in which position alone identifies a field, so the order of the
// reads must not change. Unlike fromArchive, it takes the inference featurizer from the archive
// instead of rebuilding it.
template <class Archive>
void PAXQueryReformulation::load(Archive& archive, uint32_t version) {
  archive(cereal::base_class<PAXBackend>(this));
  legacyBackendFraming(archive, version, "PAX_QUERY_REFORMULATION");
  archive(_flash_index, _inference_featurizer, _phrase_id_map, _incorrect_column_name,
          _correct_column_name, _delimiter, _n_grams, _use_spell_checker);
  // The checker is in the stream only when the flag is set, so the flag has to be read first;
  // reading it regardless would consume bytes that are not there.
  if (_use_spell_checker) {
    archive(_symspell_backend);
  }
  checkNGrams(_n_grams);
  checkLoaded();
}

}  // namespace kestrin::automl::pax

// Archives identify the type by this string, so it must stay as it is even if the class moves.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::automl::pax::PAXQueryReformulation,
                               "kestrin::automl::pax::PAXQueryReformulation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::automl::pax::PAXBackend,
                                     kestrin::automl::pax::PAXQueryReformulation)
