/*
 * Checks that a transformation can be rebuilt from its archive tree, where the "type" tag picks
 * the class and the other keys supply its parameters. The tests send trees through toArchive and
 * fromArchive, or bytes through serialize and deserialize, and compare the serialized forms.
 * Pipelines add nesting, since their members are rebuilt by the same tag lookup. The later tests
 * use small trees made by typed to fix the error for bad tags, absent keys and wrong archive
 * kinds.
 */
#include "data/Transformation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/TestTransformations.h"
#include "data/AddMachMemorySamples.h"
#include "data/BinningTransformation.h"
#include "data/MachLabel.h"
#include "data/Pipeline.h"
#include "data/StringHash.h"
#include "data/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

// Makes a tree with a tag and no parameters. That is complete for a class without any, and
// otherwise lets a test reach the error for an absent key.
std::shared_ptr<ar::Map> typed(const std::string& type) {
  auto map = ar::Map::make();
  map->set("type", ar::str(type));
  return map;
}

TEST(TransformationFactory, RebuildsEveryRegisteredClassFromItsOwnTree) {
  struct Case {
    TransformationPtr transformation;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    bool (*is_class)(const TransformationPtr&);
  };
  auto binning = [](const TransformationPtr& t) {
    return std::dynamic_pointer_cast<BinningTransformation>(t) != nullptr;
  };
  auto string_hash = [](const TransformationPtr& t) {
    return std::dynamic_pointer_cast<StringHash>(t) != nullptr;
  };
  auto mach_label = [](const TransformationPtr& t) {
    return std::dynamic_pointer_cast<MachLabel>(t) != nullptr;
  };
  auto memory = [](const TransformationPtr& t) {
    return std::dynamic_pointer_cast<AddMachMemorySamples>(t) != nullptr;
  };
  auto pipeline = [](const TransformationPtr& t) {
    return std::dynamic_pointer_cast<Pipeline>(t) != nullptr;
  };
  const std::vector<Case> cases = {
      {std::make_shared<BinningTransformation>("x", "b", 0, 1, 0.3F, 4), binning},
      {std::make_shared<StringHash>("s", "h", 10, ',', 42), string_hash},
      {std::make_shared<MachLabel>("ids", "labels"), mach_label},
      {std::make_shared<AddMachMemorySamples>(), memory},
      {std::make_shared<Pipeline>(std::vector<TransformationPtr>{}), pipeline},
  };
  for (const auto& [transformation, is_class] : cases) {
    auto tree = transformation->toArchive();
    auto rebuilt = Transformation::fromArchive(*tree);
    EXPECT_TRUE(is_class(rebuilt)) << tree->getAs<std::string>("type");
    // The cast proves just the class; equal serialized forms show that the parameters came through
    // as well.
    EXPECT_EQ(rebuilt->serialize(), transformation->serialize());
  }

  // Keys the class does not use are ignored and do not make loading fail.
  auto with_extras = typed("add_mach_memory_samples");
  with_extras->set("ignored", ar::u64(3));
  EXPECT_TRUE(memory(Transformation::fromArchive(*with_extras)));
}

