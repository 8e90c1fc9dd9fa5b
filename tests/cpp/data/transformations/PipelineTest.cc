/*
 * Exercises Pipeline as an ordered chain of transformations: applying, extending, explaining and
 * storing it. Small members that add a fixed offset to a token column make each result easy to
 * compute by hand, while logging members show the order of calls. Storage is covered in two forms,
 * the archive tree and the legacy byte stream, the latter also through files on disk. The legacy
 * tests fix the byte layout itself, so changing how members are written breaks them even if
 * reading still works.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/Pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <filesystem>
#include <sstream>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/TestTransformations.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

// Legacy bytes hold members through base-class pointers, so cereal needs a registered name for the
// concrete type and its relation to Transformation. Registration binds the type to archives whose
// headers come earlier, which is why the binary archive header is included above this point.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::testing::AddOffset, "kestrin::testing::AddOffset")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation, kestrin::testing::AddOffset)

namespace kestrin::data {
namespace {

using testing::AddOffset;
using testing::CallLog;
using testing::expectError;
using testing::Unexplained;
using testing::valuesOf;
using Log = std::vector<std::string>;
using Members = std::vector<TransformationPtr>;

TransformationPtr offset(const std::string& input, const std::string& output, uint32_t by) {
  return std::make_shared<AddOffset>(input, output, by);
}

ColumnMap tokens(std::vector<uint32_t> values) {
  return ColumnMap({{"a", ValueColumn<uint32_t>::make(std::move(values))}});
}

std::string legacyBytes(const Pipeline& pipeline) {
  std::ostringstream output;
  pipeline.saveToStream(output);
  return output.str();
}

std::shared_ptr<Pipeline> fromLegacyBytes(const std::string& bytes) {
  std::istringstream input(bytes);
  return Pipeline::loadFromStream(input);
}

// Three members, one of them a pipeline itself; a → b → c → d adds 1 + 2 + 3.
std::vector<TransformationPtr> nestedMembers() {
  return {offset("a", "b", 1), std::make_shared<Pipeline>(std::vector{offset("b", "c", 2)}),
          offset("c", "d", 3)};
}

TEST(Pipeline, AppliesMembersInOrderAndTheEmptyOneIsTheIdentity) {
  State state;
  auto input = tokens({1, 2, 3});
  auto output = Pipeline(Members{}).apply(input, state);
  EXPECT_EQ(output.columns(), Log{"a"});
  EXPECT_EQ(output.getColumn("a"), input.getColumn("a"));

  // The second member reads what the first one wrote.
  Pipeline chained({offset("a", "b", 1), offset("b", "c", 10)});
  // Token 1 becomes 2 in 'b' and then 12 in 'c'; had the second member seen only the original
  // input, it would have found no 'b'.
  EXPECT_EQ(valuesOf<uint32_t>(chained.apply(input, state), "c"),
            (std::vector<uint32_t>{12, 13, 14}));
  // The nested pipeline must pass its 'c' on to the outer chain: 1 + 1 + 2 + 3 = 7.
  EXPECT_EQ(valuesOf<uint32_t>(Pipeline(nestedMembers()).apply(input, state), "d"),
            (std::vector<uint32_t>{7, 8, 9}));

  std::vector<uint32_t> many(1000, 1);
  // The bad token sits at index 617 of 1000 rows, and the member's own error, row number included,
  // has to reach the caller of the pipeline.
  many[617] = AddOffset::kFailingToken;
  expectError<std::invalid_argument>([&] { chained.apply(tokens(many), state); },
                                     "Cannot offset row 617.");
}

TEST(Pipeline, ThenAppendsToACopyAndNullMembersAreRefused) {
  auto first = std::make_shared<Pipeline>(std::vector{offset("a", "b", 1)});
  auto second = first->then(offset("b", "c", 1));
  auto input = tokens({5});
  // The original pipeline must still end at 'b' after then; only the returned one goes on to 'c',
  // where 5 + 1 + 1 = 7.
  EXPECT_FALSE(first->applyStateless(input).containsColumn("c"));
  EXPECT_EQ(valuesOf<uint32_t>(second->applyStateless(input), "c"), std::vector<uint32_t>{7});

  const std::string null_member = "A pipeline cannot hold a null transformation.";
  expectError<std::invalid_argument>([] { Pipeline({offset("a", "b", 1), nullptr}); }, null_member);
  expectError<std::invalid_argument>([&] { first->then(nullptr); }, null_member);
}

TEST(Pipeline, ArchivesItsMembersInOrderAndNested) {
  auto empty = Pipeline(Members{}).toArchive();
  EXPECT_EQ(empty->map().size(), 2u);
  EXPECT_EQ(empty->getAs<std::string>("type"), "pipeline");
  EXPECT_TRUE(empty->get("transformations")->list().empty());

  auto tree = Pipeline(nestedMembers()).toArchive();
  const auto& members = tree->get("transformations")->list();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at(0)->getAs<std::string>("output_column"), "b");
  EXPECT_EQ(members.at(1)->getAs<std::string>("type"), "pipeline");
  // A nested pipeline is kept as a member with its own list, not flattened into the outer one, so
  // the outer count stays at three.
  const auto& inner = members.at(1)->get("transformations")->list();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner.at(0)->getAs<std::string>("output_column"), "c");
  EXPECT_EQ(members.at(2)->getAs<std::string>("output_column"), "d");

  auto log = std::make_shared<Log>();
  expectError<std::runtime_error>(
      [&] {
        // One member that cannot be archived makes the whole pipeline fail, even though the member
        // before it can.
        Pipeline({offset("a", "b", 1), std::make_shared<CallLog>("x", log)}).toArchive();
      },
      "CallLog cannot be archived.");
}

TEST(Pipeline, EachMemberExplainsItsOwnInputAfterApplyingItself) {
  State state;
  auto input = tokens({3});
  ExplanationMap explanations(input);
  Pipeline({offset("a", "b", 1), offset("b", "c", 10)})
      .buildExplanationMap(input, state, explanations);
  // Explanations are keyed by output token, so 'b' is asked for 3 + 1 = 4 and 'c' for 4 + 10 = 14.
  // The text for 'c' embeds the one stored for 'b', which therefore has to exist before the second
  // member explains itself.
  EXPECT_EQ(explanations.explain("b", 4), "offset 1 from token 3 from column 'a'");
  EXPECT_EQ(explanations.explain("c", 14), "offset 10 from offset 1 from token 3 from column 'a'");

  auto log = std::make_shared<Log>();
  Pipeline({std::make_shared<CallLog>("first", log), std::make_shared<CallLog>("second", log)})
      .buildExplanationMap(input, state, explanations);
  // Each member is applied before it explains, yet explains against the columns as they were
  // before its own output: the first sees only 'a', the second sees 'a' and 'first'.
  EXPECT_EQ(*log, (Log{"apply first", "explain first seeing a", "apply second",
                       "explain second seeing a first"}));
}

TEST(Pipeline, ExplainingStopsAtTheFirstMemberWithoutSupport) {
  State state;
  auto input = tokens({3});
  ExplanationMap explanations(input);
  auto log = std::make_shared<Log>();
  Pipeline pipeline({offset("a", "b", 1), std::make_shared<CallLog>("first", log),
                     std::make_shared<Unexplained>(), std::make_shared<CallLog>("second", log)});
  expectError<std::runtime_error>([&] { pipeline.buildExplanationMap(input, state, explanations); },
                                  "RCA is not supported for this transformation.");
  // The failure does not roll anything back: what earlier members stored stays in the map, while
  // the log shows that the second CallLog was neither applied nor asked to explain.
  EXPECT_EQ(explanations.explain("b", 4), "offset 1 from token 3 from column 'a'");
  EXPECT_EQ(*log, (Log{"apply first", "explain first seeing a b"}));
}

TEST(Pipeline, LegacyFormIsTheMemberCountThenEachMemberAsAPolymorphicPointer) {
  const auto members = nestedMembers();
  const auto bytes = legacyBytes(Pipeline(members));

  std::ostringstream expected;
  {
    // The count and the members must go through a single archive, because cereal tracks pointer
    // ids and type names per archive and writes a name out only at its first use. An archive per
    // member would give different bytes.
    ar::BinaryOutputArchive archive(expected);
    archive(uint64_t{3});
    for (const auto& member : members) {
      archive(member);
    }
  }
  // The count takes eight bytes, lowest first. The explicit length is needed because the literal
  // contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes, expected.str());
  EXPECT_NE(bytes.find("kestrin::data::Pipeline"), std::string::npos);

  auto loaded = fromLegacyBytes(bytes);
  // The reloaded chain still adds 6 in total, so 0 gives 6 and 40 gives 46.
  EXPECT_EQ(valuesOf<uint32_t>(loaded->applyStateless(tokens({0, 40})), "d"),
            (std::vector<uint32_t>{6, 46}));
  EXPECT_EQ(legacyBytes(*loaded), bytes);
  EXPECT_EQ(legacyBytes(*fromLegacyBytes(legacyBytes(Pipeline(Members{})))), std::string(8, '\0'));
}

TEST(Pipeline, LegacyReadingRefusesCorruptBytes) {
  auto encode = [](auto&&... fields) {
    std::ostringstream output;
    {
      ar::BinaryOutputArchive archive(output);
      archive(fields...);
    }
    return output.str();
  };
  const auto good = legacyBytes(Pipeline({offset("a", "b", 1), offset("b", "c", 2)}));
  const std::string unregistered = "kestrin::data::Unregistered";

  // The cases are no bytes at all, a count of two with no members behind it, a stream short of its
  // last byte, and a type name that was not registered. The high bit in 0x80000001 is how cereal
  // marks that a new name follows.
  for (const auto& bytes : {std::string(), good.substr(0, 8), good.substr(0, good.size() - 1),
                            encode(uint64_t{1}, uint32_t{0x80000001}, unregistered)}) {
    EXPECT_THROW(fromLegacyBytes(bytes), std::runtime_error) << bytes.size();
  }
  // The shift gives 1099511627776, the figure in the message; nothing follows the count, hence
  // zero bytes read.
  expectError<std::runtime_error>([&] { fromLegacyBytes(encode(uint64_t{1} << 40)); },
                                  "Failed to read 1099511627776 bytes from input stream! Read 0");
  expectError<std::runtime_error>(
      [&] { fromLegacyBytes(encode(uint64_t{1}, TransformationPtr())); },
      "Corrupt archive: a pipeline holds a null transformation.");
}

TEST(Pipeline, SavedToAFileLoadsBackAndAppliesIdentically) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrin_pipeline_test_" + std::to_string(::getpid()));
  Pipeline pipeline(nestedMembers());
  pipeline.save(path.string());
  auto loaded = Pipeline::load(path.string());
  // Removal must come before the error checks below: they rely on the path no longer existing,
  // both as a file to load and as a parent directory to save into.
  std::filesystem::remove(path);

  auto input = tokens({0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(valuesOf<uint32_t>(loaded->applyStateless(input), "d"),
            valuesOf<uint32_t>(pipeline.applyStateless(input), "d"));

  expectError<std::runtime_error>([&] { Pipeline::load(path.string()); },
                                  "Unable to open input file '" + path.string() + "'");
  const auto no_dir = (path / "pipeline").string();
  expectError<std::runtime_error>([&] { pipeline.save(no_dir); },
                                  "Unable to open output file '" + no_dir + "'");
  expectError<std::runtime_error>(
      [&] { pipeline.save("/dev/full"); },
      "Unable to write pipeline to '/dev/full': No space left on device");
}

}  // namespace
}  // namespace kestrin::data

namespace kestrin::data {
namespace {

// A crafted file of the fuzzing corpus: the encoder's pointer names the
// tokenizer read just before it.
TEST(PipelineCorruption, AnEncoderReferenceMustNameAnEncoder) {
  std::istringstream stream(testing::corpusFile("pipeline", "encoder_aliases_tokenizer", 1));
  testing::expectError<std::runtime_error>(
      [&] { Pipeline::loadFromStream(stream); },
      "Corrupt archive: a pointer to kestrin::dataset::NGramEncoder refers to an object of type "
      "kestrin::dataset::CharKGramTokenizer.");
}

}  // namespace
}  // namespace kestrin::data
