#pragma once

#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/sampling/NeuronIndex.h"

namespace kestrin::vorn::testing {

// The stored fields of a FullyConnected op of 2 x 3 as models of the older
// layout hold it, Tanh and dense by default, with its optimiser records.
struct LegacyFullyConnected {
  std::string name = "old_fc";
  std::vector<float> weights = {1, 2, 3, 4, 5, 6};
  uint64_t sparse_dim = 2;
  float sparsity = 1.0F;
  uint32_t activation = 3;
  bool index_frozen = false;
  bool with_optimizer = true;
  std::optional<LegacyOptimizerState> weight_record =
      LegacyOptimizerState{std::vector<float>(6, 0.1F), {7.0F}, std::vector<float>(6, 0.2F)};
  std::optional<LegacyOptimizerState> bias_record =
      LegacyOptimizerState{{0.3F, 0.3F}, {}, {0.4F, 0.4F}};

  // The op's body, which follows its polymorphic pointer id: the name, the
  // layer as a first occurrence of pointer `layer_id`, the intervals 4 and
  // 100 and the counters 3 and 57. The layer has no neuron index.
  template <class Archive>
  void writeBody(Archive& archive, uint32_t layer_id) const {
    archive(name, layer_id | 0x80000000U, uint64_t{2}, uint64_t{3}, sparse_dim, sparsity,
            activation, weights, std::vector<float>{0.5F, -0.5F}, NeuronIndexPtr(), index_frozen,
            false, with_optimizer, true);
    if (with_optimizer) {
      archive(weight_record, bias_record);
    }
    archive(uint32_t{4}, uint32_t{100}, uint32_t{3}, uint32_t{57});
  }
};

}  // namespace kestrin::vorn::testing
