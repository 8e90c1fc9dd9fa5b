/*
 * Tests the token classification backend from construction to saved archives: how declared tags
 * become output labels, how rules and new entities extend a built backend, and how predictions are
 * chosen from the scores. Most tests never train. They set the output layer so that each token
 * gets the same known distribution, and then check which tags come out. A single tag tracker maps
 * names to labels and has to stay in step with the width of the model's output, so tests of growth
 * and refusal check both. The last tests train on a small file and evaluate on the same rows.
 */
#include "automl/pax/ner/PAXNer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "archive/Serialization.h"
#include "automl/pax/ner/NerTags.h"
#include "automl/types/DataTypes.h"
#include "automl/types/TextDataType.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/FileDataSource.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "ner/NerLearnedTag.h"
#include "ner/rules/EntityRules.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using Tags = std::vector<TokenTag>;

ColumnDataTypes nerTypes(const Tags& tags, const std::string& default_tag = "O") {
  return {{"tokens", std::make_shared<TextDataType>("words", "none", true)},
          {"tags", std::make_shared<TokenTagsDataType>(tags, default_tag)}};
}

// Small sizes keep the models cheap to build. Tests that supply a replacement model or expect a
// dimension error count on the 1000 inputs set here.
ArgumentMap smallOptions() {
  ArgumentMap options;
  options.set("input_dim", 1000U);
  options.set("embedding_dimension", 8U);
  return options;
}

// Construction prints a line, which is captured and thrown away. GoogleTest allows one capture of
// stdout at a time, so the capture has to end on the throwing path too, before the exception goes
// on; otherwise the next capture would abort the run.
std::unique_ptr<PAXNer> makeNer(const Tags& tags, ArgumentMap options = smallOptions(),
                                const std::string& default_tag = "O",
                                const PAXNer* pretrained = nullptr) {
  const ColumnDataTypes types = nerTypes(tags, default_tag);
  ::testing::internal::CaptureStdout();
  try {
    auto ner =
        std::make_unique<PAXNer>(types, asTokenTags(types.at("tags")), "tags", pretrained, options);
    ::testing::internal::GetCapturedStdout();
    return ner;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
}

// Finds the layers by position: the embedding is op 0 and the output op 1. A layer of another type
// at that place gives null.
std::shared_ptr<vorn::FullyConnected> outputOf(const vorn::ModelPtr& model) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(model->opExecutionOrder().at(1));
}

std::shared_ptr<vorn::Embedding> embeddingOf(const vorn::ModelPtr& model) {
  return std::dynamic_pointer_cast<vorn::Embedding>(model->opExecutionOrder().at(0));
}

uint32_t outputDim(const PAXNer& ner) { return ner.model()->outputs().at(0)->dim(); }

// Makes every token's output the distribution `probabilities`, whatever
// its features.
void fixOutput(const PAXNer& ner, const std::vector<float>& probabilities) {
  // With all weights zero, the scores before the softmax are just the biases. The softmax of
  // log(p) gives p back when the values add up to 1, as with 0.6, 0.3 and 0.1.
  const auto output = outputOf(ner.model());
  std::vector<float> weights(static_cast<size_t>(output->dim()) * output->inputDim(), 0.0F);
  std::vector<float> biases;
  for (float p : probabilities) {
    biases.push_back(std::log(p));
  }
  // Both setters get a bare pointer, so the list must hold at least one value per output, and each
  // must be above zero for its logarithm to be finite.
  output->setWeights(weights.data());
  output->setBiases(biases.data());
}

// Returns a copy, because callers pass in the temporary result of predict. The expectations do not
// stop the function; a missing sentence or token makes at() throw instead.
std::vector<std::pair<std::string, float>> onlyToken(const BackendResult& result) {
  const auto& tags = std::get<TokenTags>(result);
  EXPECT_TRUE(tags.single);
  EXPECT_EQ(tags.sentences.size(), 1U);
  EXPECT_EQ(tags.sentences.at(0).size(), 1U);
  return tags.sentences.at(0).at(0);
}

// Drops the scores but keeps the order, which is what the prediction tests compare.
std::vector<std::string> names(const std::vector<std::pair<std::string, float>>& candidates) {
  std::vector<std::string> result;
  for (const auto& [name, score] : candidates) {
    result.push_back(name);
  }
  return result;
}

TEST(PAXNerConstructionTest, FindsTheTokensColumnOrRefusesOtherInputs) {
  const auto ner = makeNer({"PER"});
  EXPECT_EQ(ner->tokensColumn(), "tokens");
  EXPECT_EQ(ner->tagsColumn(), "tags");

  // Two ways to miss the single text input: a second text column next to "tokens", or a "tokens"
  // column that is not text.
  ColumnDataTypes three = nerTypes({"PER"});
  three["extra"] = std::make_shared<TextDataType>("words", "none", true);
  ColumnDataTypes categorical = nerTypes({"PER"});
  categorical["tokens"] =
      std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr);
  for (const auto& types : {three, categorical}) {
    try {
      PAXNer::tokensColumn(types, "tags");
      FAIL();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Token classification models must have a single text input.");
    }
  }
  try {
    // A target name that is not among the columns has its own message.
    PAXNer::tokensColumn(nerTypes({"PER"}), "labels");
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Target column must be specified in the data types.");
  }
}

