/*
 * Trains query reformulation backends on small CSV files and checks their answers, their phrase
 * ids, the arguments they refuse and the forms they load from. Rows go from writeCsv through a
 * file source into trainOn, and ask then queries the same backend. Internal state such as the
 * index and the id map is read from the tree that toArchive returns. The two Legacy structs write
 * a binary body field by field, which legacyBytes wraps in a class header and fromLegacy reads
 * back as a backend. Hash functions come from a process-wide generator, so a seed must be set
 * before a backend is built.
 */
#include "archive/BinaryArchives.h"
#include "automl/pax/BackendFixtures.h"

#include "automl/pax/reformulation/PAXQueryReformulation.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/vector.hpp>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "archive/Serialization.h"
#include "automl/config/ConfigFile.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/TextDataType.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/FileDataSource.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "utils/random/GlobalRandom.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax {

// The fields of the older binary form, after its polymorphic header, as
// earlier versions wrote them.
struct LegacySpellChecker {
  std::map<std::string, int64_t> words;
  std::map<int32_t, std::vector<std::string>> deletes;

  // The binary form holds no field names, so the order and the exact integer widths here are the
  // format. Changing int32_t to int64_t anywhere would shift everything after it.
  template <class Archive>
  void save(Archive& archive) const {
    // The deletes go out behind a shared pointer, for which cereal writes a pointer id before the
    // map, while the words are written directly as a map.
    archive(int32_t{82765}, int32_t{3}, int32_t{7}, int64_t{1}, uint32_t{0x03FFFFFC}, int32_t{0},
            int32_t{8}, std::make_shared<std::map<int32_t, std::vector<std::string>>>(deletes),
            words, std::map<std::string, int64_t>{}, int32_t{3}, int32_t{7}, false);
  }
};

// Mirrors the fields of the binary body in the order they are read. The index must be set before
// saving because save dereferences it; the spell checker may stay null, which LegacySpellChecker
// uses to build a body that has to be refused.
struct LegacyQueryReformulationBody {
  std::shared_ptr<hashing::LshLabelIndex> flash_index;
  std::shared_ptr<dataset::TabularFeaturizer> featurizer;
  dataset::ThreadSafeVocabularyPtr vocabulary;
  std::optional<std::string> incorrect;
  std::string correct;
  char delimiter = ',';
  std::vector<uint32_t> n_grams;
  bool use_spell_checker = false;
  std::shared_ptr<LegacySpellChecker> spell_checker;

  // The second parameter is the class version that cereal passes in, and it makes cereal write
  // that version ahead of the body. The number comes from CEREAL_CLASS_VERSION below.
  template <class Archive>
  void save(Archive& archive, uint32_t) const {
    archive(libraryVersion);
    // A unique pointer: a presence byte, then the index's fields.
    archive(uint8_t{1}, *flash_index);
    archive(featurizer, vocabulary, incorrect, correct, delimiter, n_grams, use_spell_checker);
    // The spell checker is present only when the flag just written is true, so a body without one
    // ends at the flag. With the flag set and a null pointer, cereal writes a null pointer id
    // instead of an object.
    if (use_spell_checker) {
      archive(spell_checker);
    }
  }
};

}  // namespace kestrin::automl::pax

// The macro specialises a cereal template, so it has to stand at global scope and before the first
// use of the type in an archive. That is why the namespace is closed and opened again around it.
CEREAL_CLASS_VERSION(kestrin::automl::pax::LegacyQueryReformulationBody, 1)

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

DataTypePtr text() { return std::make_shared<TextDataType>("char-4", "none", true); }

// The target column is "correct" and the source column is "incorrect". The CSV headers and the
// expected errors in the tests rely on these two names.
ColumnDataTypes sourceAndTarget() { return {{"correct", text()}, {"incorrect", text()}}; }

// The smallest of the three index sizes. ConstructionOptions below shows what the word selects: 64
// tables, a range of 10000 and a reservoir of 128.
ArgumentMap smallIndex(bool spell_checker) {
  ArgumentMap options;
  options.set("dataset_size", std::string("small"));
  options.set("use_spell_checker", spell_checker);
  return options;
}

