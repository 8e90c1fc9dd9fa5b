#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/optimizers/ElementwiseOptimizer.h"
#include "engine/optimizers/LegacyOptimizerState.h"

namespace kestrin::vorn {

// Bias-corrected Adam: lr * m_hat / (sqrt(v_hat) + eps), with the momentum's
// correction applied by dividing the whole denominator by 1 - beta1^t.
class Adam final : public ElementwiseOptimizer<Adam> {
 public:
  // Zero moments.
  Adam(size_t rows, size_t cols, float beta1, float beta2, float eps);

  static std::unique_ptr<Adam> fromArchive(const ar::Archive& archive, size_t rows, size_t cols);

  // The moments of a legacy record, which must hold rows x cols values each,
  // with beta1 0.9, beta2 0.999 and eps 1e-7.
  static std::unique_ptr<Adam> fromOldOptimizer(LegacyOptimizerState&& record, size_t rows,
                                                size_t cols);

  ar::ArchivePtr toArchive(const std::shared_ptr<Op>& owner) const final;

 private:
  friend class ElementwiseOptimizer<Adam>;
  struct Step;

  Adam(std::vector<float> momentum, std::vector<float> velocity, size_t rows, size_t cols,
       float beta1, float beta2, float eps);

  Step step(std::vector<float>& params, std::vector<float>& grads, uint32_t train_steps,
            float learning_rate);

  template <class Visit>
  void forEachStateArray(Visit visit) {
    visit(_momentum);
    visit(_velocity);
  }

  std::vector<float> _momentum;
  std::vector<float> _velocity;
  float _beta1;
  float _beta2;
  float _eps;
};

extern template class ElementwiseOptimizer<Adam>;

}  // namespace kestrin::vorn