TEST(PAXNerConstructionTest, PrintsItsInitialisationLine) {
  const ColumnDataTypes types = nerTypes({"PER"});
  ::testing::internal::CaptureStdout();
  // Built directly, since makeNer would swallow the line this test is about.
  PAXNer ner(types, asTokenTags(types.at("tags")), "tags", nullptr, smallOptions());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a Paxmodel for Token Classification\n");
}

// Reads the dimension from the archive of the pipeline's last step, the one that hashes features
// into the model's input range.
uint64_t hashingDim(const data::TransformationPtr& transform) {
  const auto& steps = std::dynamic_pointer_cast<data::Pipeline>(transform)->transformations();
  const auto archive = steps.back()->toArchive();
  return archive->getAs<uint64_t>("dim");
}

TEST(PAXNerConstructionTest, FhrReplacesInputDimEverywhere) {
  ArgumentMap options = smallOptions();
  options.set("input_dim", 100U);
  options.set("fhr", 5000U);
  const auto ner = makeNer({"PER"}, options);
  // The model and both pipelines must agree on this number, because the hashed features index the
  // model's input. So the 5000 has to replace the 100 in all three places.
  EXPECT_EQ(ner->model()->inputDims(), std::vector<uint32_t>{5000});
  EXPECT_EQ(hashingDim(ner->supervisedTransform()), 5000U);
  EXPECT_EQ(hashingDim(ner->inferenceTransform()), 5000U);
  // The archive tests further down address steps by position, so a change in these two lengths
  // affects them as well.
  EXPECT_EQ(std::dynamic_pointer_cast<data::Pipeline>(ner->supervisedTransform())
                ->transformations()
                .size(),
            4U);
  EXPECT_EQ(std::dynamic_pointer_cast<data::Pipeline>(ner->inferenceTransform())
                ->transformations()
                .size(),
            2U);
}

TEST(PAXNerConstructionTest, DefaultSettingsAndModelGraph) {
  const NerModelConfig config = NerModelConfig::fromOptions(ArgumentMap());
  EXPECT_EQ(config.input_dim, 100000U);
  EXPECT_EQ(config.embedding_dim, 2000U);
  EXPECT_EQ(config.dyadic_num_intervals, 3U);
  EXPECT_EQ(config.target_tokenizers.size(), 2U);
  EXPECT_TRUE(config.feature_config.has_value());
  EXPECT_EQ(config.pretrained_embedding, nullptr);

  // The arguments are input dimension, embedding dimension, number of labels and, here absent, a
  // pretrained embedding.
  const auto model = PAXNer::buildModel(300, 16, 3, nullptr);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{300});
  const auto embedding = embeddingOf(model);
  ASSERT_NE(embedding, nullptr);
  EXPECT_EQ(embedding->dim(), 16U);
  EXPECT_EQ(embedding->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_TRUE(embedding->useBias());
  const auto output = outputOf(model);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->dim(), 3U);
  EXPECT_EQ(output->sparsity(), 1.0F);
  EXPECT_EQ(output->kernel()->activation(), vorn::ActivationFunction::Softmax);
}

TEST(PAXNerConstructionTest, OptionsOfTheWrongTypeAreRefused) {
  ArgumentMap options = smallOptions();
  // A float is refused where a whole number is expected, even if its value is whole.
  options.set("embedding_dimension", 2.0F);
  EXPECT_THROW(NerModelConfig::fromOptions(options), std::invalid_argument);

  // The type of the bins option is checked when the option is read, and that happens only with the
  // counter switched on. The same bad value therefore passes first and fails once the flag is set.
  ArgumentMap counter_off = smallOptions();
  counter_off.set("token_counter_bins", std::string("many"));
  EXPECT_NO_THROW(makeNer({"PER"}, counter_off));
  counter_off.set("use_token_tag_counter", true);
  EXPECT_THROW(makeNer({"PER"}, counter_off), std::invalid_argument);
}

TEST(PAXNerTagsTest, LabelsFollowTheDeclaredTags) {
  const auto ner = makeNer({"PER", "LOC"});
  // The default tag takes label 0 ahead of the declared ones, so two tags need three outputs.
  EXPECT_EQ(outputDim(*ner), 3U);
  EXPECT_EQ(ner->tagTracker()->tagToLabel("O"), 0U);
  EXPECT_EQ(ner->listNerTags(), (std::vector<std::string>{"O", "PER", "LOC"}));
}

