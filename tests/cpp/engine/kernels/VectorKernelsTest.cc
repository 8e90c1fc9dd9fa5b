#include "engine/kernels/VectorKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "utils/random/Random.h"

namespace kestrin {

void PrintTo(VectorIsa isa, std::ostream* out) { *out << vectorIsaName(isa); }

}  // namespace kestrin

namespace kestrin::vorn::vector_kernels {
namespace {

// Lengths on both sides of every vector width's edge, and the layer widths
// training uses.
const std::vector<size_t> kLengths = {0,  1,  2,  3,   4,   5,   7,   8,   9,   12,
                                      15, 16, 17, 23,  24,  25,  31,  32,  33,  47,
                                      63, 64, 65, 100, 127, 128, 129, 255, 256, 257};

std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float value : values) {
    out.push_back(std::bit_cast<uint32_t>(value));
  }
  return out;
}

// Values of very different sizes, both signs, zeros of both signs,
// subnormals and the odd infinity, so every rounding and special case shows.
std::vector<float> mixedValues(size_t n, std::mt19937& generator) {
  auto special = [&] { return random::uniformInt(generator, 0, 19); };
  std::vector<float> values(n);
  for (float& value : values) {
    switch (special()) {
      case 0:
        value = 0.0F;
        break;
      case 1:
        value = -0.0F;
        break;
      case 2:
        value = std::numeric_limits<float>::denorm_min() * 7.0F;
        break;
      case 3:
        value = special() < 2 ? -std::numeric_limits<float>::infinity() : 1.0F;
        break;
      default:
        value = std::ldexp(random::uniformReal(generator, -1.0F, 1.0F),
                           random::uniformInt(generator, -40, 10));
    }
  }
  return values;
}

std::vector<float> nonNegative(std::vector<float> values) {
  for (float& value : values) {
    value = std::abs(value);
  }
  return values;
}

// Every width the host runs, each against the baseline; the offset start
// leaves the arrays unaligned.
class VectorKernels : public ::testing::TestWithParam<VectorIsa> {
 protected:
  std::mt19937 _generator{7};
};

TEST_P(VectorKernels, AdamGivesTheBaselinesFloats) {
  const AdamStep steps[] = {{0.9F, 0.999F, 1e-7F, 0.002F, 0.1F, 0.001F},
                            {0.5F, 0.75F, 1e-3F, 1.5F, 0.99F, 0.9F}};
  for (const AdamStep& step : steps) {
    for (size_t n : kLengths) {
      SCOPED_TRACE(n);
      std::vector<float> params = mixedValues(n + 1, _generator);
      std::vector<float> grads = mixedValues(n + 1, _generator);
      std::vector<float> momentum = mixedValues(n + 1, _generator);
      std::vector<float> velocity = nonNegative(mixedValues(n + 1, _generator));
      auto run = [&](VectorIsa isa) {
        std::vector<float> p = params;
        std::vector<float> g = grads;
        std::vector<float> m = momentum;
        std::vector<float> v = velocity;
        adam(step, p.data() + 1, g.data() + 1, m.data() + 1, v.data() + 1, n, isa);
        return std::vector{bits(p), bits(g), bits(m), bits(v)};
      };
      // Asking ahead for other arrays' lines, which it must leave as they
      // are, or for the ones it steps.
      std::vector<float> elsewhere = mixedValues(n + 1, _generator);
      const std::vector<float> before = elsewhere;
      auto run_ahead = [&](VectorIsa isa, bool in_place) {
        std::vector<float> p = params;
        std::vector<float> g = grads;
        std::vector<float> m = momentum;
        std::vector<float> v = velocity;
        AdamAhead ahead{elsewhere.data(), elsewhere.data() + 1, elsewhere.data()};
        if (in_place) {
          ahead = {p.data() + 1, m.data() + 1, v.data() + 1};
        }
        adam(step, p.data() + 1, g.data() + 1, m.data() + 1, v.data() + 1, n, ahead, isa);
        return std::vector{bits(p), bits(g), bits(m), bits(v)};
      };
      auto expected = run(VectorIsa::kBaseline);
      EXPECT_EQ(run(GetParam()), expected);
      EXPECT_EQ(run_ahead(GetParam(), false), expected);
      EXPECT_EQ(run_ahead(GetParam(), true), expected);
      EXPECT_EQ(elsewhere, before);
      // Only elements [1, n] moved, and every gradient among them is zero.
      EXPECT_EQ(expected[0][0], std::bit_cast<uint32_t>(params[0]));
      EXPECT_TRUE(std::all_of(expected[1].begin() + 1, expected[1].end(),
                              [](uint32_t g) { return g == 0; }));
    }
  }
}

