#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "automl/pax/PAX.h"
#include "python/automl/PaxConversions.h"

// The groups of `vorn.Paxmodel` members beyond its constructor and its
// training and inference methods, each registered in its own source file.
namespace kestrin::python {

using PaxmodelClass = pybind11::class_<automl::pax::PAX, automl::pax::PAXPtr>;

// The methods that only extreme-classification models answer: documents and
// labels, decoding, output buckets, association, up-voting, balancing cold
// starts and the MACH index.
void defineDocumentMethods(PaxmodelClass& paxmodel);

// Explanation and class names, the underlying model, saving and loading, the
// flat parameters, the older MACH backend's upgrade, pickling, the standalone
// classifier export, the multi-model functions and the NER rules.
void definePersistenceAndModelAccess(PaxmodelClass& paxmodel);

// A member whose backend result Python receives converted.
template <class... Args>
auto converted(automl::pax::BackendResult (automl::pax::PAX::*member)(Args...)) {
  return [member](automl::pax::PAX& model, Args... args) {
    return automl::pax::python::resultToPython((model.*member)(std::forward<Args>(args)...));
  };
}

}  // namespace kestrin::python