TEST(PAXNerTagsTest, RuleTagsAreLabelledOnlyWhenNotIgnored) {
  ArgumentMap options = smallOptions();
  options.set("rules", true);
  const auto ignoring = makeNer({"EMAIL", "NAME"}, options);
  // EMAIL is covered by a built-in rule and gets no output of its own, which leaves the default
  // tag and NAME. Asking for EMAIL's label gives 0, the default tag's, and the list names it after
  // the learned tags.
  EXPECT_EQ(outputDim(*ignoring), 2U);
  EXPECT_EQ(ignoring->tagTracker()->labelToTag(1)->tag(), "NAME");
  EXPECT_EQ(ignoring->tagTracker()->tagToLabel("EMAIL"), 0U);
  EXPECT_EQ(ignoring->listNerTags(), (std::vector<std::string>{"O", "NAME", "EMAIL"}));
  EXPECT_EQ(ignoring->rule()->entities().size(), 5U);

  // Now the model learns EMAIL as well, so labels follow the declared order and the output grows
  // to three.
  options.set("ignore_rule_tags", false);
  const auto learning = makeNer({"EMAIL", "NAME"}, options);
  EXPECT_EQ(outputDim(*learning), 3U);
  EXPECT_EQ(learning->tagTracker()->tagToLabel("EMAIL"), 1U);
  EXPECT_EQ(learning->tagTracker()->tagToLabel("NAME"), 2U);
}

TEST(PAXNerTagsTest, SplitOfDeclaredTags) {
  const auto rule = data::ner::getRuleCollection(builtInRuleEntities());
  const data::ner::NerLearnedTag learned_email("EMAIL");
  // The form of a tag decides where it goes. EMAIL given as a tag object is learned although a
  // rule covers it, while the plain names EMAIL and PHONENUMBER are left to the rule. The
  // lower-case "ssn" matches no rule, since names are compared with their case, and is learned
  // too.
  const auto [model_tags, rule_only] =
      initialNerTags("O", {learned_email, "EMAIL", "ssn", "PHONENUMBER"}, rule, true);
  ASSERT_EQ(model_tags.size(), 3U);
  EXPECT_EQ(model_tags[0]->tag(), "O");
  EXPECT_EQ(model_tags[1]->tag(), "EMAIL");
  EXPECT_EQ(model_tags[2]->tag(), "ssn");
  EXPECT_EQ(rule_only, (std::unordered_set<std::string>{"EMAIL", "PHONENUMBER"}));

  // Without a rule every name is a model tag.
  EXPECT_EQ(initialNerTags("O", {"EMAIL"}, nullptr, true).first.size(), 2U);
  // "ssn" is a plain tag; only "SSN" demotes a token that is not a number.
  for (const std::string name : {"ssn", "SSN"}) {
    data::ner::SentenceCandidates candidates = {{{name, 0.9F}}};
    nerTagFromName(name)->processTags(candidates, {"abc"});
    EXPECT_EQ(candidates[0][0].first, name == "ssn" ? "ssn" : "O");
  }
}

TEST(PAXNerTagsTest, DuplicateTagsAreRefused) {
  // A name can clash with another declared tag or with the default tag, which is already in when
  // the declared ones are added.
  for (const Tags& tags : {Tags{"PER", "PER"}, Tags{"O"}}) {
    try {
      makeNer(tags);
      FAIL();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), ("Cannot insert the tag: " + TokenTagsDataType::tagName(tags[0]) +
                                  ". Tag already exists")
                                     .c_str());
    }
  }
}

TEST(PAXNerRulesTest, AddsRulesOnceAndOnlyKnownOnes) {
  const auto ner = makeNer({"PER"});
  try {
    ner->addNewRule("PASSWORD");
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "No rule for entity 'PASSWORD'.");
  }
  // The refused name must not leave an empty rule collection behind.
  EXPECT_EQ(ner->rule(), nullptr);

  ner->addNewRule("SSN");
  ASSERT_NE(ner->rule(), nullptr);
  EXPECT_EQ(ner->rule()->entities(), std::vector<std::string>{"SSN"});
  // A tag known just through a rule shares label 0 and needs no output, so the label count stays
  // at two for the default tag and PER.
  EXPECT_EQ(ner->tagTracker()->tagToLabel("SSN"), 0U);
  EXPECT_EQ(ner->tagTracker()->numLabels(), 2U);
  try {
    ner->addNewRule("SSN");
    FAIL();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Entity already present. Cannot add a new rule for the entity SSN");
  }
  // The refused second call left the one rule in place.
  EXPECT_EQ(ner->rule()->rules.size(), 1U);
}