TEST_P(VectorKernels, AddScaledGivesTheBaselinesFloats) {
  for (float factor : {0.37F, -1e-20F, 3e30F}) {
    for (size_t n : kLengths) {
      SCOPED_TRACE(n);
      std::vector<float> target = mixedValues(n + 1, _generator);
      std::vector<float> source = mixedValues(n + 1, _generator);
      auto run = [&](VectorIsa isa) {
        std::vector<float> t = target;
        addScaled(t.data() + 1, factor, source.data() + 1, n, isa);
        return bits(t);
      };
      // Asking ahead for another array's lines, which it must leave as they
      // are, or for the ones it adds.
      std::vector<float> elsewhere = mixedValues(n + 1, _generator);
      const std::vector<float> before = elsewhere;
      auto run_ahead = [&](VectorIsa isa, bool in_place) {
        std::vector<float> t = target;
        AddScaledAhead ahead{elsewhere.data() + 1, nullptr};
        if (in_place) {
          ahead = {t.data() + 1, source.data() + 1};
        }
        addScaled(t.data() + 1, factor, source.data() + 1, n, ahead, isa);
        return bits(t);
      };
      const std::vector<uint32_t> expected = run(VectorIsa::kBaseline);
      EXPECT_EQ(run(GetParam()), expected);
      EXPECT_EQ(run_ahead(GetParam(), false), expected);
      EXPECT_EQ(run_ahead(GetParam(), true), expected);
      EXPECT_EQ(elsewhere, before);
    }
  }
}

TEST_P(VectorKernels, ScaleGivesTheBaselinesFloats) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<float> values = mixedValues(n + 1, _generator);
    auto run = [&](VectorIsa isa) {
      std::vector<float> v = values;
      scale(v.data() + 1, 1.0F / 3.0F, n, isa);
      return bits(v);
    };
    EXPECT_EQ(run(GetParam()), run(VectorIsa::kBaseline));
  }
}

// With NaNs among the values: max(v, 0) in place of max(0, v) would turn them
// into zeros.
std::vector<float> withNaNs(std::vector<float> values) {
  for (size_t k = 0; k < values.size(); k += 5) {
    values[k] = std::numeric_limits<float>::quiet_NaN();
  }
  return values;
}

TEST_P(VectorKernels, ReluAndItsGradientGiveTheBaselinesFloats) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<float> values = withNaNs(mixedValues(n + 1, _generator));
    std::vector<float> gradients = withNaNs(mixedValues(n + 1, _generator));
    auto run = [&](VectorIsa isa) {
      std::vector<float> v = values;
      std::vector<float> g = gradients;
      relu(v.data() + 1, n, isa);
      reluGradient(g.data() + 1, values.data() + 1, n, isa);
      return std::vector{bits(v), bits(g)};
    };
    EXPECT_EQ(run(GetParam()), run(VectorIsa::kBaseline));
  }
  // What the baseline's comparisons give at the edges, checked once.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {-2.0F, -0.0F, 0.0F, 3.0F, nan, -inf, inf};
  relu(values.data(), values.size(), GetParam());
  EXPECT_EQ(bits(values), bits({0.0F, -0.0F, 0.0F, 3.0F, nan, 0.0F, inf}));
  std::vector<float> gradients = {-1.5F, 2.0F, inf, 4.0F, 5.0F, -6.0F, 7.0F};
  const std::vector<float> outputs = {0.5F, -0.0F, 0.0F, nan, 1e-30F, -1.0F, inf};
  reluGradient(gradients.data(), outputs.data(), gradients.size(), GetParam());
  // An infinity times 0 is x86's default NaN, whose sign bit is set.
  EXPECT_EQ(bits(gradients), bits({-1.5F, 0.0F, -nan, 0.0F, 5.0F, -0.0F, 7.0F}));
}

