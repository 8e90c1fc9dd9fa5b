/*
 * Checks that a MACH backend comes back from storage with the same index, store, decoding
 * parameters and predictions, both through the archive tree and through the older binary body. It
 * also checks that damaged or mismatched input raises an error and that a block-pipeline record
 * can be upgraded. trained() and samplingThroughIndex() build the backends to save, fromTree() and
 * backendFromLegacyBytes() load them, and the expectSame helpers and predicted() compare the two
 * sides. The index is a shared object, so several tests compare pointers rather than contents.
 */
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "archive/Serialization.h"
#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/LegacyClassifierBody.h"
#include "automl/pax/mach/MachFixtures.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "dataset/blocks/BlockGroup.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::backendFromLegacyBytes;
using testing::build;
using testing::documents;
using testing::quiet;
using testing::smallModel;
using testing::target;
using testing::textRows;
using Labels = std::vector<std::vector<uint32_t>>;

const MapInputBatch kRows = textRows({"word1 filler", "word2", "word3 filler"});

// Also serves to compare two subtrees, by their serialized bytes.
std::string treeBytes(const ar::ArchivePtr& tree) {
  std::ostringstream output;
  ar::serialize(tree, output);
  return output.str();
}

// Through the byte form, as the front class reads it.
std::unique_ptr<PAXMach> fromTree(const ar::ArchivePtr& tree) {
  std::istringstream input(treeBytes(tree));
  return PAXMach::fromArchive(*ar::deserialize(input));
}

// Drops the scores but keeps the order, so two backends compare equal when they rank the same
// labels the same way.
Labels labelsOf(const std::vector<ScoredLabels>& rows) {
  Labels labels;
  for (const auto& row : rows) {
    // The list is added before the scores are read, so a row without predictions still gets an
    // empty entry and later rows keep their positions.
    labels.emplace_back();
    for (const auto& [label, score] : row) {
      labels.back().push_back(label);
    }
  }
  return labels;
}

// Passing no count makes the backend use its own default, so a default lost in loading would
// change the length of the rows.
Labels predicted(PAXMach& backend, const MapInputBatch& rows, bool sparse_inference) {
  return labelsOf(
      std::get<ScoredIds>(backend.predictBatch(rows, sparse_inference, false, std::nullopt, {}))
          .rows);
}

// Gives null when the last op is not fully connected. The callers use the result directly, so the
// model must end in such an op.
std::shared_ptr<vorn::FullyConnected> outputOp(const PAXMach& backend) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(
      backend.model()->opExecutionOrder().back());
}

bool samplesThroughIndex(const PAXMach& backend) {
  return std::dynamic_pointer_cast<vorn::MachNeuronIndex>(
             outputOp(backend)->kernel()->neuronIndex()) != nullptr;
}

// 100 buckets, trained on three documents (the store filled when engaged
// first), its decoding parameters and threshold off their defaults.
PAXMach trained(bool with_store) {
  PAXMach backend = build(target(100));
  // The store must be switched on before training, since it is the training below that fills it.
  if (with_store) {
    backend.enableRlhf(10, 5);
  }
  // Four rows but three distinct ids, which is why the tests expect three entities in the index
  // and three documents in the store.
  backend.train(documents({1, 2, 2, 3}), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr, {},
                nullptr);
  backend.setDecodeParams(3, 7);
  backend.setMachSamplingThreshold(0.25F);
  return backend;
}

void expectSameStore(const PAXMach& loaded, const PAXMach& saved) {
  // An assertion rather than an expectation, because the lines below read the loaded store
  // whenever the saved backend has one.
  ASSERT_EQ(loaded.balancingSamples().has_value(), saved.balancingSamples().has_value());
  if (saved.balancingSamples()) {
    EXPECT_EQ(loaded.balancingSamples()->samples(), saved.balancingSamples()->samples());
    EXPECT_EQ(loaded.balancingSamples()->docIds(), saved.balancingSamples()->docIds());
    // These limits are the ones trained() gives to enableRlhf(), so this helper suits only
    // backends made there.
    EXPECT_EQ(loaded.balancingSamples()->maxDocs(), 10U);
    EXPECT_EQ(loaded.balancingSamples()->maxSamplesPerDoc(), 5U);
  }
}