TEST(PAXNerRulesTest, RuleForALearnedTagKeepsItsLabel) {
  const auto ner = makeNer({"PER", "EMAIL"});
  ner->addNewRule("EMAIL");
  // EMAIL was learned as label 2 before the rule came. Moving it to 0 would cut the trained output
  // row off from its tag.
  EXPECT_EQ(ner->tagTracker()->tagToLabel("EMAIL"), 2U);
  EXPECT_EQ(ner->rule()->entities(), std::vector<std::string>{"EMAIL"});
}

TEST(PAXNerGrowthTest, NewEntityWidensTheOutputKeepingLearnedRows) {
  const auto ner = makeNer({"PER", "LOC"});
  const auto embedding = embeddingOf(ner->model());
  const auto old_output = outputOf(ner->model());
  const size_t row = old_output->inputDim();
  // Copied before the model is replaced. The weights lie row after row, one row per label, so the
  // first three rows belong to O, PER and LOC.
  const std::vector<float> old_weights(old_output->weightsPtr(),
                                       old_output->weightsPtr() + 3 * row);
  const std::vector<float> old_biases(old_output->biasesPtr(), old_output->biasesPtr() + 3);

  ner->addNewEntityToModel({std::string("DATE")});
  EXPECT_EQ(outputDim(*ner), 4U);
  EXPECT_EQ(ner->tagTracker()->tagToLabel("DATE"), 3U);
  // The grown model uses the very same embedding object, so what it has learned is kept without a
  // copy.
  EXPECT_EQ(embeddingOf(ner->model()), embedding);
  const auto output = outputOf(ner->model());
  // New labels are added at the end, which keeps the old rows at their places. The values of the
  // fourth row are left unchecked.
  EXPECT_EQ(std::vector<float>(output->weightsPtr(), output->weightsPtr() + 3 * row), old_weights);
  EXPECT_EQ(std::vector<float>(output->biasesPtr(), output->biasesPtr() + 3), old_biases);
  EXPECT_EQ(output->kernel()->activation(), vorn::ActivationFunction::Softmax);

  // A tag object keeps its own checks.
  ner->addNewEntityToModel({std::make_shared<data::ner::NerLearnedTag>("TIME")});
  EXPECT_EQ(ner->tagTracker()->tagToLabel("TIME"), 4U);
  EXPECT_EQ(outputDim(*ner), 5U);
}

TEST(PAXNerGrowthTest, KnownOrRepeatedNamesAreRefusedBeforeAnyChange) {
  const auto ner = makeNer({"PER"});
  // Makes EMAIL known through a rule alone, for the third case below.
  ner->addNewRule("EMAIL");
  // The clashes are with the default tag, within the request itself, with a rule's tag and with a
  // learned tag. In the last case a new name comes first, which shows that Y is not added before
  // PER is found to exist.
  const std::vector<std::pair<std::vector<NerEntity>, std::string>> cases = {
      {{std::string("O")}, "O"},
      {{std::string("X"), std::string("X")}, "X"},
      {{std::string("EMAIL")}, "EMAIL"},
      {{std::string("Y"), std::make_shared<data::ner::NerLearnedTag>("PER")}, "PER"}};
  for (const auto& [entities, name] : cases) {
    const vorn::ModelPtr before = ner->model();
    try {
      ner->addNewEntityToModel(entities);
      FAIL() << name;
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot add entity " + name + "to the model. Entity already exists");
    }
    EXPECT_EQ(ner->model(), before);
    EXPECT_EQ(ner->tagTracker()->numLabels(), 2U);
    // The default tag, PER and the rule's EMAIL; no name from a refused request may have joined
    // them.
    EXPECT_EQ(ner->listNerTags().size(), 3U);
  }
}

TEST(PAXNerGrowthTest, EmptyRequestRebuildsTheSameModel) {
  const auto ner = makeNer({"PER"});
  const vorn::ModelPtr before = ner->model();
  const std::vector<float> parameters = before->getFlattenedParameters();
  ner->addNewEntityToModel({});
  // Even with nothing to add a new model object is built, so a pointer taken earlier no longer
  // refers to the backend's model. The parameters carry over unchanged.
  EXPECT_NE(ner->model(), before);
  EXPECT_EQ(ner->model()->getFlattenedParameters(), parameters);
}

TEST(PAXNerGrowthTest, AModelWithoutAnEmbeddingBeforeItsOutputIsRefused) {
  const auto ner = makeNer({"PER"});
  const vorn::ComputationPtr input = vorn::Input::make(1000);
  const vorn::ComputationPtr output =
      vorn::FullyConnected::make(2, 1000, 1.0, "softmax", nullptr, true, 4, 100)->apply(input);
  // This model passes setModel because its 1000 inputs and 2 outputs fit the backend. It has no
  // layer between input and output, so growing it fails when the embedding is looked up.
  const auto single_layer = vorn::Model::make(
      {input}, {output}, {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(2))}, {},
      vorn::AdamFactory::make(0.9, 0.999, 1e-7));
  ner->setModel(single_layer);
  testing::expectError<std::out_of_range>([&] { ner->addNewEntityToModel({std::string("DATE")}); },
                                          "vector");
  EXPECT_EQ(ner->model(), single_layer);
  // The failure must come before the tracker changes, or DATE would have a label with no output
  // behind it.
  EXPECT_EQ(ner->tagTracker()->numLabels(), 2U);
}

