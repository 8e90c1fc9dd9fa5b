/*
 * Keeps a momentum and a velocity value for each parameter element and applies the Adam rule to
 * them. The loops live in ElementwiseOptimizer: each update calls step once, gets a small bundle
 * of pointers and constants, and applies it to the elements it selects. State starts at zero, or
 * is taken over from an archive or a legacy record once its size has been checked.
 */
#include "engine/optimizers/Adam.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/kernels/VectorKernels.h"

namespace kestrin::vorn {

namespace {

const std::string kAdamType = "adam";

// Shorter runs go element by element. A dense update of 4099 elements is split into blocks of 4096
// and 3, and the last one takes that path.
constexpr size_t kMinVectorRun = 16;

// The product is checked for overflow because 2^33 rows by 2^31 cols would wrap to 0 and accept
// empty moments. Velocity is compared with momentum, which by then is known to match.
void checkMoments(size_t momentum_size, size_t velocity_size, size_t rows, size_t cols) {
  size_t entries = 0;
  if (__builtin_mul_overflow(rows, cols, &entries) || momentum_size != entries) {
    throw std::invalid_argument("Size of momentum doesn't match rows and cols.");
  }
  if (velocity_size != momentum_size) {
    throw std::invalid_argument("Size of momentum and velocity don't match in adam.");
  }
}

// 1 - beta^t, in double as the saved models' steps were, then rounded.
float biasCorrection(float beta, uint32_t train_steps) {
  // For beta 0.9 this is 0.1 at step 1 and 0.19 at step 2. Step 0 gives 0, which cannot serve as a
  // divisor, so counts start at 1.
  return static_cast<float>(1.0 -
                            std::pow(static_cast<double>(beta), static_cast<double>(train_steps)));
}

}  // namespace

// Borrows the arrays and owns nothing: it is valid only while the vectors behind it keep their
// storage, and a transposeState in between would leave it pointing at the wrong data.
struct Adam::Step {
  float* params;
  float* grads;
  float* momentum;
  float* velocity;
  vector_kernels::AdamStep rule;

  void operator()(size_t k) const { rule(params[k], grads[k], momentum[k], velocity[k]); }

  // The gradients are not offset, as the caller passes the row's own buffer. For row 2 of 100
  // columns, element 0 means params[200] but row_grads[0].
  Step at(size_t begin, float* row_grads) const {
    return {params + begin, row_grads, momentum + begin, velocity + begin, rule};
  }

  // Elements [begin, begin + n), at the host's vector width. Runs shorter
  // than a vector (a bias column) stay inline.
  void range(size_t begin, size_t n) const {
    if (n < kMinVectorRun) {
      for (size_t k = begin; k < begin + n; k++) {
        (*this)(k);
      }
      return;
    }
    vector_kernels::adam(rule, params + begin, grads + begin, momentum + begin, velocity + begin,
                         n);
  }

  void rangeAhead(size_t n, const Step& ahead) const {
    if (n < kMinVectorRun) {
      range(0, n);
      return;
    }
    // ahead.grads is left out, which is why rowUpdateAhead can pass a null gradient pointer for
    // the next row.
    vector_kernels::adam(rule, params, grads, momentum, velocity, n,
                         {ahead.params, ahead.momentum, ahead.velocity});
  }
};

Adam::Adam(size_t rows, size_t cols, float beta1, float beta2, float eps)
    : Adam(std::vector<float>(rows * cols, 0.0F), std::vector<float>(rows * cols, 0.0F), rows, cols,
           beta1, beta2, eps) {}

// Does not check the sizes; callers must pass moments of rows x cols values each.
Adam::Adam(std::vector<float> momentum, std::vector<float> velocity, size_t rows, size_t cols,
           float beta1, float beta2, float eps)
    : ElementwiseOptimizer(rows, cols),
      _momentum(std::move(momentum)),
      _velocity(std::move(velocity)),
      _beta1(beta1),
      _beta2(beta2),
      _eps(eps) {}

std::unique_ptr<Adam> Adam::fromArchive(const ar::Archive& archive, size_t rows, size_t cols) {
  const ar::ParameterReference& momentum = archive.get("momentum")->param();
  const ar::ParameterReference& velocity = archive.get("velocity")->param();
  // The stored shape is compared as well as the lengths, since 2 x 3 and 3 x 2 both hold 6 values.
  size_t stored_rows = archive.getAs<uint64_t>("rows");
  size_t stored_cols = archive.getAs<uint64_t>("cols");
  float beta1 = archive.getAs<float>("beta1");
  float beta2 = archive.getAs<float>("beta2");
  float eps = archive.getAs<float>("eps");
  // Checked before the moments are taken, so a refused tree keeps them.
  checkShape(stored_rows, stored_cols, rows, cols);
  checkMoments(momentum.loadedParameter()->size(), velocity.loadedParameter()->size(), rows, cols);
  return std::unique_ptr<Adam>(new Adam(momentum.moveLoadedParameter(),
                                        velocity.moveLoadedParameter(), rows, cols, beta1, beta2,
                                        eps));
}

std::unique_ptr<Adam> Adam::fromOldOptimizer(LegacyOptimizerState&& record, size_t rows,
                                             size_t cols) {
  // The record carries no shape, so the lengths are all that can be compared.
  checkMoments(record.momentum.size(), record.velocity.size(), rows, cols);
  return std::unique_ptr<Adam>(new Adam(std::move(record.momentum), std::move(record.velocity),
                                        rows, cols, 0.9F, 0.999F, 1e-7F));
}

ar::ArchivePtr Adam::toArchive(const std::shared_ptr<Op>& owner) const {
  auto map = ar::Map::make();
  map->set("type", ar::str(kAdamType));
  // The references are tied to the op that owns this optimizer, so the moments outlive the
  // archive's use of them.
  map->set("momentum", ar::ParameterReference::make(_momentum, owner));
  map->set("velocity", ar::ParameterReference::make(_velocity, owner));
  map->set("rows", ar::u64(_rows));
  map->set("cols", ar::u64(_cols));
  map->set("beta1", ar::f32(_beta1));
  map->set("beta2", ar::f32(_beta2));
  map->set("eps", ar::f32(_eps));
  return map;
}

Adam::Step Adam::step(std::vector<float>& params, std::vector<float>& grads, uint32_t train_steps,
                      float learning_rate) {
  // Both corrections depend only on the step count, so they are computed once per update and
  // shared by all elements.
  return Step{params.data(),
              grads.data(),
              _momentum.data(),
              _velocity.data(),
              {_beta1, _beta2, _eps, learning_rate, biasCorrection(_beta1, train_steps),
               biasCorrection(_beta2, train_steps)}};
}

// Must stay in this file, after Step is complete; the header only declares the instantiation.
template class ElementwiseOptimizer<Adam>;

}  // namespace kestrin::vorn