TEST(TransformationFactory, PipelinesComeBackWithTheirMembersInOrder) {
  // The members differ in class, output column and nesting, so a lost, swapped or flattened member
  // would be noticed.
  Pipeline outer({std::make_shared<BinningTransformation>("x", "b", 0, 10, 2.5F, 4),
                  std::make_shared<Pipeline>(std::vector<TransformationPtr>{
                      std::make_shared<StringHash>("s", "h", 10, std::nullopt, 42),
                      std::make_shared<StringHash>("s", "g", 7, std::nullopt, 1)})});

  auto restored = Transformation::deserialize(outer.serialize());
  ASSERT_NE(std::dynamic_pointer_cast<Pipeline>(restored), nullptr);
  EXPECT_EQ(restored->serialize(), outer.serialize());

  auto tree = restored->toArchive();
  // Looks at the tree of the restored pipeline, so the order checked is the one after loading, not
  // the one it was built with.
  const auto& members = tree->get("transformations")->list();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at(0)->getAs<std::string>("type"), "binning");
  const auto& nested = members.at(1)->get("transformations")->list();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.at(0)->getAs<std::string>("output_column"), "h");
  EXPECT_EQ(nested.at(1)->getAs<std::string>("output_column"), "g");

  // One row with both source columns, so the outer binning and the hashes of the inner pipeline
  // each have input.
  ColumnMap row({{"x", ValueColumn<float>::make({6})}, {"s", ValueColumn<std::string>::make({"red"})}});
  auto out = restored->applyStateless(row);
  // With bins 2.5 wide starting at 0, 6 / 2.5 = 2.4, which falls in bin 2.
  EXPECT_EQ(valuesOf<uint32_t>(out, "b"), std::vector<uint32_t>{2});
  // The divisor is the range given to the "h" hash, so the expected token is 2. It shows that the
  // nested member still computes after loading.
  EXPECT_EQ(valuesOf<uint32_t>(out, "h"), std::vector<uint32_t>{701770052u % 10});
}

TEST(TransformationFactory, RefusesTagsItDoesNotKnowExactly) {
  // Tags are matched exactly: a capital letter or a trailing space is enough for a refusal, and
  // the message quotes the tag unchanged.
  for (const auto* tag : {"Binning", "binning ", "STRING_HASH", "", "string_split_whitespace",
                          "ner_token_from_string_array"}) {
    expectError<std::runtime_error>([&] { Transformation::fromArchive(*typed(tag)); },
                                    std::string("Invalid transformation type '") + tag +
                                        "' in fromArchive.");
  }

  // The first member is valid and the second is not. The error names the inner tag, not
  // "pipeline", and the whole load fails rather than skipping that member.
  auto members = ar::List::make();
  members->append(typed("add_mach_memory_samples"));
  members->append(typed("no_such_member"));
  auto pipeline = typed("pipeline");
  pipeline->set("transformations", members);
  expectError<std::runtime_error>([&] { Transformation::fromArchive(*pipeline); },
                                  "Invalid transformation type 'no_such_member' in fromArchive.");
  // The tag is known here, so the failure comes from reading the absent member list and has a
  // different exception type.
  expectError<std::out_of_range>([] { Transformation::fromArchive(*typed("pipeline")); },
                                 "Map contains no value for key 'transformations'.");
}

TEST(TransformationFactory, PassesTheArchiveTreesOwnErrorsOn) {
  // Looking up "type" needs a map, so a bare string fails before any tag is compared, even though
  // its text is a known tag.
  expectError<std::runtime_error>([] { Transformation::fromArchive(*ar::str("binning")); },
                                  "'get' can only be called on Map archives.");
  expectError<std::out_of_range>([] { Transformation::fromArchive(*ar::Map::make()); },
                                 "Map contains no value for key 'type'.");
  // The key is present but holds a number, which is reported as a type mismatch and not as an
  // unknown tag.
  auto numbered = ar::Map::make();
  numbered->set("type", ar::u64(1));
  expectError<std::runtime_error>(
      [&] { Transformation::fromArchive(*numbered); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[std::string]'.");
  // A known tag without its parameters fails on the lookup of an absent key.
  EXPECT_THROW(Transformation::fromArchive(*typed("binning")), std::out_of_range);

  // Checks just that malformed bytes raise a standard exception, without tying the test to a
  // message.
  EXPECT_THROW(Transformation::deserialize(""), std::exception);
  EXPECT_THROW(Transformation::deserialize("not an archive tree"), std::exception);
  auto log = std::make_shared<std::vector<std::string>>();
  // A transformation that refuses to be archived makes serialize fail with its own message.
  expectError<std::runtime_error>([&] { testing::CallLog("x", log).serialize(); },
                                  "CallLog cannot be archived.");
}

}  // namespace
}  // namespace kestrin::data
