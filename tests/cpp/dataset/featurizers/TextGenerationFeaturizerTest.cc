/*
 * Checks how JSON lines of token ids become training samples, and how plain token lists become
 * inference inputs. featurize returns five parallel lists (prompt, long, mid and short context,
 * label), which samples regroups into one Sample per predicted token. The tests of sample contents
 * share the small setup in featurizer, so the expected ids can be worked out by hand. The rest
 * cover refused input, token parsing, the stored byte layout, and sizes refused under a memory
 * limit.
 */
#include "dataset/featurizers/TextGenerationFeaturizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using Ids = std::vector<uint32_t>;

Ids ids(const VornVector& vector) {
  Ids result;
  for (uint32_t i = 0; i < vector.len; i++) {
    EXPECT_EQ(vector.activations[i], 1.0F);
    result.push_back(vector.neuronAt(i));
  }
  return result;
}

// Long context 2, mid context 2, short context 3, vocabulary 100, position included. With lengths
// this small, cuts and padding show within three tokens, and position ids stand out because they
// start at 100, just past the vocabulary.
TextGenerationFeaturizer featurizer(bool in_chunks) {
  return TextGenerationFeaturizer(2, 2, 3, 100, true, in_chunks);
}

// One sample: prompt, long, mid, short, label.
struct Sample {
  Ids prompt, long_context, mid_context, short_context, label;
};

std::vector<Sample> samples(const std::vector<std::vector<VornVector>>& outputs) {
  EXPECT_EQ(outputs.size(), 5);
  std::vector<Sample> result;
  // The outer index is the view and the inner one the sample, so index i has to mean the same
  // sample in the five lists.
  for (size_t i = 0; i < outputs[0].size(); i++) {
    result.push_back({ids(outputs[0][i]), ids(outputs[1][i]), ids(outputs[2][i]),
                      ids(outputs[3][i]), ids(outputs[4][i])});
  }
  return result;
}

TEST(TextGenerationFeaturizerTest, ContextModePredictsEveryTokenAfterTheFirst) {
  auto result = samples(featurizer(false).featurize({R"({"target": "5 6 7"})"}));
  ASSERT_EQ(result.size(), 2);
  EXPECT_EQ(result[0].prompt, Ids{0});
  EXPECT_EQ(result[0].long_context, Ids{5});
  EXPECT_EQ(result[0].mid_context, Ids{5});
  // Three slots padded on the left with 0, then a position id of 100 plus the number of tokens
  // before the label. One token gives 0, 0, 5, 101; two give 0, 5, 6, 102.
  EXPECT_EQ(result[0].short_context, (Ids{0, 0, 5, 101}));
  EXPECT_EQ(result[0].label, Ids{6});
  EXPECT_EQ(result[1].prompt, Ids{0});
  EXPECT_EQ(result[1].long_context, (Ids{5, 6}));
  EXPECT_EQ(result[1].mid_context, (Ids{5, 6, 2654436201U}));
  EXPECT_EQ(result[1].short_context, (Ids{0, 5, 6, 102}));
  EXPECT_EQ(result[1].label, Ids{7});
}

TEST(TextGenerationFeaturizerTest, ContextTokensAreSeenButNotPredicted) {
  // The first line gives one sample, because the context 1 2 stands before 3. The empty target
  // gives none. In 4 5 the 4 has nothing before it, so just 5 is predicted: two samples from three
  // lines.
  auto result = samples(
      featurizer(false).featurize({R"({"context": "1 2", "target": "3", "prompt": "8 9"})",
                                   R"({"target": ""})", R"({"target": "4 5", "prompt": ""})"}));
  ASSERT_EQ(result.size(), 2);
  EXPECT_EQ(result[0].long_context, (Ids{1, 2}));
  EXPECT_EQ(result[0].label, Ids{3});
  EXPECT_EQ(result[0].prompt, (Ids{8, 9}));
  EXPECT_EQ(result[1].label, Ids{5});
  EXPECT_EQ(result[1].prompt, Ids{0});
}

TEST(TextGenerationFeaturizerTest, ChunkedModeNeverLooksAcrossAChunk) {
  auto result =
      samples(featurizer(true).featurize({R"({"target": "1 2 3 4 5 6 7", "context": "9 9 9"})"}));
  // The target splits into 1 2 3, 4 5 6 and 7. The first token of a chunk has nothing before it,
  // so 1, 4 and 7 are not labels, which leaves 2 + 2 + 0 samples.
  ASSERT_EQ(result.size(), 4);
  std::vector<uint32_t> labels;
  for (const auto& sample : result) {
    labels.push_back(sample.label.at(0));
  }
  EXPECT_EQ(labels, (Ids{2, 3, 5, 6}));
  // This sample predicts 5 and sees just the 4 that opens its chunk. The position restarts with
  // the chunk as well: 100 + 1 = 101.
  EXPECT_EQ(result[2].long_context, Ids{4});
  EXPECT_EQ(result[2].short_context, (Ids{0, 0, 4, 101}));
}

