#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>

#include "engine/Model.h"
#include "engine/Tensor.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"

namespace kestrin::automl::pax {

// Scores whole batches of a model made of an input, one embedding and one
// sigmoid output layer: every row's embedding by the model's own op, then
// all outputs of the batch as one dense product with the output layer's
// weights. The numbers are the model's dense inference, up to rounding, at
// a fraction of its cost for wide outputs, since the per-row matrix-vector
// products become one matrix-matrix product.
//
// The head reads the layer's arrays in place: it must not outlive a change
// of the model (a new model set on the backend), so it lives for one call.
class ClassificationHead {
 public:
  // A head when the model has exactly that shape (the exact op classes),
  // none for every other model.
  static std::optional<ClassificationHead> fromModel(const vorn::ModelPtr& model);

  // Refuses an output layer whose input is not the embedding's width, or
  // whose activation is not sigmoid.
  ClassificationHead(std::shared_ptr<vorn::Embedding> embedding,
                     std::shared_ptr<vorn::FullyConnected> output);

  // One dense row of the output's width per row of the first input.
  vorn::TensorPtr forward(const vorn::TensorList& inputs) const;

 private:
  using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  std::shared_ptr<vorn::Embedding> _embedding;
  // Keeps the layer, and so the two views, alive.
  std::shared_ptr<vorn::FullyConnected> _output;
  // One output neuron's weights per row.
  Eigen::Map<const RowMajorMatrix> _weights;
  Eigen::Map<const Eigen::RowVectorXf> _biases;
};

}  // namespace kestrin::automl::pax
