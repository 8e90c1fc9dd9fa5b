/*
 * Compares what the text generation code says it will allocate with what it does allocate, for
 * scoring, decoding steps, featurizing and the copy of samples into tensors. Small builders make
 * the models, token rows and JSON lines; row helpers such as stepRow and featurizeRow then pair a
 * count with a callable for the same work, and testing::expectCountsHold takes the finished table.
 * A count is taken before its callable runs, on inputs prepared outside it, since anything made
 * inside would be measured too. Callables that capture by reference need the test's locals to
 * outlive the table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "allocations/AllocationTable.h"
#include "dataset/featurizers/TextGenerationFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "engine/train/DatasetConversion.h"
#include "generative/BeamSearchDecoder.h"
#include "generative/ContextualModel.h"
#include "generative/DyadicModel.h"
#include "generative/GenerativeFixtures.h"
#include "generative/GenerativeModel.h"
#include "generative/RowsBackend.h"

namespace kestrin {
namespace generative_allocations {

using dataset::TextGenerationFeaturizer;
using Tokens = std::vector<uint32_t>;

// Short contexts of a quarter of a million slots: 2 MB a row.
constexpr uint32_t kShortSlots = 1 << 18;

// With a position, beyond the vocabulary, where no model reads the short
// context.
std::shared_ptr<TextGenerationFeaturizer> featurizer(uint32_t long_length, uint32_t mid_length,
                                                     uint32_t short_length,
                                                     bool include_position = true,
                                                     bool in_chunks = false) {
  return std::make_shared<TextGenerationFeaturizer>(
      long_length, mid_length, short_length, testing::kVocabSize, include_position, in_chunks);
}

vorn::GenerativeModelPtr contextualModel(uint32_t short_length) {
  // Of the three context lengths the short one alone is large, 2^18 slots against 3 and 1, so it
  // governs the counts. The position is left out because a model scores this featurizer's rows.
  auto backend = std::make_shared<vorn::ContextualModel>(testing::nextTokenModel(4),
                                                         featurizer(3, 1, short_length, false));
  return std::make_shared<vorn::GenerativeModel>(backend, std::unordered_set<uint32_t>{},
                                                 std::unordered_set<uint32_t>{}, 0.5F);
}

Tokens counting(size_t length) {
  Tokens tokens(length);
  for (size_t i = 0; i < length; i++) {
    tokens[i] = static_cast<uint32_t>(i % testing::kVocabSize);
  }
  return tokens;
}

// The featurizer's rows beside a mid context whose pair ids reach past any
// model's input: no model scores them, so the featurizer is measured alone.
const std::vector<uint32_t> kWideDims = {testing::kVocabSize, testing::kVocabSize, UINT32_MAX,
                                         UINT32_MAX};

// A decoder that has run `warm_steps` steps, so that the step measured
// scores as many candidates as the beam holds.
vorn::BeamSearchDecoder warmDecoder(const vorn::GenerativeModelPtr& model, const Tokens& input,
                                    size_t beam_width, size_t warm_steps) {
  auto decoder = model->streamingGenerate(input, {1}, 1, warm_steps + 2, beam_width, std::nullopt);
  for (size_t i = 0; i < warm_steps; i++) {
    decoder.next();
  }
  return decoder;
}

// One decoding step: what its checks count, against what it takes.
testing::CountedCall stepRow(const std::string& check, const vorn::GenerativeModelPtr& model,
                             const Tokens& input, size_t beam_width, size_t warm_steps,
                             uint32_t vocab_size) {
  // Warmed up before the callable is built, so earlier steps stay out of the measurement. Running
  // the callable moves the decoder on, so a second run would measure a later, longer step.
  auto decoder =
      std::make_shared<vorn::BeamSearchDecoder>(warmDecoder(model, input, beam_width, warm_steps));
  const size_t rows = decoder->candidates().size();
  const size_t length = decoder->candidates().front().size();
  // A step both scores the candidates and extends them over the vocabulary, so the two counts are
  // added. The vocab_size has to be the backend's: 512 for the wide one.
  const uint64_t counted =
      decoder->passBytes(rows, length).bytes + decoder->beamBytes(rows, vocab_size, length);
  return {check, counted, [decoder] { decoder->next(); }};
}

// A backend's pass, named as its count names it.
testing::CountedCall scoringRow(const std::string& what, vorn::GenerativeBackend& backend,
                                const Tokens& prompt, const std::vector<Tokens>& sequences) {
  const vorn::ScoringPass pass =
      backend.scoringBytes(sequences.size(), prompt.size(), sequences.front().size());
  // Only the pass: the copy handed to it is the decoder's, counted in its step.
  auto handed = std::make_shared<std::vector<Tokens>>(sequences);
  // Held through a pointer because a vector captured by value would be const in this callable, and
  // moving from it would copy, adding to the measured memory. The sequences are given away by the
  // move, so the callable is good for one run; backend must outlive it.
  return {pass.sized_by + " (" + what + ")", pass.bytes,
          [&backend, prompt, handed] { backend.nextTokenProbs(prompt, std::move(*handed)); }};
}

TEST(GenerativeAllocationsTest, ContextualScoringAndFeaturesHoldToTheirCounts) {
  auto model = contextualModel(kShortSlots);
  auto& backend = *model->backend();
  // Each featurizer makes one part large and the others small: 2^18 short slots, a mid context of
  // 1500 tokens whose pairs number over a million, or, with the last, a prompt of 2^18 tokens.
  const auto short_only = featurizer(3, 1, kShortSlots);
  const auto mid = featurizer(4, 1500, 2);
  const auto prompted = featurizer(4, 1, 2);
  const Tokens long_prompt = counting(1 << 18);
  std::vector<testing::CountedCall> table = {
      scoringRow("scoring one row", backend, {1}, {counting(3)}),
      scoringRow("scoring three rows", backend, {1}, std::vector<Tokens>(3, counting(5))),
      // What a featurizer must be able to make once loaded.
      {"short_context_length (one row at load)", short_only->inferenceBytes(1, 0, 0).total(),
       [&short_only] { short_only->featurizeInferenceBatch({}, {{}}, kWideDims); }},
      {"mid_context_length (pair ids of two rows)", mid->inferenceBytes(2, 1, 1500).total(),
       [&mid, rows = std::vector<Tokens>(2, counting(1500))] {
         mid->featurizeInferenceBatch({1}, rows, kWideDims);
       }},
      {"prompt (two rows)", prompted->inferenceBytes(2, long_prompt.size(), 3).total(),
       [&prompted, &long_prompt, rows = std::vector<Tokens>(2, counting(3))] {
         prompted->featurizeInferenceBatch(long_prompt, rows, kWideDims);
       }},
  };
  testing::expectCountsHold(table);
}

TEST(GenerativeAllocationsTest, DyadicScoringHoldsToItsCount) {
  // All three parts are built for the same 12, and they have to agree.
  vorn::DyadicModel backend(testing::nextTokenModel(12), testing::dyadicInterval(12, std::nullopt),
                            testing::windowColumns(12));
  // The first row is heavy by length, 256 * 4096 = 1048576 tokens; the second by number of
  // sequences, 4096 of 6 tokens each, where costs paid once a sequence weigh more.
  std::vector<testing::CountedCall> table = {
      scoringRow("the windows of long rows", backend, {}, std::vector<Tokens>(256, counting(4096))),
      scoringRow("many short rows", backend, {}, std::vector<Tokens>(4096, counting(6))),
  };
  testing::expectCountsHold(table);
}

TEST(GenerativeAllocationsTest, DecodingStepsHoldToTheirCounts) {
  auto contextual = contextualModel(kShortSlots);
  // With a beam that drops nothing, the warm step leaves 512 candidates and the measured one 512 *
  // 512 = 2^18.
  constexpr uint32_t kWideVocab = 512;
  auto rows = std::make_shared<testing::RowsBackend>(kWideVocab, [](const Tokens& sequence) {
    std::vector<float> row(kWideVocab);
    for (uint32_t t = 0; t < kWideVocab; t++) {
      // Positive scores from 1 to 512 without ties, as 7 and 512 share no factor. For a sequence
      // of 200 tokens, token 0 scores 201, token 1 scores 208, and token 45 wraps around to 4.
      row[t] = static_cast<float>((t * 7 + sequence.size()) % kWideVocab + 1);
    }
    return row;
  });
  auto wide = std::make_shared<vorn::GenerativeModel>(rows, std::unordered_set<uint32_t>{},
                                                      std::unordered_set<uint32_t>{}, 0.5F);
  std::vector<testing::CountedCall> table = {
      stepRow("short_context_length (first step)", contextual, {1, 2, 3}, 2, 0,
              testing::kVocabSize),
      stepRow("short_context_length (a step of two candidates)", contextual, {1, 2, 3}, 2, 1,
              testing::kVocabSize),
      stepRow("short_context_length (a step of three candidates)", contextual, {1, 2, 3}, 3, 2,
              testing::kVocabSize),
      // A beam wider than the rows can fill: the step keeps every extension.
      stepRow("beam_width (512 long candidates, 2^18 kept)", wide, counting(200), UINT32_MAX, 1,
              kWideVocab),
  };
  testing::expectCountsHold(table);
}

std::vector<std::string> lines(size_t count, size_t length, const std::string& extra = "") {
  return testing::countingRows("target", count, length, extra);
}

std::string repeatedToken(size_t count) {
  std::string tokens;
  for (size_t i = 0; i < count; i++) {
    // The space goes before every token but the first, so three give "7 7 7", 20000 give 39999
    // characters and zero give an empty string.
    tokens += i == 0 ? "7" : " 7";
  }
  return tokens;
}

// A prompt field of 20000 tokens.
std::string longPrompt() { return R"(, "prompt": ")" + repeatedToken(20000) + "\""; }

std::vector<std::string> contextLines(size_t count, size_t context_length) {
  // The tokens are digits and spaces, so they can be spliced into the JSON as they are, with
  // nothing to escape.
  return std::vector<std::string>(
      count, R"({"context": ")" + repeatedToken(context_length) + R"(", "target": "1"})");
}

// Featurizing lines, named as the count of their samples names it.
testing::CountedCall featurizeRow(const std::string& what,
                                  const std::shared_ptr<TextGenerationFeaturizer>& featurizer,
                                  const std::vector<std::string>& rows) {
  std::vector<TextGenerationFeaturizer::LineTokens> read;
  for (const auto& row : rows) {
    // The lines are read here just to size the count; featurize reads them again inside the
    // callable, so its reading is measured. What was read here is freed when this helper returns.
    read.push_back(featurizer->readLine(row));
  }
  const dataset::FeatureBytes samples = featurizer->samplesBytes(read);
  return {samples.sizedBy() + " (" + what + ")", samples.total(),
          [featurizer, rows] { featurizer->featurize(rows); }};
}

TEST(GenerativeAllocationsTest, TrainingSamplesHoldToTheirCounts) {
  std::vector<testing::CountedCall> table = {
      featurizeRow("a line of 40 tokens", featurizer(3, 1, kShortSlots), lines(1, 40)),
      featurizeRow("64 lines, in chunks", featurizer(3, 1, kShortSlots / 16, true, true),
                   lines(64, 20)),
      featurizeRow("long lines", featurizer(3, 100, 2), lines(8, 200)),
      featurizeRow("a long prompt", featurizer(3, 1, 2), lines(2, 30, longPrompt())),
      // Reading the lines holds more than their one sample each.
      featurizeRow("long contexts of one target", featurizer(3, 1, 2), contextLines(4, 100000)),
  };
  testing::expectCountsHold(table);
}

// loadData's copy of the loaded samples into tensors.
TEST(GenerativeAllocationsTest, TrainingTensorsHoldToTheirCount) {
  auto features = featurizer(3, 1, kShortSlots / 8);
  dataset::DatasetLoader loader(testing::lines(lines(6, 30)), features, false);
  const auto datasets = loader.loadAll(16, /* verbose= */ false);
  const std::vector<uint32_t> dims(4, UINT32_MAX);
  for (bool with_prompt : {true, false}) {
    // The columns run from the prompt to the labels: the last is left out here and converted by
    // itself, and the first is skipped when there is no prompt. At most four may remain, as dims
    // has four entries to copy from.
    std::vector<dataset::InMemoryDatasetPtr> inputs(datasets.begin() + (with_prompt ? 0 : 1),
                                                    datasets.end() - 1);
    const std::vector<uint32_t> input_dims(dims.begin(), dims.begin() + inputs.size());
    // The callable captures this pass's locals by reference, so the table has to be used up before
    // the loop goes on.
    std::vector<testing::CountedCall> table = {
        {"short_context_length (training tensors)",
         vorn::ContextualModel::tensorBytes(datasets, with_prompt).total(),
         [&] {
           vorn::convertDatasets(inputs, input_dims, /* copy= */ true);
           vorn::convertDataset(datasets.back(), UINT32_MAX, /* copy= */ true);
         }},
    };
    testing::expectCountsHold(table);
  }
}

}  // namespace generative_allocations
}  // namespace kestrin