void expectSameDecoding(const PAXMach& loaded) {
  EXPECT_EQ(loaded.defaultTopKToReturn(), 3U);
  EXPECT_EQ(loaded.numBucketsToEval(), 7U);
  EXPECT_EQ(loaded.machSamplingThreshold(), 0.25F);
}

TEST(PAXMachPersistence, TreeHoldsTheStoreOnlyWhileEngaged) {
  for (const bool with_store : {false, true}) {
    SCOPED_TRACE(with_store);
    PAXMach backend = trained(with_store);
    const ar::ArchivePtr tree = backend.toArchive(false);
    EXPECT_EQ(tree->getAs<std::string>("type"), "pax_mach");
    // The counts are stored as uint64 and the threshold as float. The types are part of the
    // format: a uint64 in place of the threshold is refused, as DamagedTreesBuildNothing checks.
    EXPECT_EQ(tree->getAs<uint64_t>("default_top_k_to_return"), 3U);
    EXPECT_EQ(tree->getAs<uint64_t>("num_buckets_to_eval"), 7U);
    EXPECT_EQ(tree->getAs<float>("mach_sampling_threshold"), 0.25F);
    EXPECT_EQ(tree->contains("balancing_samples"), with_store);

    auto loaded = fromTree(tree);
    expectSameDecoding(*loaded);
    expectSameStore(*loaded, backend);
    if (with_store) {
      EXPECT_EQ(loaded->balancingSamples()->samples().size(), 3U);
    }
    EXPECT_EQ(loaded->getIndex()->numEntities(), 3U);
    for (uint32_t doc : {1, 2, 3}) {
      EXPECT_EQ(loaded->getIndex()->getHashes(doc), backend.getIndex()->getHashes(doc));
    }
    // Dense inference evaluates the output without sparse selection, so this compares the restored
    // weights, index and featurizer together.
    EXPECT_EQ(predicted(*loaded, kRows, false), predicted(backend, kRows, false));
  }
}

TEST(PAXMachPersistence, OptimizerStateStaysInsideTheModel) {
  PAXMach backend = trained(true);
  const ar::ArchivePtr with_optimizer = backend.toArchive(true);
  const ar::ArchivePtr without = backend.toArchive(false);
  // An equal number of keys, together with the check that each key of one tree is in the other,
  // shows that both hold the same keys.
  ASSERT_EQ(with_optimizer->map().size(), without->map().size());
  for (const auto& [key, node] : without->map()) {
    ASSERT_TRUE(with_optimizer->contains(key)) << key;
    if (key == "model") {
      // The optimizer state may change only the model's subtree. All other parts must match byte
      // for byte whichever way the backend is saved.
      EXPECT_NE(treeBytes(with_optimizer->get(key)), treeBytes(node));
    } else {
      EXPECT_EQ(treeBytes(with_optimizer->get(key)), treeBytes(node)) << key;
    }
  }
  EXPECT_EQ(predicted(*fromTree(with_optimizer), kRows, false), predicted(backend, kRows, false));
}

