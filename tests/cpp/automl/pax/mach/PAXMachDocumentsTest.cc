/*
 * Checks how labels enter and leave a MACH index: which buckets a label is given, what stays in
 * the index after a refused or interrupted introduction, and what forgetting and clearing leave
 * behind. Tests build a small backend through backend(), in some cases teach() it which buckets a
 * text should score best, then introduce labels and read the index back. Teaching has to come
 * first, because the buckets are chosen from the model's scores at the time of the introduction.
 * sampledThroughTheIndex() and usesMachSampling() work as a pair: one sets up the sampling
 * threshold, the other looks at the output layer to see whether sampling is on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/mach/MachFixtures.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::VectorDataSource;
using testing::build;
using testing::ConstructedMach;
using testing::smallModel;
using testing::target;
using testing::textRows;

constexpr uint32_t kBuckets = 20;
const std::string kFewerThanHashes =
    "Sampling from fewer buckets than num_hashes is not supported. If you'd like to introduce "
    "using fewer hashes, please reset the number of hashes for the index.";
const std::string kMoreThanBuckets = "Cannot sample more buckets than there are in the index.";
const std::string kTooManyRandom = "num_random_hashes cannot be greater than num hashes.";

// 3 hashes per label, an empty index.
ConstructedMach backend(ArgumentMap options = smallModel(), uint32_t num_buckets = kBuckets) {
  // The expected bucket lists below depend on these two values: bucket ids stay under num_buckets,
  // and each label is given three of them. Tests that name a bucket of 20 or more must pass a
  // larger count.
  options.set("extreme_output_dim", num_buckets);
  options.set("extreme_num_hashes", uint32_t{3});
  return build(target(1000), options);
}

// Samples the output through the index whenever it holds a label.
ConstructedMach sampledThroughTheIndex() {
  ArgumentMap options = smallModel();
  options.set("mach_sampling_threshold", 1.0F);
  return backend(options);
}

// Trains each text towards its buckets ("3 17 12"), which leaves the index
// empty; the texts' best buckets are then those.
void teach(PAXMach& mach, const std::vector<std::pair<std::string, std::string>>& texts) {
  MapInputBatch rows;
  for (const auto& [text, buckets] : texts) {
    // The bucket list takes the place of the label in the "id" column, separated by spaces,
    // because trainWithHashes() is given buckets rather than labels.
    rows.push_back({{"text", text}, {"id", buckets}});
  }
  // The tests compare whole bucket sets, so the named buckets must lead all others clearly. Many
  // passes over the same small batch bring that about.
  for (int step = 0; step < 200; step++) {
    mach.trainWithHashes(rows, 0.01F);
  }
}

// Drops order and duplicates. Tests can so compare chosen buckets without fixing their order, and
// a set smaller than the list reveals a repeated bucket: {6, 6, 11} becomes {6, 11}.
std::set<uint32_t> asSet(const std::vector<uint32_t>& values) {
  return {values.begin(), values.end()};
}

// A "text,id" source of the given rows.
std::shared_ptr<VectorDataSource> source(
    const std::vector<std::pair<std::string, uint32_t>>& rows) {
  // The header must be the first line, and its "text" is the column name that introduce() passes
  // on.
  std::vector<std::string> lines{"text,id"};
  for (const auto& [text, id] : rows) {
    lines.push_back(text + "," + std::to_string(id));
  }
  return std::make_shared<VectorDataSource>(std::move(lines));
}

// The bucket-choice arguments that introduce() and introduceLabel() share. The field order
// matters, since the cases fill the struct by position: {2, 0, false, false} asks for two sampled
// buckets, no random ones, no load balancing and no sorting. An empty count leaves the number to
// the backend.
struct IntroduceOptions {
  std::optional<uint32_t> num_buckets_to_sample;
  uint32_t num_random_hashes = 0;
  bool load_balancing = false;
  bool sort_random_hashes = false;
};

void introduce(PAXMach& mach, const DataSourcePtr& data, const IntroduceOptions& options = {},
               const vorn::InterruptCheck& interrupt_check = nullptr) {
  mach.introduceDocuments(data, {"text"}, {}, options.num_buckets_to_sample,
                          options.num_random_hashes, options.load_balancing,
                          /* fast_approximation= */ true, /* verbose= */ false,
                          options.sort_random_hashes, interrupt_check);
}

