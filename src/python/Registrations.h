#pragma once

#include <pybind11/pybind11.h>

// The registration function of each submodule, in the order the entry point
// runs them.
namespace kestrin::python {

// `vorn.nn.Model` and `vorn.nn.Tensor`, which functions of `data` name
// before `vorn` is registered (python/common/DeclaredClasses.h).
void declareNnClasses(pybind11::module_& module);

void defineLoggingModule(pybind11::module_& module);
void defineDatasetModule(pybind11::module_& module);
void defineTelemetryModule(pybind11::module_& module);
void defineDataModule(pybind11::module_& data);
void defineHashingModule(pybind11::module_& module);
void defineSearchModule(pybind11::module_& module);

// Registrations on the `vorn` submodule. `types.ColumnType` and
// `temporal.TemporalConfig` are declared ahead for `Paxmodel`.
void defineNnModule(pybind11::module_& vorn);
void defineTrainModule(pybind11::module_& vorn);
void defineCompressionModule(pybind11::module_& vorn);
void defineGenerativeModule(pybind11::module_& vorn);
void defineNerModule(pybind11::module_& vorn);
void declareColumnType(pybind11::module_& vorn);
void declareTemporalConfig(pybind11::module_& vorn);
void definePaxmodelClasses(pybind11::module_& vorn);
void definePretrainedBase(pybind11::module_& vorn);
void defineMachRetrieverClasses(pybind11::module_& vorn);
void defineTypesModule(pybind11::module_& vorn);
void defineTemporalModule(pybind11::module_& vorn);

// Registrations on `data`, called by its own registration; `columns.Column`
// is declared ahead for `ColumnMap`.
void declareColumn(pybind11::module_& data);
void defineColumnsModule(pybind11::module_& data);
void defineTransformationsModule(pybind11::module_& data);
void defineIterators(pybind11::module_& data);
void defineLoading(pybind11::module_& data);

// Registrations on `data.transformations`, called by its own registration.
void defineNerFeatureConfig(pybind11::module_& transformations);
void defineNerTags(pybind11::module_& transformations);
void defineNerTokenFromStringArray(pybind11::module_& transformations);

// Registrations on `vorn.nn`, called by its own registration.
void defineOptimizersModule(pybind11::module_& nn);

}  // namespace kestrin::python
