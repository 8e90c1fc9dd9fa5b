/*
 * Exercises how a hash-bucket classifier takes in new documents and labels, forgets them, clears
 * its index, and trains on explicitly given buckets. Tests get a model from backend(), whose index
 * already holds labels 0 to 4, turn text and id pairs into in-memory CSV data with source(), and
 * pass them through introduce(). They then read the results back from machIndex() and, where it
 * was switched on, rlhfSampler(). With five labels present from the start, an entity count that is
 * still 5 after a refused call shows that nothing was inserted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "automl/pax/ClassificationHead.h"
#include "automl/pax/mach/MachClassifierFixtures.h"
#include "automl/pax/mach/OutputLayerWeights.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::VectorDataSource;
using testing::buildClassifier;
using testing::outputLayerWeights;

// Valid buckets run from 0 to 19. Other cases lean on this value: the refused request to sample 21
// buckets is one more than exist, and the training case names bucket 19, the highest.
constexpr uint32_t kBuckets = 20;
// The refusal cases sit just either side of this value: sampling 2 buckets is too few and 4 random
// hashes are too many, so changing it means changing those cases too.
constexpr uint32_t kHashes = 3;

// Labels 0 to 4 indexed, 3 hashes per label among 20 buckets.
std::unique_ptr<PAXMachClassifier> backend(ArgumentMap options = {}) {
  options.set("extreme_output_dim", static_cast<uint32_t>(kBuckets));
  options.set("extreme_num_hashes", static_cast<uint32_t>(kHashes));
  return buildClassifier(5, std::move(options));
}

// A "text,id" source.
std::shared_ptr<VectorDataSource> source(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  // The header must come first because the tests find their columns by name. A pair {"red apple",
  // "7"} becomes the line "red apple,7". Nothing is quoted, so a text containing a comma would
  // spill into another column. With no rows only the header remains, which the no-data case relies
  // on.
  std::vector<std::string> lines{"text,id"};
  for (const auto& [text, id] : rows) {
    lines.push_back(text + "," + id);
  }
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// Stands in for the long positional argument list, so that a case names just what it changes. The
// cases use designated initializers, which must follow the declaration order here; reordering the
// fields would stop {.num_buckets_to_sample = 2, .load_balancing = true} from compiling.
struct IntroduceOptions {
  // Left empty, the classifier picks the number of candidate buckets itself; a given value has to
  // lie between the number of hashes and the number of buckets, here 3 to 20.
  std::optional<uint32_t> num_buckets_to_sample = std::nullopt;
  uint32_t num_random_hashes = 0;
  bool load_balancing = false;
  bool fast_approximation = true;
  bool sort_random_hashes = false;
};

void introduce(PAXMachClassifier& mach, const DataSourcePtr& data,
               const IntroduceOptions& options = {},
               const vorn::InterruptCheck& interrupt_check = nullptr) {
  // The text column goes in as the strong column and the list of weak columns stays empty. The
  // bool arguments are positional and easily swapped, since the compiler accepts them in either
  // order.
  mach.introduceDocuments(data, {"text"}, {}, options.num_buckets_to_sample,
                          options.num_random_hashes, options.load_balancing,
                          options.fast_approximation, /* verbose= */ false,
                          options.sort_random_hashes, interrupt_check);
}