void introduceLabel(PAXMach& mach, const MapInputBatch& rows, const Label& label,
                    const IntroduceOptions& options = {}) {
  mach.introduceLabel(rows, label, options.num_buckets_to_sample, options.num_random_hashes,
                      options.load_balancing, options.sort_random_hashes);
}

// Takes the last executed op as the output layer. The model must end in a fully connected op,
// since the result of the first cast is used directly; a layer with no neuron index, or one of
// another kind, gives false.
bool usesMachSampling(const PAXMach& mach) {
  auto output =
      std::dynamic_pointer_cast<vorn::FullyConnected>(mach.model()->opExecutionOrder().back());
  return std::dynamic_pointer_cast<vorn::MachNeuronIndex>(output->kernel()->neuronIndex()) !=
         nullptr;
}

// Bucket 5 is named by every row, 7 and 9 by two (7 with the higher sum),
// 1 and 2 by one (1 higher).
const std::vector<mach::RowBuckets> kEvidence = {{{0.1F, 5}, {0.5F, 7}, {0.2F, 9}},
                                                 {{0.1F, 5}, {0.4F, 7}, {0.9F, 1}},
                                                 {{0.1F, 5}, {0.3F, 9}, {0.2F, 2}}};

TEST(PAXMachBucketChoice, RanksByVotesThenLoad) {
  struct Case {
    std::string name;
    std::vector<uint32_t> loaded;  // the buckets of one label indexed beforehand
    uint32_t num_to_sample;
    uint32_t expected_load;
    bool load_balancing;
    std::vector<uint32_t> chosen;
  };
  // Summed scores in the evidence are 0.3 for bucket 5, 0.9 for 7, 0.5 for 9, 0.9 for 1 and 0.2
  // for 2. Score alone would put 7 or 1 first; votes before scores give 5, 7, 9, 1, 2. In the
  // second case 9 and 1 are empty while 5 and 7 hold one label, so 9 and 1 lead and 5 wins the tie
  // by rank. In the third, 5 already holds the expected load of 1 and falls behind 7, 9 and 1.
  const std::vector<Case> cases = {
      // Sizes play no part when exactly num_hashes are sampled.
      {"most votes, ties by score", {5, 7, 9}, 3, 1, false, {5, 7, 9}},
      // The best four are 5, 7, 9, 1; bucket 2, empty too, is not among them.
      {"least occupied of the best", {5, 7, 17}, 4, 1, false, {9, 1, 5}},
      {"below the expected load first", {5, 17, 18}, kBuckets, 1, true, {7, 9, 1}},
      {"every bucket below the load", {5, 17, 18}, kBuckets, 2, true, {5, 7, 9}},
  };
  for (const auto& test : cases) {
    auto mach = backend();
    // Label 100 gives each of its three buckets a load of one; the other 17 stay empty.
    mach.machIndex()->insert(100, test.loaded);
    EXPECT_EQ(mach.topHashesForDoc(kEvidence, test.num_to_sample, test.expected_load, 0,
                                   test.load_balancing, false),
              test.chosen)
        << test.name;
  }
}

TEST(PAXMachBucketChoice, RefusesCountsOutOfRange) {
  struct Case {
    uint32_t num_to_sample;
    uint32_t num_random_hashes;
    bool sort_random_hashes;
    std::string message;
    // Tells whether the call draws a global seed before it refuses: the bucket counts are checked
    // before the draw, the number of random hashes after it.
    bool seed_drawn;
  };
  const std::vector<Case> cases = {
      {2, 0, false, kFewerThanHashes, false},
      {kBuckets + 1, 0, false, kMoreThanBuckets, false},
      {3, 4, false, kTooManyRandom, true},
      {3, 4, true, kTooManyRandom, true},
  };
  auto mach = backend();
  for (const auto& test : cases) {
    set_seed(5);
    // Records the first two seeds that follow set_seed(5). After seeding again and making the
    // refused call, the next seed is `first` if the call drew none and `second` if it drew one.
    const uint32_t first = global_random::nextSeed();
    const uint32_t second = global_random::nextSeed();
    set_seed(5);
    expectError<std::invalid_argument>(
        [&] {
          mach.topHashesForDoc(kEvidence, test.num_to_sample, 1, test.num_random_hashes, false,
                               test.sort_random_hashes);
        },
        test.message);
    EXPECT_EQ(global_random::nextSeed(), test.seed_drawn ? second : first) << test.message;
  }
}

