/*
 * Maps strings to numeric ids through a vocabulary kept in State under a key, so ids carry over
 * between calls and between lookups that name the same key. Tests that expect exact ids over
 * several rows run on one thread, because ids are handed out as new strings are met. The others
 * check that many threads agree on one id per string, that explanations name the right item, and
 * that saved forms give the same ids and keep the size limit.
 */
#include "data/transformations/text/StringIDLookup.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/ThreadSafeVocabulary.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;

ColumnMap texts(std::vector<std::string> rows) {
  return ColumnMap({{"s", ValueColumn<std::string>::make(std::move(rows))}});
}

StringIDLookup lookup(std::optional<uint64_t> max = std::nullopt,
                      std::optional<char> delimiter = std::nullopt) {
  return StringIDLookup("s", "ids", "vocab", max, delimiter);
}

// The earlier thread count is read when the fixture is constructed, before SetUp lowers it to 1,
// and TearDown puts it back for the tests that follow. With more threads the order in which rows
// are met, and so their ids, could vary.
class SingleThread : public ::testing::Test {
 protected:
  void SetUp() override { omp_set_num_threads(1); }
  void TearDown() override { omp_set_num_threads(_threads); }

 private:
  int _threads = omp_get_max_threads();
};

TEST_F(SingleThread, NumbersNewStringsInRowOrderAndKeepsTheVocabulary) {
  State state;
  auto out = lookup().apply(texts({"b", "a", "b"}), state);
  EXPECT_EQ(arrayRows<uint32_t>(out, "ids"), (Ids{{0}, {1}, {0}}));
  EXPECT_EQ(out.getColumn("ids")->dim(), std::nullopt);
  EXPECT_EQ(state.getVocab("vocab")->getString(1), "a");

  // With a delimiter, empty pieces are dropped: "a,,b" gives a (1) and b (0), and "" gives no ids.
  // Without one the whole text is the string, so "" and "a,,b" become the new entries 3 and 4.
  auto split = lookup(std::nullopt, ',').apply(texts({"a,,b", "", "c,a"}), state);
  EXPECT_EQ(arrayRows<uint32_t>(split, "ids"), (Ids{{1, 0}, {}, {2, 1}}));
  auto whole = lookup().apply(texts({"", "a,,b"}), state);
  EXPECT_EQ(arrayRows<uint32_t>(whole, "ids"), (Ids{{3}, {4}}));

  // Another lookup under the same key shares the ids.
  auto shared = StringIDLookup("s", "other", "vocab", std::nullopt, std::nullopt)
                    .apply(texts({"c", "z"}), state);
  EXPECT_EQ(arrayRows<uint32_t>(shared, "other"), (Ids{{2}, {5}}));
}

TEST_F(SingleThread, RefusesNewStringsOnceTheVocabularyIsFull) {
  State state;
  auto out = lookup(2).apply(texts({"a", "b"}), state);
  EXPECT_EQ(out.getColumn("ids")->dim(), 2u);
  expectError<std::invalid_argument>(
      [&] {
        lookup(2).apply(texts({"b", "c"}), state);
      },
      "StringBufferOverflow: Cannot assign id to a new string 'c'. The buffer has reached its "
      "maximum size of 2.");
  // A full vocabulary stops new strings only; "b" and "a" keep the ids they had before the
  // refusal.
  EXPECT_EQ(arrayRows<uint32_t>(lookup(2).apply(texts({"b", "a"}), state), "ids"), (Ids{{1}, {0}}));

  // A vocabulary made elsewhere keeps its own limit; ids past this lookup's
  // dimension are refused by the column.
  State wide;
  // Here "r" gets id 2. The second lookup finds it without adding anything, but its own dimension
  // of 2 allows just the ids 0 and 1.
  lookup(5).apply(texts({"p", "q", "r"}), wide);
  expectError<std::invalid_argument>([&] { lookup(2).apply(texts({"r"}), wide); },
                                     "Invalid index 2 for TokenArrayColumn with dimension 2.");

  // The largest limit is taken without reserving room for it up front.
  State largest;
  EXPECT_EQ(lookup(4294967295U).apply(texts({"a"}), largest).getColumn("ids")->dim(), 4294967295U);

  // The constructor refuses 2^32 by itself, with no apply, so 4294967295 above is the highest
  // limit accepted.
  expectError<std::invalid_argument>([] { lookup(uint64_t(1) << 32); },
                                     "Invalid parameter: max_vocab_size must be less than 2^32.");
}

