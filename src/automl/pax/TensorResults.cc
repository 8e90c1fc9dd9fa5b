/*
 * Copies a tensor's flat storage, or its top k entries per row, into a result that owns its
 * values. Both conversions first pass the same check for a fixed nonzero count and flat storage.
 */
#include "automl/pax/TensorResults.h"

#include <stdexcept>

namespace kestrin::automl::pax {

namespace {

void checkFlat(const vorn::Tensor& tensor) {
  // The count is an optional that tensorActivations dereferences, so it must be tested first.
  if (!tensor.nonzeros()) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not fixed.");
  }
  if (tensor.activationsPtr() == nullptr) {
    throw std::runtime_error("Cannot convert ragged tensor to numpy.");
  }
}

}  // namespace

Activations tensorActivations(const vorn::Tensor& tensor, bool single) {
  checkFlat(tensor);
  Activations result;
  result.rows = tensor.batchSize();
  result.width = *tensor.nonzeros();
  result.single = single;
  // Values lie row after row: 2 rows of 3 nonzeros copy 6 entries, and as many ids.
  const size_t count = static_cast<size_t>(result.rows) * result.width;
  result.values.assign(tensor.activationsPtr(), tensor.activationsPtr() + count);
  // A null pointer means a dense tensor, whose result carries no ids.
  if (const uint32_t* ids = tensor.activeNeuronsPtr()) {
    result.ids.emplace(ids, ids + count);
  }
  return result;
}

Activations tensorTopK(const vorn::Tensor& tensor, bool single, uint32_t k) {
  checkFlat(tensor);
  vorn::IndexValueArrays top = tensor.topKIndexValuePairs(k);
  Activations result;
  result.rows = tensor.batchSize();
  result.width = k;
  result.single = single;
  result.values = std::move(top.values);
  result.ids = std::move(top.indices);
  return result;
}

}  // namespace kestrin::automl::pax