TEST(PAXMachBucketChoice, RandomBucketsMayRepeatABucket) {
  // Random buckets are compared neither with the chosen ones nor with each
  // other; with 20 buckets a repeat among 3 comes about one time in seven.
  auto mach = backend();
  const std::vector<IntroduceOptions> cases = {{std::nullopt, 3, false, false},
                                               {std::nullopt, 2, false, false},
                                               {std::nullopt, 3, true, false}};
  for (const auto& options : cases) {
    size_t repeats = 0;
    // All three picks differ with probability 19/20 * 18/20 = 0.855, so 200 draws bring about 29
    // repeats and a run without one is practically impossible. With two random buckets and one
    // chosen the odds are the same.
    for (int draw = 0; draw < 200; draw++) {
      // The index is still empty here and the expected load is 100, so every bucket is below it
      // and load cannot shape the result.
      auto chosen = mach.topHashesForDoc(kEvidence, options.load_balancing ? kBuckets : 3, 100,
                                         options.num_random_hashes, options.load_balancing,
                                         options.sort_random_hashes);
      ASSERT_EQ(chosen.size(), 3U);
      repeats += asSet(chosen).size() < 3 ? 1 : 0;
    }
    EXPECT_GT(repeats, 0U) << options.num_random_hashes << options.load_balancing;
  }

  // The index then holds the label once per occurrence.
  mach.machIndex()->insert(4, {6, 6, 11});
  EXPECT_EQ(mach.machIndex()->entitiesByHash(6), (std::vector<uint32_t>{4, 4}));
}

TEST(PAXMachDocuments, ALabelGetsTheBucketsItsTextScoresBest) {
  auto mach = backend();
  // The two texts are taught disjoint buckets, so the set found for "alpha" can only stem from its
  // own scores.
  teach(mach, {{"alpha", "3 17 12"}, {"beta", "4 8 15"}});
  introduceLabel(mach, textRows({"alpha"}), uint32_t{1});
  EXPECT_EQ(asSet(mach.machIndex()->getHashes(1)), (std::set<uint32_t>{3, 12, 17}));
  // With load balancing the light buckets win over the heavy best ones.
  introduceLabel(mach, textRows({"alpha"}), uint32_t{2}, {std::nullopt, 0, true, false});
  // Label 1 already sits in 3, 12 and 17 while the other 17 buckets are empty, so label 2 gets
  // none of its best three although its text is the same.
  EXPECT_TRUE(std::ranges::none_of(mach.machIndex()->getHashes(2), [](uint32_t bucket) {
    return bucket == 3 || bucket == 12 || bucket == 17;
  }));
}

TEST(PAXMachDocuments, LoadBalancingIgnoresTheSampleCount) {
  // 2 is below the three hashes and 21 above the 20 buckets. Both counts are refused without load
  // balancing, as FailuresInsertNothing checks, but must pass with it.
  for (uint32_t num_to_sample : {2U, kBuckets + 1}) {
    auto mach = backend();
    introduceLabel(mach, textRows({"alpha"}), uint32_t{1}, {num_to_sample, 0, true, false});
    EXPECT_EQ(mach.machIndex()->numEntities(), 1U);
  }
}

TEST(PAXMachDocuments, FailuresInsertNothing) {
  struct Case {
    MapInputBatch rows;
    Label label;
    IntroduceOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {textRows({"alpha"}), uint32_t{1}, {2, 0, false, false}, kFewerThanHashes},
      {textRows({"alpha"}), uint32_t{1}, {kBuckets + 1, 0, false, false}, kMoreThanBuckets},
      {textRows({"alpha"}), uint32_t{1}, {std::nullopt, 4, false, false}, kTooManyRandom},
      {textRows({"alpha"}), std::string("one"), {}, "Must use integer label."},
      {{}, uint32_t{1}, {}, "Cannot introduce a label without any input rows."},
  };
  for (const auto& test : cases) {
    auto mach = backend();
    // Label 0 goes in first, so a count of one afterwards shows two things: the refused label was
    // not added, and the earlier one was not lost.
    introduceLabel(mach, textRows({"beta"}), uint32_t{0});
    expectError<std::invalid_argument>(
        [&] { introduceLabel(mach, test.rows, test.label, test.options); }, test.message);
    EXPECT_EQ(mach.machIndex()->numEntities(), 1U) << test.message;
  }
}

