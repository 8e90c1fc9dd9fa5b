// Test-only module: the fields of the auto-model's column types and
// temporal configurations that Python cannot read.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "automl/types/DataTypes.h"
#include "automl/types/TemporalConfig.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

// Both kinds fill the same six keys, so a test can compare whole dictionaries. A field that the
// kind lacks gets a filler, 0 or False; read "kind" first to tell a filler from a real value.
py::dict temporalFields(const automl::TemporalConfig& config) {
  py::dict fields;
  if (config.isCategorical()) {
    const auto categorical = config.asCategorical();
    fields["kind"] = "categorical";
    fields["column_name"] = categorical.column_name;
    fields["track_last_n"] = categorical.track_last_n;
    fields["history_length"] = 0;
    fields["column_known_during_inference"] = categorical.column_known_during_inference;
    fields["use_metadata"] = categorical.use_metadata;
  } else {
    const auto numerical = config.asNumerical();
    fields["kind"] = "numerical";
    fields["column_name"] = numerical.column_name;
    fields["track_last_n"] = 0;
    fields["history_length"] = numerical.history_length;
    fields["column_known_during_inference"] = numerical.column_known_during_inference;
    fields["use_metadata"] = false;
  }
  return fields;
}

// Turns the tags into their names, in the order of tags(), so that Python receives plain strings.
std::vector<std::string> tagNames(const automl::TokenTagsDataType& type) {
  std::vector<std::string> names;
  for (const auto& tag : type.tags()) {
    names.push_back(automl::TokenTagsDataType::tagName(tag));
  }
  return names;
}

}  // namespace

PYBIND11_MODULE(_kestrin_automl_types, module) {
  // Importing the main module first registers the native types that the functions below take.
  // Without it pybind11 could not convert their arguments.
  py::module_::import("_kestrin");
  module.def("temporal_fields", &temporalFields);
  module.def("type_name", [](const automl::DataType& type) { return type.typeName(); });
  // Python sees the fields here and below by position only, so reordering a tuple silently changes
  // what its tests compare.
  module.def("categorical_fields", [](const automl::CategoricalDataType& type) {
    return py::make_tuple(type.nClasses(), type.type(), type.delimiter(), type.metadata());
  });
  module.def("numerical_fields", [](const automl::NumericalDataType& type) {
    return py::make_tuple(type.range(), type.granularity(), type.explicitGranularity());
  });
  module.def("text_fields", [](const automl::TextDataType& type) {
    return py::make_tuple(type.tokenizer(), type.lowercase());
  });
  module.def("sequence_fields", [](const automl::SequenceDataType& type) {
    return py::make_tuple(type.nClasses(), type.delimiter(), type.maxLength());
  });
  // Only the list of tags goes through tagNames; the default tag is passed on as defaultTag
  // returns it.
  module.def("token_tags_fields", [](const automl::TokenTagsDataType& type) {
    return py::make_tuple(tagNames(type), type.defaultTag());
  });
}
