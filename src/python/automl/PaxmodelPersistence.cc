// The `Paxmodel` members around the model itself: explanation and class
// names, the underlying engine model and its flat parameters, saving,
// loading and pickling (one byte form for all three), the older MACH
// backend's upgrade, the functions over several models and the NER rules.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automl/pax/PAX.h"
#include "ner/NerLearnedTag.h"
#include "python/automl/PaxmodelDocs.h"
#include "python/automl/PaxmodelMembers.h"
#include "python/common/NumpyCopies.h"
#include "python/common/Pickle.h"
#include "python/vorn/ModelArrays.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using automl::pax::NerEntity;
using automl::pax::PAX;
using data::ner::NerLearnedTag;

// Tags are copied, so the model never shares a Python object's tag.
void addNerEntities(
    PAX& model,
    const std::vector<std::variant<std::string, std::shared_ptr<NerLearnedTag>>>& entities) {
  // The list is filled completely before the model sees any of it, so the model gets one call with
  // every entity in the order Python gave them.
  std::vector<NerEntity> copies;
  copies.reserve(entities.size());
  for (const auto& entity : entities) {
    if (const auto* name = std::get_if<std::string>(&entity)) {
      copies.emplace_back(*name);
    } else {
      // The variant has two alternatives, so whatever is not a name is a tag at index 1. The
      // dereference needs a non-null pointer: the binding casters refuse None even as a list
      // element, before this function runs.
      copies.emplace_back(std::make_shared<NerLearnedTag>(*std::get<1>(entity)));
    }
  }
  model.addNewEntityToModel(copies);
}

// The std::nullopt default is turned into Python's None while explain is being defined, which
// takes the optional caster from pybind11/stl.h.
void defineModelAccess(PaxmodelClass& paxmodel) {
  paxmodel
      .def("explain", &PAX::explain, py::arg("input_sample"),
           py::arg("target_class") = std::nullopt, paxmodel_docs::kExplain)
      // Positional only, although its docstring names the argument.
      .def("class_name", &PAX::className, paxmodel_docs::kClassName)
      .def("_get_model", &PAX::model)
      .def("_set_model", &PAX::setModel, py::arg("trained_model"))
      .def("model_dims", &PAX::modelDims)
      .def("text_dataset_config", &PAX::textDatasetConfig)
      .def("verify_can_distribute", &PAX::verifyCanDistribute);
}

// load is static, so Python calls it on the class with just a filename, while save and checkpoint
// act on an existing model and share one docstring.
void definePersistence(PaxmodelClass& paxmodel) {
  paxmodel.def("save", &PAX::save, py::arg("filename"), paxmodel_docs::kSave)
      .def("checkpoint", &PAX::checkpoint, py::arg("filename"), paxmodel_docs::kSave)
      .def_static("load", &PAX::load, py::arg("filename"), paxmodel_docs::kLoad)
      .def("get_parameters",
           [](const PAX& model) { return vorn::python::parametersToNumpy(*model.model()); })
      // Positional only.
      .def("set_parameters",
           [](PAX& model, const vorn::python::FloatArray& params) {
             // Both parameter functions reach the engine model through model(), so the array is
             // written into the object that get_parameters reads, and the PAX around it stays in
             // place.
             vorn::python::setParametersFromNumpy(*model.model(), params);
           })
      .def("is_v1", &PAX::isV1)
      .def("migrate_to_v2", &PAX::upgradeLegacyMach)
      .def(vorn::python::getPickleFunction<PAX>())
      .def("save_cpp_classifier", &PAX::saveCppClassifier, py::arg("save_path"));
}

// These are static because they take their models as an ordinary list argument, or, for the table
// size estimate, no model at all. Omitting top_k or sparsity passes an empty optional.
void defineMultiModelFunctions(PaxmodelClass& paxmodel) {
  paxmodel
      .def_static("parallel_inference", &PAX::parallelInference, py::arg("models"),
                  py::arg("batch"), py::arg("sparse_inference") = false,
                  py::arg("top_k") = std::nullopt)
      .def_static("label_probe_multiple_shards", &PAX::labelProbeMultipleShards, py::arg("shards"),
                  py::arg("batch"), py::arg("sparse_inference") = false,
                  py::arg("top_k") = std::nullopt)
      .def_static("label_probe_multiple_mach", &PAX::labelProbeMultipleMach, py::arg("models"),
                  py::arg("batch"), py::arg("sparse_inference") = false,
                  py::arg("top_k") = std::nullopt)
      .def_static("estimate_hash_table_size", &PAX::estimateHashTableSize, py::arg("output_dim"),
                  py::arg("sparsity") = std::nullopt);
}

// addNerEntities is a free function whose first parameter is the model, which pybind11 fills with
// self, so Python calls it like a method.
void defineNerRules(PaxmodelClass& paxmodel) {
  paxmodel.def("add_ner_rule", &PAX::addNewRule, py::arg("rule_name"))
      .def("add_ner_entities", &addNerEntities, py::arg("entities"));
}

}  // namespace

// pybind11 writes each signature as the function is defined, so NerLearnedTag must already be
// registered or declared here; otherwise add_ner_entities would show its C++ name.
void definePersistenceAndModelAccess(PaxmodelClass& paxmodel) {
  defineModelAccess(paxmodel);
  definePersistence(paxmodel);
  defineMultiModelFunctions(paxmodel);
  defineNerRules(paxmodel);
}

}  // namespace kestrin::python
