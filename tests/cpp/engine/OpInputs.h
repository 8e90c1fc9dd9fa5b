#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FixedOp.h"
#include "engine/Computation.h"
#include "engine/ops/Input.h"
#include "engine/ops/Op.h"
#include "utils/random/Random.h"

namespace kestrin::vorn::testing {

// A computation standing for an upstream layer of fixed sparsity whose
// tensor holds `tensor`.
inline ComputationPtr source(const TensorPtr& tensor, const std::string& name) {
  auto computation = FixedOp::make(tensor->dim(), *tensor->nonzeros())->apply({});
  computation->setName(name);
  computation->setTensor(tensor);
  return computation;
}

// Inputs holding fixed rows, one row per sample, for driving an op without a
// model. Rows of one input have equal lengths; gradients start at zero unless
// `with_grad` is off.
inline ComputationPtr denseInput(const std::vector<std::vector<float>>& rows,
                                 const std::string& name = "x", bool with_grad = true) {
  const size_t dim = rows.at(0).size();
  std::vector<float> values;
  for (const auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
  }
  return source(Tensor::fromArray(nullptr, values.data(), rows.size(), dim, dim, with_grad), name);
}

inline ComputationPtr sparseInput(uint32_t dim, const std::vector<std::vector<uint32_t>>& ids,
                                  const std::vector<std::vector<float>>& rows,
                                  const std::string& name = "x", bool with_grad = true) {
  std::vector<uint32_t> flat_ids;
  std::vector<float> values;
  for (size_t i = 0; i < rows.size(); i++) {
    flat_ids.insert(flat_ids.end(), ids.at(i).begin(), ids.at(i).end());
    values.insert(values.end(), rows[i].begin(), rows[i].end());
  }
  return source(Tensor::fromArray(flat_ids.data(), values.data(), rows.size(), dim,
                                  rows.at(0).size(), with_grad),
                name);
}

// `batch_size` rows of `dim` distinct non-zero values, 0.1 or more apart and
// shuffled per row, so that small perturbations cross no kink of a maximum,
// a threshold or a ReLU.
inline std::vector<std::vector<float>> spreadRows(size_t batch_size, size_t dim, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<std::vector<float>> rows(batch_size);
  for (auto& row : rows) {
    for (size_t i = 0; i < dim; i++) {
      row.push_back(0.1F * (static_cast<float>(i) - dim / 2.0F + 0.5F));
    }
    random::shuffle(row.begin(), row.end(), engine);
  }
  return rows;
}

// The computation of `op` over `inputs`, named and with its tensor
// allocated for the inputs' batch size.
inline ComputationPtr applied(const std::shared_ptr<Op>& op, const ComputationList& inputs,
                              const std::string& name = "out") {
  auto computation = op->apply(inputs);
  computation->setName(name);
  computation->allocate(inputs.at(0)->tensor()->batchSize(), true);
  return computation;
}

inline void forwardAll(const ComputationPtr& computation) {
  for (size_t i = 0; i < computation->tensor()->batchSize(); i++) {
    computation->forward(i, true);
  }
}

inline std::vector<float> activationsOf(const ComputationPtr& computation, size_t sample = 0) {
  const VornVector& vector = computation->tensor()->getVector(sample);
  return {vector.activations, vector.activations + vector.len};
}

inline std::vector<float> gradientsOf(const ComputationPtr& computation, size_t sample = 0) {
  const VornVector& vector = computation->tensor()->getVector(sample);
  return {vector.gradients, vector.gradients + vector.len};
}

inline void setGradients(const ComputationPtr& computation, const std::vector<float>& gradients,
                         size_t sample = 0) {
  VornVector& vector = computation->tensor()->getVector(sample);
  std::copy(gradients.begin(), gradients.end(), vector.gradients);
}

inline std::string summaryOf(const ComputationPtr& computation) {
  std::ostringstream text;
  computation->summary(text);
  return text.str();
}

}  // namespace kestrin::vorn::testing
