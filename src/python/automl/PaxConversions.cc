#include "python/automl/PaxConversions.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "generative/PretrainedBase.h"
#include "python/common/NumpyCopies.h"
#include "python/common/TensorNumpy.h"
#include "python/vorn/MachOptions.h"

namespace py = pybind11;

namespace kestrin::automl::pax::python {

namespace {

using kestrin::python::getOptional;
using vorn::python::copyToNumpy;

// The keyword's value, converted when a backend reads it, with the binding
// layer's cast error for another type; a missing key or None is absent. The
// value is borrowed from the call's keyword dictionary, which outlives the
// native call, and the read takes the interpreter lock, which the call may
// have let go of.
template <class T>
CallOption<T> strictOption(const py::kwargs& kwargs, const char* key) {
  if (!kwargs.contains(key)) {
    return {};
  }
  const py::handle value = PyDict_GetItemString(kwargs.ptr(), key);
  return CallOption<T>::deferred([value]() -> std::optional<T> {
    py::gil_scoped_acquire lock;
    if (value.is_none()) {
      return std::nullopt;
    }
    return value.cast<T>();
  });
}

// The keyword's Python truth value (None false), read as strictOption reads;
// an object whose truth test raises gets the binding layer's cast error.
CallOption<bool> truthOption(const py::kwargs& kwargs, const char* key) {
  if (!kwargs.contains(key)) {
    return {};
  }
  const py::handle value = PyDict_GetItemString(kwargs.ptr(), key);
  return CallOption<bool>::deferred([value]() -> std::optional<bool> {
    py::gil_scoped_acquire lock;
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
      PyErr_Clear();
      return value.cast<bool>();
    }
    return truth == 1;
  });
}

// A lenient read never fails, so it may as well happen at once.
template <class T>
CallOption<T> lenientOption(const py::kwargs& kwargs, const char* key) {
  std::optional<T> value = getOptional<T>(kwargs, key);
  return value ? CallOption<T>(*value) : CallOption<T>();
}

template <class T>
const T& onlyValue(const std::vector<T>& values) {
  if (values.size() != 1) {
    throw std::runtime_error("A single-row result holds " + std::to_string(values.size()) +
                             " rows.");
  }
  return values.front();
}

// Python's own value of one item, or the list of all of them.
template <class T>
py::object oneOrList(const std::vector<T>& values, bool single) {
  return single ? py::cast(onlyValue(values)) : py::cast(values);
}

template <class T>
py::object oneOrArray(const std::vector<T>& values, bool single) {
  return single ? py::cast(onlyValue(values)) : copyToNumpy(values.data(), {values.size()});
}

py::dict entitySpan(const EntitySpan& span) {
  py::dict entity;
  entity["BeginOffset"] = span.begin_offset;
  entity["EndOffset"] = span.end_offset;
  entity["Score"] = span.score;
  entity["Type"] = span.type;
  return entity;
}

py::list sentenceSpans(const std::vector<EntitySpan>& spans) {
  py::list entities;
  for (const EntitySpan& span : spans) {
    entities.append(entitySpan(span));
  }
  return entities;
}

py::object entitySpans(const EntitySpans& result) {
  if (result.single) {
    return sentenceSpans(onlyValue(result.sentences));
  }
  py::list sentences;
  for (const auto& spans : result.sentences) {
    sentences.append(sentenceSpans(spans));
  }
  return sentences;
}

struct ResultToPython {
  py::object operator()(std::monostate) const { return py::none(); }
  py::object operator()(const vorn::History& history) const { return py::cast(history); }
  py::object operator()(const ClassIds& result) const {
    return oneOrArray(result.ids, result.single);
  }
  py::object operator()(Activations&& result) const {
    return vorn::python::activationsToNumpy(std::move(result));
  }
  py::object operator()(const Floats& result) const {
    return oneOrArray(result.values, result.single);
  }
  py::object operator()(const Texts& result) const {
    return oneOrList(result.values, result.single);
  }
  py::object operator()(const TokenTags& result) const {
    return oneOrList(result.sentences, result.single);
  }
  py::object operator()(const EntitySpans& result) const { return entitySpans(result); }
  py::object operator()(const ScoredTexts& result) const {
    return py::make_tuple(result.texts, result.scores);
  }
  py::object operator()(const ScoredIds& result) const {
    return oneOrList(result.rows, result.single);
  }
  py::object operator()(const IdLists& result) const {
    return oneOrList(result.rows, result.single);
  }
  py::object operator()(const Counts& result) const { return py::cast(result.values); }
};

}  // namespace

CallOptions callOptionsFromKwargs(const py::kwargs& kwargs) {
  CallOptions options;
  options.splade_config = strictOption<data::SpladeConfig>(kwargs, "splade_config");
  options.use_splade_in_validation = strictOption<bool>(kwargs, "use_splade_in_validation");
  options.top_k = strictOption<uint32_t>(kwargs, "top_k");
  options.threshold = lenientOption<float>(kwargs, "threshold");
  options.as_unicode = lenientOption<bool>(kwargs, "as_unicode");
  options.return_offsets = truthOption(kwargs, "return_offsets");
  return options;
}

PretrainedModel pretrainedModelFromPython(const py::object& pretrained_model) {
  if (pretrained_model.is_none()) {
    return std::monostate{};
  }
  return DeferredPretrainedModel{
      [pretrained_model] { return pretrained_model.cast<std::shared_ptr<PretrainedBase>>(); },
      [pretrained_model] { return pretrained_model.cast<std::shared_ptr<PAX>>(); }};
}

py::object resultToPython(BackendResult result) {
  return std::visit(ResultToPython{}, std::move(result));
}

}  // namespace kestrin::automl::pax::python
