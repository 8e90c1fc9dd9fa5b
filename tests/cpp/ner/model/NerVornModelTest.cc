/*
 * Exercises NerVornModel from construction on a pretrained network, through tagging and archiving,
 * to training on a synthetic language. Tokens are ids below kVocab written as text, and the
 * test_taggers helpers supply the networks and ready taggers. The weights under the op name
 * "emb_1" link several tests: they must survive being copied into a new model and a trip through
 * the archive. Training reads JSON lines built by entityLines, which also hands back the expected
 * tags for scoring.
 */
#include "ner/model/NerVornModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "common/VectorDataSource.h"
#include "data/columns/ArrayColumn.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "ner/TestTaggers.h"

namespace kestrin::vorn::NER {
namespace {

using testing::expectError;
using Sentences = std::vector<std::vector<std::string>>;
using test_taggers::kVocab;
using test_taggers::pretrained;
using test_taggers::pretrainedNetwork;
using test_taggers::tagger;

// Returns a reference into the op, so the model has to stay alive while the result is used. The
// model must hold an Embedding called "emb_1".
const std::vector<float>& embeddingWeights(const Model& model) {
  return std::dynamic_pointer_cast<Embedding>(model.getOp("emb_1"))->embeddings();
}

TEST(NerVornModel, BuildsTheNetworkFromThePretrainedEmbedding) {
  // The source embedding has ten rows more than the new model has input ids, which is accepted:
  // 260 rows serve a vocabulary of 250.
  const auto source = std::make_shared<NerVornModel>(pretrainedNetwork(kVocab, kVocab + 10), "t",
                                                     "g", TagToLabel{{"O", 0}});
  const NerVornModel model(source, "source", "target", {{"O", 0}, {"B", 1}, {"Z", 5}});
  const ModelPtr network = model.getModel();

  EXPECT_EQ(network->inputDims(), (std::vector<uint32_t>{kVocab, kVocab, kVocab}));
  // The output width follows the largest label, not the number of tags: labels 0, 1 and 5 need 5 +
  // 1 = 6 outputs.
  EXPECT_EQ(network->outputs().at(0)->dim(), 6u);
  const std::string summary = network->summary(false);
  EXPECT_NE(summary.find("activation=Softmax"), std::string::npos) << summary;

  const auto embedding = std::dynamic_pointer_cast<Embedding>(network->getOp("emb_1"));
  ASSERT_TRUE(embedding);
  EXPECT_FALSE(embedding->useBias());
  EXPECT_EQ(embedding->inputDim(), kVocab);
  const auto& copied = embeddingWeights(*source->getModel());
  // The new weights must be the first range: std::equal takes its length from that one, and the
  // source goes on for ten more rows that are not compared.
  EXPECT_TRUE(
      std::equal(embedding->embeddings().begin(), embedding->embeddings().end(), copied.begin()));
}

TEST(NerVornModel, RefusesUnusablePretrainedModels) {
  const auto wrap = [](ModelPtr network) {
    return std::make_shared<NerVornModel>(std::move(network), "t", "g", TagToLabel{{"O", 0}});
  };
  const TagToLabel tags = {{"O", 0}};
  // Here the op is found by name but is not an Embedding, so the error is a runtime_error from the
  // cast; the other refusals are an invalid_argument.
  expectError<std::runtime_error>(
      [&] { NerVornModel(wrap(pretrainedNetwork(kVocab, kVocab, "emb_1", true)), "s", "t", tags); },
      "Error casting 'emb_1' op to Embedding Op");
  expectError<std::invalid_argument>(
      [&] { NerVornModel(wrap(pretrainedNetwork(kVocab, kVocab, "emb_7")), "s", "t", tags); },
      "Could not find op with name 'emb_1'.");
  expectError<std::invalid_argument>(
      [&] { NerVornModel(wrap(pretrainedNetwork(kVocab, kVocab - 1)), "s", "t", tags); },
      "The pretrained embedding 'emb_1' has 249 rows, fewer than the model's input dimension 250.");
  expectError<std::invalid_argument>([&] { NerVornModel(pretrained(), "s", "t", {}); },
                                     "Invalid parameter: tag_to_label must not be empty.");
}

TEST(NerVornModel, ATaggerCanServeAsPretrained) {
  const auto first = tagger();
  const NerVornModel second(first, "source", "target", {{"O", 0}, {"A", 1}, {"B", 2}});
  EXPECT_EQ(embeddingWeights(*second.getModel()), embeddingWeights(*first->getModel()));
  EXPECT_EQ(second.type(), "vorn_ner");
}

TEST(NerVornModel, TagsEverySentenceOnItsOwnTokens) {
  const auto model = tagger({{"O", 0}, {"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}});
  // The empty sentence in the middle must keep its place in the result, with no tags. "41 5" is
  // one token holding two ids, so it gets one list of candidates.
  const Sentences sentences = {{"3"}, {}, {"41 5", "12"}};
  const SentenceTags tags = model->getTags(sentences, 3);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].size(), 1u);
  EXPECT_TRUE(tags[1].empty());
  ASSERT_EQ(tags[2].size(), 2u);
  for (const auto& candidates : {tags[0][0], tags[2][0], tags[2][1]}) {
    EXPECT_EQ(candidates.size(), 3u);
  }
  // A sentence tagged alone must give exactly the scores it got in the batch, so nothing may leak
  // in from its neighbours.
  EXPECT_EQ(model->getTags({sentences[0]}, 3)[0], tags[0]);
  EXPECT_EQ(model->getTags({sentences[2]}, 3)[0], tags[2]);
  EXPECT_TRUE(model->getTags({}, 3).empty());
  EXPECT_EQ(model->getTags({{"3"}}, 1)[0][0].size(), 1u);
}

TEST(NerVornModel, RefusesTopKOutsideTheTagsBeforeFeaturising) {
  const auto model = tagger({{"O", 0}, {"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}});
  for (uint32_t top_k : {0u, 6u}) {
    // The token would fail its cast, so only the top_k check can be reached.
    EXPECT_THROW(model->getTags({{"not an id"}}, top_k), std::invalid_argument) << top_k;
  }
  expectError<std::invalid_argument>([&] { model->getTags({{"250"}}, 1); },
                                     "Invalid index 250 for TokenArrayColumn with dimension 250.");
}

TEST(NerVornModel, ArchiveKeepsColumnsTagsAndWeights) {
  const auto model = tagger({{"O", 0}, {"ENT", 1}, {"MISC", 2}});
  const ar::ArchivePtr archive = model->toArchive();
  std::vector<std::string> keys;
  for (const auto& [key, value] : archive->map()) {
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"tag_to_label", "tags_column", "tokens_column",
                                            "vorn_model"}));

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  const auto loaded = NerVornModel::fromArchive(*ar::deserialize(bytes));
  EXPECT_EQ(loaded->type(), "vorn_ner");
  EXPECT_EQ(loaded->getTokensColumn(), "source");
  EXPECT_EQ(loaded->getTagsColumn(), "target");
  EXPECT_EQ(loaded->getTagToLabel(), model->getTagToLabel());
  EXPECT_EQ(embeddingWeights(*loaded->getModel()), embeddingWeights(*model->getModel()));
  const Sentences sentences = {{"1", "2 3", "59"}, {"7"}};
  EXPECT_EQ(loaded->getTags(sentences, 2), model->getTags(sentences, 2));
}

TEST(NerVornModel, ArchiveRefusesLabelsBeyond32Bits) {
  auto archive = tagger()->toArchive();
  auto edited = ar::Map::make();
  for (const auto& [key, value] : archive->map()) {
    if (key != "tag_to_label") {
      edited->set(key, value);
    }
  }
  // 2^32 is the smallest value that does not fit 32 bits. Plain narrowing would turn it into 0,
  // the label of "O".
  edited->set("tag_to_label", ar::mapStrU64({{"O", 0}, {"ENT", uint64_t(1) << 32}}));
  expectError<std::invalid_argument>([&] { NerVornModel::fromArchive(*edited); },
                                     "Invalid parameter: label must be less than 2^32.");
}

// Sentences of ids 10..59 in which an id of 40..59 right after the id 7 is an
// entity ("ENT"); everything else, the same ids elsewhere too, is "O".
std::vector<std::string> entityLines(size_t count, uint32_t seed, Sentences* sentences = nullptr,
                                     Sentences* tags = nullptr) {
  std::mt19937 draws(seed);
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; i++) {
    std::vector<std::string> tokens;
    std::vector<std::string> labels;
    for (int j = 0; j < 6; j++) {
      const uint32_t draw = draws() % 4;
      // One draw in four adds a pair, so a sentence has 6 to 12 tokens and a 7 is directly
      // followed by its entity.
      if (draw == 0) {
        tokens.insert(tokens.end(), {"7", std::to_string(40 + draws() % 20)});
        labels.insert(labels.end(), {"O", "ENT"});
      } else {
        // A draw of 1 gives an id of 40..59 labelled "O"; 2 and 3 give 10..29. Ids of 40..59 are
        // thus about as often "O" as "ENT", so the id alone cannot settle the tag and the model
        // has to use the token before it.
        tokens.push_back(std::to_string((draw == 1 ? 40 : 10) + draws() % 20));
        labels.push_back("O");
      }
    }
    std::string line = "{\"source\": [";
    for (size_t t = 0; t < tokens.size(); t++) {
      line += (t ? ", \"" : "\"") + tokens[t] + "\"";
    }
    line += "], \"target\": [";
    for (size_t t = 0; t < labels.size(); t++) {
      line += (t ? ", \"" : "\"") + labels[t] + "\"";
    }
    lines.push_back(line + "]}");
    if (sentences) {
      sentences->push_back(tokens);
      tags->push_back(labels);
    }
  }
  return lines;
}

TEST(NerVornModel, LearnsAnEntityPattern) {
  for (bool with_validation : {false, true}) {
    const auto model = tagger();
    const auto train = std::make_shared<testing::VectorDataSource>(entityLines(600, 1));
    const auto validation =
        with_validation ? std::make_shared<testing::VectorDataSource>(entityLines(50, 2)) : nullptr;
    const History history = model->train(train, 0.01, 4, 64, {"categorical_accuracy"}, validation,
                                         {"categorical_accuracy"});
    EXPECT_EQ(history.at("train_categorical_accuracy").size(), 4u);
    if (with_validation) {
      EXPECT_EQ(history.at("val_categorical_accuracy").size(), 4u);
    }

    Sentences sentences;
    Sentences expected;
    entityLines(100, 3, &sentences, &expected);
    const SentenceTags tags = model->getTags(sentences, 1);
    size_t right[2] = {0, 0};
    size_t total[2] = {0, 0};
    for (size_t s = 0; s < sentences.size(); s++) {
      for (size_t t = 0; t < sentences[s].size(); t++) {
        const bool entity = expected[s][t] == "ENT";
        total[entity]++;
        right[entity] += tags[s][t].at(0).first == expected[s][t];
      }
    }
    // Each kind has to reach nine in ten by itself. About one token in five is an entity, so
    // answering "O" everywhere would be right some 80% of the time overall and still fail for kind
    // 1.
    for (int kind : {0, 1}) {
      EXPECT_GE(right[kind], total[kind] * 9 / 10)
          << "entity " << kind << ": " << right[kind] << " of " << total[kind];
    }
  }
}

TEST(NerVornModel, RefusesANullTrainingSource) {
  expectError<std::invalid_argument>([&] { tagger()->train(nullptr, 0.01, 1, 8, {}, nullptr, {}); },
                                     "Cannot train from a null data source.");
}

// The token ids of the rows a loader gives, in order.
std::vector<uint32_t> loadedTokens(data::Loader loader) {
  const auto rows = loader.nextColumnMap(1000);
  const auto tokens = rows->getArrayColumn<uint32_t>("tokens");
  std::vector<uint32_t> ids;
  for (size_t row = 0; row < tokens->numRows(); row++) {
    ids.push_back(tokens->row(row)[0]);
  }
  return ids;
}

TEST(NerVornModel, TrainingLoaderShufflesAndValidationLoaderDoesNot) {
  const auto model = tagger();
  std::vector<std::string> lines;
  std::vector<uint32_t> in_order;
  for (uint32_t i = 0; i < 1500; i++) {
    // The modulo keeps the ids inside the vocabulary; over 1500 rows each of the 250 ids appears
    // six times.
    in_order.push_back(i % kVocab);
    lines.push_back("{\"source\": [\"" + std::to_string(i % kVocab) + "\"], \"target\": [\"O\"]}");
  }
  const auto source = std::make_shared<testing::VectorDataSource>(lines);
  EXPECT_EQ(loadedTokens(model->classifier()->getDataLoader(source, 10, false)), in_order);
  // The first loader has read the source to its end, so it is rewound before the second one reads
  // it.
  source->restart();
  const std::vector<uint32_t> shuffled =
      loadedTokens(model->classifier()->getDataLoader(source, 10, true));
  EXPECT_NE(shuffled, in_order);
  // Shuffling may change the order but not the rows, so the ids are compared by how often they
  // occur.
  EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), in_order.begin()));
}

}  // namespace
}  // namespace kestrin::vorn::NER
