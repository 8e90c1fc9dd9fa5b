// The `vorn.nn` submodule: the optimiser factories, the model (saving,
// loading, pickling, optimiser and update settings, flat gradients) and
// tensors. Models come from loading, unpickling and the front ends that
// train them; Python does not assemble them from ops here.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/Model.h"
#include "engine/Tensor.h"
#include "python/Registrations.h"
#include "python/common/DeclaredClasses.h"
#include "python/common/Pickle.h"
#include "python/common/TensorNumpy.h"
#include "python/vorn/ModelArrays.h"
#include "vector/VornVector.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using vorn::Model;
using vorn::Tensor;
using vorn::TensorPtr;
using ModelClass = py::class_<Model, std::shared_ptr<Model>>;
using TensorClass = py::class_<Tensor, TensorPtr>;

// A (batch size, nonzeros) copy of one of the tensor's flat arrays, or None
// when the tensor has no such array; a batch of no rows has (0, nonzeros)
// arrays of those it holds.
template <class T>
py::object toMatrix(const Tensor& tensor, bool held, const T* data) {
  if (!tensor.nonzeros()) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not fixed.");
  }
  if (!held) {
    return py::none();
  }
  py::array_t<T> matrix({tensor.batchSize(), *tensor.nonzeros()});
  if (matrix.size() > 0) {
    std::memcpy(matrix.mutable_data(), data, matrix.nbytes());
  }
  return matrix;
}

// A copy, since the tensor's vectors may view its flat arrays.
VornVector vectorAt(const Tensor& tensor, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= tensor.batchSize()) {
    throw std::out_of_range("Invalid index " + std::to_string(index) +
                            " for tensor with batch size " + std::to_string(tensor.batchSize()) +
                            ".");
  }
  return tensor.getVector(index);
}

void defineNnModel(py::module_& nn) {
  declaredClass<ModelClass>(nn, "Model")
      .def("change_optimizer", &Model::changeOptimizer, py::arg("optimizer"))
      .def("disable_sparse_parameter_updates", &Model::disableSparseParameterUpdates)
      .def("get_gradients", &vorn::python::gradientsToNumpy)
      .def("set_gradients", &vorn::python::setGradientsFromNumpy, py::arg("new_values"))
      .def("num_params", &Model::numParams)
      .def("kestrin_version", &Model::version)
      .def("enable_sparse_parameter_updates", &Model::enableSparseParameterUpdates)
      .def("freeze_hash_tables", &Model::freezeHashTables,
           py::arg("insert_labels_if_not_found") = true)
      .def("unfreeze_hash_tables", &Model::unfreezeHashTables)
      .def("save", &Model::save, py::arg("filename"), py::arg("save_metadata") = true)
      .def("checkpoint", &Model::checkpoint, py::arg("filename"), py::arg("save_metadata") = true)
      .def_static("load", &Model::load, py::arg("filename"))
      .def(vorn::python::getPickleFunction<Model, &Model::saveStream, &Model::loadStream>());
}

void defineTensor(py::module_& nn) {
  declaredClass<TensorClass>(nn, "Tensor")
      .def(py::init([](const VornVector& vector, uint32_t dim) {
             return Tensor::convertVector(VornVector(vector), dim);
           }),
           py::arg("vector"), py::arg("dim"))
      .def(py::init(&vorn::python::sparseTensorFromNumpy), py::arg("indices"), py::arg("values"),
           py::arg("dense_dim"), py::arg("with_grad") = false)
      .def(py::init(&vorn::python::denseTensorFromNumpy), py::arg("values"),
           py::arg("with_grad") = false)
      .def("__getitem__", &vectorAt, py::arg("i"))
      .def("__len__", &Tensor::batchSize)
      .def_property_readonly("active_neurons",
                             [](const Tensor& tensor) {
                               return toMatrix(tensor, tensor.hasActiveNeurons(),
                                               tensor.activeNeuronsPtr());
                             })
      .def_property_readonly("activations",
                             [](const Tensor& tensor) {
                               return toMatrix(tensor, /* held= */ true, tensor.activationsPtr());
                             })
      .def_property_readonly("gradients", [](const Tensor& tensor) {
        return toMatrix(tensor, tensor.hasGradients(), tensor.gradientsPtr());
      });
}

}  // namespace

void declareNnClasses(py::module_& module) {
  const std::string nn = module.attr("__name__").cast<std::string>() + ".vorn.nn";
  declareClass<ModelClass>(nn, "Model");
  declareClass<TensorClass>(nn, "Tensor");
}

void defineNnModule(py::module_& vorn) {
  auto nn = vorn.def_submodule("nn");
  defineOptimizersModule(nn);
  defineNnModel(nn);
  defineTensor(nn);
}

}  // namespace kestrin::python
