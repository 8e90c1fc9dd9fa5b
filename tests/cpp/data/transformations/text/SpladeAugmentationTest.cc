/*
 * Builds a SpladeAugmentation around a model whose ranking is fixed by hand, so the words it adds
 * to a row can be predicted from the vocabulary order. The vocabulary goes to a temporary file,
 * and the tokenizer read from it is passed to the transformation together with a model of the same
 * width. The tests compare the "out" column with the expected words for each way of choosing, and
 * check which error is raised when settings are wrong.
 */
#include "data/transformations/text/SpladeAugmentation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "data/columns/ValueColumn.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::data {
namespace {

// The position in this list is the entry's id and, with rankingModel, also its rank: "." (7)
// scores highest and "[UNK]" (0) lowest. Reordering the list changes the expected strings below.
const std::vector<std::string> kVocab = {"[UNK]", "[MASK]", "the", "cat", "sat", "##s", "ox", "."};

std::shared_ptr<dataset::WordpieceTokenizer> tokenizer() {
  std::string path = ::testing::TempDir() + "splade_vocab.txt";
  std::ofstream vocab(path, std::ios::binary);
  for (const auto& token : kVocab) {
    vocab << token << "\n";
  }
  // Closed before the tokenizer is made, since buffered lines might otherwise not be in the file
  // yet when it is read.
  vocab.close();
  return dataset::WordpieceTokenizer::make(path, true);
}

// Scores ignore the text: zero rows plus a bias of i for entry i, through a
// monotonic activation, so entry i always outranks every entry below it.
vorn::ModelPtr rankingModel(uint32_t dim) {
  auto input = vorn::Input::make(dim);
  auto embedding = vorn::Embedding::make(dim, dim, "sigmoid", /* use_bias= */ true);
  std::fill(embedding->embeddings().begin(), embedding->embeddings().end(), 0.0F);
  std::iota(embedding->biases().begin(), embedding->biases().end(), 0.0F);
  auto output = embedding->apply(input);
  return vorn::Model::make({input}, {output},
                           {vorn::BinaryCrossEntropy::make(output, vorn::Input::make(dim))}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

std::vector<std::string> augmented(const SpladeAugmentation& augmentation,
                                   std::vector<std::string> texts) {
  ColumnMap columns({{"text", ValueColumn<std::string>::make(std::move(texts))}});
  auto output = augmentation.applyStateless(columns).getValueColumn<std::string>("out");
  std::vector<std::string> rows;
  for (size_t i = 0; i < output->numRows(); i++) {
    rows.push_back(output->value(i));
  }
  return rows;
}

struct Case {
  std::optional<uint64_t> count;
  std::optional<float> fraction;
  bool filter;
  std::vector<std::string> expected;
};

// Words run from the lowest chosen score to the highest.
TEST(SpladeAugmentationTest, ChoosesTheBestEntriesInRisingOrder) {
  // Half of the four tokens in the first text gives two words, while half of the single token in
  // "cat" rounds down to none. A count of 100 takes all eight entries. Filtering comes after
  // choosing: the best three are all dropped and nothing lower takes their place, so the result is
  // empty.
  const std::vector<Case> cases = {
      {3, std::nullopt, false, {"##s ox .", "##s ox ."}},
      {3, std::nullopt, true, {"", ""}},
      {100,
       std::nullopt,
       false,
       {"[UNK] [MASK] the cat sat ##s ox .", "[UNK] [MASK] the cat sat ##s ox ."}},
      {100, std::nullopt, true, {"the cat sat", "the cat sat"}},
      {std::nullopt, 0.5F, false, {"ox .", ""}},
      {std::nullopt, 0.5F, true, {"", ""}},
  };
  auto words = tokenizer();
  for (const auto& test : cases) {
    SpladeAugmentation augmentation("text", "out", rankingModel(words->size()), words, test.count,
                                    test.fraction, test.filter, /* batch_size= */ 1);
    EXPECT_EQ(augmented(augmentation, {"the cat sat ox", "cat"}), test.expected);
  }
}

TEST(SpladeAugmentationTest, ChecksRunInOrder) {
  auto words = tokenizer();
  auto model = rankingModel(words->size());
  // The width is wrong and both count and fraction are missing, yet the width is what gets
  // reported, so it is checked first.
  testing::expectError<std::invalid_argument>(
      [&] {
        SpladeAugmentation("t", "o", rankingModel(words->size() + 1), words, std::nullopt,
                           std::nullopt, true, 1);
      },
      "SpladeAugmentation model input and output dim should match tokenizer vocab size.");
  testing::expectError<std::invalid_argument>(
      [&] { SpladeAugmentation("t", "o", model, words, 1, 0.5F, true, 1); },
      "Must specified exactly one of n_augmented_tokens and augmentation_frac.");
  // These settings are valid, so construction succeeds and the error comes from toArchive itself.
  testing::expectError<std::runtime_error>(
      [&] { SpladeAugmentation("t", "o", model, words, 1, std::nullopt, true, 1).toArchive(); },
      "toArchive is not supported for SpladeAugmentation.");
}

}  // namespace
}  // namespace kestrin::data
