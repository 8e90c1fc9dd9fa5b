/*
 * Tests how a spelling engine is saved and read back, through the tree archive and through an
 * older binary layout. Engines are turned into a tree or bytes, sometimes altered in one field,
 * and read again; the result must equal the saved engine or fail with a given error. One table of
 * bad parameters drives both forms, so both readers have to refuse the same values.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/LegacySpellBytes.h"
#include "text/spelling/SymSpell.h"
#include "utils/random/Random.h"

namespace kestrin {
namespace {

// The threshold is 3, so "rare" with count 1 lands among the below-threshold words while "yellow"
// with exactly 3 is a full word; both word maps have content to save.
SymSpell helloEngine() {
  SymSpell engine(16, 2, 7, 3, 5);
  for (const auto& [word, count] : std::vector<std::pair<std::string, int64_t>>{
           {"hello", 10}, {"help", 7}, {"hell", 7}, {"yellow", 3}, {"jello", 12}, {"rare", 1}}) {
    engine.createDictionaryEntry(word, count);
  }
  return engine;
}

void expectSameEngine(const SymSpell& read, const SymSpell& saved) {
  EXPECT_EQ(read.initialCapacity(), saved.initialCapacity());
  EXPECT_EQ(read.maxDictionaryEditDistance(), saved.maxDictionaryEditDistance());
  EXPECT_EQ(read.prefixLength(), saved.prefixLength());
  EXPECT_EQ(read.countThreshold(), saved.countThreshold());
  EXPECT_EQ(read.compactMask(), saved.compactMask());
  EXPECT_EQ(read.distanceAlgorithm(), saved.distanceAlgorithm());
  EXPECT_EQ(read.maxDictionaryWordLength(), saved.maxDictionaryWordLength());
  EXPECT_EQ(read.words(), saved.words());
  EXPECT_EQ(read.belowThresholdWords(), saved.belowThresholdWords());
  // A null index and an empty one are different states, so presence is compared first; the ASSERT
  // leaves this helper before a null pointer could be read below.
  ASSERT_EQ(read.deletes() == nullptr, saved.deletes() == nullptr);
  if (saved.deletes()) {
    EXPECT_EQ(*read.deletes(), *saved.deletes());
  }
}

TEST(SymSpellArchive, RoundTripKeepsTheEngineButNotThePairCounts) {
  SymSpell engine = helloEngine();
  std::istringstream pairs("new york 5\n");
  // Pair counts are loaded only to show that they are dropped: the read engine has none, and its
  // smallest pair count is back at INT64_MAX.
  engine.loadBigramCounts(pairs, 0, 2, ' ');
  const SymSpell read = SymSpell::fromArchive(*testing::throughBytes(engine.toArchive()));
  expectSameEngine(read, engine);
  EXPECT_TRUE(read.bigramCounts().empty());
  EXPECT_EQ(read.minBigramCount(), INT64_MAX);
  for (const std::string input : {"hello", "hellp", "ehllo", "yelow", "rare", "xyz"}) {
    for (const auto verbosity :
         {SpellVerbosity::Top, SpellVerbosity::Closest, SpellVerbosity::All}) {
      EXPECT_EQ(read.lookup(input, verbosity), engine.lookup(input, verbosity)) << input;
    }
  }
}

TEST(SymSpellArchive, TheDeleteIndexIsStoredOnlyWhenPresent) {
  SymSpell never(16, 2, 7, 1, 5);
  DeleteStaging staging(4);
  // With a staging area given, the deletes go there and the engine has no index of its own until a
  // commit.
  never.createDictionaryEntry("word", 1, &staging);
  const auto without = never.toArchive();
  EXPECT_FALSE(without->contains("deletes"));
  EXPECT_EQ(SymSpell::fromArchive(*without).deletes(), nullptr);

  SymSpell empty(16, 2, 7, 1, 5);
  std::istringstream nothing("");
  // Building from empty text still creates an index without entries. It must be stored as an empty
  // map and come back non-null, unlike the missing key above.
  empty.buildFromCorpus(nothing);
  const auto with = empty.toArchive();
  using StoredDeletes = std::unordered_map<int64_t, std::vector<std::string>>;
  EXPECT_TRUE(with->getAs<StoredDeletes>("deletes").empty());
  const SymSpell read = SymSpell::fromArchive(*with);
  ASSERT_NE(read.deletes(), nullptr);
  EXPECT_TRUE(read.deletes()->empty());
}

std::string bytesOf(const ar::ArchivePtr& tree) {
  std::stringstream stream;
  ar::serialize(tree, stream);
  return stream.str();
}

// A read engine's maps iterate in another order than the saved engine's.
TEST(SymSpellArchive, TheSameDictionarySavesTheSameBytes) {
  std::mt19937 generator(7);
  std::string lines;
  for (int i = 0; i < 3000; i++) {
    std::string word;
    for (int k = 0; k < 6; k++) {
      // Six letters out of twelve give about three million possible words, so nearly all 3000
      // lines differ; counts from 1 to 5 around the threshold of 3 fill both word maps.
      word += static_cast<char>('a' + random::uniformInt(generator, 0, 11));
    }
    lines += word + " " + std::to_string(random::uniformInt(generator, 1, 5)) + "\n";
  }
  SymSpell engine(16, 2, 7, 3, 5);
  std::istringstream stream(lines);
  ASSERT_TRUE(engine.loadDictionary(stream, 0, 1, ' '));
  ASSERT_FALSE(engine.belowThresholdWords().empty());
  const std::string saved = bytesOf(engine.toArchive());
  std::istringstream savedStream(saved);
  const SymSpell read = SymSpell::fromArchive(*ar::deserialize(savedStream));
  expectSameEngine(read, engine);
  EXPECT_TRUE(bytesOf(read.toArchive()) == saved);
}

TEST(SymSpellArchive, ReadsTheStoredFieldsAsTheyAre) {
  const auto tree = helloEngine().toArchive();
  // 4294967297 is 2^32 + 1 and reads back as 1, because only the low 32 bits are kept.
  auto edited = testing::withEntry(tree, "initial_capacity", ar::u64(4294967297ULL));
  // This is the mask of compact level 16, while the engine was built with level 5, so the stored
  // mask itself must be taken over.
  edited = testing::withEntry(edited, "compact_mask", ar::u64(0x00007FFC));
  edited = testing::withEntry(edited, "distance_algorithm", ar::str("LevenshteinDistance"));
  const SymSpell read = SymSpell::fromArchive(*edited);
  EXPECT_EQ(read.initialCapacity(), 1);
  EXPECT_EQ(read.compactMask(), 0x00007FFCU);
  EXPECT_EQ(read.distanceAlgorithm(), LevenshteinDistance);
}

// Stored values the constructor refuses, with the message it gives.
struct ForgedParameter {
  const char* key;
  uint64_t value;
  // Part of the error text, which names the constructor's parameter; a bad mask is therefore
  // reported as compactLevel.
  const char* message;
};

// As signed 32-bit numbers, 0x80000000 and 0x80000007 are negative and 0xFFFFFFFF is -1. A prefix
// length of 2 fails because it must exceed the edit distance, here 2. The threshold 0x80000000 is
// positive in 64 bits but above INT32_MAX. Neither mask is one that a level produces: level 5
// gives 0x03FFFFFC, and 0x03FFFFFD has a low bit set.
const std::vector<ForgedParameter> kForgedParameters = {
    {"initial_capacity", 0x80000000ULL, "initialCapacity"},
    {"max_dictionary_edit_distance", 0xFFFFFFFFULL, "maxDictionaryEditDistance"},
    {"prefix_length", 0, "prefixLength"},
    {"prefix_length", 2, "prefixLength"},
    {"prefix_length", 0x80000007ULL, "prefixLength"},
    {"count_threshold", UINT64_MAX, "countThreshold"},
    {"count_threshold", 0x80000000ULL, "countThreshold"},
    {"compact_mask", 0x80000000ULL, "compactLevel"},
    {"compact_mask", 0x03FFFFFDULL, "compactLevel"},
};

TEST(SymSpellArchive, RefusesWhatTheConstructorRefuses) {
  const auto tree = helloEngine().toArchive();
  for (const auto& [key, value, message] : kForgedParameters) {
    const auto edited = testing::withEntry(tree, key, ar::u64(value));
    testing::expectError<std::invalid_argument>([&] { SymSpell::fromArchive(*edited); }, message);
  }
}

// Each bad name is tried twice: with a full tree the name is reported, and with "words" also
// removed the missing key is, which pins the order in which the reader looks at them.
TEST(SymSpellArchive, RefusesUnknownAlgorithmsAfterTheWordMaps) {
  const auto tree = helloEngine().toArchive();
  for (const std::string name : {"damerauosadistance", "DamerauOSA", ""}) {
    const auto edited = testing::withEntry(tree, "distance_algorithm", ar::str(name));
    testing::expectError<std::invalid_argument>([&] { SymSpell::fromArchive(*edited); },
                                                "Invalid distance algorithm in spell checker.");
    auto lacking = ar::Map::make();
    for (const auto& [key, node] : edited->map()) {
      if (key != "words") {
        lacking->set(key, node);
      }
    }
    testing::expectError<std::out_of_range>([&] { SymSpell::fromArchive(*lacking); },
                                            "Map contains no value for key 'words'.");
  }
  // An entry of the wrong type fails differently from a missing one: runtime_error with both type
  // names instead of out_of_range.
  testing::expectError<std::runtime_error>(
      [&] { SymSpell::fromArchive(*testing::withEntry(tree, "words", ar::u64(1))); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type "
      "'Value[std::unordered_map<std::string, int64_t>]'.");
}

// A lookup once subtracted from this stored prefix length of 2^31 + 7.
TEST(SymSpellArchive, RefusesTheCorpusCaseOfAHugePrefixLength) {
  std::istringstream stream(testing::corpusFile("spelling", "huge_prefix_length_tree", 1));
  const auto tree = ar::deserialize(stream);
  // Confirms that the file holds the value this test is about before the refusal is checked.
  EXPECT_EQ(tree->getAs<uint64_t>("prefix_length"), (1ULL << 31) + 7);
  testing::expectError<std::invalid_argument>([&] { SymSpell::fromArchive(*tree); },
                                              "prefixLength");
}

SymSpell fromBinary(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  return SymSpell::loadBinary(archive);
}

// Changes a single field of the default engine, so the expected message can only come from that
// field. The casts turn 0x80000000 into the smallest int32 and UINT64_MAX into -1. A key not
// listed here falls into the last branch and sets the mask.
testing::LegacySpellEngine legacyEngineWith(const ForgedParameter& forged) {
  testing::LegacySpellEngine engine;
  const std::string key = forged.key;
  if (key == "initial_capacity") {
    engine.initial_capacity = static_cast<int32_t>(forged.value);
  } else if (key == "max_dictionary_edit_distance") {
    engine.max_edit_distance = static_cast<int32_t>(forged.value);
  } else if (key == "prefix_length") {
    engine.prefix_length = static_cast<int32_t>(forged.value);
  } else if (key == "count_threshold") {
    engine.count_threshold = static_cast<int64_t>(forged.value);
  } else {
    engine.compact_mask = static_cast<uint32_t>(forged.value);
  }
  return engine;
}

TEST(SymSpellBinaryForm, ReadsTheOlderLayout) {
  testing::ByteWriter out;
  testing::LegacySpellEngine().write(out);
  const SymSpell engine = fromBinary(out.bytes());
  EXPECT_EQ(engine.initialCapacity(), 82765);
  EXPECT_EQ(engine.maxDictionaryEditDistance(), 2);
  EXPECT_EQ(engine.prefixLength(), 7);
  EXPECT_EQ(engine.countThreshold(), 1);
  EXPECT_EQ(engine.compactMask(), 0x03FFFFFCU);
  EXPECT_EQ(engine.distanceAlgorithm(), LevenshteinDistance);
  EXPECT_EQ(engine.maxDictionaryWordLength(), 5U);
  ASSERT_EQ(engine.deleteCount(), 2);
  EXPECT_EQ(engine.deletes()->words(11), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(engine.deletes()->words(17), (std::vector<std::string>{"help", "hello"}));
  EXPECT_EQ(engine.words(), (SymSpell::WordCounts{{"hello", 10}, {"help", 7}}));
  EXPECT_EQ(engine.belowThresholdWords(), (SymSpell::WordCounts{{"rare", 1}}));
  EXPECT_EQ(engine.minBigramCount(), INT64_MAX);

  // Every proper prefix of the bytes, the empty one included, has to throw; none may give a
  // half-read engine.
  for (size_t length = 0; length < out.bytes().size(); length++) {
    EXPECT_ANY_THROW(fromBinary(out.bytes().substr(0, length))) << length;
  }
}

TEST(SymSpellBinaryForm, RefusesForgedFields) {
  testing::LegacySpellEngine forged;
  forged.algorithm = 2;
  testing::ByteWriter bad_algorithm;
  forged.write(bad_algorithm);
  testing::expectError<std::invalid_argument>([&] { fromBinary(bad_algorithm.bytes()); },
                                              "Invalid distance algorithm in spell checker.");

  for (const auto& forged : kForgedParameters) {
    testing::ByteWriter out;
    legacyEngineWith(forged).write(out);
    testing::expectError<std::invalid_argument>([&] { fromBinary(out.bytes()); }, forged.message);
  }

  testing::ByteWriter no_index;
  // The second u32 separates this case from the next: 0 gives an engine without an index, while 1
  // is refused with runtime_error.
  no_index.i32(16).i32(2).i32(7).i64(1).u32(0x03FFFFFC).i32(1).u32(0).u32(0).u64(0).u64(0);
  EXPECT_EQ(fromBinary(no_index.bytes()).deletes(), nullptr);

  testing::ByteWriter back_reference;
  back_reference.i32(16).i32(2).i32(7).i64(1).u32(0x03FFFFFC).i32(1).u32(0).u32(1).u64(0).u64(0);
  EXPECT_THROW(fromBinary(back_reference.bytes()), std::runtime_error);

  testing::ByteWriter huge_count;
  // The bytes end after a count of 2^60. Reserving room for that count first would fail this test,
  // since std::bad_alloc and std::length_error are not runtime_errors.
  huge_count.i32(16).i32(2).i32(7).i64(1).u32(0x03FFFFFC).i32(1).u32(0).u32(0).u64(1ULL << 60);
  EXPECT_THROW(fromBinary(huge_count.bytes()), std::runtime_error);
}

}  // namespace
}  // namespace kestrin
