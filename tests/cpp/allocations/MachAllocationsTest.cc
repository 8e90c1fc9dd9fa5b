/*
 * Holds the memory checks of the MACH index, its sample stores, the retriever and two auto-model
 * backends to what the matching work allocates. Each test first builds and fills its objects, then
 * hands expectCountsHold a table whose rows pair a label and a byte count with the call that count
 * is for. The counts are worked out while the table is built, so they see the objects before any
 * row's call has run. The calls capture those objects by reference, and rows on one store,
 * retriever or backend share its state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "allocations/AllocationTable.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "automl/pax/mach/StoreRules.h"
#include "automl/types/DataTypes.h"
#include "common/VectorDataSource.h"
#include "data/state/MachMemory.h"
#include "dataset/mach/MachIndex.h"
#include "mach/MachTesting.h"

namespace kestrin {
namespace mach_allocations {

using dataset::mach::MachIndex;

// Gives the consecutive ids from first up to, but not including, first + count; a count of 0 gives
// an empty set. ids(1 << 13, 1 << 13), for example, holds 8192 to 16383. The sum is taken in 32
// bits, so it must stay below 2^32.
std::unordered_set<uint32_t> ids(uint32_t first, uint32_t count) {
  std::unordered_set<uint32_t> set;
  for (uint32_t id = first; id < first + count; id++) {
    set.insert(id);
  }
  return set;
}

// The rows vary which part of an insertion weighs most: the hashes of a single id, the number of
// new ids, the buckets already in use, or a whole index built at once by its constructor.
TEST(MachAllocations, IndexCountsHoldWhatInsertionTakes) {
  // The largest uint32_t, 2^32 - 1, so the bucket range is as wide as its type allows.
  constexpr uint32_t kWide = 4294967295U;
  auto wide = std::make_shared<MachIndex>(MachIndex::EntityToHashes{}, kWide, 1 << 18);
  auto many = std::make_shared<MachIndex>(MachIndex::EntityToHashes{}, 1 << 14, 16);
  const auto many_ids = ids(0, 1 << 14);
  // Starts with 2^13 entities already held, unlike the two indexes above, which start from an
  // empty map. Its row therefore passes the number of nonempty buckets to the check where the
  // others pass 0.
  auto half = std::make_shared<MachIndex>(1 << 14, 16, 1 << 13);
  // Starts at 8192, just past the 2^13 ids held, so that every id inserted is new. Overlapping
  // ranges would make the row's count of new ids wrong.
  const auto half_ids = ids(1 << 13, 1 << 13);
  testing::expectCountsHold({
      {"num_hashes of one new id of 2^18 hashes over 2^32 - 1 buckets",
       MachIndex::checkedInsertionBytes(kWide, 0, 1 << 18, 1, "num_hashes"),
       [&] { wide->insertNewEntities({7}); }},
      {"num_hashes of 2^14 new ids over 2^14 buckets",
       MachIndex::checkedInsertionBytes(1 << 14, 0, 16, many_ids.size(), "num_hashes"),
       [&] { many->insertNewEntities(many_ids); }},
      {"num_hashes of 2^13 new ids beside 2^13 held",
       MachIndex::checkedInsertionBytes(1 << 14, half->nonemptyBuckets().size(), 16,
                                        half_ids.size(), "num_hashes"),
       [&] { half->insertNewEntities(half_ids); }},
      {"num_entities of 2^16 entities over 2^18 buckets",
       MachIndex::checkedInsertionBytes(1 << 18, 0, 8, 1 << 16, "num_entities"),
       [] { MachIndex index(1 << 18, 8, 1 << 16); }},
      {"num_entities of 2^12 entities of 100 hashes over 2^18 buckets",
       MachIndex::checkedInsertionBytes(1 << 18, 0, 100, 1 << 12, "num_entities"),
       [] { MachIndex index(1 << 18, 100, 1 << 12); }},
      // The older backend's index holds every class from the start.
      {"n_classes of 2^15 classes over 1310 buckets",
       MachIndex::checkedInsertionBytes(1310, 0, 7, 1 << 15, "n_classes"),
       [] { MachIndex index(1310, 7, 1 << 15, 341); }},
  });
}

// Token ids of a document.
std::vector<uint32_t> tokens(uint32_t doc, uint32_t count) {
  // The ids are consecutive modulo 1000, so they stay below the dimension of 1000 given to the
  // stores, and a list of up to 1000 has no duplicates. Document 32 starts at 992 and, with 40
  // tokens, runs to 999 and then from 0 to 31.
  std::vector<uint32_t> list;
  for (uint32_t k = 0; k < count; k++) {
    list.push_back((doc * 31 + k) % 1000);
  }
  return list;
}

TEST(MachAllocations, BalancingDrawsCountTheirCopiedRows) {
  using automl::pax::BalancingSamples;
  using automl::pax::RLHFSampler;
  // The three stores are filled with the same rows, 200 documents of 5 copies each, so 1000
  // samples are offered to each one and the table compares like with like.
  data::MachMemory memory("indices", "values", "ids", "buckets", 1000, 5);
  BalancingSamples store("indices", "values", "labels", "ids", 1000, 1000, 1000, 5);
  RLHFSampler sampler(1000, 5);
  for (uint32_t doc = 0; doc < 200; doc++) {
    // Only copy 0 has 40 tokens and the other four have 30, so the mean is 32 while the longest is
    // 40. A count taken from the longest row covers a draw whichever rows it happens to pick.
    for (uint32_t copy = 0; copy < 5; copy++) {
      // Some rows shorter than others: each draw is counted as the longest.
      const uint32_t length = copy == 0 ? 40 : 30;
      memory.addSample(doc, {tokens(doc, length), std::vector<float>(length, 1), tokens(doc, 8)});
      store.addSample(doc, {tokens(doc, length), std::vector<float>(length, 1), tokens(doc, 8)});
      // This store takes sparse vectors where the other two take plain lists, so the same tokens
      // are wrapped, with a value of 1 for each token and each label.
      sampler.addSample(
          doc, VornVector::makeSparseVector(tokens(doc, length), std::vector<float>(length, 1)),
          VornVector::makeSparseVector(tokens(doc, 8), std::vector<float>(8, 1)));
    }
  }
  // Twenty times the 1000 samples offered, so that the copied rows outweigh what the stores
  // themselves hold.
  constexpr uint64_t kDraws = 20000;
  testing::expectCountsHold({
      {"n_balancing_samples of the retriever's memory", memory.checkedDrawBytes(kDraws),
       [&] { memory.balancingSamples(kDraws); }},
      {"n_balancing_samples of the balancing-sample store",
       automl::pax::store_rules::checkedDrawBytes(store.samples(), kDraws,
                                                  BalancingSamples::drawnRowBytes),
       [&] { store.balancingSamples(kDraws); }},
      {"n_balancing_samples of the older store",
       automl::pax::store_rules::checkedDrawBytes(sampler.samples(), kDraws,
                                                  RLHFSampler::drawnPairBytes),
       [&] { sampler.balancingSamples(kDraws); }},
  });
}

// A retriever that has stored training samples of 50 documents, each of 20
// distinct words.
mach::MachRetrieverPtr trainedRetriever(std::vector<std::string>& texts) {
  auto retriever = testing::smallConfig().build();
  std::vector<uint32_t> doc_ids;
  for (uint32_t doc = 0; doc < 50; doc++) {
    // Each copy moves the window of 20 words on by one, so the four texts of a document differ but
    // overlap: document 0 gives w0 to w19, then w1 to w20. Texts are appended in order, so if the
    // list starts empty, text doc * 4 + copy belongs to doc; texts[5] is copy 1 of document 1.
    for (uint32_t copy = 0; copy < 4; copy++) {
      std::string text;
      for (uint32_t word = 0; word < 20; word++) {
        // The separator also follows the last word, so it is part of the text sizes that the byte
        // counts below add up.
        text += "w" + std::to_string(doc * 7 + word + copy) + " ";
      }
      texts.push_back(text);
      doc_ids.push_back(doc);
    }
  }
  retriever->train(testing::ChunkIterator::make({testing::textsWithId(texts, doc_ids)}), 0.01F, 0,
                   {}, {}, testing::quietTraining());
  return retriever;
}

// Here the test works out the bytes of one set of rows by hand from the retriever's largest stored
// sample, and the retriever's own check scales them by the number of samples asked for.
TEST(MachAllocations, RetrieverFeedbackCountsItsCopiedRows) {
  using mach::MachRetriever;
  std::vector<std::string> texts;
  auto retriever = trainedRetriever(texts);
  // Every stored sample has the same lists: a token and a value per word,
  // and the document's 4 buckets.
  const uint64_t sample_bytes = retriever->memory()->largestSampleBytes();
  // Takes the 4 buckets, 16 bytes, off a stored sample and leaves its tokens and values.
  // Association rows carry label lists of their own, which are added back separately below.
  const uint64_t features = sample_bytes - 4 * sizeof(uint32_t);
  const std::vector<std::string> sources = {texts[0], texts[5]};
  // The documents the two sources were made from: texts[0] is from document 0 and texts[5] from
  // document 1.
  const std::vector<uint32_t> ids = {0, 1};
  // With their ids and texts.
  const uint64_t upvote_bytes =
      2 * (sample_bytes + sizeof(uint32_t)) + texts[0].size() + texts[5].size() + 2;
  // With texts and 4 labels each.
  const uint64_t association_bytes =
      2 * (features + sizeof(std::vector<uint32_t>) + 4 * sizeof(uint32_t)) + texts[0].size() +
      texts[5].size() + 2;
  constexpr uint32_t kSamples = 1000;
  // The balancing row asks for a single upvote sample per source, so nearly all of its memory
  // comes from 2 * 1000 = 2000 balancing rows. Its count is the sum of both checks because the one
  // call makes both kinds of row.
  testing::expectCountsHold({
      {"n_upvote_samples of 2 rows",
       MachRetriever::checkedTrainingBytes(kSamples, 2, upvote_bytes, 3, "n_upvote_samples"),
       [&] { retriever->upvote(sources, ids, kSamples, 0, 0.01F, 0, 2048); }},
      {"n_balancing_samples of 2 rows",
       MachRetriever::checkedTrainingBytes(1, 2, upvote_bytes, 3, "n_upvote_samples") +
           MachRetriever::checkedTrainingBytes(2 * kSamples, 1, sample_bytes + sizeof(uint32_t), 3,
                                               "n_balancing_samples"),
       [&] { retriever->upvote(sources, ids, 1, kSamples, 0.01F, 0, 2048); }},
      {"n_association_samples of 2 pairs",
       MachRetriever::checkedTrainingBytes(kSamples, 2, association_bytes, 4,
                                           "n_association_samples"),
       [&] {
         // The targets come from documents 2 and 3, since 9 = 2 * 4 + 1 and 13 = 3 * 4 + 1. The 4
         // passed after them matches the 4 labels in association_bytes, so the two must change
         // together.
         retriever->associate(sources, {texts[9], texts[13]}, 4, kSamples, 0, 0.01F, 0, false,
                              2048);
       }},
  });
}

// The auto-model's MACH backends over "text" (words) and document ids in
// "id", with their balancing stores filled from training on 50 documents of
// 20 words.
namespace backends {

// The target type is passed in, not made here, so that the column map and the backend's
// constructor are given the same object.
automl::ColumnDataTypes columnTypes(const std::shared_ptr<automl::CategoricalDataType>& target) {
  return {{"text", std::make_shared<automl::TextDataType>("words", "none", true)}, {"id", target}};
}

std::shared_ptr<automl::CategoricalDataType> idTarget(uint32_t n_classes) {
  return std::make_shared<automl::CategoricalDataType>(n_classes, "int", std::nullopt, nullptr);
}

// The 8 hashes set here are the 8 labels per row that the upvote checks below are called with;
// changing one without the other would make those counts wrong.
automl::pax::ArgumentMap options() {
  automl::pax::ArgumentMap options;
  options.set("embedding_dimension", uint32_t{16});
  options.set("extreme_output_dim", uint32_t{500});
  options.set("extreme_num_hashes", uint32_t{8});
  options.set("rlhf", true);
  return options;
}

automl::TabularOptions input() {
  automl::TabularOptions tabular;
  tabular.feature_hash_range = 5000;
  return tabular;
}

// The space goes before each word but the first, so the text has no stray blank at either end, and
// with no commas it can stand unquoted in a line of the source. Document 1 runs from w7 to w26 and
// shares 13 words with document 2.
std::string document(uint32_t doc) {
  std::string text;
  for (uint32_t word = 0; word < 20; word++) {
    text += (word ? " w" : "w") + std::to_string(doc * 7 + word);
  }
  return text;
}

// Each call makes a new source, so each training run below reads all 50 rows from the start. The
// header must name the columns as columnTypes does.
std::shared_ptr<kestrin::testing::VectorDataSource> documents() {
  std::vector<std::string> lines{"text,id"};
  for (uint32_t doc = 0; doc < 50; doc++) {
    lines.push_back(document(doc) + "," + std::to_string(doc));
  }
  return std::make_shared<kestrin::testing::VectorDataSource>(std::move(lines));
}

automl::pax::TrainOptions quiet() {
  automl::pax::TrainOptions options;
  options.verbose = false;
  return options;
}

}  // namespace backends

// Both backends are trained on the same documents and given the same feedback, so their rows
// differ in the backend and not in the input.
TEST(MachAllocations, BackendFeedbackCountsItsSamples) {
  using automl::pax::PAXMach;
  using automl::pax::PAXMachClassifier;
  // Ids run only from 0 to 49, well inside the 1000 classes, and the older backend below is given
  // the same 1000.
  const auto target = backends::idTarget(1000);
  PAXMach mach(backends::columnTypes(target), {}, "id", target, backends::input(), std::nullopt,
               backends::options());
  mach.train(backends::documents(), 0.01F, 0, {}, nullptr, {}, {}, backends::quiet(), nullptr, {},
             nullptr);
  auto older = PAXMachClassifier::make(backends::columnTypes(target), {}, "id", target, 1000, true,
                                       backends::input(), std::nullopt, backends::options());
  older->train(backends::documents(), 0.01F, 0, {}, nullptr, {}, {}, backends::quiet(), nullptr, {},
               {});
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {backends::document(1), backends::document(2)},
      {backends::document(3), backends::document(4)}};
  const std::vector<std::pair<std::string, uint32_t>> upvotes = {{backends::document(1), 2},
                                                                 {backends::document(3), 4}};
  // The source texts of both the pairs and the upvotes, in the same order, so one list serves the
  // checks of both calls. A change to either list above must be carried over here.
  const std::vector<std::string> sources = {backends::document(1), backends::document(3)};
  constexpr uint32_t kSamples = 1000;
  // The draws' own checks count less than these.
  kestrin::testing::expectCountsHold({
      {"n_association_samples of the MACH backend",
       mach.checkedSampleBytes(sources, kSamples, 4, "n_association_samples"),
       [&] { mach.associate(pairs, 4, kSamples, 0, 0.01F, 0, false, 2048); }},
      {"n_upvote_samples of the MACH backend",
       mach.checkedSampleBytes(sources, kSamples, 8, "n_upvote_samples"),
       [&] { mach.upvote(upvotes, kSamples, 0, 0.01F, 0, 2048); }},
      {"n_balancing_samples of the MACH backend",
       mach.checkedSampleBytes(sources, 1, 8, "n_upvote_samples") +
           mach.checkedBalancingBytes(2 * kSamples),
       [&] { mach.upvote(upvotes, 1, kSamples, 0.01F, 0, 2048); }},
      {"n_association_samples of the older backend",
       older->checkedSampleBytes(sources, kSamples, 4, "n_association_samples"),
       [&] { older->associate(pairs, 4, kSamples, 0, 0.01F, 0, false, 2048); }},
      {"n_upvote_samples of the older backend",
       older->checkedSampleBytes(sources, kSamples, 8, "n_upvote_samples"),
       [&] { older->upvote(upvotes, kSamples, 0, 0.01F, 0, 2048); }},
      {"n_association_samples of the MACH backend's training over a source",
       mach.checkedSampleBytes(sources, kSamples, 4, "n_association_samples"),
       [&] {
         // No balancing count is passed here: the source's own documents are trained on beside the
         // association samples, while the check counts only the samples.
         mach.associateTrain(backends::documents(), pairs, 4, kSamples, 0.01F, 0, {},
                             backends::quiet(), nullptr);
       }},
      {"n_association_samples of the older backend's training over a source",
       older->checkedSampleBytes(sources, kSamples, 4, "n_association_samples"),
       [&] {
         older->associateTrain(backends::documents(), pairs, 4, kSamples, 0.01F, 0, {},
                               backends::quiet(), nullptr);
       }},
      {"n_balancing_samples of the older backend",
       older->checkedSampleBytes(sources, 1, 8, "n_upvote_samples") +
           older->checkedBalancingBytes(2 * kSamples),
       [&] { older->upvote(upvotes, 1, kSamples, 0.01F, 0, 2048); }},
  });
}

}  // namespace mach_allocations
}  // namespace kestrin
