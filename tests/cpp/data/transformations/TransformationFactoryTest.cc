#include "data/transformations/Transformation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/TestTransformations.h"
#include "data/columns/ValueColumn.h"
#include "data/state/MachMemory.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/mach/AddMachMemorySamples.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/tabular/BinningTransformation.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/tabular/Tabular.h"
#include "data/transformations/text/TextCompat.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

std::shared_ptr<ar::Map> typed(const std::string& type) {
  auto map = ar::Map::make();
  map->set("type", ar::str(type));
  return map;
}

template <class T>
bool isA(const TransformationPtr& transformation) {
  return std::dynamic_pointer_cast<T>(transformation) != nullptr;
}

// One transformation of every class the factory knows, chained so that each
// finds its input columns, with the pipeline itself nested inside.
std::vector<TransformationPtr> everyTransformation() {
  return {
      std::make_shared<BinningTransformation>("x", "bin", 0, 10, 2.5F, 4),
      std::make_shared<StringHash>("s", "hashed", 10, ',', 42),
      std::make_shared<TextTokenizer>("text", "words", "word_counts",
                                      dataset::WordPunctTokenizer::make(),
                                      dataset::NGramEncoder::make(2), true, 5000),
      std::make_shared<TextCompat>("text", "compat_ids", "compat_counts",
                                   dataset::CharKGramTokenizer::make(3),
                                   dataset::PairGramEncoder::make(), false, 70000, 1000),
      std::make_shared<Tabular>(
          std::vector<NumericalColumnSpec>{NumericalColumnSpec("age", 0.0, 100.0, 10)},
          std::vector<CategoricalColumnSpec>{CategoricalColumnSpec("colour")}, "tabular", true),
      std::make_shared<Pipeline>(std::vector<TransformationPtr>{
          std::make_shared<MachLabel>("doc", "buckets"),
          std::make_shared<FeatureHash>(std::vector<std::string>{"tabular", "bin", "words", "x"},
                                        "features", "feature_values", 100000)}),
      std::make_shared<AddMachMemorySamples>(),
  };
}

TEST(TransformationFactory, RebuildsEveryRegisteredClassFromItsOwnTree) {
  struct Case {
    TransformationPtr transformation;
    bool (*is_class)(const TransformationPtr&);
  };
  const auto every = everyTransformation();
  const std::vector<Case> cases = {
      {every[0], isA<BinningTransformation>},
      {every[1], isA<StringHash>},
      {every[2], isA<TextTokenizer>},
      {every[3], isA<TextCompat>},
      {every[4], isA<Tabular>},
      {every[5], isA<Pipeline>},
      {every[6], isA<AddMachMemorySamples>},
      {std::make_shared<MachLabel>("ids", "labels"), isA<MachLabel>},
      {std::make_shared<FeatureHash>(std::vector<std::string>{"a"}, "i", "v", 9), isA<FeatureHash>},
      {std::make_shared<Pipeline>(std::vector<TransformationPtr>{}), isA<Pipeline>},
  };
  for (const auto& [transformation, is_class] : cases) {
    auto tree = transformation->toArchive();
    auto rebuilt = Transformation::fromArchive(*tree);
    EXPECT_TRUE(is_class(rebuilt)) << tree->getAs<std::string>("type");
    EXPECT_EQ(rebuilt->serialize(), transformation->serialize());
  }

  auto with_extras = typed("add_mach_memory_samples");
  with_extras->set("ignored", ar::u64(3));
  EXPECT_TRUE(isA<AddMachMemorySamples>(Transformation::fromArchive(*with_extras)));
}

TEST(TransformationFactory, PipelinesComeBackWithTheirMembersInOrder) {
  Pipeline outer({std::make_shared<BinningTransformation>("x", "b", 0, 10, 2.5F, 4),
                  std::make_shared<Pipeline>(std::vector<TransformationPtr>{
                      std::make_shared<StringHash>("s", "h", 10, std::nullopt, 42),
                      std::make_shared<StringHash>("s", "g", 7, std::nullopt, 1)})});

  auto restored = Transformation::deserialize(outer.serialize());
  ASSERT_NE(std::dynamic_pointer_cast<Pipeline>(restored), nullptr);
  EXPECT_EQ(restored->serialize(), outer.serialize());

  auto tree = restored->toArchive();
  const auto& members = tree->get("transformations")->list();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at(0)->getAs<std::string>("type"), "binning");
  const auto& nested = members.at(1)->get("transformations")->list();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.at(0)->getAs<std::string>("output_column"), "h");
  EXPECT_EQ(nested.at(1)->getAs<std::string>("output_column"), "g");

  ColumnMap row(
      {{"x", ValueColumn<float>::make({6})}, {"s", ValueColumn<std::string>::make({"red"})}});
  auto out = restored->applyStateless(row);
  EXPECT_EQ(valuesOf<uint32_t>(out, "b"), std::vector<uint32_t>{2});
  EXPECT_EQ(valuesOf<uint32_t>(out, "h"), std::vector<uint32_t>{701770052u % 10});
}