TEST(PAXMachDocuments, ADocumentVotesWithAllItsRows) {
  const std::vector<std::string> texts = {"alpha", "beta", "gamma"};
  auto mach = backend();
  // Buckets 3, 5 and 6 are taught to one text each, so they get a single vote from document 7 and
  // lose to the three buckets that two texts share.
  teach(mach, {{"alpha", "1 2 3"}, {"beta", "1 2 4"}, {"gamma", "5 6 4"}});
  introduce(mach, source({{"alpha", 7}, {"beta", 7}, {"gamma", 7}, {"delta", 8}}));
  // Buckets 1, 2 and 4 are named by two rows each.
  EXPECT_EQ(asSet(mach.machIndex()->getHashes(7)), (std::set<uint32_t>{1, 2, 4}));
  // Four rows but two ids: the three rows of id 7 make one document and one entity.
  EXPECT_EQ(mach.machIndex()->numEntities(), 2U);
}

TEST(PAXMachDocuments, LoadBalancingKeepsEveryBucketAtTheExpectedLoad) {
  std::vector<std::pair<std::string, uint32_t>> rows;
  // Identical texts get identical scores, so without load balancing all 35 labels land in the same
  // three buckets. With it the limit is 35 * 3 / 20 = 5.25, rounded up to 6, and the last label
  // finds 34 * 3 = 102 entries, enough to fill 17 buckets with 6.
  for (uint32_t id = 0; id < 35; id++) {
    rows.emplace_back("the same text", id);
  }
  // 35 labels of 3 hashes over 20 buckets load each up to 6, and before
  // every insertion at most 17 buckets hold 6, so three are always lighter.
  for (bool load_balancing : {false, true}) {
    auto mach = backend();
    introduce(mach, source(rows), {std::nullopt, 0, load_balancing, false});
    size_t heaviest = 0;
    for (uint32_t bucket = 0; bucket < kBuckets; bucket++) {
      heaviest = std::max(heaviest, mach.machIndex()->entitiesByHash(bucket).size());
    }
    if (load_balancing) {
      EXPECT_LE(heaviest, 6U);
    } else {
      EXPECT_EQ(heaviest, 35U);
    }
  }
}

TEST(PAXMachDocuments, ARepeatedIdStopsTheIntroductionAfterTheDocumentsBeforeIt) {
  auto mach = backend();
  // Label 7 is indexed beforehand, which makes the second of the three documents below the
  // repeated one.
  introduceLabel(mach, textRows({"alpha"}), uint32_t{7});
  expectError<std::invalid_argument>(
      [&] {
        introduce(mach, source({{"beta", 3}, {"gamma", 7}, {"delta", 9}}));
      },
      "Manually adding a previously seen label: 7. Please use a new label for any new "
      "insertions.");
  // Document 3 came before the repeat and stays, so a failed introduction is not rolled back as a
  // whole. Document 9 came after it and is never reached.
  EXPECT_TRUE(mach.machIndex()->contains(3));
  EXPECT_FALSE(mach.machIndex()->contains(9));
}

TEST(PAXMachDocuments, AnInterruptStopsBetweenBatchesAndDocuments) {
  struct Case {
    int checks_before_interrupt;
    uint32_t inserted;
  };
  // One batch, then a check after each of the three documents.
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {3, 3}};
  for (const auto& test : cases) {
    auto mach = backend();
    int checks = 0;
    auto interrupt = [&] {
      // The comparison uses the count before this call, so 0 throws at the very first check, which
      // comes before any document is inserted. With 3 the fourth check throws, after the third
      // document.
      if (checks++ == test.checks_before_interrupt) {
        throw std::runtime_error("interrupted");
      }
    };
    expectError<std::runtime_error>(
        [&] {
          introduce(mach, source({{"alpha", 1}, {"beta", 2}, {"gamma", 3}}), {}, interrupt);
        },
        "interrupted");
    EXPECT_EQ(mach.machIndex()->numEntities(), test.inserted);
  }
}

TEST(PAXMachDocuments, IntroducingFeedsTheStoreAndRunsTheSwitch) {
  auto mach = sampledThroughTheIndex();
  // The store has to exist before the documents are introduced, or there would be nothing for them
  // to fill.
  mach.enableRlhf(100, 10);
  introduce(mach, source({{"alpha", 1}, {"beta", 2}}));
  EXPECT_TRUE(usesMachSampling(mach));
  EXPECT_EQ(mach.balancingSamples()->docIds(), (std::unordered_set<uint32_t>{1, 2}));
}

