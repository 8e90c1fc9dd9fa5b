/*
 * Exercises what becomes of a retriever when its documents are erased, its index is cleared, or
 * the whole object goes through an archive and back. Most tests train a small model on the same
 * three documents, turn it into a tree or a byte string, sometimes alter that form, and rebuild a
 * second retriever to compare searches, parameters or raised errors. Index and memory are separate
 * parts of the retriever's state, so several tests change one and check that the other kept its
 * contents. The tests that bound memory run under an address-space limit and skip themselves where
 * such limits do not hold.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ColumnValues.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "data/state/State.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/MachTesting.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace {

using testing::ChunkIterator;
using testing::queries;
using testing::TempPath;
using testing::textsWithId;

// Each id has two rows, one with its full text and one with a single word of it: rows 0 and 3 both
// belong to document 1.
data::ColumnMap threeDocuments() {
  return textsWithId(
      {"apple banana cherry", "dog eagle fox", "green house island", "apple", "dog", "green"},
      {1, 2, 3, 1, 2, 3});
}

// The default batch of 64 is larger than the six rows, so an epoch fits in one batch. Training
// also puts ids 1 to 3 into the index, which the erase tests rely on.
MachRetrieverPtr trained(const MachConfig& config, uint32_t epochs = 10, uint64_t batch_size = 64) {
  auto retriever = config.build();
  retriever->train(ChunkIterator::make({threeDocuments()}), 0.01F, epochs, {}, {},
                   testing::quietTraining(batch_size));
  return retriever;
}

// A retriever with a tiny model, for many loads of corrupt bytes.
MachConfig tinyConfig() {
  // These calls replace only the sizes; the column names and the tokenizer of smallConfig() stay,
  // so threeDocuments() still fits the model.
  return testing::smallConfig().text_feature_dim(64).emb_dim(4).n_buckets(20).n_hashes(2);
}

std::string bytesOf(const MachRetriever& retriever, bool with_optimizer) {
  std::stringstream stream;
  ar::serialize(retriever.toArchive(with_optimizer), stream);
  return stream.str();
}

// Loading has two stages that can each raise: parsing the bytes into a tree, and building the
// retriever from that tree.
std::shared_ptr<MachRetriever> fromBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  return MachRetriever::fromArchive(*ar::deserialize(stream));
}

// Builds a new top-level map and leaves the given tree as it was, handing on the remaining nodes
// as they are. A key that is not there gives a map with every entry.
ar::ArchivePtr withoutEntry(const ar::ArchivePtr& tree, const std::string& key) {
  auto map = ar::Map::make();
  for (const auto& [name, node] : tree->map()) {
    if (name != key) {
      map->set(name, node);
    }
  }
  return map;
}

}  // namespace

TEST(MachPersistenceTest, EraseRemovesTheDocumentFromItsBuckets) {
  auto retriever = trained(testing::smallConfig());
  auto& index = *retriever->index();
  // A bucket of its own for document 5.
  index.insert(5, {990, 991, 992, 993});
  // Measured after the insert, so emptying four buckets must lower it: with 1000 buckets and no
  // other document in 990 to 993, it falls by 4 / 1000 = 0.004.
  float filled = index.nonemptyBucketFraction();
  retriever->erase({5});
  EXPECT_FALSE(index.contains(5));
  for (uint32_t bucket : {990, 991, 992, 993}) {
    EXPECT_TRUE(index.entitiesByHash(bucket).empty());
  }
  EXPECT_LT(index.nonemptyBucketFraction(), filled);
  // Erasing is not idempotent: a second call for the same id raises, because the index no longer
  // knows it.
  testing::expectError<std::invalid_argument>([&] { retriever->erase({5}); },
                                              "Invalid entity in index: 5.");

  // A failing list is not rolled back. Id 1 is already gone when 77 raises, while 2, which was not
  // in the list, stays.
  testing::expectError<std::invalid_argument>(
      [&] {
        retriever->erase({1, 77});
      },
      "Invalid entity in index: 77.");
  EXPECT_FALSE(index.contains(1));
  EXPECT_TRUE(index.contains(2));
}

TEST(MachPersistenceTest, ErasedDocumentsAreNotFoundButStayInTheMemory) {
  auto retriever = trained(testing::smallConfig());
  // Taken by value, so that the later comparison is with the memory as it was before the erase.
  const auto samples = retriever->memory()->samples();
  ASSERT_TRUE(samples.contains(2));
  retriever->erase({2});
  for (const auto& scores : retriever->search(queries({"dog eagle fox", "dog"}), 10, false)) {
    for (const auto& [id, score] : scores) {
      EXPECT_NE(id, 2U);
    }
  }
  // Its samples can still be drawn as balancing samples.
  EXPECT_EQ(retriever->memory()->samples(), samples);
  auto drawn = retriever->memory()->balancingSamples(60);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(std::ranges::count(testing::valuesOf<uint32_t>(*drawn, "id"), 2U) > 0);
}

TEST(MachPersistenceTest, ClearEmptiesTheIndexOnly) {
  auto retriever = trained(testing::smallConfig());
  const auto samples = retriever->memory()->samples();
  retriever->clear();
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  // Clearing drops the entities but keeps the bucket range, which must go on matching the model's
  // output.
  EXPECT_EQ(retriever->index()->numBuckets(), 1000U);
  EXPECT_EQ(retriever->index()->nonemptyBucketFraction(), 0.0F);
  EXPECT_EQ(retriever->memory()->samples(), samples);
  // Clearing an index that is already empty is allowed, and a search on it still gives one entry,
  // an empty one, for the one query.
  retriever->clear();
  EXPECT_EQ(retriever->search(queries({"apple"}), 5, false), std::vector<MachRetriever::Scores>(1));
  // The memory still balances an up-vote of a document introduced anew.
  retriever->index()->insert(1, {1, 2, 3, 4});
  retriever->upvote(textsWithId({"apple"}, {1}), 1, 5, 0.01F, 1, 10);
}

// A model reads its parameters out of the tree, so every load gets a tree of
// its own.
ar::ArchivePtr freshTree(const MachRetriever& retriever) {
  return testing::throughBytes(retriever.toArchive(false));
}

TEST(MachPersistenceTest, ARetrieverWithoutIndexOrMemory) {
  auto saved = trained(tinyConfig(), 1);
  auto no_index = MachRetriever::fromArchive(
      *testing::withEntry(freshTree(*saved), "state", data::State().toArchive()));
  // An empty list raises nothing even without an index; a list with one id does, as the next check
  // shows.
  no_index->erase({});
  const std::string message = "Transformation state does not contain MachIndex.";
  testing::expectError<std::invalid_argument>([&] { no_index->erase({1}); }, message);
  testing::expectError<std::invalid_argument>([&] { no_index->clear(); }, message);
  testing::expectError<std::invalid_argument>(
      [&] {
        no_index->search(queries({"a", "b"}), 3, false);
      },
      message);

  // The replacement index has the 20 buckets and 2 hashes of the tiny model, so the missing memory
  // is the one thing that can make the up-vote fail.
  auto index = dataset::mach::MachIndex::make(20, 2, 0);
  index->insert(1, {1, 2});
  auto no_memory = MachRetriever::fromArchive(
      *testing::withEntry(freshTree(*saved), "state", data::State(index).toArchive()));
  testing::expectError<std::invalid_argument>(
      [&] { no_memory->upvote(textsWithId({"a"}, {1}), 1, 0, 0.01F, 1, 10); },
      "Transformation state does not contain MachMemory.");
  // Erasing and clearing touch the index alone, so a state without a memory is enough for them.
  no_memory->erase({1});
  no_memory->clear();
}

TEST(MachPersistenceTest, SaveAndLoadGiveTheSameSearches) {
  auto retriever = trained(testing::smallConfig().freeze_hash_tables_epoch(2));
  TempPath path("saved");
  retriever->save(path.str(), false);
  auto loaded = MachRetriever::load(path.str());

  auto texts = queries({"apple banana cherry", "dog", "island house"});
  EXPECT_EQ(loaded->search(texts, 3, false), retriever->search(texts, 3, false));
  EXPECT_EQ(loaded->textColumn(), "text");
  EXPECT_EQ(loaded->idColumn(), "id");
  EXPECT_EQ(loaded->labelColumns(), retriever->labelColumns());
  EXPECT_EQ(loaded->nBucketsToEval(), 25U);
  EXPECT_EQ(loaded->machSamplingThreshold(), 0.01F);
  // The freeze epoch is not restored from the file: the retriever was built with 2, and the loaded
  // one reports none.
  EXPECT_EQ(loaded->freezeHashTablesEpoch(), std::nullopt);
  EXPECT_EQ(loaded->memory()->samples(), retriever->memory()->samples());

  // The two retrievers share no model, index or memory, so erasing document 1 from the copy must
  // leave it in the original.
  EXPECT_NE(loaded->model(), retriever->model());
  EXPECT_NE(loaded->index(), retriever->index());
  EXPECT_NE(loaded->memory(), retriever->memory());
  loaded->erase({1});
  EXPECT_TRUE(retriever->index()->contains(1));
}

// While few buckets hold documents the output layer samples through the
// MACH index, which a file holds as no index. Loading such a file builds no
// hash tables for the index the retriever then puts back, whatever the
// stored sparsity asks of a default one, and the loaded retriever samples
// as the saved one did.
TEST(MachPersistenceTest, EveryRetrieverLoadsWithinASmallMultipleOfItsFile) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  struct Case {
    uint32_t buckets;
    uint32_t hashes;
    uint32_t emb_dim;
    uint32_t docs;
  };
  // The cases run from one document with one hash, which fills a single bucket of 1000, to 50000
  // buckets with 8 hashes and a width of 512, where the weights dominate the file.
  const std::vector<Case> cases = {
      {1000, 1, 32, 1}, {4096, 1, 32, 2}, {4096, 1, 32, 5}, {1000, 1, 32, 40}, {50000, 8, 512, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buckets) + " buckets, " + std::to_string(c.hashes) +
                 " hashes, width " + std::to_string(c.emb_dim) + ", " + std::to_string(c.docs) +
                 " documents");
    auto retriever = MachConfig()
                         .text_col("text")
                         .id_col("id")
                         .tokenizer("words")
                         .contextual_encoding("none")
                         .text_feature_dim(5000)
                         .emb_dim(c.emb_dim)
                         .n_buckets(c.buckets)
                         .n_hashes(c.hashes)
                         .build();
    testing::GeneratedCorpus corpus(c.docs, 5);
    retriever->introduce(ChunkIterator::make({corpus.documents()}), {"title"}, {},
                         /* text_augmentation= */ false, std::nullopt, /* n_random_hashes= */ 0,
                         /* load_balancing= */ false, /* sort_random_hashes= */ false);
    TempPath path("sampled");
    retriever->save(path.str(), false);
    const uint64_t file_bytes = std::filesystem::file_size(path.str());
    const std::vector<std::string> texts = {corpus.sampleText(0, 3), "nothing known"};
    const auto sparse = retriever->search(texts, 5, /* sparse_inference= */ true);
    const auto dense = retriever->search(texts, 5, /* sparse_inference= */ false);

    // The limit is four times the file plus 64 MiB (64 << 20 = 67108864 bytes). The fixed part
    // covers needs that do not grow with the file, the factor those that do.
    EXPECT_TRUE(testing::runsWithinMemory(4 * file_bytes + (64 << 20), [&] {
      // The child has no worker threads.
      omp_set_num_threads(1);
      // Running out of memory is passed on to the helper, while another exception ends the child
      // with a status of its own, so the two failures stay distinct.
      try {
        MachRetriever::load(path.str());
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        // Leaves at once, without running the exit handlers or flushing the streams the child
        // inherited from the test process.
        _exit(4);
      }
    }));
    // What the child loaded is gone with it, so the file is loaded again here, without the limit,
    // to compare the searches.
    auto loaded = MachRetriever::load(path.str());
    EXPECT_EQ(loaded->search(texts, 5, true), sparse);
    EXPECT_EQ(loaded->search(texts, 5, false), dense);
  }
}

