// Test-only module: builds small engine models and ops and runs the model
// and op dictionary conversions on them, which the extension offers to
// native callers only.

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/loss/EuclideanContrastive.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/ops/parameterized/Switch.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "python/dictionaries/ModelDictionary.h"
#include "python/dictionaries/OpConverters.h"

namespace py = pybind11;
namespace vorn = kestrin::vorn;
using vorn::ComputationList;
using vorn::ComputationPtr;
using vorn::OpPtr;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Ids = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;

// Returns the first converter whose type name matches exactly, by reference and without handing
// over ownership. An unknown name reaches Python as a ValueError, pybind11's translation of
// std::invalid_argument.
const vorn::python::OpConverter& converter(const std::string& type) {
  for (const auto& candidate : vorn::python::opConverters()) {
    if (candidate->opType() == type) {
      return *candidate;
    }
  }
  throw std::invalid_argument("no converter " + type);
}

// A batch given as a dense rows x dim array, or as (ids, values) arrays of
// rows x nonzeros.
vorn::TensorPtr toTensor(const py::handle& batch, uint32_t dim) {
  // Only a real tuple selects the sparse form. A list of two arrays is not a tuple and goes to the
  // dense branch.
  if (py::isinstance<py::tuple>(batch)) {
    // The cast may build converted arrays, for example when the ids arrive as int64. `ids` owns
    // them, so it must outlive the references and raw pointers taken from it below.
    auto ids = batch.cast<std::tuple<Ids, Floats>>();
    const Ids& indices = std::get<0>(ids);
    const Floats& values = std::get<1>(ids);
    // The column count of the ids is the nonzeros per row: ids of shape 2 x 3 with `dim` 10 give 2
    // rows of 3 nonzeros each in dimension 10.
    return vorn::Tensor::fromArray(indices.data(), values.data(), indices.shape(0), dim,
                                   indices.shape(1), false);
  }
  auto values = batch.cast<Floats>();
  // Only the row count comes from the array. `dim` serves as both the dimension and the values per
  // row, so the array must have exactly `dim` columns.
  return vorn::Tensor::fromArray(nullptr, values.data(), values.shape(0), dim, dim, false);
}

// Pairs batches with computations by position, each computation supplying the dimension of its
// batch. The loop runs over the computations, so surplus batches are ignored, while a list that is
// too short raises an IndexError.
vorn::TensorList toTensors(const py::list& batches, const ComputationList& computations) {
  vorn::TensorList tensors;
  for (size_t i = 0; i < computations.size(); i++) {
    tensors.push_back(toTensor(batches[i], computations[i]->dim()));
  }
  return tensors;
}

// Runs a forward pass with sparsity off and returns one new array per model output, in the model's
// output order. The rows are copied because the tensors belong to the model and the next batch
// overwrites them.
py::list predict(vorn::Model& model, const py::list& inputs) {
  py::list outputs;
  for (const auto& output : model.forward(toTensors(inputs, model.inputs()), false)) {
    py::array_t<float> rows({output->batchSize(), static_cast<size_t>(output->dim())});
    for (size_t row = 0; row < output->batchSize(); row++) {
      const auto& vector = output->getVector(row);
      // Activation i lands in column i, which is right only for a dense vector, whose position is
      // its neuron id. The pass above therefore has to run without sparsity.
      std::copy_n(vector.activations, vector.len, rows.mutable_data(row, 0));
    }
    outputs.append(std::move(rows));
  }
  return outputs;
}

// Makes one full training step. The batch pass has to come first, since updateParameters applies
// what that pass accumulated.
void trainOnBatch(vorn::Model& model, const py::list& inputs, const py::list& labels,
                  float learning_rate) {
  model.trainOnBatch(toTensors(inputs, model.inputs()), toTensors(labels, model.labels()));
  model.updateParameters(learning_rate);
}

// Any kind other than "binary_cross_entropy" gives categorical cross entropy, so a misspelled name
// raises no error here.
vorn::LossPtr makeLoss(const std::string& kind, const ComputationPtr& output,
                       const ComputationPtr& label) {
  if (kind == "binary_cross_entropy") {
    return vorn::BinaryCrossEntropy::make(output, label);
  }
  return vorn::CategoricalCrossEntropy::make(output, label);
}