TEST(PAXNerPretrainedTest, CopiesEmbeddingAndFeaturisationIgnoringModelOptions) {
  ArgumentMap base_options = smallOptions();
  base_options.set("input_dim", 700U);
  base_options.set("embedding_dimension", 6U);
  const auto base = makeNer({"PER"}, base_options);

  // Each of these options disagrees with the base, so the checks below can tell which side won.
  // The sizes come out as 700 and 6, not 50 and 3.
  ArgumentMap options;
  options.set("input_dim", 50U);
  options.set("embedding_dimension", 3U);
  options.set("target_tokenizers", std::vector<std::shared_ptr<dataset::TextTokenizer>>{});
  const auto ner = makeNer({"A", "B", "C"}, options, "O", base.get());
  EXPECT_EQ(ner->model()->inputDims(), std::vector<uint32_t>{700});
  const auto embedding = embeddingOf(ner->model());
  const auto base_embedding = embeddingOf(base->model());
  // A separate layer with equal values: training the new backend must not change the one it was
  // started from.
  EXPECT_NE(embedding, base_embedding);
  EXPECT_EQ(embedding->dim(), 6U);
  EXPECT_EQ(embedding->embeddings(), base_embedding->embeddings());
  EXPECT_EQ(embedding->biases(), base_embedding->biases());
  // Only the embedding comes from the base. The output is sized for the new tags, three and the
  // default one.
  EXPECT_EQ(outputDim(*ner), 4U);
  const auto& tokenizers =
      getNerTokenizerUnigram(ner->supervisedTransform(), false)->processor().targetWordTokenizers();
  EXPECT_EQ(tokenizers, getNerTokenizerUnigram(base->supervisedTransform(), false)
                            ->processor()
                            .targetWordTokenizers());
  // The two default tokenizers of the base are used, not the empty list in the options.
  EXPECT_EQ(tokenizers.size(), 2U);
}

// The tree as a saved file holds it.
ar::ArchivePtr stored(const ar::ArchivePtr& tree) {
  // Going through bytes leaves the result with nothing but what the format holds, without pointers
  // into the live backend.
  std::stringstream bytes;
  ar::serialize(tree, bytes);
  return ar::deserialize(bytes);
}

// A copy of a backend tree with some entries replaced.
ar::ArchivePtr replacing(const ar::Archive& tree,
                         const std::unordered_map<std::string, ar::ArchivePtr>& entries) {
  auto copy = ar::Map::make();
  // Takes over the keys listed here and no others. The entry for rules is not among them, so this
  // suits backends without rules.
  for (const std::string key : {"type", "model", "supervised_transform", "inference_transform",
                                "vorn_inputs", "tokens_column", "tags_column", "tag_tracker"}) {
    copy->set(key, entries.contains(key) ? entries.at(key) : tree.get(key));
  }
  return stored(copy);
}

TEST(PAXNerArchiveTest, RestoresRulesAndRelinksOneTracker) {
  ArgumentMap options = smallOptions();
  options.set("rules", true);
  for (const bool with_rules : {false, true}) {
    const auto ner = makeNer({"PER", "EMAIL"}, with_rules ? options : smallOptions());
    // With rules on, EMAIL has no label and the output is two wide, so the first two values are
    // used. The softmax scales 0.2 and 0.7 to about 0.22 and 0.78.
    fixOutput(*ner, {0.2F, 0.7F, 0.1F});
    const auto archive = stored(ner->toArchive(false));
    EXPECT_EQ(archive->getAs<std::string>("type"), "pax_ner");
    // The entry exists only when the backend has rules, and its absence restores a backend without
    // any.
    EXPECT_EQ(archive->contains("use_rules_for"), with_rules);

    const auto restored = PAXNer::fromArchive(*archive);
    EXPECT_EQ(restored->rule() != nullptr, with_rules);
    if (with_rules) {
      auto entities = restored->rule()->entities();
      // Sorted on both sides, so the test does not depend on the order in which the rules come
      // back.
      std::sort(entities.begin(), entities.end());
      auto expected = builtInRuleEntities();
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(entities, expected);
    }
    // Compares pointers, not contents. Both pipelines must hold the backend's own tracker, or tags
    // added after loading would be missing from them.
    EXPECT_EQ(getNerTokenizerUnigram(restored->supervisedTransform(), false)->tagTracker(),
              restored->tagTracker());
    EXPECT_EQ(getNerTokenizerUnigram(restored->inferenceTransform(), true)->tagTracker(),
              restored->tagTracker());
    EXPECT_EQ(restored->listNerTags(), ner->listNerTags());
    const MapInput sample = {{"tokens", "alice went home"}};
    // Two candidates per token are compared with their scores, so the restored weights count as
    // well as the names.
    EXPECT_EQ(std::get<TokenTags>(restored->predict(sample, false, false, 2, {})).sentences,
              std::get<TokenTags>(ner->predict(sample, false, false, 2, {})).sentences);
  }
}

