#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sampling/NeuronIndex.h"
#include "hashing/HashFunction.h"
#include "vector/VornVector.h"

namespace kestrin::vorn::testing {

// A hash family whose hashes are known: table t of an input whose first
// value is v hashes to (v + t) mod range (0 + t for an empty input).
class OffsetHash final : public hashing::HashFunction {
 public:
  OffsetHash(uint32_t num_tables, uint32_t range) : HashFunction(num_tables, range) {}

  void hashSparse(const uint32_t*, const float* values, uint32_t length,
                  uint32_t* output) const final {
    hash(length > 0 ? values[0] : 0.0F, output);
  }
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final {
    hash(dim > 0 ? values[0] : 0.0F, output);
  }
  std::unique_ptr<HashFunction> copyWithNewSeed() const final {
    return std::make_unique<OffsetHash>(numTables(), range());
  }
  std::string name() const final { return "Offset"; }

 private:
  void hash(float first, uint32_t* output) const {
    for (uint32_t t = 0; t < numTables(); t++) {
      output[t] = (static_cast<uint32_t>(first) + t) % range();
    }
  }
};

// An index that returns its ids as they are, for driving the layer kernels
// with chosen active neurons.
class FixedIndex final : public NeuronIndex {
 public:
  explicit FixedIndex(std::vector<uint32_t> ids) : _ids(std::move(ids)) {}

  void query(const VornVector&, VornVector& output, const VornVector*) const final {
    for (uint32_t i = 0; i < output.len; i++) {
      output.active_neurons[i] = _ids.at(i);
    }
  }
  uint64_t queryBytes(uint32_t, uint32_t) const final { return 0; }
  void buildIndex(const std::vector<float>&, uint32_t, bool) final { builds++; }
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void insertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final { summary << "fixed"; }
  ar::ArchivePtr toArchive() const final { return nullptr; }

  int builds = 0;

 private:
  std::vector<uint32_t> _ids;
};

// The ids a query writes into an output of `n` positions.
inline std::vector<uint32_t> queryIds(const NeuronIndex& index, const VornVector& input, uint32_t n,
                                      const VornVector* labels = nullptr) {
  std::vector<uint32_t> ids(n, UINT32_MAX);
  std::vector<float> activations(n);
  VornVector output(ids.data(), activations.data(), nullptr, n);
  index.query(input, output, labels);
  return ids;
}

inline VornVector labelVector(const std::vector<uint32_t>& ids) {
  return VornVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
}

}  // namespace kestrin::vorn::testing
