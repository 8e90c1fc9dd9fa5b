/*
 * Checks that transformations survive the trip through the archive tree and its serialized form,
 * and that the factory picks the right class from the 'type' tag. Two shared lists supply the
 * objects: a chain whose members feed each other, which can also be applied to data, and a wider
 * map of examples keyed by tag. Round trips compare serialized bytes, classes, member order and,
 * for the chain, the columns and state it produces. The last tests feed malformed trees and
 * strings and check which exception comes out.
 */
#include "data/transformations/Transformation.h"

#include <gtest/gtest.h>

#include <map>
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
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/graph/GraphBuilder.h"
#include "data/transformations/graph/NeighborFeatures.h"
#include "data/transformations/graph/NeighborIds.h"
#include "data/transformations/mach/AddMachMemorySamples.h"
#include "data/transformations/mach/MachLabel.h"
#include "data/transformations/sequence/CountTokens.h"
#include "data/transformations/sequence/DeduplicateTokens.h"
#include "data/transformations/sequence/DyadicInterval.h"
#include "data/transformations/sequence/HashPositionTransform.h"
#include "data/transformations/sequence/NextWordPrediction.h"
#include "data/transformations/sequence/OffsetPositionTransform.h"
#include "data/transformations/sequence/Recurrence.h"
#include "data/transformations/tabular/BinningTransformation.h"
#include "data/transformations/tabular/CrossColumnPairgrams.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/tabular/RegressionBinning.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/tabular/Tabular.h"
#include "data/transformations/temporal/CategoricalTemporal.h"
#include "data/transformations/temporal/Date.h"
#include "data/transformations/temporal/NumericalTemporal.h"
#include "data/transformations/text/StringConcat.h"
#include "data/transformations/text/StringIDLookup.h"
#include "data/transformations/text/StringSplitOnWhiteSpace.h"
#include "data/transformations/text/TextCompat.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"
#include "ner/features/FeatureEnhancementConfig.h"
#include "ner/features/NerTokenFromStringArray.h"
#include "ner/features/NerTokenizerUnigram.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

// Builds a tree that holds nothing but the tag. That is a complete archive for a class without
// parameters, and for others it is enough to reach their reader and fail on the first missing key.
std::shared_ptr<ar::Map> typed(const std::string& type) {
  auto map = ar::Map::make();
  map->set("type", ar::str(type));
  return map;
}

// As a template function, each instance can be stored as a plain function pointer, which lets the
// table of cases below pair an object with its expected class. A null input gives false.
template <class T>
bool isA(const TransformationPtr& transformation) {
  return std::dynamic_pointer_cast<T>(transformation) != nullptr;
}

// One transformation of every class the factory knows, chained so that each
// finds its input columns, with the pipeline itself nested inside.
std::vector<TransformationPtr> everyTransformation() {
  // The order matters. The FeatureHash inside the nested pipeline reads 'tabular', 'bin' and
  // 'words' from earlier members, and the memory used when the chain is applied names 'features',
  // 'feature_values', 'doc' and 'buckets', so the member that adds samples has to come last.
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
  // The indices follow the order of everyTransformation, so reordering that list means reordering
  // these pairs. MachLabel and FeatureHash get entries of their own because the list holds them
  // only inside its nested pipeline.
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
    // The class check catches a tag wired to the wrong reader; the byte comparison after it
    // catches a parameter that was dropped or changed on the way. It also needs serialize to give
    // the same bytes for equal objects.
    EXPECT_TRUE(is_class(rebuilt)) << tree->getAs<std::string>("type");
    EXPECT_EQ(rebuilt->serialize(), transformation->serialize());
  }

  auto with_extras = typed("add_mach_memory_samples");
  // Keys that a reader does not know are ignored, so a tree with extra entries still loads.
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
  // The inner pair has to remain a pipeline of its own, with 'h' still before 'g'.
  const auto& nested = members.at(1)->get("transformations")->list();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.at(0)->getAs<std::string>("output_column"), "h");
  EXPECT_EQ(nested.at(1)->getAs<std::string>("output_column"), "g");

  ColumnMap row(
      {{"x", ValueColumn<float>::make({6})}, {"s", ValueColumn<std::string>::make({"red"})}});
  auto out = restored->applyStateless(row);
  // With bins of width 2.5 starting at 0, the value 6 falls at 6 / 2.5 = 2.4 and so into bin 2.
  EXPECT_EQ(valuesOf<uint32_t>(out, "b"), std::vector<uint32_t>{2});
  // The hash is reduced by the range of 10 given to that member, which leaves 2. The nested member
  // reads 's' straight from the input row, so this also shows that input columns reach inner
  // pipelines.
  EXPECT_EQ(valuesOf<uint32_t>(out, "h"), std::vector<uint32_t>{701770052u % 10});
}