// The types can be replaced to build a backend with too many columns, a wrong column type or no
// source, while the target name stays "correct".
std::unique_ptr<PAXQueryReformulation> backend(bool spell_checker,
                                               ColumnDataTypes types = sourceAndTarget()) {
  return std::make_unique<PAXQueryReformulation>(types, "correct", ',', std::nullopt,
                                                 smallIndex(spell_checker));
}

// Each pair is the misspelt text first and the correct one second, the column order that pairs
// writes. The five correct texts are distinct, so training on them gives five phrase ids, 0 to 4.
const std::vector<std::pair<std::string, std::string>> kQueries = {
    {"wether forecast today", "weather forecast today"},
    {"chocolate cake recipie", "chocolate cake recipe"},
    {"cheap flihgts to paris", "cheap flights to paris"},
    {"how to tie a tei", "how to tie a tie"},
    {"best pizza nearr me", "best pizza near me"},
};

// Fields are written as they are, without quoting, so no text may contain a comma or a line break.
// A second call with the same name replaces the file. The stream is closed when the function
// returns, so the caller can read the path at once.
std::string writeCsv(const std::string& name, const std::string& header,
                     const std::vector<std::string>& lines) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream file(path);
  file << header << "\n";
  for (const std::string& line : lines) {
    file << line << "\n";
  }
  return path;
}

DataSourcePtr pairs(const std::string& name) {
  std::vector<std::string> lines;
  for (const auto& [incorrect, correct] : kQueries) {
    lines.push_back(incorrect + "," + correct);
  }
  return std::make_shared<dataset::FileDataSource>(writeCsv(name, "incorrect,correct", lines));
}

// Trains without metrics or validation data. The default options keep the run quiet; a test that
// looks at the progress output passes its own.
void trainOn(PAXBackend& model, const DataSourcePtr& data,
             TrainOptions options = testing::quietTrainOptions()) {
  model.train(data, 0, 1, {}, nullptr, {}, {}, options, nullptr, {}, {});
}

// Sends the queries as one batch and returns one list of texts and one of scores for each, in
// query order. The input column is "phrase" and not the source column's name, because inference
// reads its text from there.
ScoredTexts ask(PAXBackend& model, const std::vector<std::string>& queries, uint32_t top_k) {
  MapInputBatch rows;
  for (const std::string& query : queries) {
    rows.push_back({{"phrase", query}});
  }
  return std::get<ScoredTexts>(model.predictBatch(rows, false, false, top_k, {}));
}

CallOptions topK(uint32_t k) {
  CallOptions options;
  options.top_k = k;
  return options;
}

// Counts the phrases that have an id. It goes through the archive tree, so it sees the state that
// would be saved at that moment.
size_t vocabularySize(const PAXBackend& model) {
  return model.toArchive(false)
      ->get("phrase_id_map")
      ->getAs<std::unordered_map<std::string, uint64_t>>("string_to_id")
      .size();
}

TEST(PAXQueryReformulationTest, ConstructionOptions) {
  // The size word in any case; "small" keeps the test light.
  ArgumentMap small;
  small.set("dataset_size", std::string("SMALL"));
  PAXQueryReformulation model(sourceAndTarget(), "correct", ',', std::nullopt, small);
  // The settings are read back from the saved index, which shows that the size word reached the
  // index and was not merely accepted.
  auto index = model.toArchive(false)->get("flash_index");
  EXPECT_EQ(index->get("hashtable")->getAs<uint64_t>("reservoir_size"), 128u);
  EXPECT_EQ(index->get("hash_function")->getAs<uint64_t>("num_tables"), 64u);
  EXPECT_EQ(index->get("hash_function")->getAs<uint64_t>("range"), 10000u);

  ArgumentMap huge;
  huge.set("dataset_size", std::string("huge"));
  expectError<std::invalid_argument>(
      [&] { PAXQueryReformulation(sourceAndTarget(), "correct", ',', std::nullopt, huge); },
      "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");

  // Starts from valid options, so the list of n-grams is the only thing that can be refused. The 2
  // is acceptable; the 0 alone causes the error.
  ArgumentMap bad_grams = smallIndex(false);
  bad_grams.set("n_grams", std::vector<int32_t>{2, 0});
  expectError<std::invalid_argument>(
      [&] { PAXQueryReformulation(sourceAndTarget(), "correct", ',', std::nullopt, bad_grams); },
      "n_grams argument must contain only positive integers.");

  // Two columns are accepted only as source and target, so a third column of a valid type is still
  // refused.
  ColumnDataTypes three = sourceAndTarget();
  three["other"] = text();
  expectError<std::invalid_argument>(
      [&] { backend(false, three); },
      "Only either target or source/target columns must be supplied to QueryReformulation.");
  // The number and names of the columns are right here, so the check on the source column's type
  // is what fails.
  ColumnDataTypes categorical = {{"correct", text()},
                                 {"incorrect", std::make_shared<CategoricalDataType>(
                                                   std::nullopt, "str", std::nullopt, nullptr)}};
  expectError<std::invalid_argument>(
      [&] { backend(false, categorical); },
      "Non target column should be vorn.types.text() in QueryReformulation.");
  EXPECT_THROW(backend(false)->model(), std::runtime_error);
}