TEST(PAXMachDocuments, IntroduceDocumentUsesItsColdStartRows) {
  auto mach = backend();
  teach(mach, {{"alpha", "3 17 12"}});
  mach.introduceDocument({{"text", "alpha"}}, {"text"}, {}, uint32_t{4}, std::nullopt, 0, false,
                         false);
  EXPECT_EQ(asSet(mach.machIndex()->getHashes(4)), (std::set<uint32_t>{3, 12, 17}));
  expectError<std::invalid_argument>(
      [&] {
        mach.introduceDocument({{"text", "alpha"}}, {"text"}, {}, std::string("x"), std::nullopt, 0,
                               false, false);
      },
      "Must use integer label.");
}

TEST(PAXMachDocuments, ForgettingTheLastLabelWarnsOnce) {
  auto mach = backend();
  introduceLabel(mach, textRows({"alpha"}), uint32_t{1});
  introduceLabel(mach, textRows({"beta"}), uint32_t{2});
  ::testing::internal::CaptureStdout();
  // Output is captured separately for each call. Label 2 is still indexed after this one, so
  // nothing may be printed; the warning belongs to the call that empties the index.
  mach.forget(uint32_t{1});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  mach.forget(uint32_t{2});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning. Every learned class has been forgotten. The model will currently return "
            "nothing on calls to evaluate, predict, or predictBatch.\n");
  EXPECT_EQ(mach.machIndex()->numEntities(), 0U);
  auto predicted =
      std::get<ScoredIds>(mach.predictBatch(textRows({"alpha"}), false, false, std::nullopt, {}));
  // With an empty index the row is still returned, only without predictions, so callers can keep
  // matching results to inputs by position.
  EXPECT_TRUE(predicted.rows.at(0).empty());

  expectError<std::invalid_argument>([&] { mach.forget(uint32_t{2}); },
                                     "Invalid entity in index: 2.");
  expectError<std::invalid_argument>([&] { mach.forget(std::string("2")); },
                                     "Must use integer label.");
}

TEST(PAXMachDocuments, ClearingKeepsTheShapeAndEmptiesTheStore) {
  auto mach = sampledThroughTheIndex();
  mach.enableRlhf(100, 10);
  introduce(mach, source({{"alpha", 1}, {"beta", 2}}));
  ASSERT_TRUE(usesMachSampling(mach));
  mach.clearIndex();
  EXPECT_EQ(mach.machIndex()->numEntities(), 0U);
  EXPECT_EQ(mach.machIndex()->numBuckets(), kBuckets);
  EXPECT_EQ(mach.machIndex()->numHashes(), 3U);
  // Clearing empties the store but does not switch it off: it is still there and keeps its limit
  // of 100 documents.
  EXPECT_TRUE(mach.balancingSamples()->samples().empty());
  EXPECT_EQ(mach.balancingSamples()->maxDocs(), 100U);
  // The same ids can be introduced again. Had clearing left them in the index, this would raise
  // the error for a previously seen label.
  introduce(mach, source({{"alpha", 1}, {"beta", 2}}));
  EXPECT_EQ(mach.machIndex()->numEntities(), 2U);
}

TEST(PAXMachDocuments, TrainingWithHashesLeavesTheIndexAlone) {
  // Bucket 42, taught below, needs more than the usual 20 buckets.
  auto mach = backend(smallModel(), 50);
  introduceLabel(mach, textRows({"beta"}), uint32_t{0});
  const auto buckets = mach.machIndex()->getHashes(0);
  teach(mach, {{"alpha", "3 17 42"}});
  // Asks for the three best buckets rather than labels, so what was taught can be seen although no
  // label stands for "alpha".
  auto best = std::get<IdLists>(mach.predictHashesBatch(textRows({"alpha"}), false, false, 3));
  EXPECT_EQ(asSet(best.rows.at(0)), (std::set<uint32_t>{3, 17, 42}));
  EXPECT_EQ(mach.machIndex()->numEntities(), 1U);
  EXPECT_EQ(mach.machIndex()->getHashes(0), buckets);
}

TEST(PAXMachDocuments, InsertingNewIdsRunsTheSwitch) {
  auto mach = sampledThroughTheIndex();
  // Here labels enter the index without introduceDocuments(), and the choice to sample through the
  // index has to be made on this path too.
  mach.insertNewDocIds(source({{"alpha", 1}, {"beta", 2}}));
  EXPECT_EQ(mach.machIndex()->numEntities(), 2U);
  EXPECT_TRUE(usesMachSampling(mach));
}

}  // namespace
}  // namespace kestrin::automl::pax
