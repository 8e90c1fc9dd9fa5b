/*
 * Checks that a generative model written to bytes comes back as the same model, and that damaged
 * bytes are refused. Two small trained models, one per backend type, go through a file; the loaded
 * copy must match in settings, probabilities and generated tokens. Further backend fields are read
 * back singly on untrained models, which go through a string. The damage test starts from valid
 * bytes and alters a type name, the length or single bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "generative/ContextualModel.h"
#include "generative/DyadicModel.h"
#include "generative/GenerativeFixtures.h"
#include "generative/GenerativeModel.h"

namespace kestrin::vorn {
namespace {

using testing::kVocabSize;
using Tokens = std::vector<uint32_t>;

std::string bytesOf(const GenerativeModel& model) {
  std::ostringstream stream;
  model.saveStream(stream);
  return stream.str();
}

GenerativeModelPtr fromBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  return GenerativeModel::loadStream(stream);
}

// Asks for a batch of one sequence, so row 0 is the whole answer. The row is copied out by value,
// which lets the result outlive the tensor.
std::vector<float> probabilities(GenerativeModel& model, const Tokens& prompt,
                                 const Tokens& sequence) {
  auto probs = model.backend()->nextTokenProbs(prompt, {sequence});
  const VornVector& row = probs->getVector(0);
  return std::vector<float>(row.activations, row.activations + row.len);
}

GenerativeModelPtr contextualModel() {
  auto backend =
      std::make_shared<ContextualModel>(testing::nextTokenModel(4), testing::smallFeaturizer());
  // Training moves the weights off their starting values, so a load that restored only the
  // architecture would give other probabilities. The two token sets below differ too, so
  // exchanging them would show.
  backend->train(testing::lines(testing::countingRows("target", 12, 6, R"(, "prompt": "2")")),
                 0.01F, 2, 4, {}, nullptr, {}, std::nullopt, {}, nullptr);
  return std::make_shared<GenerativeModel>(backend, std::unordered_set<uint32_t>{1, 2, 9},
                                           std::unordered_set<uint32_t>{3}, 0.25F);
}

GenerativeModelPtr dyadicModel() {
  // The name "prompt" has to match in three places: the interval's prompt column, the input column
  // appended behind the window columns, and the key in the training rows. The lambda is called on
  // the spot because appending needs a named vector.
  auto backend = std::make_shared<DyadicModel>(testing::nextTokenModel(3),
                                               testing::dyadicInterval(2, "prompt"), [] {
                                                 auto columns = testing::windowColumns(2);
                                                 columns.emplace_back("prompt");
                                                 return columns;
                                               }());
  backend->train(testing::lines(testing::countingRows("tokens", 12, 6, R"(, "prompt": "5 6")")),
                 0.01F, 2, 4, {}, nullptr, {}, 2, {}, nullptr);
  return std::make_shared<GenerativeModel>(backend, std::unordered_set<uint32_t>{},
                                           std::unordered_set<uint32_t>{4, 7}, 0.5F);
}

TEST(GenerativeModelPersistenceTest, RoundTripsBothBackends) {
  // The saved bytes must contain name and must not contain hidden_name. The backend is held
  // through a base pointer and needs its type name to be recreated, while the member it holds has
  // a fixed type and is written without one.
  struct Case {
    GenerativeModelPtr model;
    std::string name;
    std::string hidden_name;
  };
  const std::vector<Case> cases = {
      {contextualModel(), "kestrin::vorn::ContextualModel",
       "kestrin::dataset::TextGenerationFeaturizer"},
      {dyadicModel(), "kestrin::vorn::DyadicModel", "DyadicInterval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use this path, which works because each pass removes the file before the next one
    // writes it. The process id keeps parallel test processes apart.
    auto path = std::filesystem::temp_directory_path() /
                ("generative_" + std::to_string(getpid()) + ".bin");
    c.model->save(path.string());
    std::ifstream file(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(saved, bytesOf(*c.model));
    auto loaded = GenerativeModel::load(path.string());
    std::filesystem::remove(path);

    EXPECT_NE(saved.find(c.name), std::string::npos);
    EXPECT_EQ(saved.find(c.hidden_name), std::string::npos);
    // The exact-type pointer's id, with no name after it.
    EXPECT_NE(saved.find(testing::littleEndianBytes<uint32_t>(0x40000000)), std::string::npos);

    EXPECT_EQ(typeid(*loaded->backend()), typeid(*c.model->backend()));
    EXPECT_EQ(loaded->allowedRepeats(), c.model->allowedRepeats());
    EXPECT_EQ(loaded->punctuationTokens(), c.model->punctuationTokens());
    EXPECT_EQ(loaded->punctuationRepeatThreshold(), c.model->punctuationRepeatThreshold());
    for (const Tokens& sequence : {Tokens{1, 2, 3}, Tokens{}, Tokens{7, 7, 0, 11}}) {
      EXPECT_EQ(probabilities(*loaded, {2}, sequence), probabilities(*c.model, {2}, sequence));
    }
    EXPECT_EQ(loaded->generate({1, 2}, {2}, 3, 2, std::nullopt),
              c.model->generate({1, 2}, {2}, 3, 2, std::nullopt));
  }
}

TEST(GenerativeModelPersistenceTest, KeepsTheBackendFields) {
  // The three lengths and the vocabulary size all differ, so reading them back in another order
  // than they were written fails here.
  auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(5, 4, 3, 99, true, true);
  GenerativeModel contextual(
      std::make_shared<ContextualModel>(testing::nextTokenModel(3), featurizer), {}, {}, 0.0F);
  auto loaded_contextual =
      std::dynamic_pointer_cast<ContextualModel>(fromBytes(bytesOf(contextual))->backend());
  ASSERT_NE(loaded_contextual, nullptr);
  const auto& loaded_featurizer = *loaded_contextual->featurizer();
  EXPECT_EQ(loaded_featurizer.longContextLength(), 5);
  EXPECT_EQ(loaded_featurizer.midContextLength(), 4);
  EXPECT_EQ(loaded_featurizer.shortContextLength(), 3);
  EXPECT_EQ(loaded_featurizer.vocabSize(), 99);
  EXPECT_TRUE(loaded_featurizer.includePosition());
  EXPECT_TRUE(loaded_featurizer.featurizeInChunks());
  EXPECT_EQ(loaded_contextual->getModel()->inputDims().size(), 3);

  const std::vector<data::OutputColumns> columns = {
      data::OutputColumns("b"), data::OutputColumns("a", "a_values"),
      data::OutputColumns("c", data::ValueFillType::SumToOne)};
  GenerativeModel dyadic(
      std::make_shared<DyadicModel>(testing::nextTokenModel(3),
                                    testing::dyadicInterval(3, std::nullopt), columns),
      {}, {}, 0.0F);
  auto loaded_dyadic =
      std::dynamic_pointer_cast<DyadicModel>(fromBytes(bytesOf(dyadic))->backend());
  ASSERT_NE(loaded_dyadic, nullptr);
  EXPECT_EQ(loaded_dyadic->inputColumns(), columns);
  EXPECT_FALSE(loaded_dyadic->inputColumns()[0].values());
  EXPECT_EQ(loaded_dyadic->vocabSize(), kVocabSize);
  EXPECT_EQ(loaded_dyadic->dyadicTransform()->inputColumn(), "tokens");
  EXPECT_EQ(loaded_dyadic->dyadicTransform()->promptColumn(), std::nullopt);
}

TEST(GenerativeModelPersistenceTest, RefusesDamagedBytes) {
  const std::string bytes = bytesOf(*dyadicModel());

  std::string renamed = bytes;
  const std::string name = "kestrin::vorn::DyadicModel";
  // The replacement is exactly as long as the name, so any stored length stays right and only the
  // lookup of the type can fail.
  renamed.replace(renamed.find(name), name.size(), "kestrin::vorn::DyadicModeX");
  try {
    fromBytes(renamed);
    ADD_FAILURE() << "an unregistered backend loaded";
  } catch (const std::exception& error) {
    EXPECT_EQ(
        std::string(error.what()).rfind("Trying to load an unregistered polymorphic type (", 0), 0)
        << error.what();
  }

  // Steps by 1 up to length 16, then by more: 16 goes to 18, 32 to 35. The full length is never
  // tried, so each prefix lacks at least one byte and must throw.
  for (size_t length = 0; length < bytes.size(); length += 1 + length / 16) {
    EXPECT_THROW(fromBytes(bytes.substr(0, length)), std::exception) << length;
  }
  // A flipped byte may sit in a plain value and still load, so success is allowed; a crash or a
  // throw of something other than std::exception is not. Steps of 3 reach each position within
  // 4-byte groups: offsets 0, 3, 6, 9 are positions 0, 3, 2, 1.
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ 0xA5);
    try {
      fromBytes(flipped);
    } catch (const std::exception&) {
    }
  }

  // A model without a backend can be built and saved; it is the load that refuses it.
  testing::expectError<std::runtime_error>(
      [] { fromBytes(bytesOf(GenerativeModel(nullptr, {}, {}, 0.0F))); },
      "Corrupt archive: a generative model has no backend.");
  testing::expectError<std::runtime_error>(
      [] {
        fromBytes(bytesOf(GenerativeModel(
            std::make_shared<ContextualModel>(testing::nextTokenModel(3), nullptr), {}, {}, 0.0F)));
      },
      "Corrupt archive: a contextual model has no model or featurizer.");
  testing::expectError<std::runtime_error>([] { GenerativeModel::load("/nonexistent/model"); },
                                           "Unable to open input file '/nonexistent/model'");
}

}  // namespace
}  // namespace kestrin::vorn