TEST(PAXQueryReformulationTest, IndexFromAModelConfigurationFile) {
  // Writes the JSON in the scrambled form in which the backend expects its configuration. Binary
  // mode keeps the bytes unchanged on platforms that translate line ends, and the temporary stream
  // closes at the end of the statement, before the path is used.
  auto write = [](const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << config::scrambleConfig(text);
    return path;
  };
  const std::string path =
      write("qr_index.cfg",
            R"({"num_tables": 4, "hashes_per_table": 2, "range": 100, "hash_fn": "MinHash",
          "reservoir_size": {"param_name": "reservoir"}})");
  ArgumentMap options;
  // The configuration names this option through "param_name", so the value 8 must come out as the
  // index's reservoir size.
  options.set("reservoir", uint32_t{8});
  // This word would be refused as a size, as "huge" is above. Construction succeeds because the
  // size word is not consulted when a configuration path is given.
  options.set("dataset_size", std::string("ignored with a configuration"));
  PAXQueryReformulation model(sourceAndTarget(), "correct", ',', path, options);
  auto index = model.toArchive(false)->get("flash_index");
  EXPECT_EQ(index->get("hash_function")->getAs<uint64_t>("num_tables"), 4u);
  EXPECT_EQ(index->get("hashtable")->getAs<uint64_t>("reservoir_size"), 8u);

  // The builder's own messages pass through.
  const std::string partial = write("qr_partial.cfg", R"({"range": 100})");
  expectError<std::invalid_argument>(
      [&] { PAXQueryReformulation(sourceAndTarget(), "correct", ',', partial, options); },
      "Expect object to contain key 'num_tables'.");
}

TEST(PAXQueryReformulationTest, CorrectsMisspeltQueriesWithAndWithoutSpellChecker) {
  for (bool spell_checker : {false, true}) {
    SCOPED_TRACE(spell_checker);
    auto model = backend(spell_checker);
    trainOn(*model, pairs("pairs.csv"));
    // These spellings are not the trained ones: "forcast" and "chocolat" occur in no training row.
    // The answers must therefore come from overlapping character n-grams and not from an exact
    // match.
    const ScoredTexts answers = ask(*model, {"wether forcast today", "chocolat cake recipe"}, 3);
    ASSERT_EQ(answers.texts.size(), 2u);
    EXPECT_EQ(answers.texts[0].at(0), "weather forecast today");
    EXPECT_EQ(answers.texts[1].at(0), "chocolate cake recipe");
    EXPECT_EQ(answers.scores[0].size(), answers.texts[0].size());

    // The evaluation rows repeat the training rows, so each correct text already has an id and the
    // vocabulary must keep its size.
    const size_t phrases = vocabularySize(*model);
    vorn::History recall = std::get<vorn::History>(
        model->evaluate(pairs("eval_pairs.csv"), {}, false, false, topK(1), {}));
    // With one answer per row and five rows, a recall above 0.5 means that at least three rows
    // find their correct text first.
    EXPECT_GT(recall.at("val_recall").at(0), 0.5F);
    EXPECT_EQ(vocabularySize(*model), phrases);
  }
}