TEST(PAXNerArchiveTest, RefusesPipelinesWithoutANerStep) {
  const auto ner = makeNer({"PER"});
  const auto archive = ner->toArchive(false);
  try {
    // The training pipeline does not begin with the NER step, which is where the inference side
    // looks for it.
    PAXNer::fromArchive(
        *replacing(*archive, {{"inference_transform", archive->get("supervised_transform")}}));
    FAIL();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "could not extract the inference transform");
  }
  // The training pipeline's NER step is its third, which a shorter one lacks.
  testing::expectError<std::out_of_range>(
      [&] {
        PAXNer::fromArchive(
            *replacing(*archive, {{"supervised_transform", archive->get("inference_transform")}}));
      },
      "vector");
}

// An inference chain in training mode drops half of the tokens' own words
// at random, so its predictions would be noise.
TEST(PAXNerArchiveTest, RefusesAnInferenceChainThatFeaturizesAsInTraining) {
  const auto ner = makeNer({"PER"});
  const auto archive = ner->toArchive(false);
  // A path goes from the root of the tree through map keys and list positions to the node to
  // replace.
  struct Case {
    std::vector<kestrin::testing::TreeStep> path;
    ar::ArchivePtr value;
    std::string message;
  };
  // Each case changes one node of a good tree. The first two make the NER step look like the
  // training one, by its flag or by a target column. The third lets the hashing step produce 999
  // dimensions for a model that takes 1000.
  for (const Case& test : std::vector<Case>{
           {{"inference_transform", "transformations", size_t{0}, "processor", "for_inference"},
            ar::boolean(false),
            "Corrupt archive: the NER inference transform featurizes as in training."},
           {{"inference_transform", "transformations", size_t{0}, "target_column"},
            ar::str("tags"),
            "Corrupt archive: the NER inference transform featurizes as in training."},
           {{"inference_transform", "transformations", size_t{1}, "dim"},
            ar::u64(999),
            "The featurizer gives input 0 of the model dimension 999, but the model takes "
            "dimension 1000."},
       }) {
    expectError<std::runtime_error>(
        [&] {
          PAXNer::fromArchive(
              *stored(kestrin::testing::withNodeAt(archive, test.path, test.value)));
        },
        test.message);
  }
}

CallOptions withThreshold(float threshold) {
  CallOptions options;
  options.threshold = threshold;
  return options;
}

TEST(PAXNerPredictionTest, DefaultTagGivesWayOnlyToAConfidentRunnerUp) {
  const auto ner = makeNer({"PER", "LOC"});
  const MapInput word = {{"tokens", "alice"}};

  // The default tag leads with 0.6 but gives way to PER at 0.3. It drops out completely, so two
  // requested tags are PER and LOC.
  fixOutput(*ner, {0.6F, 0.3F, 0.1F});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 1, {}))),
            std::vector<std::string>{"PER"});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 2, {}))),
            (std::vector<std::string>{"PER", "LOC"}));

  // top_k 0: one tag, no default-tag rule.
  const auto single = onlyToken(ner->predict(word, false, false, 0, {}));
  EXPECT_EQ(names(single), std::vector<std::string>{"O"});
  // A threshold equal to the default tag's score keeps it.
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 1, withThreshold(single[0].second)))),
            std::vector<std::string>{"O"});

  // The runner-up is found by score and not by label order: LOC with 0.36 is chosen over PER with
  // 0.04.
  fixOutput(*ner, {0.6F, 0.04F, 0.36F});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 1, {}))),
            std::vector<std::string>{"LOC"});
  // Here the default tag scores 0.9 and the runner-up 0.06, and the default tag stays.
  fixOutput(*ner, {0.9F, 0.04F, 0.06F});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 1, {}))),
            std::vector<std::string>{"O"});
  // A score of 0.92 is below the threshold of 0.95, yet the tag stays, since a runner-up at 0.04
  // is too weak to replace it.
  fixOutput(*ner, {0.92F, 0.04F, 0.04F});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 1, withThreshold(0.95F)))),
            std::vector<std::string>{"O"});

  // More candidates than tags: the best one stands in for the runner-up.
  fixOutput(*ner, {0.6F, 0.3F, 0.1F});
  EXPECT_EQ(names(onlyToken(ner->predict(word, false, false, 5, {}))),
            (std::vector<std::string>{"PER", "LOC"}));
}

