/*
 * Checks the store that keeps input and label pairs per document and draws samples spread over the
 * documents. The tests cover its two limits, documents first and pairs per document second, the
 * way draws are shared out, and the byte layout of its saved record. Each input vector carries a
 * number as its one active neuron, which lets a test tell which pairs were kept or drawn. Saved
 * records pass through strings, so they can be measured, cut short or put together by hand before
 * loading.
 */
#include "automl/pax/mach/RLHFSampler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"

namespace kestrin::automl::pax {
namespace {

// The archive lives in an inner scope, so it is destroyed before the string is taken and anything
// it writes at its end is included.
std::string bytesOf(const RLHFSampler& sampler) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    sampler.serialize(archive);
  }
  return stream.str();
}

// Errors from load pass through to the caller, which the tests on cut and invalid records depend
// on.
RLHFSampler fromBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  return RLHFSampler::load(archive);
}

VornVector input(uint32_t k) { return VornVector::makeSparseVector({k}, {1.0F}); }
// Labels repeat from k = 7 on, so a pair is identified by its input and not by its label.
VornVector label(uint32_t k) { return VornVector::makeSparseVector({k % 7}, {1.0F}); }

// Undoes input(k). The vector must be sparse and have at least one active neuron.
uint32_t inputId(const RLHFSampler::Pair& pair) { return pair.first.active_neurons[0]; }

TEST(RLHFSampler, AFullStoreTakesNoRowAtAll) {
  RLHFSampler sampler(2, 10);
  sampler.addSample(5, input(1), label(1));
  sampler.addSample(6, input(2), label(2));
  sampler.addSample(7, input(3), label(3));
  // Document 5 has one pair out of ten allowed, yet this row is dropped too: once the store holds
  // its two documents, known ids are refused like new ones.
  sampler.addSample(5, input(4), label(4));
  EXPECT_EQ(sampler.docIds(), (std::unordered_set<uint32_t>{5, 6}));
  ASSERT_EQ(sampler.samples().at(5).size(), 1U);
  EXPECT_EQ(inputId(sampler.samples().at(5)[0]), 1U);
}

TEST(RLHFSampler, AFullListReplacesAPairWithEachNewOne) {
  RLHFSampler sampler(10, 3);
  for (uint32_t k = 0; k < 5; k++) {
    sampler.addSample(1, input(k), label(k));
  }
  std::set<uint32_t> kept;
  for (const auto& pair : sampler.samples().at(1)) {
    kept.insert(inputId(pair));
  }
  EXPECT_EQ(sampler.samples().at(1).size(), 3U);
  // Pairs 0 to 2 fill the list, then 3 and 4 each push one out. The last one added must be there,
  // while 3 may have been replaced by 4 and is therefore not checked.
  EXPECT_TRUE(kept.contains(4));
}