TEST(TransformationFactory, APipelineOfEveryClassComesBackAndAppliesIdentically) {
  const Pipeline pipeline(everyTransformation());
  const ColumnMap rows(
      {{"x", ValueColumn<float>::make({6, -1, 12})},
       {"s", ValueColumn<std::string>::make({"red,blue", "", "red"})},
       {"text", ValueColumn<std::string>::make({"Cheap flights, cheap!", "", "ok"})},
       {"age", ValueColumn<std::string>::make({"42", "", "12abc"})},
       {"colour", ValueColumn<std::string>::make({"red", "blue", ""})},
       {"doc", ValueColumn<uint32_t>::make({0, 3, 1})}});
  auto freshState = [] {
    return State(dataset::mach::MachIndex::make(50, 2, 4, 11),
                 MachMemory::make("features", "feature_values", "doc", "buckets", 10, 2));
  };

  const auto copy = Transformation::deserialize(pipeline.serialize());
  ASSERT_TRUE(isA<Pipeline>(copy));
  EXPECT_EQ(copy->serialize(), pipeline.serialize());
  const auto tree = copy->toArchive();
  std::vector<std::string> tags;
  for (const auto& member : tree->get("transformations")->list()) {
    tags.push_back(member->getAs<std::string>("type"));
  }
  EXPECT_EQ(tags,
            (std::vector<std::string>{"binning", "string_hash", "text_tokenizer", "text_compat",
                                      "tabular", "pipeline", "add_mach_memory_samples"}));

  auto expected_state = freshState();
  const auto expected = pipeline.apply(rows, expected_state);
  auto state = freshState();
  const auto actual = copy->apply(rows, state);
  for (const auto* name :
       {"bin", "hashed", "words", "compat_ids", "tabular", "buckets", "features"}) {
    EXPECT_EQ(testing::arrayRows<uint32_t>(actual, name),
              testing::arrayRows<uint32_t>(expected, name))
        << name;
  }
  for (const auto* name : {"word_counts", "compat_counts", "feature_values"}) {
    EXPECT_EQ(testing::arrayRows<float>(actual, name), testing::arrayRows<float>(expected, name))
        << name;
  }
  EXPECT_EQ(expected_state.machMemory()->samples().size(), 3u);
  EXPECT_EQ(state.machMemory()->samples(), expected_state.machMemory()->samples());
}

TEST(TransformationFactory, RefusesTagsItDoesNotKnowExactly) {
  for (const auto* tag : {"Binning", "binning ", "STRING_HASH", "", "String_Split_Whitespace",
                          "ner_token_from_string_array"}) {
    expectError<std::runtime_error>(
        [&] { Transformation::fromArchive(*typed(tag)); },
        std::string("Invalid transformation type '") + tag + "' in fromArchive.");
  }

  auto members = ar::List::make();
  members->append(typed("add_mach_memory_samples"));
  members->append(typed("no_such_member"));
  auto pipeline = typed("pipeline");
  pipeline->set("transformations", members);
  expectError<std::runtime_error>([&] { Transformation::fromArchive(*pipeline); },
                                  "Invalid transformation type 'no_such_member' in fromArchive.");
  expectError<std::out_of_range>([] { Transformation::fromArchive(*typed("pipeline")); },
                                 "Map contains no value for key 'transformations'.");
}

TEST(TransformationFactory, PassesTheArchiveTreesOwnErrorsOn) {
  expectError<std::runtime_error>([] { Transformation::fromArchive(*ar::str("binning")); },
                                  "'get' can only be called on Map archives.");
  expectError<std::out_of_range>([] { Transformation::fromArchive(*ar::Map::make()); },
                                 "Map contains no value for key 'type'.");
  auto numbered = ar::Map::make();
  numbered->set("type", ar::u64(1));
  expectError<std::runtime_error>(
      [&] { Transformation::fromArchive(*numbered); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[std::string]'.");
  EXPECT_THROW(Transformation::fromArchive(*typed("binning")), std::out_of_range);

  EXPECT_THROW(Transformation::deserialize(""), std::exception);
  EXPECT_THROW(Transformation::deserialize("not an archive tree"), std::exception);
  auto log = std::make_shared<std::vector<std::string>>();
  expectError<std::runtime_error>([&] { testing::CallLog("x", log).serialize(); },
                                  "CallLog cannot be archived.");
}

}  // namespace
}  // namespace kestrin::data