TEST(TransformationFactory, APipelineOfEveryClassComesBackAndAppliesIdentically) {
  const Pipeline pipeline(everyTransformation());
  // The later rows probe the edges: -1 and 12 lie outside the binning range of 0 to 10, several
  // strings are empty, and '12abc' is not a plain number. The test does not fix what these should
  // give, only that the original and the copy agree on them.
  const ColumnMap rows(
      {{"x", ValueColumn<float>::make({6, -1, 12})},
       {"s", ValueColumn<std::string>::make({"red,blue", "", "red"})},
       {"text", ValueColumn<std::string>::make({"Cheap flights, cheap!", "", "ok"})},
       {"age", ValueColumn<std::string>::make({"42", "", "12abc"})},
       {"colour", ValueColumn<std::string>::make({"red", "blue", ""})},
       {"doc", ValueColumn<uint32_t>::make({0, 3, 1})}});
  // Applying the chain adds samples to the memory, so each run needs its own state; with a shared
  // one, the second run would add to the samples of the first. Both states are built from the same
  // arguments, which keeps the results comparable.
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
  // FeatureHash and MachLabel do not appear here, since they sit one level deeper, behind the
  // 'pipeline' tag.
  EXPECT_EQ(tags,
            (std::vector<std::string>{"binning", "string_hash", "text_tokenizer", "text_compat",
                                      "tabular", "pipeline", "add_mach_memory_samples"}));

  auto expected_state = freshState();
  const auto expected = pipeline.apply(rows, expected_state);
  auto state = freshState();
  const auto actual = copy->apply(rows, state);
  // Token columns and decimal columns are compared in separate loops because the element type is a
  // template argument of arrayRows.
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
  // One sample per input row is expected. Without this check, the comparison below would also pass
  // if neither run had stored anything.
  EXPECT_EQ(expected_state.machMemory()->samples().size(), 3u);
  EXPECT_EQ(state.machMemory()->samples(), expected_state.machMemory()->samples());
}

// One transformation of every tag the factory has a reader for, and of every
// class that writes a tree; a class registered without an example here, or
// one whose tree does not load, fails.
std::map<std::string, TransformationPtr> exampleOfEveryTag() {
  std::map<std::string, TransformationPtr> examples;
  // The loop variable is a copy so that it can be moved from. The move itself takes place inside
  // emplace, after the tag argument has been evaluated, so the pointer is still valid when its
  // tree is built.
  for (TransformationPtr example : everyTransformation()) {
    examples.emplace(example->toArchive()->getAs<std::string>("type"), std::move(example));
  }
  // A class the factory can read needs an example in this list or in the chain above. The casts
  // are listed per element type, because each instantiation is a class of its own.
  const std::vector<TransformationPtr> more = {
      std::make_shared<MachLabel>("doc", "buckets"),
      std::make_shared<FeatureHash>(std::vector<std::string>{"a"}, "i", "v", 9),
      std::make_shared<CategoricalTemporal>("user", "item", "time", "recent", "items", 3, true,
                                            false, 0),
      std::make_shared<NumericalTemporal>("user", "amount", "time", "history", "amounts", 4, 86400,
                                          true, false, 0),
      std::make_shared<CountTokens>("tokens", "count", 10),
      std::make_shared<CrossColumnPairgrams>(std::vector<std::string>{"a", "b"}, "pairs", 1000),
      std::make_shared<Date>("day", "date_features", "%Y-%m-%d"),
      std::make_shared<DeduplicateTokens>("ids", "values", "unique_ids", "unique_values"),
      std::make_shared<DyadicInterval>("text", "context", std::nullopt, "interval_", "next", 3,
                                       true),
      std::make_shared<GraphBuilder>("node", "neighbors", std::vector<std::string>{"f"}),
      std::make_shared<NeighborIds>("node", "neighbor_ids"),
      std::make_shared<NeighborFeatures>("node", "neighbor_features"),
      std::make_shared<HashPositionTransform>("tokens", "hashed", 100),
      std::make_shared<OffsetPositionTransform>("tokens", "offsets", 8),
      std::make_shared<Recurrence>("source", "target", "source_out", "target_out", 10, 5),
      std::make_shared<RegressionBinning>("price", "bins", 0.0F, 10.0F, 5, 1),
      std::make_shared<CastToValue<uint32_t>>("s", "token", 7),
      std::make_shared<CastToValue<float>>("s", "decimal"),
      std::make_shared<CastToValue<int64_t>>("s", "timestamp", "%Y-%m-%d"),
      std::make_shared<CastToArray<uint32_t>>("s", "tokens", ' ', 7),
      std::make_shared<CastToArray<float>>("s", "decimals", ',', std::nullopt),
      std::make_shared<CastToArray<std::string>>("s", "strings", ' ', std::nullopt),
      std::make_shared<StringConcat>(std::vector<std::string>{"a", "b"}, "ab", " "),
      std::make_shared<StringIDLookup>("s", "ids", "vocab", 100, ','),
      std::make_shared<NextWordPrediction>("text", "context", "next"),
      std::make_shared<StringSplitOnWhiteSpace>("text", "words", true),
      std::make_shared<NerTokenizerUnigram>(
          "tokens", "features", "tags", 2,
          std::vector<std::shared_ptr<dataset::TextTokenizer>>{
              dataset::NaiveSplitTokenizer::make()},
          FeatureEnhancementConfig(true, true, true, true, true, true, true), nullptr),
      std::make_shared<NerTokenFromStringArray>(
          "sentence", "token", "next", "previous", "tags",
          std::unordered_map<std::string, uint32_t>{{"O", 0}}),
  };
  for (const TransformationPtr& example : more) {
    // emplace keeps the entry already present, so an example whose tag is taken is dropped
    // silently and does not get tested.
    examples.emplace(example->toArchive()->getAs<std::string>("type"), example);
  }
  return examples;
}

