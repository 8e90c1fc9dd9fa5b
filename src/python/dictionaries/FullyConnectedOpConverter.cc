/*
 * Converts a fully connected op to a dictionary and back, including how it selects neurons.
 * Weights and biases travel as numpy arrays, while a hash table travels as a capsule around the
 * layer's own shared pointer. Rebuilding follows a fixed order: make the op, check shapes, load
 * parameters, then install the hash table and freeze it.
 */
#include "python/dictionaries/FullyConnectedOpConverter.h"

#include <typeinfo>

#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/sampling/RandomSampler.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "python/common/NumpyCopies.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

namespace {

using SampledHashTablePtr = std::shared_ptr<hashtable::SampledHashTable>;

// No Python class wraps a sampled hash table, so the dictionary holds the
// layer's own table in a capsule that only this converter reads back.
constexpr const char* kHashTableCapsule = "kestrin.vorn.SampledHashTable";

// The capsule owns a heap-allocated shared_ptr, and its destructor deletes that pointer, giving up
// one share. The table is shared, not copied, so it outlives the layer while the dictionary
// exists.
py::capsule hashTableCapsule(SampledHashTablePtr table) {
  return py::capsule(new SampledHashTablePtr(std::move(table)), kHashTableCapsule,
                     [](void* pointer) { delete static_cast<SampledHashTablePtr*>(pointer); });
}

SampledHashTablePtr hashTableFromCapsule(const py::handle& value) {
  // The type is tested before the name because reinterpret_borrow checks nothing, and the name
  // before the cast because a capsule carries only an untyped pointer.
  if (!py::isinstance<py::capsule>(value) ||
      py::reinterpret_borrow<py::capsule>(value).name() != std::string(kHashTableCapsule)) {
    throw py::type_error("Expected the hash table of a fully connected layer's dictionary.");
  }
  // Returns another share and leaves the capsule's own in place, so one dictionary can be read
  // repeatedly.
  return *py::reinterpret_borrow<py::capsule>(value).get_pointer<SampledHashTablePtr>();
}

}  // namespace

std::optional<py::dict> FullyConnectedOpConverter::toParams(const OpPtr& op) const {
  auto fc = std::dynamic_pointer_cast<FullyConnected>(op);
  if (!fc) {
    return std::nullopt;
  }
  const FullyConnectedLayer& kernel = *fc->kernel();
  size_t dim = fc->dim();
  size_t input_dim = fc->inputDim();
  py::dict params;
  params["type"] = opType();
  params["dim"] = dim;
  params["input_dim"] = input_dim;
  params["sparsity"] = kernel.sparsity();
  params["activation"] = activationFunctionToStr(kernel.activation());
  params["use_bias"] = kernel.useBias();
  params["weights"] = copyToNumpy(fc->weightsPtr(), {dim, input_dim});
  params["biases"] = copyToNumpy(fc->biasesPtr(), {dim});
  params["rebuild_hash_tables"] = fc->schedule().rebuildHashTables();
  params["reconstruct_hash_functions"] = fc->schedule().reconstructHashFunctions();

  auto [hash_fn, hash_table] = fc->getHashTable();
  const NeuronIndexPtr& index = kernel.neuronIndex();
  // Hashing and random sampling exclude each other here, and a layer with neither gets no sampling
  // key at all.
  if (hash_fn && hash_table) {
    params["hash_fn"] = hash_fn;
    params["hash_table"] = hashTableCapsule(std::move(hash_table));
    params["hash_table_frozen"] = kernel.indexFrozen();
  } else if (index && typeid(*index) == typeid(RandomSampler)) {
    // Reached only for an exact RandomSampler, not a subclass. The null test on index comes first
    // because typeid of a dereferenced null pointer throws.
    params["random_sampling"] = true;
  }
  return params;
}

std::pair<OpPtr, ApplyFunc> FullyConnectedOpConverter::fromParams(const py::dict& params) const {
  // A negative value or one above 4294967295 fails in this cast instead of wrapping.
  auto dim = params["dim"].cast<uint32_t>();
  auto input_dim = params["input_dim"].cast<uint32_t>();
  auto sparsity = params["sparsity"].cast<float>();
  auto activation = params["activation"].cast<std::string>();
  auto use_bias = params["use_bias"].cast<bool>();
  auto rebuild_hash_tables = params["rebuild_hash_tables"].cast<uint32_t>();
  auto reconstruct_hash_functions = params["reconstruct_hash_functions"].cast<uint32_t>();
  FloatArray weights = toFloatArray(params["weights"]);
  FloatArray biases = toFloatArray(params["biases"]);

  // Stays null unless the flag is present and true, so a missing key and False mean the same.
  SamplingConfigPtr sampling;
  if (params.contains("random_sampling") && params["random_sampling"].cast<bool>()) {
    sampling = std::make_shared<RandomSamplingConfig>();
  }
  auto fc = FullyConnected::make(dim, input_dim, sparsity, activation, sampling, use_bias,
                                 rebuild_hash_tables, reconstruct_hash_functions);
  // The output dimension comes first, the reverse of the embedding table: dim 3 and input_dim 5
  // need shape (3, 5).
  if (!hasShape(weights, {dim, input_dim})) {
    throw std::invalid_argument("Invalid shape for weights in FullyConnected op. Expected (" +
                                std::to_string(dim) + ", " + std::to_string(input_dim) + ").");
  }
  if (!hasShape(biases, {dim})) {
    throw std::invalid_argument("Invalid shape for biases in FullyConnected op. Expected (" +
                                std::to_string(dim) + ",).");
  }
  // The setters receive bare pointers with no length, so the shape checks above must come first.
  fc->setWeights(weights.data());
  fc->setBiases(biases.data());

  // Both keys are needed; one alone is ignored. When both are there, hash_table_frozen must be
  // too, or the lookup raises KeyError.
  if (params.contains("hash_fn") && params.contains("hash_table")) {
    fc->setHashTable(params["hash_fn"].cast<std::shared_ptr<hashing::HashFunction>>(),
                     hashTableFromCapsule(params["hash_table"]));
    if (params["hash_table_frozen"].cast<bool>()) {
      // Comes after setHashTable, so that the restored table is the one in place when freezing.
      fc->freezeHashTables(true);
    }
  }
  return {fc, getUnaryApplyFunc<FullyConnected>()};
}

}  // namespace kestrin::vorn::python