// Works out the expected buckets by hand and compares them with what the index holds after an
// introduction. The three texts of document 7 go through the model, rowBuckets turns each score
// row into evidence, and topHashesForDoc merges the evidence. If one of the rows were ignored, or
// merged in another way, the two results could differ.
TEST(PAXMachClassifierDocuments, EveryRowOfADocumentVotesThroughTheHead) {
  auto mach = backend();
  // The comparison is about models that have such a head, so a model without one ends the test
  // here instead of passing for another reason.
  ASSERT_TRUE(ClassificationHead::fromModel(mach->model()));
  // Concatenated rows are the text followed by a blank.
  const std::vector<std::string> texts = {"red apple", "green pear", "ripe plum"};
  std::vector<mach::RowBuckets> evidence;
  // Sparsity is off so that the forward pass scores the whole output layer, leaving no bucket out
  // of the evidence because it was not active.
  vorn::TensorPtr scores =
      mach->model()
          ->forward(mach->datasetFactory()->featurizeMapBatch({{{"text", texts[0] + " "}},
                                                               {{"text", texts[1] + " "}},
                                                               {{"text", texts[2] + " "}}}),
                    /* use_sparsity= */ false)
          .at(0);
  for (size_t row = 0; row < texts.size(); row++) {
    evidence.push_back(mach::rowBuckets(scores->getVector(row), kHashes));
  }
  // No random hashes are asked for, so the outcome depends on the evidence alone and can be
  // compared exactly.
  const auto expected = mach->topHashesForDoc(evidence, kHashes, 0, false);

  // The id cells are read the way std::stoi reads text: leading blanks and a plus sign are
  // accepted and reading stops at the first character that is no digit. So "7", " 7;8" and "+7"
  // all mean document 7, and 8 never becomes a document. Together with 9 that makes 5 + 2 = 7
  // entities.
  introduce(*mach, source({{texts[0], "7"}, {texts[1], " 7;8"}, {texts[2], "+7"}, {"x", "9"}}));
  EXPECT_EQ(mach->machIndex()->getHashes(7), expected);
  EXPECT_EQ(mach->machIndex()->numEntities(), 7U);
  EXPECT_FALSE(mach->machIndex()->contains(8));
}

// With as many random hashes as hashes, the choice is random and a bucket may come up twice. If
// three buckets are drawn evenly and independently from 20, a draw is free of repeats with chance
// 20 * 19 * 18 / 8000, about 0.86, so 200 draws without one repeat are practically impossible.
TEST(PAXMachClassifierDocuments, RandomBucketsMayRepeatABucket) {
  auto mach = backend();
  const std::vector<mach::RowBuckets> evidence = {{{0.9F, 1}, {0.5F, 2}, {0.1F, 3}}};
  size_t repeats = 0;
  for (int draw = 0; draw < 200; draw++) {
    auto chosen = mach->topHashesForDoc(evidence, kHashes, kHashes, false);
    ASSERT_EQ(chosen.size(), kHashes);
    // A set drops duplicates, so fewer than kHashes distinct values means that this draw repeated
    // a bucket.
    repeats += std::set<uint32_t>(chosen.begin(), chosen.end()).size() < kHashes ? 1 : 0;
  }
  EXPECT_GT(repeats, 0U);
}

// The bad label stands in the second row, behind a valid document 7. That 7 is absent afterwards
// shows that ids are parsed before anything is inserted, so a failing call leaves no partial
// result.
TEST(PAXMachClassifierDocuments, ALabelTextThatIsNoDocumentIdFailsTheWholeCall) {
  struct Case {
    std::string label;
    // The exception type is a template argument of expectError and cannot be stored as data, so
    // each case carries a callable that has the type built in.
    std::function<void(const std::function<void()>&)> expect;
  };
  // The texts cover three ways to fail: no number at all, a number that parses but is negative,
  // and 2147483648, which is one more than a 32-bit int can hold.
  const std::vector<Case> cases = {
      {"abc",
       [](const auto& call) { expectError<std::invalid_argument>(call, "stoi: no conversion"); }},
      {"-1",
       [](const auto& call) {
         expectError<std::invalid_argument>(
             call, "Invalid document id '-1': document ids cannot be negative.");
       }},
      {"2147483648",
       [](const auto& call) { expectError<std::out_of_range>(call, "stoi: out of range"); }},
  };
  for (const auto& c : cases) {
    auto mach = backend();
    c.expect([&] { introduce(*mach, source({{"first", "7"}, {"second", c.label}})); });
    EXPECT_EQ(mach->machIndex()->numEntities(), 5U) << c.label;
    EXPECT_FALSE(mach->machIndex()->contains(7)) << c.label;
  }
}

