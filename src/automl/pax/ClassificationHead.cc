/*
 * Recognises a model of input, embedding and sigmoid output, and scores a batch of its rows with
 * one matrix product. fromModel filters by shape and hands the two ops to the constructor, which
 * lays views over the output layer's arrays. forward then fills an embedding matrix row by row and
 * multiplies it with those views.
 */
#include "automl/pax/ClassificationHead.h"

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "engine/ActivationFunction.h"
#include "engine/ops/Input.h"
#include "utils/ParallelLoop.h"

namespace kestrin::automl::pax {

namespace {

// The exact class: a derived op may compute something else.
template <class Op>
std::shared_ptr<Op> exactly(const vorn::OpPtr& op) {
  // The null test comes first because typeid on a dereferenced null pointer throws. Once the types
  // are equal, the static cast cannot be wrong.
  if (!op || typeid(*op) != typeid(Op)) {
    return nullptr;
  }
  return std::static_pointer_cast<Op>(op);
}

vorn::ActivationFunction outputActivation(const vorn::FullyConnected& output) {
  return output.kernel()->activation();
}

}  // namespace

std::optional<ClassificationHead> ClassificationHead::fromModel(const vorn::ModelPtr& model) {
  const vorn::ComputationList computations = model->allComputations();
  if (computations.size() != 3 || !exactly<vorn::Input>(computations[0]->op())) {
    return std::nullopt;
  }
  auto embedding = exactly<vorn::Embedding>(computations[1]->op());
  auto output = exactly<vorn::FullyConnected>(computations[2]->op());
  if (!embedding || !output || outputActivation(*output) != vorn::ActivationFunction::Sigmoid) {
    return std::nullopt;
  }
  return ClassificationHead(std::move(embedding), std::move(output));
}

ClassificationHead::ClassificationHead(std::shared_ptr<vorn::Embedding> embedding,
                                       std::shared_ptr<vorn::FullyConnected> output)
    : _embedding(std::move(embedding)),
      _output(std::move(output)),
      _weights(_output->weightsPtr(), _output->dim(), _output->inputDim()),
      _biases(_output->biasesPtr(), _output->dim()) {
  // fromModel does not compare these widths, so a mismatch throws here instead of giving no head.
  if (_output->inputDim() != _embedding->dim()) {
    throw std::invalid_argument("Embedding dim must match input dim to classification head.");
  }
  if (outputActivation(*_output) != vorn::ActivationFunction::Sigmoid) {
    throw std::invalid_argument("Unsupported output activation function.");
  }
}

vorn::TensorPtr ClassificationHead::forward(const vorn::TensorList& inputs) const {
  const vorn::Tensor& rows = *inputs.at(0);
  const size_t num_rows = rows.batchSize();
  const size_t dim = _embedding->dim();
  const size_t num_outputs = _output->dim();

  RowMajorMatrix embeddings(num_rows, dim);
  // Each iteration writes only its own row, so the loop needs no lock.
  parallel::forEach(num_rows, [&](size_t row) {
    _embedding->forwardSample(rows.getVector(row), embeddings.row(row).data());
  });

  vorn::TensorPtr output = vorn::Tensor::dense(num_rows, num_outputs);
  // Without rows there is no vector 0 to take the array from.
  if (num_rows == 0) {
    return output;
  }
  // A dense tensor's rows are consecutive in one array.
  float* activations = output->getVector(0).activations;
  Eigen::Map<RowMajorMatrix> scores(activations, num_rows, num_outputs);
  // The product goes straight into the tensor's memory, which neither factor overlaps, as noalias
  // requires. With 32 rows, width 512 and 1000 outputs, 32x512 times 512x1000 gives 32x1000.
  scores.noalias() = embeddings * _weights.transpose();
  scores.rowwise() += _biases;
  vorn::applyActivation(vorn::ActivationFunction::Sigmoid, activations, num_rows * num_outputs);
  return output;
}

}  // namespace kestrin::automl::pax