TEST(PAXNerPredictionTest, PunctuationTakesTheDefaultTagUnlessARuleCovers) {
  const auto ner = makeNer({"PER", "LOC"});
  // PER would win for each token at 0.8, so any other answer below comes from a rule and not from
  // the model.
  fixOutput(*ner, {0.1F, 0.8F, 0.1F});
  const auto punctuation = onlyToken(ner->predict({{"tokens", "?!"}}, false, false, 1, {}));
  // The score is exactly 1.0, not the model's 0.1 for the default tag.
  EXPECT_EQ(punctuation, (std::vector<std::pair<std::string, float>>{{"O", 1.0F}}));
  // One letter is enough to make this an ordinary token that the model decides.
  EXPECT_EQ(names(onlyToken(ner->predict({{"tokens", "a."}}, false, false, 1, {}))),
            std::vector<std::string>{"PER"});

  ner->addNewRule("EMAIL");
  const auto email = onlyToken(ner->predict({{"tokens", "bob@example.com"}}, false, false, 0, {}));
  ASSERT_FALSE(email.empty());
  // The rule's tag comes first, ahead of the 0.8 the model gives PER.
  EXPECT_EQ(email[0].first, "EMAIL");
}

TEST(PAXNerPredictionTest, OffsetsSkipOutsideTokens) {
  const auto ner = makeNer({"PER"});
  fixOutput(*ner, {0.2F, 0.8F});
  CallOptions options;
  options.return_offsets = true;
  for (const bool as_unicode : {false, true}) {
    options.as_unicode = as_unicode;
    // The first letter takes two bytes in UTF-8. In bytes the tokens are 0 to 2 and 3 to 4, in
    // characters 0 to 1 and 2 to 3. The end offset is one past the last unit.
    const auto spans =
        std::get<EntitySpans>(ner->predict({{"tokens", "\xC3\xA9 a"}}, false, false, 1, options));
    ASSERT_EQ(spans.sentences.size(), 1U);
    ASSERT_EQ(spans.sentences[0].size(), 2U);
    EXPECT_EQ(spans.sentences[0][0].begin_offset, 0U);
    EXPECT_EQ(spans.sentences[0][0].end_offset, as_unicode ? 1U : 2U);
    EXPECT_EQ(spans.sentences[0][1].begin_offset, as_unicode ? 2U : 3U);
    EXPECT_EQ(spans.sentences[0][1].end_offset, as_unicode ? 3U : 4U);
    EXPECT_EQ(spans.sentences[0][1].type, "PER");
  }

  // Only the literal "O" is left out: a default tag of another name counts
  // as an entity, whether the model or the punctuation rule chose it.
  for (const std::string default_tag : {"O", "NONE"}) {
    SCOPED_TRACE(default_tag);
    const auto model = makeNer({"PER"}, smallOptions(), default_tag);
    fixOutput(*model, {0.9F, 0.1F});
    // The first token gets the default tag from the model at 0.9, the second from the punctuation
    // rule. With "O" both vanish, while the sentence itself stays as an empty entry.
    const auto spans = std::get<EntitySpans>(
        model->predictBatch({{{"tokens", "a ?!"}}}, false, false, 1, options));
    ASSERT_EQ(spans.sentences.size(), 1U);
    if (default_tag == "O") {
      EXPECT_TRUE(spans.sentences[0].empty());
      continue;
    }
    ASSERT_EQ(spans.sentences[0].size(), 2U);
    EXPECT_EQ(spans.sentences[0][0].type, "NONE");
    EXPECT_EQ(spans.sentences[0][1].type, "NONE");
    EXPECT_EQ(spans.sentences[0][1].begin_offset, 2U);
    // The score of 1.0 shows that this span came from the punctuation rule and not from the model.
    EXPECT_FLOAT_EQ(spans.sentences[0][1].score, 1.0F);
  }
}

TEST(PAXNerPredictionTest, InputsAndAlignment) {
  const auto ner = makeNer({"PER"});
  fixOutput(*ner, {0.2F, 0.8F});
  // The missing column is found before any option is read.
  CallOptions unreadable;
  // Reading this option throws a different exception type, so an invalid_argument proves the
  // column check came first.
  unreadable.return_offsets = CallOption<bool>::deferred(
      []() -> std::optional<bool> { throw std::runtime_error("return_offsets read"); });
  try {
    ner->predict({{"text", "a"}}, false, false, 1, unreadable);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Expected input to contain column 'tokens'.");
  }
  // The second row lacks the column. The whole batch is refused, although the first row is good.
  EXPECT_THROW(ner->predictBatch({{{"tokens", "a"}}, {{"text", "b"}}}, false, false, 1, unreadable),
               std::invalid_argument);

  // Text of nothing but white space is still one sentence, with no tokens in it.
  EXPECT_TRUE(std::get<TokenTags>(ner->predict({{"tokens", " \t "}}, false, false, 1, {}))
                  .sentences.at(0)
                  .empty());
  // The empty row in the middle keeps its place, so result i always belongs to input i.
  const auto batch = std::get<TokenTags>(ner->predictBatch(
      {{{"tokens", "a b"}}, {{"tokens", ""}}, {{"tokens", "c d e"}}}, false, false, 1, {}));
  EXPECT_FALSE(batch.single);
  ASSERT_EQ(batch.sentences.size(), 3U);
  EXPECT_EQ(batch.sentences[0].size(), 2U);
  EXPECT_TRUE(batch.sentences[1].empty());
  EXPECT_EQ(batch.sentences[2].size(), 3U);
}