// A file of a few kilobytes whose index, without an entity, asks every new
// id for 2^26 of its 2^32 - 1 buckets: several gigabytes of lists and
// table entries, refused before the first is drawn. It is in the fuzzing
// corpus.
TEST(MachPersistenceTest, ANewIdWhoseBucketsTheMachineCannotHoldIsRefused) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  const auto retriever =
      fromBytes(testing::corpusFile("mach_retriever", "huge_hash_count_retriever"));
  // Makes sure the corpus file still holds the case meant here; with a smaller hash count the
  // refusal below would prove nothing.
  ASSERT_EQ(retriever->index()->numHashes(), uint32_t{1} << 26);
  ASSERT_EQ(retriever->index()->numEntities(), 0U);
  // The limit is 3 GiB. The size_t operand matters: 3 << 30 is 3221225472, which does not fit a
  // 32-bit int.
  EXPECT_TRUE(testing::refusedWithinMemory(
      size_t{3} << 30,
      [&] {
        // Zero epochs are enough, since new ids are given buckets even when no epoch runs.
        retriever->train(ChunkIterator::make({textsWithId({"one row"}, {1})}), 0.01F, 0, {}, {},
                         testing::quietTraining());
      },
      "Invalid parameter: num_hashes asks for "));
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
}

TEST(MachPersistenceTest, TrainingContinuesFromTheSavedOptimizer) {
  // A dense output and one sample per batch make training repeatable.
  auto config = testing::smallConfig().n_buckets(400);
  auto retriever = trained(config, 3, 1);
  EXPECT_GT(bytesOf(*retriever, true).size(), bytesOf(*retriever, false).size());
  auto with_optimizer = fromBytes(bytesOf(*retriever, true));
  auto without_optimizer = fromBytes(bytesOf(*retriever, false));

  // Seeds the generator before each run, so that the three retrievers see the same random draws
  // and differ only in what they were loaded with.
  auto train_once = [](MachRetriever& target) {
    set_seed(3);
    target.train(ChunkIterator::make({threeDocuments()}), 0.01F, 1, {}, {},
                 testing::quietTraining(1));
    return target.model()->getFlattenedParameters();
  };
  // The original trains on only after both copies were made from its bytes, so all three start
  // from the same parameters.
  auto continued = train_once(*retriever);
  EXPECT_EQ(train_once(*with_optimizer), continued);
  // Equal parameters are not enough to repeat a step: the copy without the optimizer's state ends
  // up elsewhere.
  EXPECT_NE(train_once(*without_optimizer), continued);
}

