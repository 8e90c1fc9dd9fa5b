#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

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