TEST(PAXNerPredictionTest, SetModelChecksTheReplacement) {
  const auto ner = makeNer({"PER"});
  const vorn::ModelPtr before = ner->model();
  // Five outputs do not fit the two labels, the default tag and PER. The refusal must leave the
  // old model in use.
  EXPECT_ANY_THROW(ner->setModel(PAXNer::buildModel(1000, 8, 5, nullptr)));
  EXPECT_EQ(ner->model(), before);
  const auto replacement = PAXNer::buildModel(1000, 8, 2, nullptr);
  ner->setModel(replacement);
  EXPECT_EQ(ner->model(), replacement);
}

// Writes a file of 100 rows, two sentences repeated 50 times, and removes it after the test. Each
// sentence has four words and four tags, matched by position.
class PAXNerTrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = std::filesystem::path(::testing::TempDir()) / "pax_ner_train.csv";
    std::ofstream file(_path);
    file << "tokens,tags\n";
    for (int i = 0; i < 50; i++) {
      file << "alice lives in paris,PER O O LOC\nbob went to rome,PER O O LOC\n";
    }
  }
  void TearDown() override { std::filesystem::remove(_path); }

  // Gives a new reader on each call, so training, validation and evaluation each start at the top
  // of the file.
  DataSourcePtr source() const { return std::make_shared<dataset::FileDataSource>(_path); }

  std::filesystem::path _path;
};

TEST_F(PAXNerTrainingTest, LearnsTheTagsAndEvaluates) {
  // The model's initial weights and the shuffles come from the process-wide
  // generator, which the tests before this one leave at any state.
  set_seed(5);
  // Must come after the seeding, because building the model draws its initial weights.
  const auto ner = makeNer({"PER", "LOC"});
  TrainOptions options;
  options.batch_size = 16;
  options.verbose = false;
  ::testing::internal::CaptureStdout();
  const auto history = std::get<vorn::History>(
      ner->train(source(), 0.01F, 5, {"categorical_accuracy"}, source(), {"categorical_accuracy"},
                 {}, options, nullptr, {}, nullptr));
  const auto evaluation = std::get<vorn::History>(
      ner->evaluate(source(), {"categorical_accuracy"}, false, false, {}, nullptr));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(history.contains("train_categorical_accuracy"));
  // Half of the tags are O, so a model that answers O throughout reaches just 0.5. The rows are
  // those it trained on, so this checks that it learns them, not how it does on new text.
  EXPECT_GT(evaluation.at("val_categorical_accuracy").back(), 0.9);

  const auto tags =
      std::get<TokenTags>(ner->predict({{"tokens", "alice lives in paris"}}, false, false, 1, {}));
  std::vector<std::string> best;
  for (const auto& token : tags.sentences.at(0)) {
    // The first candidate of a token is the chosen one.
    best.push_back(token.at(0).first);
  }
  EXPECT_EQ(best, (std::vector<std::string>{"PER", "O", "O", "LOC"}));
}

TEST_F(PAXNerTrainingTest, TrainingAndEvaluationCheckForNoInterrupt) {
  const auto ner = makeNer({"PER", "LOC"});
  TrainOptions options;
  options.verbose = false;
  size_t checks = 0;
  // Counts its calls and then throws, so a single check would show up twice: as a failed call and
  // in the counter.
  const vorn::InterruptCheck interrupt = [&] {
    checks++;
    throw std::runtime_error("interrupted");
  };
  ::testing::internal::CaptureStdout();
  const auto history = std::get<vorn::History>(
      ner->train(source(), 0.01F, 1, {}, nullptr, {}, {}, options, nullptr, {}, interrupt));
  const auto evaluation = std::get<vorn::History>(
      ner->evaluate(source(), {"categorical_accuracy"}, false, false, {}, interrupt));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(checks, 0U);
  // Shows that training really ran, since zero checks would also be the result of doing nothing.
  EXPECT_GT(ner->model()->trainSteps(), 0U);
  EXPECT_EQ(evaluation.at("val_categorical_accuracy").size(), 1U);
}

}  // namespace
}  // namespace kestrin::automl::pax