TEST(MachPersistenceTest, LoadRefusesBadTrees) {
  auto saved = trained(tinyConfig(), 1);
  // A missing key raises out_of_range, whereas the wrong kinds of node below raise runtime_error.
  testing::expectError<std::out_of_range>(
      [&] { MachRetriever::fromArchive(*withoutEntry(freshTree(*saved), "n_buckets_to_eval")); },
      "Map contains no value for key 'n_buckets_to_eval'.");
  testing::expectError<std::runtime_error>(
      [&] { MachRetriever::fromArchive(*ar::str("not a map")); },
      "'get' can only be called on Map archives.");
  try {
    MachRetriever::fromArchive(*testing::withEntry(freshTree(*saved), "text_column", ar::u64(3)));
    ADD_FAILURE() << "a number read as the text column";
  } catch (const std::runtime_error& error) {
    // Compares only the start of the message: rfind with position 0 can match nowhere but at the
    // beginning, so 0 means a prefix.
    EXPECT_EQ(std::string(error.what()).rfind("Attempted to convert archive of type '", 0), 0U)
        << error.what();
  }
  auto bogus = ar::Map::make();
  bogus->set("type", ar::str("bogus"));
  testing::expectError<std::runtime_error>(
      [&] {
        MachRetriever::fromArchive(*testing::withEntry(freshTree(*saved), "id_to_buckets", bogus));
      },
      "Invalid transformation type 'bogus' in fromArchive.");
  testing::expectError<std::runtime_error>([] { MachRetriever::load("/nonexistent/retriever"); },
                                           "Unable to open input file '/nonexistent/retriever'");
}