TEST(RLHFSampler, DrawsSpreadPairsOverTheDocuments) {
  RLHFSampler sampler(10, 5);
  testing::expectError<std::runtime_error>(
      [&] { sampler.balancingSamples(1); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
  // Drawing nothing is allowed on an empty store; asking for one pair is the error above.
  EXPECT_TRUE(sampler.balancingSamples(0).empty());
  for (uint32_t doc_id : {1, 2, 3}) {
    for (uint32_t k = 0; k < 3; k++) {
      // The document is coded into the input, so that dividing by ten recovers it: 21 / 10 is
      // document 2.
      sampler.addSample(doc_id, input(10 * doc_id + k), label(k));
    }
  }
  auto drawn = sampler.balancingSamples(7);
  ASSERT_EQ(drawn.size(), 7U);
  std::map<uint32_t, size_t> per_doc;
  for (const auto& pair : drawn) {
    per_doc[inputId(pair) / 10]++;
  }
  EXPECT_EQ(per_doc.size(), 3U);
  for (const auto& [doc_id, count] : per_doc) {
    // Seven draws over three documents are two full rounds and one extra, so the counts are 3, 2
    // and 2 in some order.
    EXPECT_TRUE(count == 2 || count == 3) << doc_id;
  }
  EXPECT_EQ(sampler.balancingSamples(2).size(), 2U);

  sampler.clear();
  EXPECT_TRUE(sampler.samples().empty());
  EXPECT_TRUE(sampler.docIds().empty());
  // Clearing drops pairs and ids but keeps the limits.
  EXPECT_EQ(sampler.maxDocs(), 10U);
}

TEST(RLHFSampler, TheOlderRecordLayout) {
  // An empty store is four 64-bit numbers: no documents, no ids, then the two limits.
  const std::string empty_default = bytesOf(RLHFSampler(1000, 10));
  EXPECT_EQ(empty_default, testing::littleEndianBytes<uint64_t>(0) +
                               testing::littleEndianBytes<uint64_t>(0) +
                               testing::littleEndianBytes<uint64_t>(1000) +
                               testing::littleEndianBytes<uint64_t>(10));

  RLHFSampler one(1000, 10);
  one.addSample(7, VornVector::makeDenseVector({1.0F, 2.0F}),
                VornVector::makeSparseVector({3}, {1.0F}));
  const std::string bytes = bytesOf(one);
  // Document count 8, id 4 and pair count 8 make 20 bytes. The dense input takes 4 + 2 + 8 = 14,
  // the sparse label 4 + 2 + 4 + 4 = 14, the id set 8 + 4 = 12 and the limits 16, which gives 76.
  ASSERT_EQ(bytes.size(), 76U);
  // The input: length 2, dense, no gradients, two floats.
  EXPECT_EQ(bytes.substr(20, 6), testing::littleEndianBytes<uint32_t>(2) + std::string("\0\0", 2));
  // The label: length 1, sparse, no gradients.
  EXPECT_EQ(bytes.substr(34, 6), testing::littleEndianBytes<uint32_t>(1) + std::string("\1\0", 2));

  auto loaded = fromBytes(bytes);
  EXPECT_EQ(loaded.maxDocs(), 1000U);
  EXPECT_EQ(loaded.maxSamplesPerDoc(), 10U);
  ASSERT_EQ(loaded.samples().at(7).size(), 1U);
  EXPECT_EQ(loaded.samples().at(7)[0].first.activations[1], 2.0F);
  EXPECT_EQ(loaded.samples().at(7)[0].second.active_neurons[0], 3U);
  EXPECT_EQ(bytesOf(loaded), bytes);

  // A record cut anywhere is refused.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, cut))) << cut;
  }
}

TEST(RLHFSampler, TheRecordTakesEveryVectorKind) {
  // An empty vector is its length and two flag bytes: sparse, no gradients.
  std::ostringstream empty;
  {
    ar::BinaryOutputArchive archive(empty);
    VornVector::makeSparseVector({}, {}).save(archive);
  }
  EXPECT_EQ(empty.str(), testing::littleEndianBytes<uint32_t>(0) + std::string("\1\0", 2));

  RLHFSampler sampler(1000, 10);
  sampler.addSample(3, VornVector::makeSparseVector({}, {}),
                    VornVector::makeDenseVectorWithGradients({0.5F, 0.25F}));
  sampler.addSample(9, VornVector::makeSparseVectorWithGradients({4, 8}, {1.0F, 2.0F}),
                    VornVector::makeSparseVector({1}, {1.0F}));
  const std::string bytes = bytesOf(sampler);
  auto loaded = fromBytes(bytes);
  ASSERT_EQ(loaded.samples().size(), 2U);
  const auto& [empty_input, dense_label] = loaded.samples().at(3).at(0);
  EXPECT_EQ(empty_input.len, 0U);
  EXPECT_TRUE(dense_label.isDense());
  EXPECT_TRUE(dense_label.hasGradients());
  EXPECT_TRUE(loaded.samples().at(9).at(0).first.hasGradients());
  // Just the sizes are compared, because with two documents in unordered containers the order of
  // writing may change after a load.
  EXPECT_EQ(bytesOf(loaded).size(), bytes.size());
}

TEST(RLHFSampler, ALoadRestartsTheGeneratorAndKeepsTheStoredIds) {
  RLHFSampler sampler(10, 5);
  for (uint32_t k = 0; k < 5; k++) {
    sampler.addSample(1, input(k), label(k));
  }
  // Takes the store by reference, since drawing moves its generator on.
  auto sequence = [](RLHFSampler& store) {
    std::vector<uint32_t> ids;
    for (const auto& pair : store.balancingSamples(12)) {
      ids.push_back(inputId(pair));
    }
    return ids;
  };
  auto fresh = sequence(sampler);
  // Saved after the twelve draws. The loaded store still repeats them from the start, so the
  // generator's position is not part of the record.
  auto loaded = fromBytes(bytesOf(sampler));
  EXPECT_EQ(sequence(loaded), fresh);

  // Document 2 without pairs, documents 3 and 5 with one each, and the id
  // set {2, 9} read as stored: 2 leaves with its document, no id is added
  // for 3 or 5, and 9 stays without pairs.
  std::string bytes = testing::littleEndianBytes<uint64_t>(3);
  bytes += testing::littleEndianBytes<uint32_t>(2) + testing::littleEndianBytes<uint64_t>(0);
  std::ostringstream pair;
  {
    ar::BinaryOutputArchive archive(pair);
    input(4).save(archive);
    label(4).save(archive);
  }
  for (uint32_t doc_id : {3, 5}) {
    bytes += testing::littleEndianBytes<uint32_t>(doc_id) +
             testing::littleEndianBytes<uint64_t>(1) + pair.str();
  }
  bytes += testing::littleEndianBytes<uint64_t>(2) + testing::littleEndianBytes<uint32_t>(2) +
           testing::littleEndianBytes<uint32_t>(9);
  bytes += testing::littleEndianBytes<uint64_t>(10) + testing::littleEndianBytes<uint64_t>(5);
  auto loaded_ids = fromBytes(bytes);
  EXPECT_EQ(loaded_ids.docIds(), std::unordered_set<uint32_t>{9});
  EXPECT_FALSE(loaded_ids.samples().contains(2));
  EXPECT_EQ(loaded_ids.samples().size(), 2U);
  // Four pairs are two rounds over the documents; a fifth is drawn from the
  // id set, whose id has no pairs.
  EXPECT_EQ(loaded_ids.balancingSamples(4).size(), 4U);
  // The four draws before this came from two documents with one pair each, so pairs are handed out
  // again and not used up.
  EXPECT_THROW(loaded_ids.balancingSamples(5), std::out_of_range);

  // The last eight bytes of a record are the limit of pairs per document. Setting them to zero
  // shows that load checks the limit and refuses the record.
  bytes.replace(bytes.size() - 8, 8, testing::littleEndianBytes<uint64_t>(0));
  testing::expectError<std::invalid_argument>(
      [&] { fromBytes(bytes); }, "Invalid parameter: max_samples_per_doc must be greater than 0.");
}

}  // namespace
}  // namespace kestrin::automl::pax