TEST(PAXQueryReformulationTest, EvaluationGivesUnseenCorrectTextsPhraseIds) {
  auto model = backend(false);
  trainOn(*model, pairs("seen_pairs.csv"));
  const size_t phrases = vocabularySize(*model);
  // One row's correct text was trained and the other two share a new one. With top_k 1 that gives
  // one hit in three rows, and the repeated new text must receive one id, not two.
  const auto unseen = std::make_shared<dataset::FileDataSource>(
      writeCsv("unseen_pairs.csv", "incorrect,correct",
               {"wether forecast today,weather forecast today", "sunny skys,sunny skies",
                "sunny skyes,sunny skies"}));
  const vorn::History recall =
      std::get<vorn::History>(model->evaluate(unseen, {}, false, false, topK(1), {}));
  // The new text's rows are misses: its id is in no bucket.
  EXPECT_FLOAT_EQ(recall.at("val_recall").at(0), 1.0F / 3.0F);
  EXPECT_EQ(vocabularySize(*model), phrases + 1);
  using StringToId = std::unordered_map<std::string, uint64_t>;
  const auto ids = model->toArchive(false)->get("phrase_id_map")->getAs<StringToId>("string_to_id");
  // Ids are dense and start at 0, so with five trained phrases the next one gets id 5, which
  // equals the earlier size.
  EXPECT_EQ(ids.at("sunny skies"), phrases);
  // Evaluation adds the text to the id map but not to the index, so even an exact query for it
  // with room for five answers must not return it.
  const ScoredTexts answers = ask(*model, {"sunny skies"}, 5);
  for (const std::string& answer : answers.texts.at(0)) {
    EXPECT_NE(answer, "sunny skies");
  }
}

TEST(PAXQueryReformulationTest, EvaluationNeedsTopKAndBothColumns) {
  auto model = backend(false);
  const std::string empty = writeCsv("empty_qr.csv", "", {});
  // writeCsv always ends the header with a line break, so the file is opened once more with trunc
  // to bring it down to zero bytes.
  std::ofstream(empty, std::ios::trunc);
  // The same empty file is used with and without top_k. Getting the top_k message here shows that
  // this argument is checked before the file's content is looked at.
  expectError<std::invalid_argument>(
      [&] {
        model->evaluate(std::make_shared<dataset::FileDataSource>(empty), {}, false, false, {}, {});
      },
      "top_k is a required argument for query reformulation.");
  expectError<std::invalid_argument>(
      [&] {
        model->evaluate(std::make_shared<dataset::FileDataSource>(empty), {}, false, false, topK(1),
                        {});
      },
      "File '" + empty + "' is empty.");

  // A backend built from the target column alone is valid and can be trained, but evaluation needs
  // a misspelt text to ask and a correct one to compare with.
  auto target_only = backend(false, {{"correct", text()}});
  expectError<std::invalid_argument>(
      [&] { target_only->evaluate(pairs("target_only.csv"), {}, false, false, topK(1), {}); },
      "Cannot evalate query reformulation without both source and target columns.");
}

TEST(PAXQueryReformulationTest, TrainsOnTheCorrectColumnAloneWithoutTheSource) {
  auto model = backend(false);
  std::vector<std::string> lines;
  for (const auto& [incorrect, correct] : kQueries) {
    lines.push_back(correct);
  }
  TrainOptions options;
  // Five rows in batches of two make three batches: 2, 2 and 1. The default options are used
  // because the quiet ones would leave no progress output to inspect.
  options.batch_size = 2;
  ::testing::internal::CaptureStdout();
  trainOn(*model,
          std::make_shared<dataset::FileDataSource>(writeCsv("correct_only.csv", "correct", lines)),
          options);
  const std::string progress = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(progress.find("train | time "), std::string::npos);
  // Three steps, for the batches of the correct column only.
  EXPECT_NE(progress.find("] 33%"), std::string::npos) << progress;
  // A second pass over a source column would make six steps, and the first of them would show 16%.
  // Its absence shows that only the three batches of the correct column are counted.
  EXPECT_EQ(progress.find("] 16%"), std::string::npos) << progress;
  EXPECT_EQ(ask(*model, {"cheap flights to pariss"}, 1).texts[0].at(0), "cheap flights to paris");
}