TEST(TextGenerationFeaturizerTest, EmptyInputGivesFiveEmptyLists) {
  // A lone target token has nothing to be predicted from, so it gives the same result as no lines:
  // five lists, each empty.
  for (const auto& lines : {std::vector<std::string>{}, {R"({"target": "1"})"}}) {
    auto outputs = featurizer(false).featurize(lines);
    ASSERT_EQ(outputs.size(), 5);
    for (const auto& output : outputs) {
      EXPECT_TRUE(output.empty());
    }
  }
}

TEST(TextGenerationFeaturizerTest, RefusesMalformedLines) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"target": 5})", "Expected field 'target' to be a string."},
      {R"({"target": "1", "context": [1]})", "Expected field 'context' to be a string."},
      {R"({"target": "1", "prompt": 2})", "Expected field 'prompt' to be a string."},
      {"[1, 2]", "Expected line to be a json object."},
      {R"({"text": "1"})", "Expected field 'target' in json object'"},
      {R"({"target": "1 x"})", "Invalid token id text '1 x'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expectError<std::invalid_argument>(
        [&] {
          // A valid line goes first, so the refusal must come from the second, and it fails the
          // whole call.
          featurizer(false).featurize({R"({"target": "1 2"})", c.line});
        },
        c.message);
  }
  EXPECT_THROW(featurizer(false).featurize({"{not json"}), std::exception);
  expectError<std::runtime_error>([&] { featurizer(false).getDimensions(); },
                                  "getDimensions is not supported for TextGenerationFeaturizer.");
}

TEST(TextGenerationFeaturizerTest, ParsesTokenIds) {
  struct Case {
    std::string text;
    Ids ids;
  };
  // Numbers wrap modulo 2^32 instead of being refused: 4294967297 is 2^32 + 1 and gives 1, and -1
  // gives 4294967295.
  const std::vector<Case> accepted = {
      {"5 6 7 ", {5, 6, 7}},  {"", {}},    {"  \t", {}},
      {"\n1\t2\r\n", {1, 2}}, {"+3", {3}}, {"4294967297", {1}},
      {"-1", {4294967295U}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextGenerationFeaturizer::parseTokenIds(c.text), c.ids);
  }
  // The explicit length 4 keeps the zero byte inside the last string. Built from the literal
  // alone, it would end after the 1 and be a valid id.
  for (const std::string& text :
       std::vector<std::string>{"5 x", "5,6", "x", "56a", "- 5", std::string("1\0 2", 4)}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TextGenerationFeaturizer::parseTokenIds(text), std::invalid_argument);
  }
}

TEST(TextGenerationFeaturizerTest, SavesItsSixFields) {
  TextGenerationFeaturizer original(7, 6, 5, 1000, false, true);
  std::ostringstream stream;
  original.save(stream);
  // Four 4-byte numbers and two flag bytes make 18 bytes in constructor order. The numbers differ
  // from one another and so do the flags, so swapped fields would show.
  const std::string expected = testing::littleEndianBytes<uint32_t>(7) +
                               testing::littleEndianBytes<uint32_t>(6) +
                               testing::littleEndianBytes<uint32_t>(5) +
                               testing::littleEndianBytes<uint32_t>(1000) + std::string{'\0', '\1'};
  EXPECT_EQ(stream.str(), expected);

  auto path = std::filesystem::temp_directory_path() /
              ("text_generation_" + std::to_string(getpid()) + ".bin");
  original.save(path.string());
  auto loaded = TextGenerationFeaturizer::load(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(loaded->longContextLength(), 7);
  EXPECT_EQ(loaded->midContextLength(), 6);
  EXPECT_EQ(loaded->shortContextLength(), 5);
  EXPECT_EQ(loaded->vocabSize(), 1000);
  EXPECT_FALSE(loaded->includePosition());
  EXPECT_TRUE(loaded->featurizeInChunks());

  // Held polymorphically, the same body follows the registered name.
  std::shared_ptr<Featurizer> held = loaded;
  auto bytes = testing::binaryBytes(held);
  EXPECT_NE(bytes.find("kestrin::dataset::TextGenerationFeaturizer"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - expected.size()), expected);
  auto reloaded = std::dynamic_pointer_cast<TextGenerationFeaturizer>(
      testing::pointerFromBinaryBytes<Featurizer>(bytes));
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->vocabSize(), 1000);

  // Tries lengths 0 to 17, so the stream ends both between fields and inside them.
  for (size_t length = 0; length < expected.size(); length++) {
    std::istringstream truncated(expected.substr(0, length));
    EXPECT_THROW(TextGenerationFeaturizer::load(truncated), std::exception);
  }
  expectError<std::runtime_error>([] { TextGenerationFeaturizer::load("/nonexistent/featurizer"); },
                                  "Unable to open input file '/nonexistent/featurizer'");
}

