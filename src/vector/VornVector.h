#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace cereal {
class BinaryOutputArchive;
}  // namespace cereal

namespace kestrin::ar {
template <bool kPortable>
class CheckedInputArchive;
}  // namespace kestrin::ar

namespace kestrin {

struct FoundActiveNeuron {
  std::optional<size_t> pos;
  float activation;
};

// A min-heap of (activation, neuron id): its top is the weakest entry kept.
using TopKActivationsQueue =
    std::priority_queue<std::pair<float, uint32_t>, std::vector<std::pair<float, uint32_t>>,
                        std::greater<std::pair<float, uint32_t>>>;

// One sample's activations, either dense (the neuron id is the position) or
// sparse (an id per entry), with optional gradients. A vector either owns its
// arrays or views arrays owned elsewhere (a batch tensor's flat storage), so
// per-sample vectors can be handed out without copying. Copies always own
// their memory; moves hand the arrays over.
class VornVector {
 public:
  uint32_t* active_neurons = nullptr;
  float* activations = nullptr;
  float* gradients = nullptr;
  uint32_t len = 0;
  bool owns_memory = true;

  VornVector() = default;

  // A view over the caller's arrays; it never frees them.
  VornVector(uint32_t* active_neurons, float* activations, float* gradients, uint32_t len);

  // An owning vector with uninitialised contents.
  VornVector(uint32_t len, bool is_dense, bool has_gradient);

  VornVector(const VornVector& other);
  VornVector(VornVector&& other) noexcept;
  VornVector& operator=(const VornVector& other);
  VornVector& operator=(VornVector&& other) noexcept;
  ~VornVector();

  static VornVector singleElementSparseVector(uint32_t active_neuron, float activation);
  static VornVector makeSparseVector(const std::vector<uint32_t>& indices,
                                     const std::vector<float>& values);
  static VornVector makeSparseVectorFromPairs(
      const std::vector<std::pair<uint32_t, float>>& entries);
  static VornVector makeSparseVectorWithGradients(const std::vector<uint32_t>& indices,
                                                  const std::vector<float>& values);
  static VornVector makeDenseVector(const std::vector<float>& values);
  static VornVector makeDenseVectorWithGradients(const std::vector<float>& values);
  static VornVector copy(const VornVector& vector);

  bool isDense() const { return len != 0 && active_neurons == nullptr; }

  bool hasGradients() const { return gradients != nullptr; }

  template <bool DENSE>
  uint32_t activeNeuronAtIndex(size_t i) const {
    if constexpr (DENSE) {
      return static_cast<uint32_t>(i);
    } else {
      return active_neurons[i];
    }
  }

  // A dense id at or beyond `len` is reported as absent rather than read.
  template <bool DENSE>
  FoundActiveNeuron findActiveNeuron(uint32_t active_neuron) const {
    if constexpr (DENSE) {
      if (active_neuron >= len) {
        return {std::nullopt, 0.0};
      }
      return {active_neuron, activations[active_neuron]};
    } else {
      for (uint32_t i = 0; i < len; i++) {
        if (active_neurons[i] == active_neuron) {
          return {i, activations[i]};
        }
      }
      return {std::nullopt, 0.0};
    }
  }

  FoundActiveNeuron findActiveNeuronNoTemplate(uint32_t active_neuron) const;

  // The neuron id of entry i, whether the vector is dense or sparse.
  uint32_t neuronAt(size_t i) const {
    return active_neurons == nullptr ? static_cast<uint32_t>(i) : active_neurons[i];
  }

  uint32_t getHighestActivationId() const;
  uint32_t getSecondHighestActivationId() const;

  TopKActivationsQueue topKNeurons(uint32_t k) const;
  std::vector<std::pair<float, uint32_t>> topKNeuronsAsVector(uint32_t k) const;
  std::vector<std::pair<float, uint32_t>> valueIndexPairs() const;

  std::vector<uint32_t> getThresholdedNeurons(float activation_threshold, bool return_at_least_one,
                                              uint32_t max_count_to_return) const;

  // A non-owning view of entries [chunk_idx * chunk_size, (chunk_idx + 1) *
  // chunk_size); valid while this vector's arrays live.
  VornVector viewChunk(size_t chunk_idx, size_t chunk_size) const;

  void sortActiveNeurons();
  void zeroOutGradients();

  std::string toString() const;

  // The legacy binary layout, read only through the checked archive
  // (ar::BinaryInputArchive) since saved bytes are untrusted. A failed load
  // leaves the vector unchanged.
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(ar::CheckedInputArchive<false>& archive);

 private:
  // An owning vector with each array allocated only when asked for.
  static VornVector allocate(uint32_t len, bool with_ids, bool with_activations,
                             bool with_gradients);

  void release();
};

std::ostream& operator<<(std::ostream& out, const VornVector& vector);

}  // namespace kestrin
