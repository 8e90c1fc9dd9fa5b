/*
 * Checks how beam search turns a model's next-token rows into sequences: chunking, tie order,
 * repeat suppression, temperature, memory refusals, interrupts and argument checks. modelOver
 * joins a GenerativeModel to a RowsBackend that answers from a row function, so a test fixes the
 * probabilities and can work out the expected sequences by hand. A candidate's score is the sum of
 * -ln p over its new tokens, so lower is better, and candidates() and scores() run in parallel
 * from worst to best. Several tests then read the backend's call count to see which steps reached
 * it. The last test covers training through the same model.
 */
#include "generative/BeamSearchDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MemoryLimit.h"
#include "common/VectorDataSource.h"
#include "generative/GenerativeModel.h"
#include "generative/RowsBackend.h"
#include "utils/Exceptions.h"

namespace kestrin::vorn {
namespace {

using testing::RowsBackend;
using Tokens = std::vector<uint32_t>;
using Row = std::vector<float>;

// The score of a token with probability 0, since -ln 0 is infinite; adding finite terms later
// never brings it back down.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Keeps the backend beside the model that shares it, so a test can drive the model and then
// inspect the calls, prompt and tensor the backend saw.
struct Fixture {
  std::shared_ptr<RowsBackend> backend;
  GenerativeModelPtr model;
};

Fixture modelOver(size_t vocab_size, RowsBackend::Rows rows,
                  std::unordered_set<uint32_t> allowed_repeats = {},
                  std::unordered_set<uint32_t> punctuation = {}, float threshold = 0.0F) {
  auto backend = std::make_shared<RowsBackend>(vocab_size, std::move(rows));
  return {backend, std::make_shared<GenerativeModel>(backend, std::move(allowed_repeats),
                                                     std::move(punctuation), threshold)};
}

// The same row for every sequence.
RowsBackend::Rows constant(Row row) {
  // The row is captured by value because the function outlives this call inside the backend.
  return [row](const Tokens&) { return row; };
}

// Rows by whole sequence; others are all zero.
RowsBackend::Rows bySequence(std::map<Tokens, Row> rows) {
  return [rows](const Tokens& sequence) {
    auto found = rows.find(sequence);
    // A row may be shorter than the vocabulary, even empty; the tokens it leaves out count as
    // probability 0.
    return found == rows.end() ? Row{} : found->second;
  };
}

// p(t) grows with t, so every step has a clear order.
Row increasing(size_t vocab_size) {
  Row row(vocab_size);
  std::iota(row.begin(), row.end(), 1.0F);
  for (float& p : row) {
    // 1 + 2 + ... + n is n(n + 1) / 2, so the row sums to 1: for 5 tokens the values are 1/15 up
    // to 5/15.
    p /= static_cast<float>(vocab_size * (vocab_size + 1) / 2);
  }
  return row;
}

TEST(BeamSearchDecoderTest, RunsOneChunkPerCall) {
  auto [backend, model] = modelOver(20, constant(increasing(20)));
  auto decoder = model->streamingGenerate({0, 1, 2}, {9}, 2, 5, 2, std::nullopt);
  EXPECT_EQ(backend->calls(), 0);
  // Each call returns all tokens generated so far, not just the new ones, and the last chunk is
  // cut to the maximum: 2, 2 + 2, then 5 rather than 6.
  for (size_t expected : {2, 4, 5}) {
    auto tokens = decoder.next();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->size(), expected);
  }
  EXPECT_EQ(decoder.next(), std::nullopt);
  // One backend call per step, whatever the beam width; the finished decoder's extra next() adds
  // none.
  EXPECT_EQ(backend->calls(), 5);
  EXPECT_EQ(backend->lastPrompt(), Tokens{9});
  ASSERT_EQ(decoder.candidates().size(), 2);
  for (const auto& candidate : decoder.candidates()) {
    // Candidates keep the input in front: 3 input tokens plus 5 generated.
    EXPECT_EQ(candidate.size(), 8);
  }
}

TEST(BeamSearchDecoderTest, ZeroStepsGiveNothing) {
  auto [backend, model] = modelOver(5, constant(increasing(5)));
  // Either a zero chunk or a zero maximum ends decoding before any scoring, leaving the input as
  // the only candidate.
  for (auto [chunk, max] : std::vector<std::pair<size_t, size_t>>{{0, 3}, {3, 0}}) {
    auto decoder = model->streamingGenerate({1}, {}, chunk, max, 2, std::nullopt);
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(decoder.candidates(), std::vector<Tokens>{{1}});
  }
  EXPECT_EQ(model->generate({1}, {}, 0, 2, std::nullopt), Tokens{});
  EXPECT_EQ(backend->calls(), 0);
}

TEST(BeamSearchDecoderTest, BeamOfOneIsGreedyAndTiesGoToTheLargerId) {
  auto [backend, model] = modelOver(4, constant({0.1F, 0.4F, 0.4F, 0.1F}));
  // Token 2 wins the tie, then is a repeat, which leaves 1.
  EXPECT_EQ(model->generate({}, {}, 2, 1, std::nullopt), (Tokens{2, 1}));
}

TEST(BeamSearchDecoderTest, AnEqualScoreIsNotAdmittedIntoAFullBeam) {
  // After the first step the beam is [0, 2] at 1.386 and [0, 1] at 0.693. [0, 2] is extended
  // first, giving 1.386 for token 3 and 2.079 for token 4, which fills the beam. [0, 1, 5] then
  // also reaches 0.693 + 1.386 = 2.079, and a tie does not displace a candidate already held.
  auto [backend, model] = modelOver(8, bySequence({
                                           {{0}, {0, 0.5F, 0.25F}},
                                           {{0, 2}, {0, 0, 0, 1.0F, 0.5F}},
                                           // -ln 0.5 - ln 0.25 ties [0, 2, 4].
                                           {{0, 1}, {0, 0, 0, 0, 0, 0.25F}},
                                       }));
  auto decoder = model->streamingGenerate({0}, {}, 2, 2, 2, std::nullopt);
  decoder.next();
  EXPECT_EQ(decoder.candidates(), (std::vector<Tokens>{{0, 2, 4}, {0, 2, 3}}));
  ASSERT_EQ(decoder.scores().size(), 2);
  EXPECT_DOUBLE_EQ(decoder.scores()[0], -std::log(0.25F) - std::log(0.5F));
  EXPECT_DOUBLE_EQ(decoder.scores()[1], -std::log(0.25F));
}

TEST(BeamSearchDecoderTest, KeepsTheBestCandidateLast) {
  auto [backend, model] = modelOver(30, constant(increasing(30)));
  auto decoder = model->streamingGenerate({0}, {}, 1, 6, 3, std::nullopt);
  while (auto tokens = decoder.next()) {
    const auto& scores = decoder.scores();
    ASSERT_EQ(scores.size(), 3);
    // Scores fall from front to back, so read in reverse they must be ascending.
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
    // The returned tokens are the best candidate without its one input token.
    EXPECT_EQ(*tokens,
              Tokens(decoder.candidates().back().begin() + 1, decoder.candidates().back().end()));
  }
}

TEST(BeamSearchDecoderTest, ASuppressedTokenScoresInfinityAndGivesWay) {
  auto [backend, model] = modelOver(3, bySequence({
                                           {{2}, {0, 0.3F, 0.7F}},
                                           {{2, 2}, {0.5F, 0.5F, 0}},
                                           {{2, 1}, {0.5F, 0.4F, 0.1F}},
                                       }));
  auto decoder = model->streamingGenerate({2}, {}, 1, 5, 2, std::nullopt);
  // The repeat of 2 still fills the beam while it has room.
  decoder.next();
  // Token 0 has probability 0 and is infinite as well; the larger id, 2, wins that tie for the
  // second place.
  EXPECT_EQ(decoder.candidates(), (std::vector<Tokens>{{2, 2}, {2, 1}}));
  EXPECT_EQ(decoder.scores()[0], kInfinity);
  // Both extensions of [2, 2] are infinite; the finite one of [2, 1] takes
  // the place of one, and its own suppressed extensions stay out.
  decoder.next();
  ASSERT_EQ(decoder.candidates().size(), 2);
  // The only finite extension, at -ln 0.3 - ln 0.5, about 1.9; tokens 1 and 2 are repeats here.
  EXPECT_EQ(decoder.candidates()[1], (Tokens{2, 1, 0}));
  EXPECT_EQ(decoder.scores()[0], kInfinity);
  // Only the first two tokens are compared, so the test does not depend on which of the tied
  // infinite extensions stays.
  EXPECT_EQ(Tokens(decoder.candidates()[0].begin(), decoder.candidates()[0].begin() + 2),
            (Tokens{2, 2}));
}

TEST(BeamSearchDecoderTest, SuppressesRecentRepeats) {
  // Tokens 3 and 4 may repeat, but 3 is also punctuation, whose repeat needs a probability of at
  // least 0.3. The punctuation rule takes precedence over the allowed list.
  auto [backend, model] = modelOver(10, constant({}), {3, 4}, {3}, 0.3F);
  auto decoder = model->streamingGenerate({}, {}, 1, 2, 1, std::nullopt);
  struct Case {
    Tokens sequence;
    size_t window;
    uint32_t token;
    float p;
    float expected;
  };
  const std::vector<Case> cases = {
      {{5, 6, 7}, 2, 5, 0.5F, 0.5F},  // outside the window
      {{5, 6, 7}, 2, 6, 0.5F, 0.0F}, {{5, 6, 7}, 2, 7, 0.5F, 0.0F},
      {{4, 1}, 2, 4, 0.5F, 0.5F},   // allowed
      {{3, 1}, 2, 3, 0.3F, 0.3F},   // punctuation at the threshold
      {{3, 1}, 2, 3, 0.29F, 0.0F},  // below it, though also allowed
      {{0}, 0, 0, 0.5F, 0.5F},      // an empty window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    VornVector row = VornVector::makeDenseVector(Row(10, 0.1F));
    row.activations[c.token] = c.p;
    decoder.suppressRepeats(c.sequence, row, c.window);
    EXPECT_EQ(row.activations[c.token], c.expected);
  }

  // The same through a step: input [5, 6, 7] and a maximum of 2.
  auto [step_backend, step_model] = modelOver(10, constant({0.01F, 0, 0, 0, 0, 0.3F, 0.5F, 0.4F}));
  // The window covers the last 2 tokens. At first it holds 6 and 7, so 5 wins with 0.3; then it
  // holds 7 and 5, which frees 6 to win with 0.5.
  EXPECT_EQ(step_model->generate({5, 6, 7}, {}, 2, 1, std::nullopt), (Tokens{5, 6}));
}

TEST(BeamSearchDecoderTest, TemperatureReshapesAndRenormalises) {
  struct Case {
    Row row;
    float temperature;
    Row expected;
  };
  // Each p becomes p^(1/temperature) divided by the row's sum. At 0.5 the first row squares to
  // 0.04 and 0.36, and dividing by 0.4 gives 0.1 and 0.9. A row summing to 0 must stay zero
  // instead of dividing into NaN.
  const std::vector<Case> cases = {
      {{0.2F, 0, 0.6F}, 0.5F, {0.1F, 0, 0.9F}},
      {{0.2F, 0, 0.6F}, 1.0F, {0.25F, 0, 0.75F}},
      {{0.5F, 0.5F}, 3.0F, {0.5F, 0.5F}},
      {{0, 0, 0}, 2.0F, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    VornVector row = VornVector::makeDenseVector(c.row);
    BeamSearchDecoder::applyTemperature(row, c.temperature);
    for (size_t i = 0; i < c.row.size(); i++) {
      EXPECT_NEAR(row.activations[i], c.expected[i], 1e-6) << i;
      EXPECT_FALSE(std::isnan(row.activations[i]));
    }
  }

  // In a step every row sums to 1 after suppression, its zeros kept.
  auto [backend, model] = modelOver(4, constant({0.1F, 0.2F, 0.3F, 0.2F}));
  // Both input tokens lie in the window of 2, so only tokens 0 and 3 keep any probability to
  // share.
  model->streamingGenerate({1, 2}, {}, 1, 2, 2, 0.7F).next();
  const VornVector& row = backend->lastTensor()->getVector(0);
  EXPECT_EQ(row.activations[1], 0.0F);
  EXPECT_EQ(row.activations[2], 0.0F);
  EXPECT_NEAR(row.activations[0] + row.activations[3], 1.0F, 1e-6);
}

TEST(BeamSearchDecoderTest, RefusesATokenOutsideTheRowsUnchanged) {
  auto [backend, model] = modelOver(5, constant(increasing(5)));
  // Token 9 is inside the repeat window but has no entry in a row of 5, so suppressing it would
  // index past the row.
  auto decoder = model->streamingGenerate({1, 9}, {}, 2, 2, 2, std::nullopt);
  EXPECT_THROW(decoder.next(), std::invalid_argument);
  EXPECT_EQ(decoder.candidates(), (std::vector<Tokens>{{1, 9}}));
  EXPECT_EQ(decoder.scores(), std::vector<double>{0.0});
}

// Every step a beam wider than its candidates can fill grows by a factor of
// the vocabulary: the second step of 2048 tokens would keep 2^22 sequences
// of 514 tokens, 8 GB, and is refused once scored, before it keeps any; a
// call whose third step would score 2^22 rows is refused before its first.
TEST(BeamSearchDecoderTest, RefusesABeamTheMachineCannotHoldBeforeFillingIt) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto [backend, model] = modelOver(2048, constant(increasing(2048)));
  const Tokens input(512, 1);
  EXPECT_TRUE(kestrin::testing::runsWithinMemory(uint64_t{1} << 30, [&] {
    auto decoder = model->streamingGenerate(input, {}, 1, 3, UINT32_MAX, std::nullopt);
    ASSERT_TRUE(decoder.next());
    EXPECT_EQ(decoder.candidates().size(), 2048);
    const size_t calls = backend->calls();
    try {
      decoder.next();
    } catch (const exceptions::OutOfMemory& error) {
      // Returning counts as success and abort as failure. The extra call shows that the second
      // step was scored before the refusal, while the 2048 candidates show that nothing was
      // replaced.
      if (std::string(error.what()).starts_with("Invalid parameter: beam_width asks for ") &&
          decoder.candidates().size() == 2048 && backend->calls() == calls + 1) {
        return;
      }
    }
    std::abort();
  }));
  EXPECT_TRUE(kestrin::testing::runsWithinMemory(uint64_t{1} << 30, [&] {
    try {
      model->generate({1}, {}, 3, UINT32_MAX, std::nullopt);
    } catch (const exceptions::OutOfMemory& error) {
      // Zero calls also relies on the decoding in the block above not being counted in this
      // backend.
      if (std::string(error.what()).starts_with("Invalid parameter: beam_width asks for ") &&
          backend->calls() == 0) {
        return;
      }
    }
    std::abort();
  }));
  // A beam its rows cannot fill decodes as wide as they allow.
  EXPECT_EQ(model->generate({1}, {}, 1, UINT32_MAX, std::nullopt).size(), 1);
}

// The check runs between the steps of a call, and what it throws ends the
// call with the steps before it kept.
TEST(BeamSearchDecoderTest, ChecksForAnInterruptBetweenSteps) {
  auto [backend, model] = modelOver(5, constant(increasing(5)));
  size_t checks = 0;
  auto decoder = model->streamingGenerate({1}, {}, 4, 8, 2, std::nullopt);
  EXPECT_EQ(decoder.next([&] { checks++; })->size(), 4);
  // Four steps have three gaps between them; no check runs before the first step or after the
  // last.
  EXPECT_EQ(checks, 3);
  EXPECT_THROW(decoder.next([&] {
    // The count carries on from 3, so the fifth check is the second of this call and follows its
    // second step. That leaves 1 input token, 4 from the first call and 2 from this one, after 6
    // backend calls.
    if (++checks == 5) {
      throw std::runtime_error("interrupted");
    }
  }),
               std::runtime_error);
  EXPECT_EQ(decoder.candidates().front().size(), 1 + 4 + 2);
  EXPECT_EQ(backend->calls(), 6);

  checks = 0;
  EXPECT_EQ(model->generate({1}, {}, 3, 1, std::nullopt, [&] { checks++; }).size(), 3);
  EXPECT_EQ(checks, 2);
}

TEST(BeamSearchDecoderTest, RefusesSettingsThatCannotDecode) {
  auto [backend, model] = modelOver(5, constant(increasing(5)));
  EXPECT_THROW(model->generate({1}, {}, 2, 0, std::nullopt), std::invalid_argument);
  // 2^32 is one past UINT32_MAX, the widest beam the memory test above passes without an argument
  // error.
  EXPECT_THROW(model->generate({1}, {}, 2, size_t(1) << 32, std::nullopt), std::invalid_argument);
  // NaN needs its own case because it compares false with every number, so a plain "<= 0" test
  // would let it through.
  for (float temperature : {0.0F, -1.0F, std::nanf("")}) {
    EXPECT_THROW(model->streamingGenerate({1}, {}, 2, 2, 2, temperature), std::invalid_argument);
  }
  EXPECT_EQ(backend->calls(), 0);

  // A decoder shares ownership of its model, which a model on the stack, held by no shared_ptr,
  // cannot give.
  GenerativeModel unowned(backend, {}, {}, 0.0F);
  EXPECT_THROW(unowned.generate({1}, {}, 1, 1, std::nullopt), std::bad_weak_ptr);
}

TEST(GenerativeModelTest, TrainRestartsTheSourcesAndRefusesNoData) {
  auto [backend, model] = modelOver(5, constant({}));
  auto train = std::make_shared<testing::VectorDataSource>(std::vector<std::string>{"x"});
  auto validation = std::make_shared<testing::VectorDataSource>(std::vector<std::string>{"y"});
  auto history = model->train(train, 0.1F, 1, 2, {}, validation, {}, std::nullopt, {}, nullptr);
  EXPECT_EQ(history.at("trained"), std::vector<float>{1.0F});
  EXPECT_EQ(train->restarts(), 1);
  EXPECT_EQ(validation->restarts(), 1);
  model->train(train, 0.1F, 1, 2, {}, nullptr, {}, std::nullopt, {}, nullptr);
  EXPECT_EQ(train->restarts(), 2);
  EXPECT_THROW(model->train(nullptr, 0.1F, 1, 2, {}, validation, {}, std::nullopt, {}, nullptr),
               std::invalid_argument);
  // Only the two accepted trainings are counted, so the null source is refused before the backend
  // is reached.
  EXPECT_EQ(backend->calls(), 2);
}

}  // namespace
}  // namespace kestrin::vorn
