// Test-only module: small engine models for the Python tests, with the batch
// passes and flat parameter arrays that `nn` itself does not offer. Tensors
// returned by `forward` belong to the model: the next batch overwrites them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>

#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Activation.h"
#include "engine/ops/Embedding.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "python/ModelArrays.h"

namespace py = pybind11;
namespace vorn = kestrin::vorn;

namespace {

vorn::ModelPtr modelOver(const vorn::ComputationPtr& input, const vorn::ComputationPtr& output) {
  auto labels = vorn::Input::make(output->dim());
  return vorn::Model::make({input}, {output}, {vorn::BinaryCrossEntropy::make(output, labels)},
                           {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Sigmoid outputs of a learned table over sparse ids: only the rows of a
// batch's ids get gradients, so sparse and dense updates differ.
vorn::ModelPtr embeddingModel(uint32_t input_dim, uint32_t dim) {
  auto input = vorn::Input::make(input_dim);
  auto output =
      vorn::Embedding::make(dim, input_dim, "sigmoid", /* use_bias= */ true)->apply(input);
  return modelOver(input, output);
}

vorn::ModelPtr parameterFreeModel(uint32_t dim) {
  auto input = vorn::Input::make(dim);
  return modelOver(input, vorn::Relu::make()->apply(input));
}

}  // namespace

PYBIND11_MODULE(_kestrin_models, module) {
  // The Model and Tensor classes these functions take and return.
  py::module_::import("_kestrin");

  module.def("embedding_model", &embeddingModel, py::arg("input_dim"), py::arg("dim"));
  module.def("parameter_free_model", &parameterFreeModel, py::arg("dim"));
  module.def("train_on_batch", &vorn::Model::trainOnBatch, py::arg("model"), py::arg("inputs"),
             py::arg("labels"));
  module.def("update_parameters", &vorn::Model::updateParameters, py::arg("model"),
             py::arg("learning_rate"));
  module.def(
      "forward",
      [](const vorn::ModelPtr& model, const vorn::TensorList& inputs) {
        return model->forward(inputs, /* use_sparsity= */ false);
      },
      py::arg("model"), py::arg("inputs"));
  module.def("get_parameters", &vorn::python::parametersToNumpy, py::arg("model"));
  module.def("set_parameters", &vorn::python::setParametersFromNumpy, py::arg("model"),
             py::arg("new_values"));
}
