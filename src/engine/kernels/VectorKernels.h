#pragma once

#include <cmath>
#include <cstddef>

#include "utils/VectorIsa.h"

// The float loops of training that run over whole rows, at the host's vector
// width (chosen at run time). Every width gives the baseline's floats bit for
// bit: element-wise kernels only widen, and a kernel that sums keeps the
// baseline's order of additions. The source file compiles without contracting
// multiplies and adds, which would round once where the baseline rounds twice.
namespace kestrin::vorn::vector_kernels {

// Bias-corrected Adam's constants for one update.
struct AdamStep {
  float beta1;
  float beta2;
  float eps;
  float learning_rate;
  float momentum_correction;
  float velocity_correction;

  // The rule for one element, which every width computes.
  void operator()(float& param, float& grad, float& momentum, float& velocity) const {
    float g = grad;
    momentum = (momentum - g) * beta1 + g;
    velocity = (velocity - g * g) * beta2 + g * g;
    param += learning_rate * momentum /
             ((std::sqrt(velocity / velocity_correction) + eps) * momentum_correction);
    grad = 0.0F;
  }
};

// `step` on elements [0, n) of the four arrays; the gradients end at zero.
void adam(const AdamStep& step, float* params, float* grads, float* momentum, float* velocity,
          size_t n, VectorIsa isa = hostVectorIsa());

// Where a later `adam` call of n elements reads and writes.
struct AdamAhead {
  const float* params;
  const float* momentum;
  const float* velocity;
};

// `adam`, asking for the cache lines of `ahead` one line each per line it
// steps. Rows scattered through a large table come from memory; asked for
// at the pace of the arithmetic, the next row's lines arrive while this one
// computes, where asking for them all at once would stall on the few misses
// a core can have in flight.
void adam(const AdamStep& step, float* params, float* grads, float* momentum, float* velocity,
          size_t n, const AdamAhead& ahead, VectorIsa isa = hostVectorIsa());

// target += scale * source, element by element.
void addScaled(float* target, float scale, const float* source, size_t n,
               VectorIsa isa = hostVectorIsa());

// Where a later `addScaled` call of n elements reads and writes; either may
// be null.
struct AddScaledAhead {
  const float* target;
  const float* source;
};

// `addScaled`, asking for a line of each of `ahead`'s arrays per line it
// adds, as the Adam kernel with a look-ahead does.
void addScaled(float* target, float scale, const float* source, size_t n,
               const AddScaledAhead& ahead, VectorIsa isa = hostVectorIsa());

// Most rows a single dotRows call computes together.
constexpr size_t kMaxDotRows = 8;

// out[k] = the dot product of x with rows[k] for k < count <= kMaxDotRows, each
// summed in four lanes (lane l takes elements l, l + 4, ... in turn; elements
// past the last full four go to lane 0), then lane 0 + 0 + lane 1 + lane 2 +
// lane 3. The order is the one a four-wide reduction loop gives, which every
// width keeps: several rows at a time keep the adds of one row from waiting
// on each other, and AVX-512 holds four rows' lanes in one vector. Meanwhile
// it asks for the cache lines of `ahead_count` <= kMaxDotRows other rows of
// n floats (the next call's, say; none when `ahead` is null) at the pace it
// reads its own: a line of each per line of its rows.
void dotRows(const float* x, size_t n, const float* const* rows, size_t count, float* out,
             const float* const* ahead, size_t ahead_count, VectorIsa isa = hostVectorIsa());

// *std::max_element(values, values + n) for n > 0: the first of the largest.
float maxValue(const float* values, size_t n, VectorIsa isa = hostVectorIsa());

// values *= factor, element by element.
void scale(float* values, float factor, size_t n, VectorIsa isa = hostVectorIsa());

// values[k] = values[k] < 0 ? 0 : values[k]: a NaN or -0 stays as it is.
void relu(float* values, size_t n, VectorIsa isa = hostVectorIsa());

// gradients[k] *= activations[k] > 0 ? 1 : 0, ReLU's gradient at its outputs;
// a gradient times 0 keeps its sign, and an infinite one becomes NaN.
void reluGradient(float* gradients, const float* activations, size_t n,
                  VectorIsa isa = hostVectorIsa());

}  // namespace kestrin::vorn::vector_kernels