TEST(MachPersistenceTest, CorruptBytesRaiseAndNeverCrash) {
  const std::string bytes = bytesOf(*trained(tinyConfig(), 1), true);
  // The step grows with the length: each length from 0 to 16 is tried, and at 160 the step is 11.
  // That keeps the number of loads small, and the full length is not among them.
  for (size_t length = 0; length < bytes.size(); length += 1 + length / 16) {
    EXPECT_ANY_THROW(fromBytes(bytes.substr(0, length))) << length;
  }
  for (size_t position = 0; position < bytes.size(); position += 1 + position / 32) {
    std::string flipped = bytes;
    // XOR with a nonzero constant changes the byte whatever it was; 0x00 becomes 0x5A, and 0x61
    // becomes 0x3B.
    flipped[position] = static_cast<char>(flipped[position] ^ 0x5A);
    // A flipped byte may still load, for instance inside a weight, so no exception is demanded.
    // One not derived from std::exception would escape the handler and fail the test.
    try {
      fromBytes(flipped);
    } catch (const std::exception&) {
    }
  }
}

TEST(MachPersistenceTest, SaveFailuresRaise) {
  auto retriever = trained(tinyConfig(), 1);
  const std::string missing = "/nonexistent/dir/retriever";
  testing::expectError<std::runtime_error>([&] { retriever->save(missing, false); },
                                           "Unable to open output file '" + missing + "'");
  EXPECT_FALSE(std::filesystem::exists(missing));
  // On Linux this device opens normally and fails each write as a full disk would, so the error
  // comes from writing and not from opening. Other platforms lack it, hence the check.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_THROW(retriever->save("/dev/full", false), std::runtime_error);
  }
}

}  // namespace kestrin::mach
