#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/BitVector.h"
#include "engine/layers/RowGradientLog.h"
#include "utils/ParallelLoop.h"

namespace kestrin::vorn {
namespace {

constexpr uint64_t kRows = 6;
constexpr uint32_t kRowLength = 4096;
constexpr int kSamples = 256;

struct Gradients {
  std::vector<float> weights = std::vector<float>(kRows * kRowLength, 0.0F);
  std::vector<float> biases = std::vector<float>(kRows, 0.0F);
};

// Sample s: a dense input of s + 1 everywhere into rows 1 and 4 (gradients 1
// and 2, row 3's 0 adding nothing), or a sparse input of s + 1 at columns 7
// and 300 into every row of a dense output (gradient 1).
void addSample(RowGradientLog& log, Gradients& gradients, int s) {
  auto value = static_cast<float>(s + 1);
  if (s % 2 == 0) {
    std::vector<float> input(kRowLength, value);
    std::vector<uint32_t> neurons = {1, 3, 4};
    std::vector<float> output_gradients = {1.0F, 0.0F, 2.0F};
    log.addSample(VornVector(nullptr, input.data(), nullptr, kRowLength),
                  VornVector(neurons.data(), nullptr, output_gradients.data(), 3),
                  gradients.weights, gradients.biases, kRowLength);
  } else {
    std::vector<uint32_t> columns = {7, 300};
    std::vector<float> values = {value, value};
    std::vector<float> output_gradients(kRows, 1.0F);
    log.addSample(VornVector(columns.data(), values.data(), nullptr, 2),
                  VornVector(nullptr, nullptr, output_gradients.data(), kRows), gradients.weights,
                  gradients.biases, kRowLength);
  }
}

void expectExactSums(const Gradients& gradients) {
  // Even samples give s + 1 = 1, 3, ..., 255; odd ones 2, 4, ..., 256.
  const float even = 128 * 128;
  const float odd = 128 * 129;
  for (uint64_t row = 0; row < kRows; row++) {
    float scale = row == 1 ? 1.0F : (row == 4 ? 2.0F : 0.0F);
    for (uint32_t column = 0; column < kRowLength; column++) {
      float expected = scale * even + (column == 7 || column == 300 ? odd : 0.0F);
      ASSERT_EQ(gradients.weights[row * kRowLength + column], expected) << row << " " << column;
    }
    EXPECT_EQ(gradients.biases[row], 128 * scale + 128) << row;
  }
}

// However the samples are split between threads, logs, the overflow log and
// direct additions under row locks, every addition lands exactly once.
TEST(RowGradientLog, ConcurrentSamplesAddUpExactly) {
  for (uint64_t max_log_bytes :
       {uint64_t{0}, uint64_t{200000}, RowGradientLog::kDefaultMaxLogBytes}) {
    RowGradientLog log(max_log_bytes);

    Gradients from_pool;
    parallel::ErrorCapture errors;
#pragma omp parallel for num_threads(8) schedule(static, 1)
    for (int s = 0; s < kSamples; s++) {
      errors.run([&] { addSample(log, from_pool, s); });
    }
    errors.rethrowIfAny();
    EXPECT_EQ(log.empty(), max_log_bytes == 0);
    log.applyTo(from_pool.weights, from_pool.biases, kRowLength);
    EXPECT_TRUE(log.empty());
    expectExactSums(from_pool);

    // New threads have no log of their own yet and share the overflow log.
    Gradients from_threads;
    std::vector<std::thread> threads;
    for (int s = 0; s < kSamples; s++) {
      threads.emplace_back([&, s] { addSample(log, from_threads, s); });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    log.applyTo(from_threads.weights, from_threads.biases, kRowLength);
    expectExactSums(from_threads);
  }
}

// Many more rows than threads: rows spread over uneven neuron ranges, the
// first and last rows included, each still gets every sample's gradient in
// full. Small integers keep every sum exact in any order.
TEST(RowGradientLog, WideLayersAddEveryRowOnce) {
  constexpr uint64_t kWideRows = 1003;
  constexpr uint32_t kWidth = 3;
  constexpr int kWideSamples = 500;
  auto neuronsOf = [](int s) {
    return std::vector<uint32_t>{0, static_cast<uint32_t>(s * 7 % kWideRows),
                                 static_cast<uint32_t>(kWideRows - 1 - s % 5)};
  };
  RowGradientLog log;
  std::vector<float> weights(kWideRows * kWidth, 0.0F);
  std::vector<float> biases(kWideRows, 0.0F);
  std::vector<float> expected_weights(weights.size(), 0.0F);
  std::vector<float> expected_biases(biases.size(), 0.0F);
  for (int s = 0; s < kWideSamples; s++) {
    std::vector<float> input = {1.0F, 2.0F, static_cast<float>(s % 3)};
    std::vector<float> gradients = {1.0F, 2.0F, 3.0F};
    std::vector<uint32_t> neurons = neuronsOf(s);
    for (size_t i = 0; i < neurons.size(); i++) {
      for (uint32_t c = 0; c < kWidth; c++) {
        expected_weights[neurons[i] * kWidth + c] += gradients[i] * input[c];
      }
      expected_biases[neurons[i]] += gradients[i];
    }
  }
  parallel::ErrorCapture errors;
#pragma omp parallel for num_threads(8) schedule(static, 1)
  for (int s = 0; s < kWideSamples; s++) {
    errors.run([&] {
      std::vector<float> input = {1.0F, 2.0F, static_cast<float>(s % 3)};
      std::vector<float> gradients = {1.0F, 2.0F, 3.0F};
      std::vector<uint32_t> neurons = neuronsOf(s);
      log.addSample(VornVector(nullptr, input.data(), nullptr, kWidth),
                    VornVector(neurons.data(), nullptr, gradients.data(), 3), weights, biases,
                    kWidth);
    });
  }
  errors.rethrowIfAny();
  log.applyTo(weights, biases, kWidth);
  EXPECT_EQ(weights, expected_weights);
  EXPECT_EQ(biases, expected_biases);
}

// The update that follows the gradients sees each marked row complete, logged
// or not, exactly once, and no unmarked row, whether the rows are gathered in
// the array or apart from it; a logged row that is not marked (the last)
// keeps its gradients in the array for later.
TEST(RowGradientLog, UpdatesEveryMarkedRowOnceItsGradientsAreComplete) {
  constexpr uint64_t kManyRows = 203;
  constexpr uint32_t kWidth = 2;
  constexpr int kLoggedSamples = 64;
  struct Case {
    bool logged;
    bool clear;
    bool direct;
  };
  for (const Case& c : std::vector<Case>{{true, true, false},
                                         {true, false, false},
                                         {true, true, true},
                                         {false, true, false},
                                         {false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.logged) + std::to_string(c.clear) + std::to_string(c.direct));
    // Logs of a few samples' size add the others directly.
    RowGradientLog log(c.direct ? 200 : RowGradientLog::kDefaultMaxLogBytes);
    std::vector<float> weights(kManyRows * kWidth, 0.0F);
    std::vector<float> biases(kManyRows, 0.0F);
    BitVector marks(kManyRows);
    for (uint64_t row = 0; row < kManyRows; row += 3) {
      marks.set(row);
    }
    auto neuronsOf = [](int s) {
      return std::vector<uint32_t>{0, static_cast<uint32_t>(s * 3), kManyRows - 1};
    };
    const std::vector<float> output_gradients = {1.0F, 2.0F, 4.0F};
    std::vector<float> expected(weights.size(), 0.0F);
    std::vector<float> expected_biases(biases.size(), 0.0F);
    for (int s = 0; c.logged && s < kLoggedSamples; s++) {
      std::vector<uint32_t> neurons = neuronsOf(s);
      for (int i = 0; i < 3; i++) {
        expected[neurons[i] * kWidth] += output_gradients[i];
        expected[neurons[i] * kWidth + 1] += output_gradients[i] * static_cast<float>(s);
        expected_biases[neurons[i]] += output_gradients[i];
      }
    }
    if (c.logged) {
      parallel::ErrorCapture errors;
#pragma omp parallel for num_threads(4) schedule(static, 1)
      for (int s = 0; s < kLoggedSamples; s++) {
        errors.run([&] {
          std::vector<float> input = {1.0F, static_cast<float>(s)};
          std::vector<uint32_t> neurons = neuronsOf(s);
          std::vector<float> gradients = output_gradients;
          log.addSample(VornVector(nullptr, input.data(), nullptr, kWidth),
                        VornVector(neurons.data(), nullptr, gradients.data(), 3), weights, biases,
                        kWidth);
        });
      }
      errors.rethrowIfAny();
    }

    std::vector<std::atomic<int>> updates(kManyRows);
    bool clear_after = log.applyThenUpdate(
        weights, &biases, kWidth, marks,
        [&](size_t row, float* gradients, size_t /* next_row */) {
          EXPECT_EQ(gradients[0], expected[row * kWidth]) << row;
          EXPECT_EQ(gradients[1], expected[row * kWidth + 1]) << row;
          EXPECT_EQ(biases[row], expected_biases[row]) << row;
          std::fill_n(gradients, kWidth, 0.0F);
          updates[row]++;
        },
        c.clear);
    for (uint64_t row = 0; row < kManyRows; row++) {
      EXPECT_EQ(updates[row].load(), row % 3 == 0 ? 1 : 0) << row;
      for (uint32_t column = 0; column < kWidth; column++) {
        float left = row % 3 == 0 ? 0.0F : expected[row * kWidth + column];
        EXPECT_EQ(weights[row * kWidth + column], left) << row;
      }
    }
    EXPECT_EQ(biases, expected_biases);
    // Known clear only when gathered apart and nothing stayed behind.
    EXPECT_EQ(clear_after, c.clear && !c.logged);
    EXPECT_TRUE(log.empty());
  }

  RowGradientLog log;
  std::vector<float> weights(kManyRows * kWidth, 0.0F);
  std::vector<float> biases(kManyRows, 0.0F);
  BitVector too_few(kManyRows - 1);
  EXPECT_THROW(log.applyThenUpdate(
                   weights, &biases, kWidth, too_few, [](size_t, float*, size_t) {}, true),
               std::logic_error);
}

// The rows are shared out between threads by their work, and every sample
// touches one of the first 30 rows and one of the first 300, far from evenly
// over equal stretches of rows. At any thread count each row sums its samples in the order logged,
// as a plain loop does (the sums round differently in another order), and
// each marked row, logged or not, is stepped once and told the next one.
TEST(RowGradientLog, AnyThreadCountSumsEachRowInTheOrderLogged) {
  constexpr uint64_t kWideRows = 4099;
  constexpr uint32_t kWidth = 3;
  constexpr int kWideSamples = 300;
  auto neuronsOf = [](int s) {
    return std::vector<uint32_t>{static_cast<uint32_t>(s * 7 % 30),
                                 static_cast<uint32_t>(s * 13 % 300),
                                 static_cast<uint32_t>(300 + s * 977 % (kWideRows - 300))};
  };
  auto inputOf = [](int s) {
    return std::vector<float>{0.1F * static_cast<float>(s + 1), 1.0F / static_cast<float>(s + 3),
                              -0.7F};
  };
  const std::vector<float> output_gradients = {0.3F, -1.1F, 0.45F};
  std::vector<float> expected(kWideRows * kWidth, 0.0F);
  std::vector<float> expected_biases(kWideRows, 0.0F);
  BitVector marks(kWideRows);
  for (int s = 0; s < kWideSamples; s++) {
    std::vector<uint32_t> neurons = neuronsOf(s);
    std::vector<float> input = inputOf(s);
    for (size_t i = 0; i < neurons.size(); i++) {
      for (uint32_t c = 0; c < kWidth; c++) {
        expected[neurons[i] * kWidth + c] += output_gradients[i] * input[c];
      }
      expected_biases[neurons[i]] += output_gradients[i];
      marks.set(neurons[i]);
    }
  }
  marks.set(kWideRows - 1);

  const int default_threads = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    RowGradientLog log;
    std::vector<float> weights(kWideRows * kWidth, 0.0F);
    std::vector<float> biases(kWideRows, 0.0F);
    for (int s = 0; s < kWideSamples; s++) {
      std::vector<uint32_t> neurons = neuronsOf(s);
      std::vector<float> input = inputOf(s);
      std::vector<float> gradients = output_gradients;
      log.addSample(VornVector(nullptr, input.data(), nullptr, kWidth),
                    VornVector(neurons.data(), nullptr, gradients.data(), 3), weights, biases,
                    kWidth);
    }
    std::vector<float> seen(weights.size(), 0.0F);
    std::vector<std::atomic<int>> steps(kWideRows);
    std::vector<size_t> next_rows(kWideRows);
    omp_set_num_threads(threads);
    log.applyThenUpdate(
        weights, &biases, kWidth, marks,
        [&](size_t row, float* gradients, size_t next_row) {
          std::copy_n(gradients, kWidth, seen.data() + row * kWidth);
          std::fill_n(gradients, kWidth, 0.0F);
          steps[row]++;
          next_rows[row] = next_row;
        },
        /* weight_gradients_clear= */ true);
    omp_set_num_threads(default_threads);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(biases, expected_biases);
    for (uint64_t row = 0; row < kWideRows; row++) {
      ASSERT_EQ(steps[row].load(), marks.test(row) ? 1 : 0) << row;
      // The row named next is the next marked one, or the row itself at
      // the end of a range.
      const size_t next = next_rows[row];
      if (marks.test(row) && next != row) {
        ASSERT_TRUE(next > row && marks.test(next) && marks.countIn(row + 1, next) == 0) << row;
      }
    }
    EXPECT_EQ(next_rows[kWideRows - 1], kWideRows - 1);
    EXPECT_EQ(weights, std::vector<float>(weights.size(), 0.0F));
  }
}

TEST(RowGradientLog, ClearForgetsWhatWasLogged) {
  RowGradientLog log;
  Gradients gradients;
  addSample(log, gradients, 0);
  EXPECT_FALSE(log.empty());
  log.clear();
  EXPECT_TRUE(log.empty());
  log.applyTo(gradients.weights, gradients.biases, kRowLength);
  EXPECT_EQ(gradients.weights, std::vector<float>(kRows * kRowLength, 0.0F));
}

}  // namespace
}  // namespace kestrin::vorn
