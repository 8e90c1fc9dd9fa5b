/*
 * Checks an index that assigns each entity a list of buckets, from drawing and inserting through
 * erasing, decoding and storing. The helpers give independent references: one repeats the bucket
 * draw, others turn an index into bytes and hand-written bytes into an index. Most expectations
 * compare two routes to one answer, such as decoding against scoring the candidates, or a reloaded
 * index against the one that was saved. The index holds entity lists and bucket lists that must
 * agree, so tests that change it look at both sides afterwards.
 */
#include "archive/BinaryArchives.h"

#include "dataset/mach/MachIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "archive/ArchiveTree.h"
#include "archive/Serialization.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "hashing/MurmurHash.h"

namespace kestrin::dataset::mach {
namespace {

using testing::expectError;
using Hashes = std::vector<uint32_t>;
using Scores = std::vector<std::pair<uint32_t, double>>;

// The bucket draw written out: the low bits of each output, redrawn until
// below the bucket count, repeats skipped.
Hashes expectedHashes(std::mt19937& generator, uint32_t num_buckets, uint32_t num_hashes) {
  // Grows to the smallest run of one bits that covers the highest bucket. For 10 buckets it goes
  // 1, 3, 7, 15, so draws of 10 to 15 are thrown away; for 8 buckets it stops at 7 and nothing is
  // redrawn.
  uint32_t mask = 1;
  while (mask < num_buckets - 1) {
    mask = (mask << 1) | 1;
  }
  Hashes hashes;
  // Ends only if num_hashes is at most num_buckets, since repeats never count. The generator comes
  // in by reference, so a second call goes on where the first stopped, which is how one seed
  // serves many entities in turn.
  while (hashes.size() < num_hashes) {
    uint32_t bucket;
    do {
      bucket = static_cast<uint32_t>(generator()) & mask;
    } while (bucket >= num_buckets);
    if (std::find(hashes.begin(), hashes.end(), bucket) == hashes.end()) {
      hashes.push_back(bucket);
    }
  }
  return hashes;
}

// Takes its argument by value, so the caller's list keeps the order that other checks may rely on.
Hashes sorted(Hashes values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::string bytesOf(const MachIndex& index) {
  std::ostringstream stream;
  {
    // The inner scope destroys the archive before the stream is read, so nothing it might still
    // hold is left out of the bytes.
    ar::BinaryOutputArchive archive(stream);
    archive(index);
  }
  return stream.str();
}

std::shared_ptr<MachIndex> indexFromBytes(const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() /
              ("kestrin_mach_index_bytes_" + std::to_string(::getpid()));
  {
    // The scope closes the file before it is loaded; otherwise the bytes could still sit in the
    // stream's buffer. The process id in the name keeps test processes running side by side from
    // overwriting each other's file.
    std::ofstream file(path, std::ios::binary);
    file << bytes;
  }
  auto index = MachIndex::load(path);
  std::filesystem::remove(path);
  return index;
}

// Writes the value's bytes as they lie in memory. Callers name T explicitly because it sets the
// field width: a bare literal 0 would add the four bytes of an int where a count needs eight.
template <class T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// entity -> buckets of an index with 10 buckets and 2 hashes.
MachIndex smallIndex() { return MachIndex({{1, {0, 1}}, {2, {1, 2}}, {3, {3, 4}}}, 10, 2); }

TEST(MachIndex, RefusesImpossibleShapes) {
  expectError<std::invalid_argument>([] { MachIndex(10, 0, 5, 1); }, "Cannot have num_hashes=0.");
  // Four hashes cannot be distinct in three buckets. The shape is refused even with zero entities,
  // before any draw would need it.
  expectError<std::invalid_argument>([] { MachIndex(3, 4, 0, 1); },
                                     "Can't have more hashes than buckets");
}

TEST(MachIndex, DrawsDistinctBucketsReproduciblyFromItsSeed) {
  // Long lists too, which find their repeats another way.
  for (auto [num_buckets, num_hashes] :
       {std::pair{8u, 3u}, {10u, 3u}, {1000u, 3u}, {1000u, 200u}, {300u, 300u}}) {
    MachIndex index(num_buckets, num_hashes, 50, 17);
    // One generator serves all 50 entities in id order, so entity 1 starts where entity 0 left
    // off. A change to the number of draws or to the entity order shifts every later list and
    // fails here.
    std::mt19937 generator(17);
    for (uint32_t entity = 0; entity < 50; entity++) {
      EXPECT_EQ(index.getHashes(entity), expectedHashes(generator, num_buckets, num_hashes))
          << num_buckets << " buckets, entity " << entity;
    }
  }
  for (uint32_t num_buckets : {8u, 10u, 1000u}) {
    MachIndex index(num_buckets, 3, 50, 17);
    MachIndex again(num_buckets, 3, 50, 17);
    MachIndex other_seed(num_buckets, 3, 50, 18);
    // Single entities may draw the same buckets under both seeds, so the test asks only that at
    // least one of the 50 lists differs.
    bool differs = false;
    for (uint32_t entity = 0; entity < 50; entity++) {
      EXPECT_EQ(again.getHashes(entity), index.getHashes(entity));
      differs |= other_seed.getHashes(entity) != index.getHashes(entity);
    }
    EXPECT_TRUE(differs);
  }

  // Shapes without a choice: with one bucket every entity lands in it, listed in insertion order,
  // and with as many hashes as buckets each entity holds all of them, in whatever order they were
  // drawn.
  MachIndex one_bucket(1, 1, 3, 5);
  EXPECT_EQ(one_bucket.entitiesByHash(0), (Hashes{0, 1, 2}));
  MachIndex all_buckets(4, 4, 2, 5);
  EXPECT_EQ(sorted(all_buckets.getHashes(0)), (Hashes{0, 1, 2, 3}));
  EXPECT_EQ(sorted(all_buckets.getHashes(1)), (Hashes{0, 1, 2, 3}));

  MachIndex large(100, 2, 1000, 9);
  EXPECT_FALSE(large.entitiesByHash(0).empty());
  EXPECT_EQ(large.numEntities(), 1000u);
  // 1000 entities with 2 hashes make 2000 entries over 100 buckets, and with this fixed seed every
  // bucket receives at least one.
  EXPECT_EQ(large.nonemptyBuckets().size(), 100u);
}

TEST(MachIndex, InsertChecksEverythingBeforeChangingAnything) {
  auto index = smallIndex();
  expectError<std::invalid_argument>(
      [&] {
        index.insert(7, {1, 2, 3});
      },
      "Wrong number of hashes for entity 7 expected 2 hashes but received 3 hashes.");
  expectError<std::invalid_argument>(
      [&] {
        index.insert(2, {5, 6});
      },
      "Manually adding a previously seen label: 2. Please use a new label for any new "
      "insertions.");
  expectError<std::invalid_argument>(
      [&] {
        // Bucket 2 is valid and comes first, so an insert that checked while writing would already
        // have put entity 9 there before refusing bucket 10. The checks below show that bucket 2
        // still lists only entity 2.
        index.insert(9, {2, 10});
      },
      "Invalid hash 10 for index with range 10.");
  EXPECT_EQ(index.getHashes(2), (Hashes{1, 2}));
  EXPECT_EQ(index.entitiesByHash(2), (Hashes{2}));
  EXPECT_EQ(index.nonemptyBuckets().size(), 5u);
  EXPECT_EQ(index.numEntities(), 3u);

  // The id refused above is accepted now, so the failed attempt did not leave it marked as seen.
  // It goes to the end of bucket 2, behind entity 2.
  index.insert(9, {2, 7});
  EXPECT_EQ(index.entitiesByHash(2), (Hashes{2, 9}));
  expectError<std::invalid_argument>([&] { index.entitiesByHash(10); },
                                     "Invalid hash 10 for index with range 10.");
  expectError<std::invalid_argument>([&] { index.getHashes(4); }, "Invalid entity in index: 4.");
}

TEST(MachIndex, GivesNewEntitiesBucketsThatDependOnlyOnTheirIdAndSeed) {
  MachIndex index(50, 3, 6, 11);
  const Hashes five = index.getHashes(5);
  // Entity 5 already has buckets from the constructor and is skipped without an error, unlike in
  // insert, which refuses a known id. Only 6 is new.
  index.insertNewEntities({5, 6});
  EXPECT_EQ(index.getHashes(5), five);

  uint32_t id = 6;
  // Each new entity gets its own generator, seeded with the hash of its four id bytes under the
  // index seed 11. Its buckets therefore do not depend on how many draws came before.
  std::mt19937 generator(hashing::MurmurHash(&id, sizeof(id), 11));
  const Hashes expected = expectedHashes(generator, 50, 3);
  EXPECT_NE(index.getHashes(5), expected);

  // This index starts empty and receives other ids in the same call, yet entity 6 must get the
  // list computed above.
  MachIndex fresh(50, 3, 0, 11);
  fresh.insertNewEntities({6, 100, 200, 300});
  EXPECT_EQ(fresh.getHashes(6), expected);

  // A shape read from a map can leave no distinct draw; it is refused, not
  // looped on.
  MachIndex crowded(MachIndex::EntityToHashes{}, 2, 3);
  expectError<std::invalid_argument>([&] { crowded.insertNewEntities({1}); },
                                     "Can't have more hashes than buckets");
  // The refused entity must not stay behind with a partial list or none.
  EXPECT_EQ(crowded.numEntities(), 0u);

  // Without buckets the first draw, a whole 32-bit output, is refused.
  MachIndex no_buckets(MachIndex::EntityToHashes{}, 0, 3, 11);
  std::mt19937 draws(hashing::MurmurHash(&id, sizeof(id), 11));
  expectError<std::invalid_argument>(
      [&] { no_buckets.insertNewEntities({6}); },
      "Invalid hash " + std::to_string(draws()) + " for index with range 0.");
  EXPECT_EQ(no_buckets.numEntities(), 0u);
  // With zero hashes nothing is drawn, so the missing buckets do not matter: the entity is
  // accepted and holds an empty list.
  MachIndex no_hashes(MachIndex::EntityToHashes{}, 0, 0);
  no_hashes.insertNewEntities({6});
  EXPECT_EQ(no_hashes.getHashes(6), Hashes{});
}

// A tree names its bucket count without listing the buckets, so a few
// bytes may ask every new entity for 2^32 - 1 distinct buckets (16 GiB of
// list alone); the index is in the fuzzing corpus.
TEST(MachIndex, RefusesANewEntityWhoseHashesTheMachineCannotHold) {
  constexpr uint32_t kMost = std::numeric_limits<uint32_t>::max();
  std::ostringstream tree;
  // Buckets and hashes are both at the maximum, so the check for more hashes than buckets passes
  // and only the size of the list can cause the refusal.
  ar::serialize(MachIndex(MachIndex::EntityToHashes{}, kMost, kMost).toArchive(), tree);
  const std::string corpus = testing::corpusFile("mach_index", "huge_hash_count_tree", 1);
  // Compared before the skip below, so a change to the tree format that leaves the corpus file
  // behind shows up under sanitizers too.
  EXPECT_EQ(corpus, tree.str());
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  std::istringstream stream(corpus);
  const auto index = MachIndex::fromArchive(*ar::deserialize(stream));
  // The limit of 1 GiB lies far below the 16 GiB of the list, so the request has to end in the
  // parameter error and not in an attempt to fill the list.
  EXPECT_TRUE(testing::refusedWithinMemory(
      size_t{1} << 30, [&] { index->insertNewEntities({1}); },
      "Invalid parameter: num_hashes asks for "));
}

TEST(MachIndex, EraseAndClearKeepBucketsConsistent) {
  MachIndex index({{1, {0, 5}}, {3, {5, 6}}, {5, {5, 7}}}, 8, 2);
  ASSERT_EQ(sorted(index.entitiesByHash(5)), (Hashes{1, 3, 5}));
  // The order inside bucket 5 follows from how the map was walked, which the test does not assume.
  // It records the order first and then expects erase to keep it for the entities that remain.
  const Hashes order = index.entitiesByHash(5);
  index.erase(3);
  Hashes expected = order;
  std::erase(expected, 3u);
  EXPECT_EQ(index.entitiesByHash(5), expected);
  // Entity 3 was alone in bucket 6, so that bucket leaves the non-empty set, while bucket 5 still
  // holds 1 and 5 and stays.
  EXPECT_FALSE(index.nonemptyBuckets().contains(6));
  EXPECT_TRUE(index.nonemptyBuckets().contains(5));

  expectError<std::invalid_argument>([&] { index.erase(4); }, "Invalid entity in index: 4.");
  EXPECT_EQ(index.numEntities(), 2u);

  // Clearing drops the entities but keeps the shape of 8 buckets and 2 hashes, so the index can be
  // filled again.
  index.clear();
  EXPECT_EQ(index.numEntities(), 0u);
  EXPECT_EQ(index.numBuckets(), 8u);
  EXPECT_EQ(index.numHashes(), 2u);
  EXPECT_TRUE(index.nonemptyBuckets().empty());
  EXPECT_TRUE(index.entitiesByHash(5).empty());
}

TEST(MachIndex, TopBucketsKeepsTheStrongestNonEmptyBuckets) {
  auto index = smallIndex();  // non-empty buckets 0 .. 4
  // Bucket 9 has the highest activation but holds no entity, so it does not use up the single
  // place. Buckets 0 and 3 tie at 0.5 and the higher bucket number wins.
  auto heap = index.topBuckets(VornVector::makeSparseVector({0, 3, 9}, {0.5, 0.5, 0.9}), 1);
  ASSERT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.top(), std::make_pair(0.5f, 3u));

  // The three strongest non-empty buckets are 1 (0.7), 4 (0.6) and 2 (0.3). The heap keeps its
  // weakest entry on top, so they pop in the order 2, 4, 1.
  heap = index.topBuckets(
      VornVector::makeDenseVector({0.1, 0.7, 0.3, 0.2, 0.6, 0.9, 0.9, 0.9, 0.9, 0.9}), 3);
  std::vector<uint32_t> popped;
  for (; !heap.empty(); heap.pop()) {
    popped.push_back(heap.top().second);
  }
  EXPECT_EQ(popped, (Hashes{2, 4, 1}));

  EXPECT_TRUE(index.topBuckets(VornVector::makeDenseVector(std::vector<float>(10, 1)), 0).empty());
  // Asking for more buckets than the row activates returns just those there are, while bucket 12
  // of 10 in the next check raises an error.
  EXPECT_EQ(index.topBuckets(VornVector::makeSparseVector({1}, {1}), 5).size(), 1u);
  expectError<std::out_of_range>(
      [&] { index.topBuckets(VornVector::makeSparseVector({12}, {1}), 2); }, "vector");
}

TEST(MachIndex, DecodesRowsIntoRankedEntities) {
  auto index = smallIndex();
  // The strongest buckets, 5 to 9, are empty; 1 and 2 lead the others.
  const std::vector<float> activations = {0.1, 0.8, 0.6, 0.0, 0.2, 1, 1, 1, 1, 1};
  auto row = VornVector::makeDenseVector(activations);
  // Scores are compared exactly, so this repeats the arithmetic step by step: floats widened to
  // double, summed from zero, then multiplied by the reciprocal of the hash count. Another order
  // or a float sum could differ in the last bit.
  auto mean = [&](uint32_t a, uint32_t b) {
    return (0.0 + double(activations[a]) + double(activations[b])) * (1.0 / 2);
  };
  // The top two buckets, 1 and 2, yield entities 1 and 2. Entity 2 scores (0.8 + 0.6) / 2 = 0.7
  // and entity 1 scores (0.1 + 0.8) / 2 = 0.45; bucket 0 counts in the mean although it was not
  // among the evaluated ones.
  EXPECT_EQ(index.decode(row, 5, 2), (Scores{{2, mean(1, 2)}, {1, mean(0, 1)}}));
  EXPECT_EQ(index.decode(row, 1, 2), (Scores{{2, mean(1, 2)}}));
  // A third bucket adds bucket 4 with 0.2, which brings in entity 3.
  EXPECT_EQ(index.candidateEntities(row, 3), (std::unordered_set<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(index.decode(VornVector(), 5, 2).empty());
}

TEST(MachIndex, KeepsTheBestScoresInOrderWhenCuttingManyCandidates) {
  // Entity e sits alone in bucket e, whose activation ranks it.
  MachIndex::EntityToHashes entities;
  std::vector<float> activations;
  for (uint32_t entity = 0; entity < 50; entity++) {
    entities[entity] = {entity};
    // 37 and 50 share no factor, so the activations are 0 to 49 in scrambled order without a tie.
    // Entity 27 gets 999 % 50 = 49 and ranks first.
    activations.push_back(static_cast<float>((entity * 37) % 50));
  }
  const MachIndex index(entities, 50, 1);
  auto row = VornVector::makeDenseVector(activations);
  std::unordered_set<uint32_t> all;
  for (uint32_t entity = 0; entity < 50; entity++) {
    all.insert(entity);
  }
  Scores ranked = index.scoreCandidates(row, all, std::nullopt);
  ASSERT_EQ(ranked.size(), 50u);
  EXPECT_TRUE(std::is_sorted(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
  const Scores best(ranked.begin(), ranked.begin() + 3);
  // The cut must return exactly the head of the full ranking, whether the candidates are given or
  // found by evaluating all 50 buckets.
  EXPECT_EQ(index.scoreCandidates(row, all, 3), best);
  EXPECT_EQ(index.decode(row, 3, 50), best);
  EXPECT_EQ(best.front().second, 49.0);
}

// Decoding against the index's own candidate set and scoring: the same
// labels with the same scores, and with a cut, the same best ones.
void expectDecodesAsTheCandidatesScore(const MachIndex& index, const VornVector& row,
                                       uint32_t num_buckets_to_eval) {
  const Scores all =
      index.scoreCandidates(row, index.candidateEntities(row, num_buckets_to_eval), std::nullopt);
  // The limit is the number of entities, so nothing is cut and every candidate has to appear.
  Scores decoded = index.decode(row, index.numEntities(), num_buckets_to_eval);
  EXPECT_TRUE(std::is_sorted(decoded.begin(), decoded.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }));
  Scores expected = all;
  // Equal scores may come out in different orders on the two routes, so both lists are sorted by
  // label before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(decoded, expected);
  // Random activations leave no two scores equal, so the best five are one
  // list.
  const Scores best(all.begin(), all.begin() + std::min<size_t>(5, all.size()));
  // In a sparse row, labels whose only active bucket is the same one get equal scores, so which
  // five survive a cut is open. Only dense rows are compared after a cut.
  if (row.isDense()) {
    EXPECT_EQ(index.decode(row, 5, num_buckets_to_eval), best);
  }
}

TEST(MachIndex, DecodesAsItsCandidatesScoreThroughEveryChange) {
  // The index lives through the whole test, and each check draws fresh rows after a change. A
  // decoder that kept state from before an erase or insert would then disagree with scoring. Fixed
  // seeds make a failure repeatable.
  MachIndex index(300, 3, 2000, /* seed= */ 7);
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> activation(0.0F, 1.0F);
  auto denseRow = [&](uint32_t len) {
    std::vector<float> activations(len);
    for (float& value : activations) {
      value = activation(generator);
    }
    return VornVector::makeDenseVector(activations);
  };
  auto sparseRow = [&] {
    // Repeats and buckets that hold no label included.
    std::vector<uint32_t> buckets;
    std::vector<float> activations;
    for (uint32_t i = 0; i < 40; i++) {
      buckets.push_back(static_cast<uint32_t>(generator() % 300));
      activations.push_back(activation(generator));
    }
    return VornVector::makeSparseVector(buckets, activations);
  };
  auto check = [&] {
    // Covers a single bucket, a few, and all 300, where every label becomes a candidate.
    for (uint32_t num_buckets_to_eval : {1U, 10U, 300U}) {
      expectDecodesAsTheCandidatesScore(index, denseRow(300), num_buckets_to_eval);
      expectDecodesAsTheCandidatesScore(index, sparseRow(), num_buckets_to_eval);
    }
  };
  check();
  // Removes every third label, 667 of the 2000, which leaves 1333 labels and gaps throughout the
  // id range.
  for (uint32_t entity = 0; entity < 2000; entity += 3) {
    index.erase(entity);
  }
  check();
  // These ids lie far above the former highest, 1999, and come in by both ways of inserting.
  index.insert(5000, {1, 2, 3});
  index.insertNewEntities({6000, 6001});
  check();
  // Evaluating every bucket reaches every label, so the result has 1333 + 3 = 1336 entries, below
  // the limit of 2000.
  EXPECT_EQ(index.decode(denseRow(300), 2000, 300).size(), index.numEntities());

  // Labels with many buckets.
  const MachIndex many_hashes(300, 20, 400, /* seed= */ 3);
  for (uint32_t num_buckets_to_eval : {1U, 10U}) {
    expectDecodesAsTheCandidatesScore(many_hashes, denseRow(300), num_buckets_to_eval);
    expectDecodesAsTheCandidatesScore(many_hashes, sparseRow(), num_buckets_to_eval);
  }

  index.clear();
  EXPECT_TRUE(index.decode(denseRow(300), 5, 10).empty());

  // The index is empty by now but keeps its 300 buckets, and a dense row of another width is still
  // refused. One activation too many and one too few raise different exception types.
  expectError<std::out_of_range>([&] { index.decode(denseRow(301), 5, 10); }, "vector");
  expectError<std::invalid_argument>(
      [&] { index.decode(denseRow(299), 5, 10); },
      "Cannot score candidates of a dense output with 299 activations for an index with 300 "
      "buckets.");
}

TEST(MachIndex, ScoresCandidatesByTheirMeanBucketActivation) {
  auto index = smallIndex();
  // Bucket 0 is absent and counts as 0; a later entry for one id wins.
  auto sparse = VornVector::makeSparseVector({1, 4, 1}, {0.2, 0.5, 0.8});
  // Entity 1 has buckets 0 and 1, so its score is (0 + 0.8) / 2 = 0.4. The expected value widens
  // 0.8f because the activations are stored as floats.
  EXPECT_EQ(index.scoreCandidates(sparse, {1}, std::nullopt),
            (Scores{{1, double(0.8f) * (1.0 / 2)}}));
  // Entities 1 and 2 tie at 0.4 ahead of entity 3 at 0.25. The tie leaves their order open, so
  // only the size is checked.
  EXPECT_EQ(index.scoreCandidates(sparse, {1, 2, 3}, 2).size(), 2u);

  expectError<std::invalid_argument>([&] { index.scoreCandidates(sparse, {9}, std::nullopt); },
                                     "Invalid entity in index: 9.");
  expectError<std::invalid_argument>(
      [&] {
        index.scoreCandidates(VornVector::makeDenseVector({1, 2, 3}), {1}, std::nullopt);
      },
      "Cannot score candidates of a dense output with 3 activations for an index with 10 "
      "buckets.");
}

TEST(MachIndex, ReportsTheShareOfNonEmptyBucketsInSinglePrecisionSteps) {
  struct Case {
    uint32_t buckets;
    uint32_t nonempty;
    float fraction;
  };
  for (const auto& [buckets, nonempty, fraction] :
       {Case{10, 0, 0.0f}, Case{10, 10, 1.0f}, Case{10, 3, 0.3f}, Case{25, 5, 0.24f}}) {
    MachIndex::EntityToHashes entities;
    for (uint32_t bucket = 0; bucket < nonempty; bucket++) {
      // Each entity sits alone in the bucket of its own number, so exactly the first buckets up to
      // the wanted count are non-empty.
      entities[bucket] = {bucket};
    }
    EXPECT_EQ(MachIndex(entities, buckets, 1).nonemptyBucketFraction(), fraction)
        << nonempty << " of " << buckets;
  }
}

TEST(MachIndex, ArchiveTreeKeepsBucketListsAndSeed) {
  MachIndex index(40, 3, 30, 7);
  // The gap at entity 4 has to survive: the restored index must count 29 entities and not draw
  // buckets for the missing one.
  index.erase(4);
  auto tree = index.toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("num_buckets"), 40u);
  EXPECT_EQ(tree->getAs<uint64_t>("seed"), 7u);

  auto restored = MachIndex::fromArchive(*tree);
  EXPECT_EQ(restored->numEntities(), 29u);
  EXPECT_EQ(restored->numHashes(), 3u);
  EXPECT_EQ(restored->nonemptyBuckets(), index.nonemptyBuckets());
  expectError<std::invalid_argument>([&] { restored->getHashes(4); },
                                     "Invalid entity in index: 4.");
  for (uint32_t entity = 0; entity < 30; entity++) {
    if (entity != 4) {
      EXPECT_EQ(restored->getHashes(entity), index.getHashes(entity));
    }
  }
  // Stored lists alone would not reveal a lost seed. A new entity draws from it, so equal buckets
  // for 500 show that both indexes hold the same one.
  restored->insertNewEntities({500});
  index.insertNewEntities({500});
  EXPECT_EQ(restored->getHashes(500), index.getHashes(500));

  // A tree without a seed key is still readable and behaves as if the seed were 341, which the
  // reference index sets explicitly.
  auto unseeded = ar::Map::make();
  unseeded->set("entity_to_hashes", ar::mapU64VecU64({{1, {2}}}));
  unseeded->set("num_buckets", ar::u64(40));
  unseeded->set("num_hashes", ar::u64(1));
  auto defaulted = MachIndex::fromArchive(*unseeded);
  MachIndex reference(MachIndex::EntityToHashes{}, 40, 1, 341);
  defaulted->insertNewEntities({8});
  reference.insertNewEntities({8});
  EXPECT_EQ(defaulted->getHashes(8), reference.getHashes(8));

  auto bad = ar::Map::make();
  // Buckets run from 0 to 39, so 40 is the first invalid one. Bucket 2 before it is valid, so the
  // whole list has to be checked.
  bad->set("entity_to_hashes", ar::mapU64VecU64({{1, {2, 40}}}));
  bad->set("num_buckets", ar::u64(40));
  bad->set("num_hashes", ar::u64(2));
  expectError<std::invalid_argument>([&] { MachIndex::fromArchive(*bad); },
                                     "Invalid hash 40 for index with range 40.");
}

TEST(MachIndex, FileKeepsEveryListInOrderAndTheSeed) {
  MachIndex index(40, 3, 30, 7);
  index.erase(4);
  // Gives entity 4 an unsorted list and puts it behind higher ids in its buckets. A file that
  // sorted either kind of list, or rebuilt the bucket lists in id order, would fail the
  // comparisons below.
  index.insert(4, {9, 1, 5});
  const auto path =
      std::filesystem::temp_directory_path() / ("kestrin_mach_index_" + std::to_string(::getpid()));
  index.save(path);
  auto loaded = MachIndex::load(path);
  std::filesystem::remove(path);

  EXPECT_EQ(loaded->numEntities(), 30u);
  EXPECT_EQ(loaded->numHashes(), 3u);
  EXPECT_EQ(loaded->nonemptyBuckets(), index.nonemptyBuckets());
  for (uint32_t entity = 0; entity < 30; entity++) {
    EXPECT_EQ(loaded->getHashes(entity), index.getHashes(entity));
  }
  for (uint32_t bucket = 0; bucket < 40; bucket++) {
    EXPECT_EQ(loaded->entitiesByHash(bucket), index.entitiesByHash(bucket));
  }
  auto row = VornVector::makeDenseVector(std::vector<float>(40, 0.5));
  // All activations are equal, so which labels fill the ten places is a matter of ties and only
  // the sizes are compared.
  EXPECT_EQ(loaded->decode(row, 10, 5).size(), index.decode(row, 10, 5).size());
  loaded->insertNewEntities({500});
  index.insertNewEntities({500});
  EXPECT_EQ(loaded->getHashes(500), index.getHashes(500));

  const auto missing = path.string() + "_missing";
  expectError<std::runtime_error>([&] { MachIndex::load(missing); },
                                  "Unable to open input file '" + missing + "'");
}

TEST(MachIndex, ReadsBodiesWrittenWithoutTheSeed) {
  std::string empty;
  // The body holds the entity count, the entities, the bucket count, each bucket's list length and
  // entries, and last the number of hashes. Here that is 8 + 8 + 4 * 8 + 4 = 52 bytes.
  append<uint64_t>(empty, 0);
  append<uint64_t>(empty, 4);
  for (int bucket = 0; bucket < 4; bucket++) {
    append<uint64_t>(empty, 0);
  }
  append<uint32_t>(empty, 2);
  ASSERT_EQ(empty.size(), 52u);
  auto loaded = indexFromBytes(empty);
  EXPECT_EQ(loaded->numEntities(), 0u);
  EXPECT_EQ(loaded->numBuckets(), 4u);
  EXPECT_EQ(loaded->numHashes(), 2u);
  // The seeded body is the same bytes behind the marker and the seed.
  EXPECT_EQ(bytesOf(MachIndex(MachIndex::EntityToHashes{}, 4, 2, 9)).substr(12), empty);

  // One entity, 6, with the two buckets 1 and 3, followed by four bucket lists. The remainder
  // bucket % 2 serves as the list length, so the odd buckets hold one entry and the even ones
  // none.
  std::string one;
  append<uint64_t>(one, 1);
  append<uint32_t>(one, 6);
  append<uint64_t>(one, 2);
  append<uint32_t>(one, 1);
  append<uint32_t>(one, 3);
  append<uint64_t>(one, 4);
  for (uint64_t bucket = 0; bucket < 4; bucket++) {
    append<uint64_t>(one, bucket % 2);
    if (bucket % 2 == 1) {
      append<uint32_t>(one, 6);
    }
  }
  append<uint32_t>(one, 2);
  loaded = indexFromBytes(one);
  EXPECT_EQ(loaded->getHashes(6), (Hashes{1, 3}));
  EXPECT_EQ(loaded->entitiesByHash(3), (Hashes{6}));
  EXPECT_EQ(loaded->nonemptyBuckets(), (std::unordered_set<uint32_t>{1, 3}));
  // A body without a seed falls back to 341, the same default as a tree without one.
  MachIndex reference(MachIndex::EntityToHashes{}, 4, 2, 341);
  loaded->insertNewEntities({8});
  reference.insertNewEntities({8});
  EXPECT_EQ(loaded->getHashes(8), reference.getHashes(8));
}

TEST(MachIndex, DecodesAndErasesWhereStoredListsDisagree) {
  // Entity 6 names buckets 1 and 3; only bucket 1 lists it.
  std::string body;
  append<uint64_t>(body, 1);
  append<uint32_t>(body, 6);
  append<uint64_t>(body, 2);
  append<uint32_t>(body, 1);
  append<uint32_t>(body, 3);
  append<uint64_t>(body, 4);
  for (uint64_t bucket = 0; bucket < 4; bucket++) {
    append<uint64_t>(body, bucket == 1 ? 1 : 0);
    if (bucket == 1) {
      append<uint32_t>(body, 6);
    }
  }
  append<uint32_t>(body, 2);
  auto loaded = indexFromBytes(body);
  auto row = VornVector::makeDenseVector({0, 1, 0, 5});
  // Entity 6 is found through bucket 1, but its score uses its own list, buckets 1 and 3: (1 + 5)
  // / 2 = 3. Scoring by the bucket lists would miss the 5.
  EXPECT_EQ(loaded->decode(row, 1, 4), (Scores{{6, (1.0 + 5.0) * (1.0 / 2)}}));
  // Erasing visits both named buckets and must cope with bucket 3 not listing the entity, while
  // bucket 1 becomes empty and leaves the non-empty set.
  loaded->erase(6);
  EXPECT_TRUE(loaded->nonemptyBuckets().empty());
  EXPECT_TRUE(loaded->decode(row, 1, 4).empty());
}

TEST(MachIndex, RefusesCorruptBodies) {
  // Entity 6 claims bucket 9 of 4.
  std::string corrupt;
  append<uint64_t>(corrupt, 1);
  append<uint32_t>(corrupt, 6);
  append<uint64_t>(corrupt, 1);
  append<uint32_t>(corrupt, 9);
  append<uint64_t>(corrupt, 4);
  for (int bucket = 0; bucket < 4; bucket++) {
    append<uint64_t>(corrupt, 0);
  }
  append<uint32_t>(corrupt, 1);
  // A bad bucket number in a file is reported as a runtime_error naming the entity, while the same
  // mistake in a tree or an insert is an invalid_argument.
  expectError<std::runtime_error>([&] { indexFromBytes(corrupt); },
                                  "Corrupt archive: MACH index entity 6 has bucket 9 of 4.");

  const auto bytes = bytesOf(MachIndex(20, 2, 10, 3));
  // The cuts fall inside the 12 bytes of marker and seed, directly after the entity count (12 + 8
  // = 20), and one byte before the end.
  for (size_t cut : {size_t(4), size_t(20), bytes.size() - 1}) {
    EXPECT_ANY_THROW(indexFromBytes(bytes.substr(0, cut))) << cut;
  }
  std::string huge;
  // Announces 2^30 entities and then ends, so loading must fail on the missing data.
  append<uint64_t>(huge, 1u << 30);
  EXPECT_ANY_THROW(indexFromBytes(huge));
}

}  // namespace
}  // namespace kestrin::dataset::mach
