// Test-only module: small engine models for the Python tests, with the batch
// passes and flat parameter arrays that `nn` itself does not offer. Tensors
// returned by `forward` belong to the model: the next batch overwrites them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "python/vorn/ModelArrays.h"

namespace py = pybind11;
namespace vorn = kestrin::vorn;

namespace {

vorn::ModelPtr modelOver(const vorn::ComputationPtr& input, const vorn::ComputationPtr& output,
                         const vorn::LossPtr& loss) {
  return vorn::Model::make({input}, {output}, {loss}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

vorn::ModelPtr sigmoidModel(const vorn::ComputationPtr& input, const vorn::ComputationPtr& output) {
  auto labels = vorn::Input::make(output->dim());
  return modelOver(input, output, vorn::BinaryCrossEntropy::make(output, labels));
}

// Sigmoid outputs of a learned table over sparse ids: only the rows of a
// batch's ids get gradients, so sparse and dense updates differ.
vorn::ModelPtr embeddingModel(uint32_t input_dim, uint32_t dim) {
  auto input = vorn::Input::make(input_dim);
  auto output =
      vorn::Embedding::make(dim, input_dim, "sigmoid", /* use_bias= */ true)->apply(input);
  return sigmoidModel(input, output);
}

vorn::ModelPtr parameterFreeModel(uint32_t dim) {
  auto input = vorn::Input::make(dim);
  return sigmoidModel(input, vorn::Relu::make()->apply(input));
}

// Two outputs over one input, for callers that require exactly one.
vorn::ModelPtr twoOutputModel(uint32_t dim) {
  auto input = vorn::Input::make(dim);
  auto first = vorn::Relu::make()->apply(input);
  auto second = vorn::Relu::make()->apply(input);
  auto first_labels = vorn::Input::make(dim);
  auto second_labels = vorn::Input::make(dim);
  return vorn::Model::make({input}, {first, second},
                           {vorn::BinaryCrossEntropy::make(first, first_labels),
                            vorn::BinaryCrossEntropy::make(second, second_labels)},
                           {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// A softmax layer over a dense input. Below sparsity 1 its neuron index
// returns at most 8 candidates a query (2 tables, buckets of 4), fewer than
// the active neurons as long as dim x sparsity > 8, so every label the
// index took in is among a query's active neurons.
vorn::ModelPtr fullyConnectedModel(uint32_t input_dim, uint32_t dim, float sparsity,
                                   uint32_t rebuild_hash_tables,
                                   uint32_t reconstruct_hash_functions) {
  auto sampling = std::make_shared<vorn::DWTASamplingConfig>(
      /* num_tables= */ 2, /* hashes_per_table= */ 2, /* range_pow= */ 6, /* binsize= */ 8,
      /* reservoir_size= */ 4, /* permutations= */ std::nullopt);
  auto input = vorn::Input::make(input_dim);
  auto output = vorn::FullyConnected::make(dim, input_dim, sparsity, "softmax", sampling,
                                           /* use_bias= */ true, rebuild_hash_tables,
                                           reconstruct_hash_functions)
                    ->apply(input);
  auto labels = vorn::Input::make(dim);
  return modelOver(input, output, vorn::CategoricalCrossEntropy::make(output, labels));
}

}  // namespace

PYBIND11_MODULE(_kestrin_models, module) {
  // The Model and Tensor classes these functions take and return.
  py::module_::import("_kestrin");

  module.def("embedding_model", &embeddingModel, py::arg("input_dim"), py::arg("dim"));
  module.def("parameter_free_model", &parameterFreeModel, py::arg("dim"));
  module.def("two_output_model", &twoOutputModel, py::arg("dim"));
  module.def("fully_connected_model", &fullyConnectedModel, py::arg("input_dim"), py::arg("dim"),
             py::arg("sparsity"), py::arg("rebuild_hash_tables"),
             py::arg("reconstruct_hash_functions"));
  module.def("train_on_batch", &vorn::Model::trainOnBatch, py::arg("model"), py::arg("inputs"),
             py::arg("labels"));
  module.def("update_parameters", &vorn::Model::updateParameters, py::arg("model"),
             py::arg("learning_rate"));
  module.def(
      "forward",
      [](const vorn::ModelPtr& model, const vorn::TensorList& inputs, bool use_sparsity) {
        return model->forward(inputs, use_sparsity);
      },
      py::arg("model"), py::arg("inputs"), py::arg("use_sparsity") = false);
  module.def("get_parameters", &vorn::python::parametersToNumpy, py::arg("model"));
  module.def("set_parameters", &vorn::python::setParametersFromNumpy, py::arg("model"),
             py::arg("new_values"));
}