TEST(TransformationFactory, APipelineOfEveryKindSavesAndLoads) {
  const auto examples = exampleOfEveryTag();
  // This loop goes from the registered readers to the examples and the next one from the examples
  // to the readers, so a gap on either side fails. EXPECT lets it report all missing tags in one
  // run.
  for (const std::string& type : Transformation::archiveReaders().types()) {
    EXPECT_TRUE(examples.contains(type)) << "no example of the registered type " << type;
  }
  for (const auto& [type, example] : examples) {
    SCOPED_TRACE(type);
    // Wrapping the example in a pipeline sends it through the reading of nested members as well as
    // through its own reader.
    const Pipeline pipeline({example});
    const std::string saved = pipeline.serialize();
    TransformationPtr loaded;
    // The variable is declared outside because the assignment happens within the macro. A failed
    // ASSERT leaves the whole test, so tags later in the map are then not tried; the trace above
    // names the one that failed.
    ASSERT_NO_THROW(loaded = Transformation::deserialize(saved));
    ASSERT_TRUE(isA<Pipeline>(loaded));
    // The list is copied because the tree is a temporary that ends with this statement, and a
    // reference into it could dangle. The other tests hold their tree in a variable and can bind a
    // reference.
    const auto members = loaded->toArchive()->get("transformations")->list();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members.at(0)->getAs<std::string>("type"), type);
    EXPECT_EQ(loaded->serialize(), saved);
  }
}

TEST(TransformationFactory, RefusesTagsItDoesNotKnowExactly) {
  // Tags are matched exactly: a different case or a trailing blank is enough to be refused, and
  // the message quotes the tag as it was given.
  for (const auto* tag : {"Binning", "binning ", "STRING_HASH", "", "String_Split_Whitespace",
                          "Ner_Token_From_String_Array"}) {
    expectError<std::runtime_error>(
        [&] { Transformation::fromArchive(*typed(tag)); },
        std::string("Invalid transformation type '") + tag + "' in fromArchive.");
  }

  auto members = ar::List::make();
  members->append(typed("add_mach_memory_samples"));
  // The first member is valid, so the error has to come from the second, and it names the member's
  // tag rather than the pipeline's.
  members->append(typed("no_such_member"));
  auto pipeline = typed("pipeline");
  pipeline->set("transformations", members);
  expectError<std::runtime_error>([&] { Transformation::fromArchive(*pipeline); },
                                  "Invalid transformation type 'no_such_member' in fromArchive.");
  // A known tag with a missing key raises out_of_range, not the runtime_error used for unknown
  // tags. Neither type derives from the other, so a handler for one does not catch the other.
  expectError<std::out_of_range>([] { Transformation::fromArchive(*typed("pipeline")); },
                                 "Map contains no value for key 'transformations'.");
}

TEST(TransformationFactory, PassesTheArchiveTreesOwnErrorsOn) {
  // The three trees fail at successive steps of finding the tag: the first is no map, the second
  // is a map without 'type', and the third has a 'type' that holds a number instead of a string.
  expectError<std::runtime_error>([] { Transformation::fromArchive(*ar::str("binning")); },
                                  "'get' can only be called on Map archives.");
  expectError<std::out_of_range>([] { Transformation::fromArchive(*ar::Map::make()); },
                                 "Map contains no value for key 'type'.");
  auto numbered = ar::Map::make();
  numbered->set("type", ar::u64(1));
  expectError<std::runtime_error>(
      [&] { Transformation::fromArchive(*numbered); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[std::string]'.");
  // The tag is accepted here, and the error comes from the parameters that the binning reader
  // looks for.
  EXPECT_THROW(Transformation::fromArchive(*typed("binning")), std::out_of_range);

  // Only the common base class is checked for unreadable input, so these two lines do not depend
  // on which exception the parsing raises.
  EXPECT_THROW(Transformation::deserialize(""), std::exception);
  EXPECT_THROW(Transformation::deserialize("not an archive tree"), std::exception);
  auto log = std::make_shared<std::vector<std::string>>();
  // serialize fails with the same message that toArchive gives for this class, so a caller sees
  // one error whichever of the two it uses.
  expectError<std::runtime_error>([&] { testing::CallLog("x", log).serialize(); },
                                  "CallLog cannot be archived.");
}

}  // namespace
}  // namespace kestrin::data