// Introduces the same two documents with load balancing off and then on, with otherwise equal
// settings, and expects equal buckets.
TEST(PAXMachClassifierDocuments, LoadBalancingChangesNothing) {
  std::vector<std::vector<uint32_t>> chosen;
  for (bool load_balancing : {false, true}) {
    // Seeding comes before the model is built, so that both rounds start from the same random
    // state for the model as well as for the one random hash. Seeding later could let the rounds
    // differ for reasons unrelated to load balancing.
    set_seed(11);
    auto mach = backend();
    IntroduceOptions options;
    options.num_buckets_to_sample = 6;
    options.num_random_hashes = 1;
    options.load_balancing = load_balancing;
    options.fast_approximation = false;
    introduce(*mach, source({{"an apple a day", "7"}, {"a pear", "8"}}), options);
    chosen.push_back(mach->machIndex()->getHashes(7));
    chosen.push_back(mach->machIndex()->getHashes(8));
  }
  // The vector holds documents 7 and 8 of the first round, then 7 and 8 of the second, so entries
  // two apart belong to the same document.
  EXPECT_EQ(chosen[0], chosen[2]);
  EXPECT_EQ(chosen[1], chosen[3]);
}

// Checks the message of each refused introduction and that document 7 did not reach the index. The
// option cases fail on their numbers: 2 is below 3 hashes, 21 is above 20 buckets and 4 random
// hashes exceed 3.
TEST(PAXMachClassifierDocuments, RefusedIntroductionsInsertNothing) {
  const std::string fewer =
      "Sampling from fewer buckets than num_hashes is not supported. If you'd like to introduce "
      "using fewer hashes, please reset the number of hashes for the index.";
  const std::string more = "Cannot sample more buckets than there are in the index.";
  const std::string random = "num_random_hashes cannot be greater than num hashes.";
  struct Case {
    IntroduceOptions options;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string message;
  };
  // In the last case the known id 3 comes before 7, so insertion stops before 7 is reached. With
  // the rows swapped, 7 would be inserted first and the check that it is absent would fail.
  const std::vector<Case> cases = {
      {{.num_buckets_to_sample = 2}, {{"a b", "7"}}, fewer},
      {{.num_buckets_to_sample = 2, .load_balancing = true}, {{"a b", "7"}}, fewer},
      {{.num_buckets_to_sample = 21}, {{"a b", "7"}}, more},
      {{.num_buckets_to_sample = 21, .load_balancing = true}, {{"a b", "7"}}, more},
      {{.num_random_hashes = 4}, {{"a b", "7"}}, random},
      // Known ids are not skipped; documents are inserted in first-row order.
      {{},
       {{"c d", "3"}, {"a b", "7"}},
       "Manually adding a previously seen label: 3. Please use a new label for any new "
       "insertions."},
  };
  for (const auto& c : cases) {
    auto mach = backend();
    expectError<std::invalid_argument>([&] { introduce(*mach, source(c.rows), c.options); },
                                       c.message);
    EXPECT_FALSE(mach->machIndex()->contains(7)) << c.message;
  }

  // The remaining calls can share one classifier because each is refused; the entity count at the
  // end covers them together.
  auto mach = backend();
  expectError<std::invalid_argument>([&] { introduce(*mach, source({})); },
                                     "Did not find any data to load from the data source.");
  expectError<std::invalid_argument>(
      [&] {
        // The document has just the weak column, while title is named as the strong one, which has
        // to be present.
        mach->introduceDocument({{"body", "words"}}, {"title"}, {"body"}, uint32_t{7}, std::nullopt,
                                0, false, false);
      },
      "Strong column not found in the provided document.");
  expectError<std::invalid_argument>(
      [&] {
        mach->introduceLabel({{{"text", "words"}}}, std::string("seven"), std::nullopt, 0, false,
                             false);
      },
      "Must use integer label.");
  expectError<std::invalid_argument>(
      [&] { mach->introduceLabel({}, uint32_t{7}, std::nullopt, 0, false, false); },
      "Cannot introduce a label without any input rows.");
  EXPECT_EQ(mach->machIndex()->numEntities(), 5U);
}