// The first of the largest, bit for bit, even where order decides it: NaN
// (at the start, in a full vector, in the tail), zeros of both signs as the
// largest, and infinities.
TEST_P(VectorKernels, MaxValueIsTheFirstOfTheLargest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (size_t n : kLengths) {
    if (n == 0) {
      continue;
    }
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> cases;
    cases.push_back(mixedValues(n, _generator));
    std::vector<float> zeros(n, 0.0F);
    for (size_t k = 0; k < n; k += 2) {
      zeros[k] = -0.0F;
    }
    cases.push_back(zeros);
    std::vector<float> negative = nonNegative(mixedValues(n, _generator));
    for (float& value : negative) {
      value = -value;
    }
    cases.push_back(negative);
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::vector<float> with_nan = mixedValues(n, _generator);
      with_nan[at] = nan;
      cases.push_back(with_nan);
      std::vector<float> with_inf = mixedValues(n, _generator);
      with_inf[at] = at == 0 ? -inf : inf;
      cases.push_back(with_inf);
    }
    for (const std::vector<float>& values : cases) {
      float expected = *std::max_element(values.begin(), values.end());
      EXPECT_EQ(std::bit_cast<uint32_t>(maxValue(values.data(), n, GetParam())),
                std::bit_cast<uint32_t>(expected));
    }
  }
}

// The four-wide reduction loop the layer's forward ran before; the kernel
// keeps its order of additions.
float reductionLoopDot(const float* a, const float* b, size_t n) {
  float sum = 0.0F;
#pragma omp simd reduction(+ : sum)
  for (size_t j = 0; j < n; j++) {
    sum += a[j] * b[j];
  }
  return sum;
}

TEST_P(VectorKernels, DotRowsKeepTheReductionLoopsOrder) {
  std::mt19937 generator(11);
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    std::vector<float> x = mixedValues(n + 1, generator);
    std::vector<std::vector<float>> rows;
    for (size_t r = 0; r < kMaxDotRows; r++) {
      rows.push_back(mixedValues(n + 1, generator));
    }
    for (size_t count = 1; count <= kMaxDotRows; count++) {
      std::vector<const float*> pointers;
      std::vector<float> expected;
      for (size_t r = 0; r < count; r++) {
        pointers.push_back(rows[r].data() + 1);
        expected.push_back(reductionLoopDot(rows[r].data() + 1, x.data() + 1, n));
      }
      std::vector<float> out(count);
      dotRows(x.data() + 1, n, pointers.data(), count, out.data(), nullptr, 0, GetParam());
      EXPECT_EQ(bits(out), bits(expected)) << count << " rows";
      // Asking ahead for the other rows' lines changes nothing.
      std::vector<const float*> ahead;
      for (size_t r = count; r < kMaxDotRows; r++) {
        ahead.push_back(rows[r].data());
      }
      std::vector<float> out_ahead(count);
      dotRows(x.data() + 1, n, pointers.data(), count, out_ahead.data(), ahead.data(), ahead.size(),
              GetParam());
      EXPECT_EQ(bits(out_ahead), bits(expected)) << count << " rows, asking ahead";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HostWidths, VectorKernels, ::testing::ValuesIn(supportedVectorIsas()),
                         [](const auto& info) { return std::string(vectorIsaName(info.param)); });

}  // namespace
}  // namespace kestrin::vorn::vector_kernels
