/*
 * Provides a test op that does no arithmetic and keeps a log of the calls it receives. forward and
 * backpropagate go through record, which stores the inputs, output and sample under a lock and
 * then throws for chosen samples. The update, hash table and optimizer hooks add to public fields
 * that a test reads afterwards. apply hands the op to a computation, and toArchive with
 * fromArchive carry its dimension, name and label setting across a save.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/ops/Op.h"

namespace kestrin::vorn::testing {

// An op of fixed dimension and non-zeros that records what the model-facing
// interface asks of it, from any thread, and fails the samples in `failing`.
class FixedOp final : public Op, public std::enable_shared_from_this<FixedOp> {
 public:
  // Passing std::nullopt for the non-zeros mimics an op that cannot tell them, for which
  // Computation::allocate throws.
  static std::shared_ptr<FixedOp> make(uint32_t dim, std::optional<uint32_t> nonzeros) {
    return std::shared_ptr<FixedOp>(new FixedOp(dim, nonzeros));
  }

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final {
    record(forwarded, {pointersOf(inputs), output, index_in_batch, training}, "forward");
  }
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final {
    // backpropagate receives no training flag, so the record always holds true.
    record(backpropagated, {pointersOf(inputs), output, index_in_batch, true}, "backpropagate");
  }
  void updateParameters(float learning_rate, uint32_t train_steps) final {
    // Takes no lock, unlike record, so updates must come from one thread at a time.
    updates++;
    last_train_steps = train_steps;
    learning_rates.push_back(learning_rate);
  }
  void initOptimizer(const std::shared_ptr<OptimizerFactory>&, bool replace_existing) final {
    optimizer_inits.push_back(replace_existing);
  }
  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const final { return _nonzeros; }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ParameterNorms parameterNorms() const final { return norms; }
  bool takesLabelInput() const final { return takes_label_input; }
  void freezeOwnHashTables(bool insert_labels_if_not_found) final {
    freezes.push_back(insert_labels_if_not_found);
  }
  void unfreezeOwnHashTables() final { unfreezes++; }
  void autotuneOwnRehashRebuild(uint32_t num_batches, uint32_t batch_size) final {
    autotunes.emplace_back(num_batches, batch_size);
  }
  ComputationPtr apply(const ComputationList& inputs) final {
    return Computation::make(shared_from_this(), inputs);
  }
  ar::ArchivePtr toArchive(bool) final {
    auto map = baseArchive();
    map->set("type", ar::str("fixed"));
    map->set("dim", ar::u64(_dim));
    map->set("takes_label_input", ar::boolean(takes_label_input));
    return map;
  }
  void summary(std::ostream& output, const ComputationList&,
               const Computation& computation) const final {
    output << "Fixed -> " << computation.name();
  }

  static std::shared_ptr<FixedOp> fromArchive(const ar::Archive& archive) {
    assertOpType(archive, "fixed");
    // The number of non-zeros is not archived, so a loaded op has none, even if the saved one did.
    auto op = make(archive.getAs<uint64_t>("dim"), std::nullopt);
    op->setName(archive.getAs<std::string>("name"));
    // An archive without the key loads as false.
    op->takes_label_input = archive.getOr<bool>("takes_label_input", false);
    return op;
  }

  // Inputs are not owned: computations own the op, so owning them here would
  // keep the graph alive for ever.
  struct Call {
    std::vector<const Computation*> inputs;
    TensorPtr output;
    uint32_t index_in_batch;
    bool training;
  };
  std::vector<Call> forwarded;
  std::vector<Call> backpropagated;
  int updates = 0;
  uint32_t last_train_steps = 0;
  std::vector<float> learning_rates;
  std::vector<bool> freezes;
  int unfreezes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> autotunes;
  std::vector<bool> optimizer_inits;
  // Sample indices for which forward and backpropagate throw. They are looked up without the lock,
  // so fill the set before the calls start.
  std::set<uint32_t> failing;
  bool takes_label_input = false;
  ParameterNorms norms;

 private:
  FixedOp(uint32_t dim, std::optional<uint32_t> nonzeros) : _dim(dim), _nonzeros(nonzeros) {}

  static std::vector<const Computation*> pointersOf(const ComputationList& computations) {
    std::vector<const Computation*> pointers;
    for (const ComputationPtr& computation : computations) {
      pointers.push_back(computation.get());
    }
    return pointers;
  }

  // Records the call, then fails it when its sample is in `failing`.
  void record(std::vector<Call>& calls, Call call, const std::string& what) {
    // Copied first, because call is moved from before the index is needed again.
    uint32_t index_in_batch = call.index_in_batch;
    {
      // The lock covers only the append, so calls from several threads are stored in whatever
      // order they arrive. Failing samples are recorded too, since the check comes after.
      std::lock_guard lock(_calls_mutex);
      calls.push_back(std::move(call));
    }
    if (failing.contains(index_in_batch)) {
      throw std::runtime_error(what + " failed for sample " + std::to_string(index_in_batch));
    }
  }

  uint32_t _dim;
  std::optional<uint32_t> _nonzeros;
  std::mutex _calls_mutex;
};

}  // namespace kestrin::vorn::testing
