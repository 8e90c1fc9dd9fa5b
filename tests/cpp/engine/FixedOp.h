#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/ops/Op.h"

namespace kestrin::vorn::testing {

// An op of fixed dimension and non-zeros that records what the model-facing
// interface asks of it.
class FixedOp final : public Op, public std::enable_shared_from_this<FixedOp> {
 public:
  static std::shared_ptr<FixedOp> make(uint32_t dim,
                                       std::optional<uint32_t> nonzeros) {
    return std::shared_ptr<FixedOp>(new FixedOp(dim, nonzeros));
  }

  void forward(const ComputationList& inputs, const TensorPtr& output,
               uint32_t index_in_batch, bool training) final {
    forwarded.push_back({inputs, output, index_in_batch});
  }
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final {
    backpropagated.push_back({inputs, output, index_in_batch});
  }
  void updateParameters(float, uint32_t) final { updates++; }
  void initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool) final {}
  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final {
    return _nonzeros;
  }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ArchivePtr toArchive(bool) final {
    auto map = baseArchive();
    map->set("type", ar::str("fixed"));
    map->set("dim", ar::u64(_dim));
    return map;
  }
  void summary(std::ostream& output, const ComputationList&,
               const Computation& computation) const final {
    output << "Fixed -> " << computation.name();
  }

  static std::shared_ptr<FixedOp> fromArchive(const ar::Archive& archive) {
    assertOpType(archive, "fixed");
    auto op = make(archive.getAs<uint64_t>("dim"), std::nullopt);
    op->setName(archive.getAs<std::string>("name"));
    return op;
  }

  struct Call {
    ComputationList inputs;
    TensorPtr output;
    uint32_t index_in_batch;
  };
  std::vector<Call> forwarded;
  std::vector<Call> backpropagated;
  int updates = 0;

 private:
  FixedOp(uint32_t dim, std::optional<uint32_t> nonzeros)
      : _dim(dim), _nonzeros(nonzeros) {}

  uint32_t _dim;
  std::optional<uint32_t> _nonzeros;
};

}  // namespace kestrin::vorn::testing