// The column count in the messages leaves out the target, so text and colour make 2. The rows
// given here have no colour value, yet the complaint is about the number of columns, so that check
// comes first.
TEST(PAXMachClassifierDocuments, OnlyASingleTextInputTakesDocuments) {
  ColumnDataTypes types = {{"text", kestrin::testing::textType()},
                           {"colour", std::make_shared<CategoricalDataType>(
                                          std::nullopt, "str", std::nullopt, nullptr)}};
  ArgumentMap options;
  options.set("extreme_output_dim", static_cast<uint32_t>(kBuckets));
  options.set("extreme_num_hashes", static_cast<uint32_t>(kHashes));
  auto mach = buildClassifier(5, options, true, types);
  expectError<std::invalid_argument>(
      [&] {
        introduce(*mach, source({{"a b", "7"}}));
      },
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with 2 input columns.");
  expectError<std::invalid_argument>(
      [&] {
        mach->introduceDocument({{"text", "a b"}}, {"text"}, {}, uint32_t{7}, std::nullopt, 0,
                                false, false);
      },
      "Introducing documents can only be used when PAX is configured with a single text input "
      "column and target column. The current model is configured with 2 input columns.");
}

TEST(PAXMachClassifierDocuments, DocumentsAndLabelsJoinTheIndex) {
  auto mach = backend();
  mach->introduceDocument({{"title", "fresh fruit"}, {"body", "apples and pears."}}, {"title"},
                          {"body"}, uint32_t{7}, std::nullopt, 0, false, false);
  // Samples 3 + 2 = 5 candidate buckets with one random hash among the result. The label still
  // ends up with 3 hashes, because the candidates widen the choice and not the number kept.
  mach->introduceLabel({{{"text", "plums"}}, {{"text", "cherries"}}}, uint32_t{8}, kHashes + 2, 1,
                       false, true);
  for (uint32_t id : {7U, 8U}) {
    EXPECT_EQ(mach->machIndex()->getHashes(id).size(), kHashes) << id;
  }
  // A call for one row still returns a list of rows, here holding one entry, and sets the single
  // flag so that a caller can unwrap it. The batch call below clears the flag and, given no count,
  // returns as many buckets as there are hashes.
  auto predicted = std::get<IdLists>(mach->predictHashes({{"text", "plums"}}, false, false, 2));
  EXPECT_TRUE(predicted.single);
  EXPECT_EQ(predicted.rows.size(), 1U);
  EXPECT_EQ(predicted.rows[0].size(), 2U);
  auto batch = std::get<IdLists>(
      mach->predictHashesBatch({{{"text", "plums"}}, {{"text", "a"}}}, false, false, std::nullopt));
  EXPECT_FALSE(batch.single);
  ASSERT_EQ(batch.rows.size(), 2U);
  EXPECT_EQ(batch.rows[0].size(), kHashes);
}

// Lets a growing number of checks pass before the callback throws. With allowed = 1 the batch
// check passes, document 7 is inserted and the next check throws, which leaves 6 entities. The
// check therefore follows the insertion, and documents inserted before an interrupt stay in the
// index.
TEST(PAXMachClassifierDocuments, InterruptsStopBetweenBatchesAndDocuments) {
  // Unrelated to std::exception, so the expectation can be met only by the callback's own throw
  // passing through unchanged.
  struct Stop {};
  for (int allowed : {0, 1, 2}) {
    auto mach = backend();
    int checks = 0;
    // One batch, then one check per document.
    EXPECT_THROW(introduce(*mach, source({{"a", "7"}, {"b", "8"}, {"c", "9"}}), {},
                           [&] {
                             if (checks++ == allowed) {
                               throw Stop();
                             }
                           }),
                 Stop);
    EXPECT_EQ(mach->machIndex()->numEntities(), 5U + static_cast<uint32_t>(allowed)) << allowed;
  }
}

// The output of all five calls is captured together and must equal a single warning, so the first
// four print nothing. Once the index is empty, forgetting 3 again is an error, and the text "3" is
// refused for its type although it spells a number.
TEST(PAXMachClassifierDocuments, ForgettingTheLastLabelWarnsOnce) {
  auto mach = backend();
  ::testing::internal::CaptureStdout();
  for (uint32_t id = 0; id < 5; id++) {
    mach->forget(id);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning. Every learned class has been forgotten. The model will currently return "
            "nothing on calls to evaluate, predict, or predictBatch.\n");
  EXPECT_EQ(mach->machIndex()->numEntities(), 0U);
  expectError<std::invalid_argument>([&] { mach->forget(uint32_t{3}); },
                                     "Invalid entity in index: 3.");
  expectError<std::invalid_argument>([&] { mach->forget(std::string("3")); },
                                     "Must use integer label.");
}

// Turns the sampler on with limits of 50 documents and 4 samples per document, which the clearing
// test reads back.
ArgumentMap withSampler() {
  ArgumentMap options;
  options.set("rlhf", true);
  options.set("rlhf_balancing_docs", uint32_t{50});
  options.set("rlhf_balancing_samples_per_doc", uint32_t{4});
  return options;
}

TEST(PAXMachClassifierDocuments, ClearingEmptiesIndexAndSamplerButKeepsTheSampler) {
  auto mach = backend(withSampler());
  introduce(*mach, source({{"a b", "7"}, {"c d", "8"}}));
  // Introducing a document also hands it to the sampler. This must hold before the clear, or the
  // emptiness checks below would prove nothing.
  ASSERT_EQ(mach->rlhfSampler()->samples().size(), 2U);
  mach->clearIndex();
  EXPECT_EQ(mach->machIndex()->numEntities(), 0U);
  EXPECT_EQ(mach->machIndex()->numBuckets(), kBuckets);
  ASSERT_TRUE(mach->rlhfSampler());
  EXPECT_TRUE(mach->rlhfSampler()->samples().empty());
  EXPECT_TRUE(mach->rlhfSampler()->docIds().empty());
  EXPECT_EQ(mach->rlhfSampler()->maxDocs(), 50U);
  EXPECT_EQ(mach->rlhfSampler()->maxSamplesPerDoc(), 4U);
}

// Records index, sample count, weights and step count, trains once, and expects a change in the
// weights and the step count alone.
TEST(PAXMachClassifierDocuments, TrainingWithHashesTouchesOnlyTheModel) {
  auto mach = backend(withSampler());
  introduce(*mach, source({{"a b", "7"}}));
  // Plain auto copies the value, so these snapshots keep the state before training even if an
  // accessor returns a reference.
  const auto index = mach->machIndex()->getHashes(7);
  const auto samples = mach->rlhfSampler()->samples().at(7).size();
  const auto weights = outputLayerWeights(*mach->model());
  const uint32_t steps = mach->model()->trainSteps();

  // In this call the id column lists buckets separated by blanks, not document ids. The entity
  // count therefore stays at 6, the five first labels plus document 7.
  auto result = mach->trainWithHashes({{{"text", "a b"}, {"id", "1 4 19"}}}, 0.1F);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
  EXPECT_EQ(mach->model()->trainSteps(), steps + 1);
  EXPECT_NE(outputLayerWeights(*mach->model()), weights);
  EXPECT_EQ(mach->machIndex()->getHashes(7), index);
  EXPECT_EQ(mach->machIndex()->numEntities(), 6U);
  EXPECT_EQ(mach->rlhfSampler()->samples().at(7).size(), samples);
  expectError<std::invalid_argument>(
      [&] {
        mach->trainWithHashes({{{"txt", "a"}, {"id", "1"}}}, 0.1F);
      },
      "Input column name 'txt' not found in data_types.");
}

}  // namespace
}  // namespace kestrin::automl::pax
