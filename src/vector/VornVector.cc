/*
 * Stores a vector as parallel arrays of ids, activations and gradients, where a null pointer marks
 * an absent array. allocate builds the owning vectors behind the copy constructor, the factories
 * and load, while views borrow arrays and free nothing. Moves hand the pointers over, and release
 * frees them for owners only. Queries work on positions in the arrays and turn them into neuron
 * ids through neuronAt. save and load must agree on field order.
 */
#include "vector/VornVector.h"

#include "archive/BinaryArchives.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace kestrin {

namespace {

template <class T>
T* allocateIf(bool wanted, uint32_t len) {
  // The entries are left uninitialised, so callers must fill them. A wanted array of length 0 is
  // still non-null, which keeps an empty array distinct from an absent one.
  return wanted ? new T[len] : nullptr;
}

template <class T>
void copyIfPresent(const T* from, T* to, uint32_t len) {
  if (from != nullptr) {
    std::copy_n(from, len, to);
  }
}

// Lengths are stored in 32 bits; a plain cast would silently shorten a larger input.
uint32_t checkedLength(size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Cannot make a vector of " + std::to_string(size) +
                                " entries: the limit is 4294967295.");
  }
  return static_cast<uint32_t>(size);
}

}  // namespace

// Wraps arrays that belong to someone else: they must outlive this vector, and writes through it
// reach them.
VornVector::VornVector(uint32_t* active_neurons, float* activations, float* gradients, uint32_t len)
    : active_neurons(active_neurons),
      activations(activations),
      gradients(gradients),
      len(len),
      owns_memory(false) {}

VornVector::VornVector(uint32_t len, bool is_dense, bool has_gradient)
    : VornVector(allocate(len, !is_dense, true, has_gradient)) {}

// Allocates the same set of arrays as `other` has, so each copy below finds its target present.
// Copying a view therefore gives a vector with memory of its own.
VornVector::VornVector(const VornVector& other)
    : VornVector(allocate(other.len, other.active_neurons != nullptr, other.activations != nullptr,
                          other.gradients != nullptr)) {
  copyIfPresent(other.active_neurons, active_neurons, len);
  copyIfPresent(other.activations, activations, len);
  copyIfPresent(other.gradients, gradients, len);
}

// Leaves `other` empty with null pointers, so its destructor has nothing to free. The ownership
// flag goes along unchanged: moving a view gives a view.
VornVector::VornVector(VornVector&& other) noexcept
    : active_neurons(std::exchange(other.active_neurons, nullptr)),
      activations(std::exchange(other.activations, nullptr)),
      gradients(std::exchange(other.gradients, nullptr)),
      len(std::exchange(other.len, 0)),
      owns_memory(other.owns_memory) {}

// Copies first and then moves the copy in, so a failed allocation leaves this vector as it was.
// Assigning to a view points it at new memory and does not write into the borrowed arrays.
VornVector& VornVector::operator=(const VornVector& other) {
  if (this != &other) {
    *this = VornVector(other);
  }
  return *this;
}

VornVector& VornVector::operator=(VornVector&& other) noexcept {
  // Without this test a self-move would free the arrays and then keep none of them.
  if (this != &other) {
    release();
    active_neurons = std::exchange(other.active_neurons, nullptr);
    activations = std::exchange(other.activations, nullptr);
    gradients = std::exchange(other.gradients, nullptr);
    len = std::exchange(other.len, 0);
    owns_memory = other.owns_memory;
  }
  return *this;
}

VornVector::~VornVector() { release(); }

void VornVector::release() {
  if (owns_memory) {
    delete[] active_neurons;
    delete[] activations;
    delete[] gradients;
  }
}