TEST(PAXQueryReformulationTest, PredictionForms) {
  // The index's hash functions come from the process-wide generator, and
  // under some draws the empty query below shares buckets with the phrases.
  set_seed(11);
  // Built straight after the seed, so its hash functions do not depend on the second backend,
  // which draws from the same generator afterwards.
  auto model = backend(false);
  ::testing::internal::CaptureStdout();
  auto fresh = backend(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for Query Reformulation\n");
  // An index without any phrases is not an error: the query still gets its own entry, with no
  // texts in it.
  const ScoredTexts none = ask(*fresh, {"anything"}, 2);
  ASSERT_EQ(none.texts.size(), 1u);
  EXPECT_TRUE(none.texts[0].empty());

  trainOn(*model, pairs("predict_pairs.csv"));
  // A single row comes back in the same form as a batch, as lists holding one element each, and an
  // exactly matching phrase ranks first.
  const ScoredTexts one = std::get<ScoredTexts>(
      model->predict({{"phrase", "best pizza near me"}}, false, false, 2, {}));
  EXPECT_EQ(one.texts.size(), 1u);
  EXPECT_EQ(one.scores.size(), 1u);
  EXPECT_EQ(one.texts[0].at(0), "best pizza near me");
  expectError<std::invalid_argument>(
      [&] {
        model->predictBatch({{{"phrase", "x"}}}, false, false, std::nullopt, {});
      },
      "top_k is a required argument for query reformulation.");
  // Without "phrase" the row is the empty text, which shares no n-gram.
  EXPECT_TRUE(std::get<ScoredTexts>(model->predict({{"other", "best pizza"}}, false, false, 2, {}))
                  .texts[0]
                  .empty());
}

// Row i's correct text: "query" and a word of eight letters of its own,
// far from the others, so that spelling lookups stay cheap.
std::string numberedQuery(size_t i) {
  std::mt19937 letters(static_cast<uint32_t>(i));
  std::string word = "query ";
  for (int letter = 0; letter < 8; letter++) {
    word += static_cast<char>('a' + letters() % 26);
  }
  return word;
}

// Rows of distinct correct texts, spread over several reads of 2048 lines,
// each with a misspelt form.
DataSourcePtr numberedPairs(const std::string& name, size_t first, size_t count) {
  std::vector<std::string> lines;
  for (size_t i = first; i < first + count; i++) {
    std::string wrong = numberedQuery(i);
    // Swaps the second and third letters, so "query" becomes "qeury". The word that belongs to the
    // row stays intact, and the rows remain distinguishable.
    std::swap(wrong[1], wrong[2]);
    lines.push_back(wrong + "," + numberedQuery(i));
  }
  return std::make_shared<dataset::FileDataSource>(writeCsv(name, "incorrect,correct", lines));
}

std::unordered_map<std::string, uint64_t> phraseIds(const PAXBackend& model) {
  return model.toArchive(false)
      ->get("phrase_id_map")
      ->getAs<std::unordered_map<std::string, uint64_t>>("string_to_id");
}

TEST(PAXQueryReformulationTest, PhraseIdsAndAnswersRepeatAtEveryThreadCount) {
  // Equal scores rank by phrase id, so ids must follow the rows, not the
  // threads. The index keeps every label (no reservoir), so nothing else
  // depends on the schedule.
  const std::string config = ::testing::TempDir() + "qr_unbounded.cfg";
  std::ofstream(config, std::ios::binary) << config::scrambleConfig(
      R"({"num_tables": 16, "hashes_per_table": 2, "range": 1000, "hash_fn": "MinHash"})");
  std::vector<std::string> queries;
  // Rows 12 and 301 lie in the first read of the training file and 2521 in the second, while 3777
  // occurs only in the evaluation file.
  for (size_t i : {12, 2521, 301, 3777}) {
    // Eleven characters are "query " and the first five of the eight letters, so each query is an
    // incomplete form of its text.
    queries.push_back(numberedQuery(i).substr(0, 11));
  }
  const int threads_before = omp_get_max_threads();
  std::vector<ScoredTexts> answers;
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    // Reseeded for each thread count, so the three models draw the same hash functions and differ
    // only in how many threads filled them.
    set_seed(5);
    PAXQueryReformulation model(sourceAndTarget(), "correct", ',', config,
                                smallIndex(/*spell_checker=*/true));
    trainOn(model, numberedPairs("numbered_pairs.csv", 0, 3000));
    // Evaluates rows 2500 to 3999. The first 500 were trained and keep their ids; the other 1000
    // are new, which brings the total from 3000 to 4000.
    model.evaluate(numberedPairs("numbered_unseen.csv", 2500, 1500), {}, false, false, topK(1), {});
    const auto ids = phraseIds(model);
    ASSERT_EQ(ids.size(), 4000u);
    for (size_t i = 0; i < ids.size(); i++) {
      // The id must equal the row number over the whole range: 0 to 2999 follow the training file
      // and 3000 to 3999 continue in the order of the evaluation file.
      ASSERT_EQ(ids.at(numberedQuery(i)), i);
    }
    answers.push_back(ask(model, queries, 5));
  }
  // The thread count applies beyond this test, so the earlier value is put back before the answers
  // are compared.
  omp_set_num_threads(threads_before);
  // The run with one thread is the reference. Scores are compared exactly, not within a tolerance.
  EXPECT_EQ(answers[1].texts, answers[0].texts);
  EXPECT_EQ(answers[1].scores, answers[0].scores);
  EXPECT_EQ(answers[2].texts, answers[0].texts);
  EXPECT_EQ(answers[2].scores, answers[0].scores);
}

