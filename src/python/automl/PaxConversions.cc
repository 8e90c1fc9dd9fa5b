#include "python/automl/PaxConversions.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "automl/types/DataTypes.h"
#include "generative/PretrainedBase.h"
#include "python/common/NumpyCopies.h"
#include "python/common/TensorNumpy.h"
#include "python/vorn/MachOptions.h"

namespace py = pybind11;

namespace kestrin::automl::pax::python {

namespace {

using kestrin::python::getOptional;
using vorn::python::copyToNumpy;

// The value of `key` converted to T, unless it is absent or None.
template <class T>
std::optional<T> present(const py::kwargs& kwargs, const char* key) {
  if (!kwargs.contains(key) || kwargs[key].is_none()) {
    return std::nullopt;
  }
  return kwargs[key].cast<T>();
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
  options.splade_config = present<data::SpladeConfig>(kwargs, "splade_config");
  options.use_splade_in_validation =
      present<bool>(kwargs, "use_splade_in_validation").value_or(false);
  options.top_k = present<uint32_t>(kwargs, "top_k");
  options.threshold = getOptional<float>(kwargs, "threshold");
  options.as_unicode = getOptional<bool>(kwargs, "as_unicode");
  options.return_offsets = present<bool>(kwargs, "return_offsets").value_or(false);
  return options;
}

PretrainedModel pretrainedModelFromPython(const py::handle& pretrained_model,
                                          const DataTypePtr& target_type) {
  if (pretrained_model.is_none()) {
    return std::monostate{};
  }
  if (py::isinstance<PretrainedBase>(pretrained_model)) {
    return pretrained_model.cast<std::shared_ptr<PretrainedBase>>();
  }
  if (py::isinstance<PAX>(pretrained_model) || asTokenTags(target_type)) {
    return pretrained_model.cast<std::shared_ptr<PAX>>();
  }
  return pretrained_model.cast<std::shared_ptr<PretrainedBase>>();
}

py::object resultToPython(BackendResult result) {
  return std::visit(ResultToPython{}, std::move(result));
}

}  // namespace kestrin::automl::pax::python