// Every short context takes its full length, so a length of which the
// machine cannot give one is refused, built or loaded.
TEST(TextGenerationFeaturizerTest, RefusesShortContextsTheMachineCannotGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // The same settings as the constructor call below, in the layout save writes, so that building
  // and loading are held to the same rule.
  const std::string stored = testing::littleEndianBytes<uint32_t>(2) +
                             testing::littleEndianBytes<uint32_t>(2) +
                             testing::littleEndianBytes<uint32_t>(UINT32_MAX) +
                             testing::littleEndianBytes<uint32_t>(100) + std::string{'\1', '\0'};
  const std::vector<std::function<void()>> makes = {
      [] { TextGenerationFeaturizer(2, 2, UINT32_MAX, 100, true, false); },
      [&] {
        std::istringstream input(stored);
        TextGenerationFeaturizer::load(input);
      },
  };
  for (const auto& make : makes) {
    // At 8 bytes a slot, UINT32_MAX slots take 34359738360 bytes, and one more slot for a position
    // makes 34359738368. The digits 343597 begin both sums.
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        uint64_t{256} << 20, make, "Invalid parameter: short_context_length asks for 343597"));
  }
}

std::string repeated(const std::string& token, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += (i == 0 ? "" : " ") + token;
  }
  return text;
}

// The samples of the lines are counted before any is made, and refused
// naming the setting (or the prompt) whose view takes the most.
TEST(TextGenerationFeaturizerTest, RefusesSamplesTheMachineCannotHoldNamingWhatSizesThem) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // Below 2^40 bytes, which the check refuses as an invalid size instead.
  const std::string tokens = repeated("7", 200000);
  struct Case {
    TextGenerationFeaturizer featurizer;
    std::string line;
    std::string name;
  };
  // One view outweighs the others in each case. In the third, the long view may hold 2^20 tokens,
  // more than the line has, so it grows by a token per sample: about 2 * 10^10 slots, or 160 GB at
  // 8 bytes. In the fourth, 200000 prompt tokens are repeated for 199999 samples, about 320 GB.
  const std::vector<Case> cases = {
      // 39 samples of 2^24 slots: 5 GB.
      {TextGenerationFeaturizer(3, 1, uint32_t{1} << 24, 100, false, false),
       R"({"target": ")" + repeated("7", 40) + "\"}", "short_context_length"},
      {TextGenerationFeaturizer(3, 2048, 2, 100, false, false),
       R"({"target": ")" + repeated("7", 4000) + "\"}", "mid_context_length"},
      {TextGenerationFeaturizer(1 << 20, 1, 2, 100, false, false),
       R"({"target": ")" + tokens + "\"}", "long_context_length"},
      {TextGenerationFeaturizer(3, 1, 2, 100, false, false),
       R"({"target": ")" + tokens + R"(", "prompt": ")" + tokens + "\"}", "prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        uint64_t{256} << 20, [&] { TextGenerationFeaturizer(c.featurizer).featurize({c.line}); },
        "Invalid parameter: " + c.name + " asks for "));
  }
}

TEST(TextGenerationFeaturizerTest, BuildsInferenceInputs) {
  auto tokens = std::vector<Ids>{{5, 6}, {}};
  // There is no label at inference, so four vectors come back. They equal the inputs of the
  // training sample that has 5 6 before its label.
  auto sample = featurizer(false).featurizeInferenceSample({}, tokens[0]);
  ASSERT_EQ(sample.size(), 4);
  EXPECT_EQ(ids(sample[0]), Ids{0});
  EXPECT_EQ(ids(sample[1]), (Ids{5, 6}));
  EXPECT_EQ(ids(sample[3]), (Ids{0, 5, 6, 102}));

  // Pair ids of the mid context reach far beyond the vocabulary.
  const uint32_t mid_dim = 4294967295U;
  // Three dimensions leave the prompt out, while four put it first. A batch holds one view for
  // both token lists, so three[2] is the short context, and its second row, from the empty list,
  // is padding and position 100 + 0.
  auto three = featurizer(false).featurizeInferenceBatch({3}, tokens, {100, mid_dim, 200});
  ASSERT_EQ(three.size(), 3);
  EXPECT_EQ(three[0]->batchSize(), 2);
  EXPECT_EQ(ids(three[0]->getVector(0)), (Ids{5, 6}));
  EXPECT_EQ(ids(three[2]->getVector(1)), (Ids{0, 0, 0, 100}));
  auto four = featurizer(false).featurizeInferenceBatch({3}, tokens, {100, 100, mid_dim, 200});
  ASSERT_EQ(four.size(), 4);
  EXPECT_EQ(ids(four[0]->getVector(1)), Ids{3});
  EXPECT_EQ(ids(four[1]->getVector(0)), (Ids{5, 6}));
  expectError<std::invalid_argument>(
      [&] {
        featurizer(false).featurizeInferenceBatch({}, tokens, {100, 100});
      },
      "Expected number of dimensions to match the number of batches.");
}

}  // namespace
}  // namespace kestrin::dataset