// Sends a tree through its serialized bytes, so that loading works from what was really written
// and not from nodes still held in memory.
ar::ArchivePtr reread(const ar::ArchivePtr& tree) {
  std::stringstream bytes;
  ar::serialize(tree, bytes);
  return ar::deserialize(bytes);
}

TEST(PAXQueryReformulationTest, TreeRoundTripPredictsTheSame) {
  for (bool spell_checker : {false, true}) {
    SCOPED_TRACE(spell_checker);
    auto model = backend(spell_checker);
    trainOn(*model, pairs("tree_pairs.csv"));
    auto tree = reread(model->toArchive(false));
    // The spell checker's entry exists only when the option is on, so its presence has to agree
    // with the "use_spell_checker" flag.
    EXPECT_EQ(tree->contains("symspell_backend"), spell_checker);
    auto loaded = PAXQueryReformulation::fromArchive(*tree);
    const std::vector<std::string> queries = {"wether forcast", "tie a tei", "flihgts"};
    EXPECT_EQ(ask(*loaded, queries, 3).texts, ask(*model, queries, 3).texts);
  }
  auto model = backend(false);
  auto tree = ar::Map::make();
  const ar::ArchivePtr saved = reread(model->toArchive(false));
  // Copies each entry of a saved model without a spell checker and turns only the flag to true.
  // The tree then claims a spell checker that it does not hold, and loading must refuse it.
  for (const auto& [key, value] : saved->map()) {
    tree->set(key, key == "use_spell_checker" ? ar::boolean(true) : value);
  }
  expectError<std::invalid_argument>(
      [&] { PAXQueryReformulation::fromArchive(*tree); },
      "Corrupt archive: a query reformulation model uses a spell checker but holds none.");
}

// The front holds its backend as a polymorphic unique pointer: the class
// header, the presence byte, then the body.
std::string legacyBytes(const LegacyQueryReformulationBody& body) {
  const std::string name = "kestrin::automl::pax::PAXQueryReformulation";
  // cereal sets the high bit of a polymorphic id when the class name follows, which it does at the
  // first occurrence; 0x80000001 is thus id 1 with its name. The 64-bit name length, the name and
  // the presence byte come next, before the versioned body.
  return kestrin::testing::littleEndianBytes<uint32_t>(0x80000001) +
         kestrin::testing::littleEndianBytes<uint64_t>(name.size()) + name + '\1' +
         kestrin::testing::binaryBytes(body);
}

std::shared_ptr<PAXBackend> fromLegacy(const std::string& bytes) {
  return kestrin::testing::valueFromBinaryBytes<PAXBackendPtr>(bytes);
}

// The inference featurizer as the backend builds it for n-grams of 3 and 4.
std::shared_ptr<dataset::TabularFeaturizer> phraseFeaturizer() {
  std::vector<dataset::BlockPtr> blocks;
  for (uint32_t n : {3, 4}) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        dataset::ColumnIdentifier(std::string("phrase")),
        std::make_shared<dataset::CharKGramTokenizer>(n),
        std::make_shared<dataset::NGramEncoder>(1), true, UINT32_MAX));
  }
  return std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockGroup>{dataset::BlockGroup(std::move(blocks), UINT32_MAX)});
}