// Each loss is described by a (kind, output, label) tuple and built in list order. The
// computations in the tuples must be the same objects the model is wired from, because losses
// refer to them by pointer.
std::shared_ptr<vorn::Model> makeModel(
    const ComputationList& inputs, const ComputationList& outputs,
    const std::vector<std::tuple<std::string, ComputationPtr, ComputationPtr>>& losses,
    const ComputationList& additional_labels) {
  std::vector<vorn::LossPtr> made;
  for (const auto& [kind, output, label] : losses) {
    made.push_back(makeLoss(kind, output, label));
  }
  return vorn::Model::make(inputs, outputs, made, additional_labels,
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// `sampling` "random" picks random sampling, anything else the default for
// the sparsity.
OpPtr fullyConnected(uint32_t dim, uint32_t input_dim, float sparsity,
                     const std::string& activation, const std::string& sampling, bool use_bias,
                     uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions) {
  vorn::SamplingConfigPtr config;
  if (sampling == "random") {
    config = std::make_shared<vorn::RandomSamplingConfig>();
  }
  return vorn::FullyConnected::make(dim, input_dim, sparsity, activation, config, use_bias,
                                    rebuild_hash_tables, reconstruct_hash_functions);
}

// The returned pointer shares ownership with `op`. For any other kind of op the dynamic cast gives
// null, which becomes an exception here, so callers can dereference the result without a check.
std::shared_ptr<vorn::FullyConnected> asFullyConnected(const OpPtr& op) {
  auto fc = std::dynamic_pointer_cast<vorn::FullyConnected>(op);
  if (!fc) {
    throw std::invalid_argument("not a fully connected op");
  }
  return fc;
}

// Whether two layers use the very same hash function and table objects.
bool shareHashTables(const OpPtr& a, const OpPtr& b) {
  auto [fn_a, table_a] = asFullyConnected(a)->getHashTable();
  auto [fn_b, table_b] = asFullyConnected(b)->getHashTable();
  // Two null pointers compare equal, so without the leading null tests two layers that both lack
  // tables would count as sharing them.
  return fn_a && table_a && fn_a == fn_b && table_a == table_b;
}

// Two embeddings of two inputs compared by a loss no dictionary names.
std::shared_ptr<vorn::Model> contrastiveModel() {
  auto a = vorn::Input::make(4);
  auto b = vorn::Input::make(4);
  // The first argument is the output dimension and the second the input dimension, so the 4 here
  // must match the dimension of the inputs above.
  auto first = vorn::Embedding::make(3, 4, "linear", true)->apply(a);
  auto second = vorn::Embedding::make(3, 4, "linear", true)->apply(b);
  auto loss = vorn::EuclideanContrastive::make(first, second, vorn::Input::make(1), 1.0F);
  return vorn::Model::make({a, b}, {first, second}, {loss}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Gives one flat array per parameter buffer, in the order of op->parameters(). As copies they keep
// their values when the op is trained later, so a test can compare before and after.
py::list parameterCopies(const OpPtr& op) {
  py::list copies;
  for (const auto* values : op->parameters()) {
    py::array_t<float> copy(values->size());
    std::copy(values->begin(), values->end(), copy.mutable_data());
    copies.append(std::move(copy));
  }
  return copies;
}

// An op factory as one returning the base pointer, which Python knows.
template <class T, class... Args>
std::function<OpPtr(Args...)> asOp(std::shared_ptr<T> (*make)(Args...)) {
  // The factory pointer is captured by value, so the function stays valid after asOp returns. The
  // declared return type turns shared_ptr<T> into OpPtr; without it pybind11 would look for a
  // Python class for T, and this module registers only Op.
  return [make](Args... args) -> OpPtr { return make(std::forward<Args>(args)...); };
}

// Repacks the converter's result as a std::tuple, which pybind11 turns into a Python tuple. The
// ApplyFunc in it becomes a Python callable through pybind11/functional.h.
std::tuple<OpPtr, vorn::python::ApplyFunc> fromParams(const std::string& type,
                                                      const py::dict& params) {
  auto [op, apply] = converter(type).fromParams(params);
  return {op, apply};
}

}  // namespace

PYBIND11_MODULE(_kestrin_model_dicts, module) {
  // The hash functions in layer dictionaries are the extension's classes.
  py::module_::import("_kestrin");

  // module_local keeps this registration private to the module, so it does not clash with a class
  // another extension registers for the same C++ type. The shared_ptr holder matches the OpPtr
  // that the factories return.
  py::class_<vorn::Op, OpPtr>(module, "Op", py::module_local())
      .def_property_readonly("name", &vorn::Op::name)
      .def("parameters", &parameterCopies);

  py::class_<vorn::Computation, ComputationPtr>(module, "Computation", py::module_local())
      .def_property_readonly("name", &vorn::Computation::name)
      .def_property_readonly("dim", &vorn::Computation::dim)
      .def_property_readonly("op", &vorn::Computation::op)
      .def_property_readonly("inputs", &vorn::Computation::inputs);

  // `predict` and `train_on_batch` are the free functions above, whose first parameter, the model,
  // takes the place of self. `train_steps` can be written as well as read, so a test can set the
  // counter.
  py::class_<vorn::Model, std::shared_ptr<vorn::Model>>(module, "Model", py::module_local())
      .def("ops", &vorn::Model::ops)
      .def("inputs", &vorn::Model::inputs)
      .def("labels", &vorn::Model::labels)
      .def("outputs", &vorn::Model::outputs)
      .def("computation_order", &vorn::Model::computationOrder)
      .def_property("train_steps", &vorn::Model::trainSteps, &vorn::Model::setTrainSteps)
      .def("predict", &predict)
      .def("train_on_batch", &trainOnBatch);

  module.def("input", &vorn::Input::make);
  module.def("embedding", asOp(&vorn::Embedding::make));
  module.def("robez", asOp(&vorn::RobeZ::make));
  // The layer's dimension is taken from `gamma` alone, so `beta` must hold as many values.
  module.def("layer_norm", [](const Floats& gamma, const Floats& beta) -> OpPtr {
    return vorn::LayerNorm::make(gamma.data(), beta.data(), static_cast<uint32_t>(gamma.size()));
  });
  module.def("concatenate", asOp(&vorn::Concatenate::make));
  module.def("tanh", asOp(&vorn::Activation<vorn::TanhImpl>::make));
  module.def("relu", asOp(&vorn::Activation<vorn::ReluImpl>::make));
  module.def("apply",
             [](const OpPtr& op, const ComputationList& inputs) { return op->apply(inputs); });
  module.def("model", &makeModel, py::arg("inputs"), py::arg("outputs"), py::arg("losses"),
             py::arg("additional_labels") = ComputationList{});
  module.def("contrastive_model", &contrastiveModel);
  module.def("fully_connected", &fullyConnected, py::arg("dim"), py::arg("input_dim"),
             py::arg("sparsity") = 1.0F, py::arg("activation") = "relu",
             py::arg("sampling") = "default", py::arg("use_bias") = true,
             py::arg("rebuild_hash_tables") = 10, py::arg("reconstruct_hash_functions") = 100);
  // Sparsity 1, "relu", no sampling config, a bias, 10 and 100 repeat the defaults of
  // `fully_connected` above, so with equal dimensions the two differ in the number of layers only.
  module.def("switch", [](uint32_t n_layers, uint32_t dim, uint32_t input_dim) -> OpPtr {
    return vorn::Switch::make(n_layers, dim, input_dim, 1.0F, "relu", nullptr, true, 10, 100);
  });
  module.def("share_hash_tables", &shareHashTables);
  // Throws for an op that is not fully connected, as `share_hash_tables` does, rather than
  // answering false.
  module.def("hash_tables_frozen",
             [](const OpPtr& op) { return asFullyConnected(op)->kernel()->indexFrozen(); });

  // Lists the names in registry order. These are the strings that `to_params` and `from_params`
  // accept as `type`.
  module.def("converter_types", [] {
    std::vector<std::string> types;
    for (const auto& converter : vorn::python::opConverters()) {
      types.push_back(converter->opType());
    }
    return types;
  });
  module.def("to_params",
             [](const std::string& type, const OpPtr& op) { return converter(type).toParams(op); });
  module.def("from_params", &fromParams);
  module.def("model_to_dict", &vorn::python::modelToDict);
  module.def("model_from_dict", &vorn::python::modelFromDict);
}