TEST(StringIDLookup, GivesOneIdPerStringWhateverTheThreads) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  std::vector<std::string> rows;
  // 7919 shares no factor with 1000, so each run of 1000 rows names all 1000 items once in
  // scrambled order. Each item thus comes up ten times, at places far apart, for the threads to
  // compete over.
  for (size_t i = 0; i < 10000; i++) {
    rows.push_back("item" + std::to_string(i * 7919 % 1000));
  }
  State state;
  auto out = lookup().apply(texts(rows), state);
  // Restored before the checks, because a failed ASSERT_EQ leaves the test at once.
  omp_set_num_threads(threads);

  const auto ids = arrayRows<uint32_t>(out, "ids");
  // 1000 marks an item whose id has not been seen yet; it cannot clash with a real id, as those
  // run from 0 to 999.
  std::vector<uint32_t> id_of(1000, 1000);
  std::set<uint32_t> distinct;
  for (size_t i = 0; i < rows.size(); i++) {
    ASSERT_EQ(ids[i].size(), 1u);
    auto& expected = id_of[i * 7919 % 1000];
    if (expected == 1000) {
      expected = ids[i][0];
    }
    EXPECT_EQ(ids[i][0], expected);
    distinct.insert(ids[i][0]);
  }
  // A thousand distinct ids with 999 as the largest means there are no gaps, so no id was used up
  // when threads met the same new string.
  EXPECT_EQ(distinct.size(), 1000u);
  EXPECT_EQ(*distinct.rbegin(), 999u);
}

TEST(StringIDLookup, ExplainsEveryItemByTheRowsString) {
  State state;
  auto row = texts({"x,y"});
  ExplanationMap explanations(row);
  // Explaining does not create a vocabulary; one must already exist under the key.
  expectError<std::invalid_argument>(
      [&] { lookup(std::nullopt, ',').buildExplanationMap(row, state, explanations); },
      "Cannot find vocab for key 'vocab'.");

  // Applying "y" alone gives it id 0. "x" is new when the explanation is built and receives id 1
  // there.
  lookup(std::nullopt, ',').apply(texts({"y"}), state);
  lookup(std::nullopt, ',').buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("ids", 0), "item 'y' from column 's'");
  EXPECT_EQ(explanations.explain("ids", 1), "item 'x' from column 's'");
}

TEST(StringIDLookup, SavedFormsRoundTripAndRefuseBadLimits) {
  const auto full = std::make_shared<StringIDLookup>("s", "ids", "labels", 1000, ';');
  auto tree = full->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "string_id_lookup");
  EXPECT_EQ(tree->getAs<std::string>("vocab_key"), "labels");
  EXPECT_EQ(tree->getAs<uint64_t>("max_vocab_size"), 1000u);
  EXPECT_EQ(tree->getAs<char>("delimiter"), ';');
  const auto bare =
      std::make_shared<StringIDLookup>("s", "ids", "labels", std::nullopt, std::nullopt);
  EXPECT_EQ(bare->toArchive()->map().size(), 4u);

  for (const auto& original : {TransformationPtr(full), TransformationPtr(bare)}) {
    State state;
    const auto expected = arrayRows<uint32_t>(original->apply(texts({"p;q;p"}), state), "ids");
    for (const auto& form : testing::rebuiltForms(original, true)) {
      // Each form gets its own state so that its ids start from 0 again and do not lean on the
      // vocabulary of the original.
      State fresh;
      EXPECT_EQ(arrayRows<uint32_t>(form->apply(texts({"p;q;p"}), fresh), "ids"), expected);
    }
    testing::expectDamagedBytesRaise(original);
  }

  // The length is passed because the literal holds zero bytes, at which a plain C string would
  // end. It has to change together with the literal.
  const std::string body("\x01\0\0\0\0\0\0\0s\x03\0\0\0\0\0\0\0ids\x06\0\0\0\0\0\0\0labels", 34);
  const auto bytes = testing::binaryBytes(TransformationPtr(full));
  EXPECT_NE(bytes.find("kestrin::data::StringIDLookup"), std::string::npos);
  const std::string tail = body + std::string("\x00\xe8\x03\0\0\0\0\0\0\x00;", 11);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  const auto bare_bytes = testing::binaryBytes(TransformationPtr(bare));
  EXPECT_EQ(bare_bytes.substr(bare_bytes.size() - body.size() - 2), body + "\x01\x01");

  auto too_large = bytes;
  // The tail is 11 bytes long and the limit fills its second to ninth bytes, lowest first. The
  // sixth byte from the end is therefore the fifth of the limit, worth 2^32.
  too_large[too_large.size() - 6] = 1;  // max_vocab_size 2^32 + 1000
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(too_large); },
      "Invalid parameter: max_vocab_size must be less than 2^32.");
  expectError<std::invalid_argument>(
      [&] {
        StringIDLookup{*testing::withEntry(tree, "max_vocab_size", ar::u64(uint64_t(1) << 32))};
      },
      "Invalid parameter: max_vocab_size must be less than 2^32.");
}

}  // namespace
}  // namespace kestrin::data