VornVector VornVector::allocate(uint32_t len, bool with_ids, bool with_activations,
                                bool with_gradients) {
  // Held by unique_ptr until all three exist, so a failed allocation leaks
  // nothing.
  std::unique_ptr<uint32_t[]> ids(allocateIf<uint32_t>(with_ids, len));
  std::unique_ptr<float[]> values(allocateIf<float>(with_activations, len));
  std::unique_ptr<float[]> grads(allocateIf<float>(with_gradients, len));
  VornVector vector;
  vector.active_neurons = ids.release();
  vector.activations = values.release();
  vector.gradients = grads.release();
  vector.len = len;
  return vector;
}

VornVector VornVector::singleElementSparseVector(uint32_t active_neuron, float activation) {
  VornVector vector(/* len= */ 1, /* is_dense= */ false,
                    /* has_gradient= */ false);
  vector.active_neurons[0] = active_neuron;
  vector.activations[0] = activation;
  return vector;
}

VornVector VornVector::makeSparseVector(const std::vector<uint32_t>& indices,
                                        const std::vector<float>& values) {
  if (indices.size() != values.size()) {
    throw std::invalid_argument("Cannot make a sparse vector from " +
                                std::to_string(indices.size()) + " indices and " +
                                std::to_string(values.size()) + " values.");
  }
  VornVector vector(checkedLength(indices.size()), /* is_dense= */ false,
                    /* has_gradient= */ false);
  std::copy(indices.begin(), indices.end(), vector.active_neurons);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

VornVector VornVector::makeSparseVectorFromPairs(
    const std::vector<std::pair<uint32_t, float>>& entries) {
  VornVector vector(checkedLength(entries.size()), /* is_dense= */ false,
                    /* has_gradient= */ false);
  for (uint32_t i = 0; i < vector.len; i++) {
    vector.active_neurons[i] = entries[i].first;
    vector.activations[i] = entries[i].second;
  }
  return vector;
}

VornVector VornVector::makeSparseVectorWithGradients(const std::vector<uint32_t>& indices,
                                                     const std::vector<float>& values) {
  VornVector vector = makeSparseVector(indices, values);
  // The trailing parentheses zero the array, unlike the arrays from allocate, so gradients can be
  // accumulated at once. If this allocation throws, `vector` still frees the other arrays.
  vector.gradients = new float[vector.len]();
  return vector;
}

VornVector VornVector::makeDenseVector(const std::vector<float>& values) {
  VornVector vector(checkedLength(values.size()), /* is_dense= */ true,
                    /* has_gradient= */ false);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

VornVector VornVector::makeDenseVectorWithGradients(const std::vector<float>& values) {
  VornVector vector = makeDenseVector(values);
  vector.gradients = new float[vector.len]();
  return vector;
}

VornVector VornVector::copy(const VornVector& vector) { return VornVector(vector); }

// Turns the kind known at run time into the template argument of findActiveNeuron.
FoundActiveNeuron VornVector::findActiveNeuronNoTemplate(uint32_t active_neuron) const {
  if (isDense()) {
    return findActiveNeuron<true>(active_neuron);
  }
  return findActiveNeuron<false>(active_neuron);
}

uint32_t VornVector::getHighestActivationId() const {
  if (len == 0) {
    throw std::invalid_argument("Cannot get the highest activation of an empty vector.");
  }
  uint32_t best = 0;
  for (uint32_t i = 1; i < len; i++) {
    // The strict comparison keeps the earliest position on a tie: {0.5, 0.9, 0.9} gives position
    // 1.
    if (activations[i] > activations[best]) {
      best = i;
    }
  }
  return neuronAt(best);
}

uint32_t VornVector::getSecondHighestActivationId() const {
  if (len < 2) {
    throw std::invalid_argument(
        "The sparse output dimension should be at least 2 to call "
        "getSecondHighestActivationId.");
  }
  // Seeded from the entries themselves so that negative activations count and
  // the second position can never coincide with the first.
  uint32_t largest = 0;
  std::optional<uint32_t> second;
  // For {3, 5, 4}, position 1 beats position 0, which drops to second; then 4 beats 3 and position
  // 2 becomes second. The first pass sets `second` in either branch, so with two or more entries
  // it holds a value after the loop. For {5, 5} the second is position 1.
  for (uint32_t i = 1; i < len; i++) {
    if (activations[i] > activations[largest]) {
      second = largest;
      largest = i;
    } else if (!second || activations[i] > activations[*second]) {
      second = i;
    }
  }
  return neuronAt(*second);
}

TopKActivationsQueue VornVector::topKNeurons(uint32_t k) const {
  TopKActivationsQueue top_k;
  // With k of 0 the loop would go on to read the top of an empty queue.
  if (k == 0) {
    return top_k;
  }
  for (uint32_t i = 0; i < len; i++) {
    // The activation comes first so that pairs compare by it, and a tie goes to the higher neuron
    // id. Replacement relies on top() being the weakest entry kept, which holds the queue to k
    // entries; a vector shorter than k gives all of its entries.
    std::pair<float, uint32_t> entry(activations[i], neuronAt(i));
    if (top_k.size() < k) {
      top_k.push(entry);
    } else if (entry > top_k.top()) {
      top_k.pop();
      top_k.push(entry);
    }
  }
  return top_k;
}

std::vector<std::pair<float, uint32_t>> VornVector::topKNeuronsAsVector(uint32_t k) const {
  TopKActivationsQueue top_k = topKNeurons(k);
  std::vector<std::pair<float, uint32_t>> entries;
  entries.reserve(top_k.size());
  // Entries leave in the queue's pop order, so the weakest of the top k comes first and the
  // strongest last.
  while (!top_k.empty()) {
    entries.push_back(top_k.top());
    top_k.pop();
  }
  return entries;
}

std::vector<std::pair<float, uint32_t>> VornVector::valueIndexPairs() const {
  std::vector<std::pair<float, uint32_t>> pairs;
  pairs.reserve(len);
  for (uint32_t i = 0; i < len; i++) {
    pairs.emplace_back(activations[i], neuronAt(i));
  }
  return pairs;
}

std::vector<uint32_t> VornVector::getThresholdedNeurons(float activation_threshold,
                                                        bool return_at_least_one,
                                                        uint32_t max_count_to_return) const {
  // Sorts positions rather than the arrays, which stay untouched; the stable sort keeps tied
  // activations in storage order.
  std::vector<uint32_t> order(len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [this](uint32_t a, uint32_t b) { return activations[a] > activations[b]; });

  std::vector<uint32_t> neurons;
  for (uint32_t position : order) {
    // Activations descend from here on, so the first one below the threshold ends the search. One
    // equal to the threshold is kept: {0.2, 0.9, 0.5} with threshold 0.5 gives positions 1 and 2.
    if (activations[position] < activation_threshold) {
      break;
    }
    if (neurons.size() >= max_count_to_return) {
      return neurons;
    }
    neurons.push_back(neuronAt(position));
  }
  // When no activation reached the threshold, the strongest entry stands in.
  if (return_at_least_one && neurons.empty() && len != 0) {
    neurons.push_back(neuronAt(order.front()));
  }
  return neurons;
}

// Returns a view into this vector's arrays, so it must not outlive them, and writes through it
// change this vector. Only whole chunks can be reached: length 10 with chunk size 4 has chunks 0
// and 1, and entries 8 and 9 belong to none. A chunk size of 0 gives an empty view.
VornVector VornVector::viewChunk(size_t chunk_idx, size_t chunk_size) const {
  // Compared by division so that a huge index or size cannot wrap around.
  if (chunk_size != 0 && chunk_idx >= len / chunk_size) {
    throw std::invalid_argument("Cannot access chunk " + std::to_string(chunk_idx) +
                                " with chunk size " + std::to_string(chunk_size) +
                                " in vector of length " + std::to_string(len) + ".");
  }
  // The check above bounds the end of the chunk by `len`, so neither this product nor the cast
  // below can overflow.
  size_t offset = chunk_idx * chunk_size;
  return VornVector(isDense() ? nullptr : active_neurons + offset, activations + offset,
                    hasGradients() ? gradients + offset : nullptr,
                    static_cast<uint32_t>(chunk_size));
}

void VornVector::sortActiveNeurons() {
  if (isDense()) {
    throw std::invalid_argument("Cannot sort the active neurons of a dense vector.");
  }
  std::vector<uint32_t> order(len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    // Entries with the same id are ordered by activation.
    return std::pair(active_neurons[a], activations[a]) <
           std::pair(active_neurons[b], activations[b]);
  });

  // Gradients travel with their entries, or they would belong to other
  // neurons after the sort.
  VornVector sorted(*this);
  // Reads come from the copy, because writing in place would overwrite entries still to be moved.
  for (uint32_t i = 0; i < len; i++) {
    active_neurons[i] = sorted.active_neurons[order[i]];
    activations[i] = sorted.activations[order[i]];
    if (gradients != nullptr) {
      gradients[i] = sorted.gradients[order[i]];
    }
  }
}

void VornVector::zeroOutGradients() {
  if (gradients != nullptr) {
    std::fill_n(gradients, len, 0.0F);
  }
}

std::string VornVector::toString() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

// Writes the length and both flags ahead of the arrays, since load needs them to know which arrays
// follow and how long they are. Changing the order or a field's width makes existing files
// unreadable.
void VornVector::save(cereal::BinaryOutputArchive& archive) const {
  uint8_t is_sparse = isDense() ? 0 : 1;
  uint8_t has_gradients = hasGradients() ? 1 : 0;
  archive(len, is_sparse, has_gradients);
  if (is_sparse) {
    archive(cereal::binary_data(active_neurons, len * sizeof(uint32_t)));
  }
  archive(cereal::binary_data(activations, len * sizeof(float)));
  if (has_gradients) {
    archive(cereal::binary_data(gradients, len * sizeof(float)));
  }
}

void VornVector::load(ar::CheckedInputArchive<false>& archive) {
  uint32_t loaded_len;
  uint8_t is_sparse;
  uint8_t has_gradients;
  archive(loaded_len, is_sparse, has_gradients);
  // Read as bytes and not as bool, so that a value such as 2 can be seen and refused.
  if (is_sparse > 1 || has_gradients > 1) {
    throw std::runtime_error(
        "Corrupt archive: a vector's sparse and gradient flags must be 0 or 1 "
        "but found " +
        std::to_string(is_sparse) + " and " + std::to_string(has_gradients) + ".");
  }
  // Ids, activations and gradients all take 4 bytes per entry: a sparse vector with gradients
  // needs 3 * 4 = 12, a dense one without them 4. The count is checked before a length from the
  // file decides an allocation.
  uint64_t arrays = 1 + is_sparse + has_gradients;
  archive.checkCount(loaded_len, arrays * sizeof(float));

  // Read into a separate vector so a failed read leaves this one unchanged.
  VornVector loaded = allocate(loaded_len, is_sparse, true, has_gradients);
  if (is_sparse) {
    archive(cereal::binary_data(loaded.active_neurons, loaded_len * sizeof(uint32_t)));
  }
  archive(cereal::binary_data(loaded.activations, loaded_len * sizeof(float)));
  if (has_gradients) {
    archive(cereal::binary_data(loaded.gradients, loaded_len * sizeof(float)));
  }
  *this = std::move(loaded);
}

// Dense vectors print as [0.5, 1] and sparse ones as [(3, 0.5), (7, 1)]; gradients are left out,
// and numbers follow the stream's own formatting.
std::ostream& operator<<(std::ostream& out, const VornVector& vector) {
  out << "[";
  for (uint32_t i = 0; i < vector.len; i++) {
    if (i > 0) {
      out << ", ";
    }
    if (vector.isDense()) {
      out << vector.activations[i];
    } else {
      out << "(" << vector.active_neurons[i] << ", " << vector.activations[i] << ")";
    }
  }
  out << "]";
  return out;
}

}  // namespace kestrin