// The older body of a trained model without spell checker.
LegacyQueryReformulationBody legacyBody(const PAXQueryReformulation& trained) {
  auto tree = reread(trained.toArchive(false));
  LegacyQueryReformulationBody body;
  body.flash_index = hashing::LshLabelIndex::fromArchive(*tree->get("flash_index"));
  body.featurizer = phraseFeaturizer();
  body.vocabulary = dataset::ThreadSafeVocabulary::fromArchive(*tree->get("phrase_id_map"));
  body.incorrect = "incorrect";
  body.correct = "correct";
  body.n_grams = {3, 4};
  return body;
}

const std::vector<std::string> kAsked = {"wether forcast", "tie a tei", "flihgts"};

TEST(PAXQueryReformulationTest, LegacyBodyReadsAsTheTreeForm) {
  auto trained = backend(false);
  trainOn(*trained, pairs("legacy_pairs.csv"));
  LegacyQueryReformulationBody body = legacyBody(*trained);
  const std::string bytes = legacyBytes(body);
  // Without the spell checker the body ends after its flag.
  EXPECT_EQ(bytes.back(), '\0');
  // A vector is stored as a 64-bit count followed by its elements, so these 16 bytes are the count
  // 2 and the values 3 and 4.
  const std::string n_grams = kestrin::testing::littleEndianBytes<uint64_t>(2) +
                              kestrin::testing::littleEndianBytes<uint32_t>(3) +
                              kestrin::testing::littleEndianBytes<uint32_t>(4);
  EXPECT_NE(bytes.find(n_grams), std::string::npos);

  auto loaded = fromLegacy(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<PAXQueryReformulation>(loaded), nullptr);
  EXPECT_EQ(ask(*loaded, kAsked, 3).texts, ask(*trained, kAsked, 3).texts);
  auto tree = loaded->toArchive(false);
  EXPECT_EQ(tree->getAs<std::string>("incorrect_column_name"), "incorrect");
  EXPECT_EQ(tree->getAs<std::vector<uint32_t>>("n_grams"), (std::vector<uint32_t>{3, 4}));

  // An absence flag of 1 and no string: no source column.
  body.incorrect = std::nullopt;
  EXPECT_FALSE(fromLegacy(legacyBytes(body))->toArchive(false)->contains("incorrect_column_name"));

  // Every truncation is refused by the reader.
  for (size_t size = 0; size < bytes.size(); size += bytes.size() / 61 + 1) {
    EXPECT_THROW(fromLegacy(bytes.substr(0, size)), std::exception) << size;
  }
  try {
    // Cuts off just the final flag byte, a point the stepped loop may pass over. The message must
    // begin with the stream reader's own words, which rfind with position 0 checks.
    fromLegacy(bytes.substr(0, bytes.size() - 1));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Failed to read", 0), 0u) << error.what();
  }

  // This form can be read but not written: a loaded backend must throw when it is put into a
  // binary archive.
  EXPECT_THROW(kestrin::testing::binaryBytes(loaded), std::exception);
}

TEST(PAXQueryReformulationTest, LegacySpellChecker) {
  auto trained = backend(false);
  trainOn(*trained, pairs("legacy_spell_pairs.csv"));
  LegacyQueryReformulationBody body = legacyBody(*trained);
  // The flag is set while the pointer is still null, so the body carries a null pointer id. The
  // error must be the same as for the tree with a flipped flag.
  body.use_spell_checker = true;
  expectError<std::invalid_argument>(
      [&] { fromLegacy(legacyBytes(body)); },
      "Corrupt archive: a query reformulation model uses a spell checker but holds none.");

  body.spell_checker = std::make_shared<LegacySpellChecker>();
  // Only the word counts are filled in; the map of deletes stays empty, and the body must still
  // load.
  body.spell_checker->words = {{"weather", 3}, {"forecast", 2}, {"tie", 4}};
  auto loaded = fromLegacy(legacyBytes(body));
  // Takes the spell checker from the binary body into a tree and back into a backend, so that a
  // model loaded from the older form can be saved again without changing its answers.
  auto tree = reread(loaded->toArchive(false));
  ASSERT_TRUE(tree->contains("symspell_backend"));
  auto from_tree = PAXQueryReformulation::fromArchive(*tree);
  EXPECT_EQ(ask(*from_tree, kAsked, 3).texts, ask(*loaded, kAsked, 3).texts);
  EXPECT_FALSE(ask(*loaded, {"weather forecast today"}, 3).texts[0].empty());
}

}  // namespace
}  // namespace kestrin::automl::pax