TEST(PAXMachPersistence, DamagedTreesBuildNothing) {
  const ar::ArchivePtr tree = trained(true).toArchive(false);
  // Builds a new map with every entry but one. The nodes are shared with the original tree, whose
  // own map stays as it was for the next case.
  auto without = [&](const std::string& key) {
    auto map = ar::Map::make();
    for (const auto& [name, node] : tree->map()) {
      if (name != key) {
        map->set(name, node);
      }
    }
    return map;
  };
  // "balancing_samples" is not in this list because a tree may lack it: that is how a backend
  // without a store is saved.
  for (const std::string key : {"num_buckets_to_eval", "default_top_k_to_return",
                                "mach_sampling_threshold", "featurizer", "model"}) {
    expectError<std::out_of_range>([&] { fromTree(without(key)); },
                                   "Map contains no value for key '" + key + "'.");
  }
  expectError<std::runtime_error>(
      [&] { fromTree(kestrin::testing::withEntry(tree, "mach_sampling_threshold", ar::u64(1))); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[float]'.");
  EXPECT_THROW(fromTree(kestrin::testing::withEntry(tree, "balancing_samples", ar::str("none"))),
               std::exception);

  // A featurizer whose index has other buckets than the model's output.
  ArgumentMap fifty = smallModel();
  // Both trees are valid taken alone. The error arises only from the combination, a 50-bucket
  // index beside a model with 100 outputs.
  fifty.set("extreme_output_dim", uint32_t{50});
  const ar::ArchivePtr other = build(target(100), fifty).toArchive(false);
  expectError<std::runtime_error>(
      [&] { fromTree(kestrin::testing::withEntry(tree, "featurizer", other->get("featurizer"))); },
      "The MACH index has 50 buckets but the model's output layer has dimension 100.");
}

// 1000 buckets, three labels, sampling through the index.
PAXMach samplingThroughIndex() {
  ArgumentMap options = smallModel();
  options.set("extreme_output_dim", uint32_t{1000});
  PAXMach backend = build(target(5000), options);
  // The labels go straight into the index without training. The threshold is set afterwards, when
  // the index is no longer empty.
  backend.getIndex()->insertNewEntities({1, 2, 3});
  backend.setMachSamplingThreshold(0.5F);
  return backend;
}

constexpr const char* kName = "kestrin::automl::pax::PAXMach";

// The older body of `backend` behind its polymorphic base, as earlier
// versions wrote it.
std::string legacyBytes(const PAXMach& backend, uint32_t class_version,
                        const std::string& saved_version = libraryVersion) {
  std::ostringstream stream;
  {
    // The inner scope ends the archive before the stream's bytes are read.
    ar::BinaryOutputArchive archive(stream);
    testing::writeLegacyBackendHeader(archive, kName, class_version, saved_version);
    const utils::Classifier& utility = *backend.classifier();
    // The body has no keys, so the order is the format: classifier body, featurizer, number of
    // results, number of buckets, threshold, then the marker for the store. Moving a field here
    // would make the reader take one value for another.
    archive(std::make_shared<utils::LegacyClassifierBody>(utils::LegacyClassifierBody{
                utility.model(), nullptr, utility.freezeHashTables(), std::nullopt}),
            backend.machFeaturizer(), backend.defaultTopKToReturn(), backend.numBucketsToEval(),
            backend.machSamplingThreshold());
    if (backend.balancingSamples()) {
      // The marker says whether the store is missing: 0 means that its contents follow, 1 that
      // there is none and the body ends here.
      archive(uint8_t{0});
      backend.balancingSamples()->save(archive);
    } else {
      archive(uint8_t{1});
    }
  }
  return stream.str();
}

// The layer's MACH index is saved as no index; a load of either form puts
// it back, so the loaded backend samples, and predicts, as the saved one
// did.
TEST(PAXMachPersistence, ALoadSamplesThroughTheIndexAsTheSavedBackendDid) {
  PAXMach backend = samplingThroughIndex();
  // Without this check the test could pass for a backend that never sampled through the index at
  // all.
  ASSERT_TRUE(samplesThroughIndex(backend));
  auto loaded = fromTree(backend.toArchive(false));
  EXPECT_TRUE(samplesThroughIndex(*loaded));
  // The output's sparsity is derived from the loaded index: three labels occupy only a small share
  // of the 1000 buckets, and the layer must be set to that share.
  EXPECT_EQ(outputOp(*loaded)->sparsity(), loaded->getIndex()->nonemptyBucketFraction());
  // Sparse inference is the mode in which the layer's index takes part, so this comparison would
  // suffer most if the index were not put back.
  EXPECT_EQ(predicted(*loaded, kRows, true), predicted(backend, kRows, true));
  EXPECT_EQ(predicted(*loaded, kRows, false), predicted(backend, kRows, false));

  PAXBackendPtr from_body = backendFromLegacyBytes(legacyBytes(backend, 5));
  auto* older = dynamic_cast<PAXMach*>(from_body.get());
  ASSERT_NE(older, nullptr);
  EXPECT_TRUE(samplesThroughIndex(*older));
  EXPECT_EQ(predicted(*older, kRows, true), predicted(backend, kRows, true));
}

TEST(PAXMachPersistence, OlderBodyIsReadAsTheTree) {
  for (const bool with_store : {false, true}) {
    SCOPED_TRACE(with_store);
    PAXMach backend = trained(with_store);
    PAXBackendPtr loaded = backendFromLegacyBytes(legacyBytes(backend, 5));
    auto* mach = dynamic_cast<PAXMach*>(loaded.get());
    ASSERT_NE(mach, nullptr);
    expectSameDecoding(*mach);
    expectSameStore(*mach, backend);
    EXPECT_EQ(mach->textDatasetConfig().text_column, "text");
    for (uint32_t doc : {1, 2, 3}) {
      EXPECT_EQ(mach->getIndex()->getHashes(doc), backend.getIndex()->getHashes(doc));
    }
    EXPECT_EQ(predicted(*mach, kRows, false), predicted(backend, kRows, false));

    std::ostringstream out;
    ar::BinaryOutputArchive archive(out);
    // The older form can only be read. Writing a loaded backend back through its polymorphic base
    // must raise.
    EXPECT_THROW(archive(loaded), std::exception);
  }
}

TEST(PAXMachPersistence, OlderBodyOfAnotherVersionIsRefused) {
  // Cuts off what follows a '+', as the error message does: "0.9.12+0c0ffee" appears there as
  // v0.9.12. Without a '+' find() returns npos and the whole string is kept.
  const std::string current = libraryVersion.substr(0, libraryVersion.find('+'));
  expectError<std::invalid_argument>(
      [&] { backendFromLegacyBytes(legacyBytes(trained(false), 4, "0.9.12+0c0ffee")); },
      "The model you are loading is not compatible with the current version of kestrin (v" +
          current + "). Please downgrade to the version the model was saved with (v0.9.12)");
}

TEST(PAXMachPersistence, DamagedOlderBodiesRaise) {
  const std::string bytes = legacyBytes(trained(true), 5);
  // Gives roughly 400 positions whatever the length of the body. Adding one keeps the step above
  // zero for bodies under 400 bytes, where the division gives 0 and the loops would not advance.
  const size_t stride = bytes.size() / 400 + 1;
  for (size_t size = 0; size < bytes.size(); size += size + 64 < bytes.size() ? stride : 1) {
    EXPECT_THROW(backendFromLegacyBytes(bytes.substr(0, size)), std::exception) << size;
  }
  // Huge counts and ids anywhere: an error or a backend, never a crash.
  for (size_t offset = 0; offset + 8 <= bytes.size(); offset += stride) {
    // Each round damages a fresh copy, so only one stretch of eight bytes is wrong at a time. The
    // loop's bound keeps the replacement inside the string, which leaves the length unchanged.
    std::string damaged = bytes;
    damaged.replace(offset, 8, std::string(8, '\xff'));
    try {
      backendFromLegacyBytes(damaged);
    } catch (const std::exception&) {
    }
  }

  // No classifier: a null shared pointer in its place.
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    testing::writeLegacyBackendHeader(archive, kName, 5);
    // Everything but the classifier is well formed, and the final 1 marks a missing store, so the
    // null pointer is the only thing the loader can object to.
    archive(utils::ClassifierPtr(), trained(false).machFeaturizer(), uint32_t{5}, uint32_t{25},
            0.01F, uint8_t{1});
  }
  expectError<std::runtime_error>([&] { backendFromLegacyBytes(stream.str()); },
                                  "Corrupt archive: a MACH backend lacks its model or featurizer.");
}

PAXMach withBuckets(uint32_t buckets) {
  ArgumentMap options = smallModel();
  options.set("extreme_output_dim", buckets);
  return build(target(1000000), options);
}

TEST(PAXMachPersistence, SetIndexChecksTheBucketCountFirst) {
  PAXMach backend = withBuckets(50000);
  // Both the backend's index and the one in the output layer are remembered, since a refused
  // setIndex() must leave each of them untouched. Checking the bucket count after replacing one
  // would leave the two out of step.
  const auto old_index = backend.getIndex();
  const auto old_layer_index = outputOp(backend)->kernel()->neuronIndex();
  struct Case {
    dataset::mach::MachIndexPtr index;
    std::string message;
  };
  const std::vector<Case> refused = {
      {dataset::mach::MachIndex::make(1000, 7, 0),
       "Output range mismatch in new index. Index output range should be 50000 but provided an "
       "index with range = 1000."},
      {nullptr, "Cannot set an empty MachIndex."},
  };
  for (const auto& [index, message] : refused) {
    expectError<std::invalid_argument>([&] { backend.setIndex(index); }, message);
    EXPECT_EQ(backend.getIndex(), old_index);
    EXPECT_EQ(outputOp(backend)->kernel()->neuronIndex(), old_layer_index);
  }

  // Only the number of buckets has to match: an index with 12 hashes per label is accepted because
  // it has 50000 buckets.
  auto more_hashes = dataset::mach::MachIndex::make(50000, 12, 0);
  backend.setIndex(more_hashes);
  EXPECT_EQ(backend.getIndex(), more_hashes);
  // The featurizer's state refers to the index as well and must follow the change, or labels would
  // still be turned into buckets by the old one.
  EXPECT_EQ(backend.machFeaturizer()->state()->machIndex(), more_hashes);
}

TEST(PAXMachPersistence, TheHandedOutIndexIsTheBackendsOwn) {
  PAXMach backend = withBuckets(50);
  const auto index = backend.getIndex();
  EXPECT_EQ(index, backend.machIndex());
  // Inserted through the handed-out pointer, not through the backend. Label 42 is the only one in
  // the index, so it is all that a prediction can return.
  index->insert(42, {3, 17, 29, 30, 31, 40, 48});
  for (const auto& labels : predicted(backend, kRows, false)) {
    EXPECT_EQ(labels, std::vector<uint32_t>{42});
  }
  // Sharing works the other way as well: a label added by training must show up through the
  // pointer taken before.
  backend.train(documents({7}), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr, {}, nullptr);
  EXPECT_TRUE(index->contains(7));
}

// The block-pipeline parts of a record around a trained classifier and
// index; texts in "query" and documents in "doc".
MachConversionRecord record(const PAXMach& source, std::optional<RLHFSampler> sampler) {
  MachConversionRecord record;
  // The classifier and the index are shared with `source`, not copied, so a change to either
  // through an upgraded backend would reach `source` too.
  record.classifier = source.classifier();
  record.text_block = std::make_shared<dataset::TextBlock>(
      dataset::ColumnIdentifier(0U), dataset::NaiveSplitTokenizer::make(),
      dataset::NGramEncoder::make(1), true, 100000);
  record.feature_hash_range = 1000;
  record.mach_index = source.getIndex();
  // Column names and decoding values differ from those trained() sets, 2 against 3 results and 9
  // against 7 buckets for example. An upgrade that read them from anywhere but the record would be
  // noticed.
  record.text_column = "query";
  record.label_column = "doc";
  record.label_delimiter = ';';
  record.csv_delimiter = '\t';
  record.default_top_k_to_return = 2;
  record.num_buckets_to_eval = 9;
  record.mach_sampling_threshold = 0.5F;
  record.rlhf_sampler = std::move(sampler);
  return record;
}

RLHFSampler twoDocuments(bool dense_label) {
  RLHFSampler sampler(10, 3);
  sampler.addSample(4, VornVector::makeSparseVector({1, 5}, {1.0F, 2.0F}),
                    VornVector::makeSparseVector({3, 7}, {1.0F, 1.0F}));
  // Bucket 11 is what the upgraded store must list for document 9. The dense variant holds plain
  // values without indices, and the upgrade refuses it.
  sampler.addSample(9, VornVector::makeSparseVector({8}, {0.5F}),
                    dense_label ? VornVector::makeDenseVector({1.0F, 0.0F})
                                : VornVector::makeSparseVector({11}, {0.3F}));
  return sampler;
}

TEST(PAXMachPersistence, UpgradeReproducesTheBlockModel) {
  // Built without a store, so the samples in the upgraded backend can only come from the record's
  // sampler.
  const PAXMach source = trained(false);
  const MachConversionRecord from = record(source, twoDocuments(false));
  auto upgraded = PAXMach::upgrade(from);

  // Equal pointers: the upgrade takes over the record's classifier and index instead of copying
  // them.
  EXPECT_EQ(upgraded->classifier(), from.classifier);
  EXPECT_EQ(upgraded->getIndex(), from.mach_index);
  EXPECT_EQ(upgraded->defaultTopKToReturn(), 2U);
  EXPECT_EQ(upgraded->numBucketsToEval(), 9U);
  EXPECT_EQ(upgraded->machSamplingThreshold(), 0.5F);
  const TextDatasetConfig config = upgraded->textDatasetConfig();
  EXPECT_EQ(config.text_column, "query");
  EXPECT_EQ(config.label_column, "doc");
  EXPECT_EQ(config.label_delimiter, ';');

  // The reference side of the comparison: the record's own text block, hashed into the same range
  // of 1000 as the record states.
  dataset::TabularFeaturizer blocks({dataset::BlockGroup({from.text_block}, 1000)});
  // Repeated words in mixed case test how tokens are merged and weighted, and the empty string
  // gives a row with no words at all.
  for (const std::string text : {"word1 filler", "The CAT saw the cat", ""}) {
    SCOPED_TRACE(text);
    std::vector<VornVector> block_rows = blocks.featurize({text}).at(0);
    // A reference into block_rows, which is moved into the forward call further down, so the
    // comparisons with it have to come before that call.
    const VornVector& expected = block_rows.at(0);
    const data::TensorList inputs = upgraded->featurizer()->featurizeInput({{"query", text}});
    EXPECT_EQ(kestrin::testing::tensorIds(*inputs.at(0)).at(0),
              kestrin::testing::vectorIds(expected));
    EXPECT_EQ(kestrin::testing::tensorValues(*inputs.at(0)).at(0),
              kestrin::testing::vectorValues(expected));

    const auto output = from.classifier->model()->forward(
        {vorn::Tensor::convertCopy(VornBatch(std::move(block_rows)), 1000)}, false);
    // 2 and 9 are the record's number of results and of buckets to evaluate. predicted() passes
    // neither, so the upgraded backend must have taken both over to agree.
    const Labels block_labels = labelsOf(decodeRows(*output.at(0), *from.mach_index, 2, 9));
    EXPECT_EQ(predicted(*upgraded, {{{"query", text}}}, false), block_labels);
  }

  ASSERT_TRUE(upgraded->balancingSamples());
  const BalancingSamples& store = *upgraded->balancingSamples();
  EXPECT_EQ(store.samples().size(), 2U);
  // The input dimension is the record's hash range, while the label dimension is the number of
  // buckets, here the 100 outputs of the model.
  EXPECT_EQ(store.indicesDim(), 1000U);
  EXPECT_EQ(store.labelDim(), 100U);
  EXPECT_EQ(store.samples().at(9).at(0).labels, std::vector<uint32_t>{11});
  const data::ColumnMap rows = store.allBalancingSamples();
  EXPECT_EQ(rows.numRows(), 2U);
  // The labels must be readable as lists of uint32 bucket ids, the type requested here.
  EXPECT_NO_THROW(rows.getArrayColumn<uint32_t>(kMachLabelsColumn));

  EXPECT_FALSE(PAXMach::upgrade(record(source, std::nullopt))->balancingSamples());
}

TEST(PAXMachPersistence, RefusedUpgradesMakeNoBackend) {
  const PAXMach source = trained(false);
  // The first sample has sparse labels and would convert, so the refusal comes from the dense one,
  // and a single such sample fails the whole upgrade.
  expectError<std::invalid_argument>([&] { PAXMach::upgrade(record(source, twoDocuments(true))); },
                                     "Cannot convert balancing samples.");
  struct Case {
    std::function<void(MachConversionRecord&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](MachConversionRecord& r) { r.classifier = nullptr; },
       "The conversion record holds no classifier."},
      {[](MachConversionRecord& r) { r.text_block = nullptr; },
       "The conversion record holds no text block."},
      {[](MachConversionRecord& r) { r.mach_index = nullptr; },
       "The conversion record holds no MACH index."},
  };
  for (const auto& [damage, message] : cases) {
    // Each case starts from a complete record and loses one part, so the message can be tied to
    // that part. Setting a pointer to null clears only the record's copy, and `source` stays
    // usable.
    MachConversionRecord damaged = record(source, std::nullopt);
    damage(damaged);
    expectError<std::invalid_argument>([&] { PAXMach::upgrade(damaged); }, message);
  }
  MachConversionRecord other_buckets = record(source, std::nullopt);
  // Every part is present, but the index has 50 buckets and the model 100 outputs. This raises a
  // runtime_error with the same message as a tree with mismatched parts, whereas a missing part
  // raises invalid_argument.
  other_buckets.mach_index = dataset::mach::MachIndex::make(50, 7, 0);
  expectError<std::runtime_error>(
      [&] { PAXMach::upgrade(other_buckets); },
      "The MACH index has 50 buckets but the model's output layer has dimension 100.");
}

}  // namespace
}  // namespace kestrin::automl::pax
