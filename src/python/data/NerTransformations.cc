// The named-entity classes of `data.transformations`: the feature switches,
// the tags with their post-prediction checks, and the token expansion of
// sentences.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/transformations/Transformation.h"
#include "ner/Candidates.h"
#include "ner/NerLearnedTag.h"
#include "ner/NerTag.h"
#include "ner/features/FeatureEnhancementConfig.h"
#include "ner/features/NerTokenFromStringArray.h"
#include "python/Registrations.h"

namespace kestrin::python {
namespace {

// A set argument that takes a Python set only: a frozenset or any other
// iterable matches no overload.
template <class T>
struct PlainSet {
  // Filled by the caster below and moved out by the NERLearnedTag constructor, so the Python set
  // itself is not kept.
  std::unordered_set<T> items;
};

}  // namespace
}  // namespace kestrin::python

namespace pybind11::detail {

template <class T>
struct type_caster<kestrin::python::PlainSet<T>> {
  // Signatures show `Set[...]` with the element's own name inside, which tells Python callers that
  // a set is wanted.
  PYBIND11_TYPE_CASTER(kestrin::python::PlainSet<T>,
                       const_name("Set[") + make_caster<T>::name + const_name("]"));

  bool load(handle source, bool convert) {
    // PySet_Check accepts set and its subclasses and fails for a frozenset. The constructor that
    // uses this type has one overload, so a refusal here ends in a TypeError.
    if (!PySet_Check(source.ptr())) {
      return false;
    }
    make_caster<std::unordered_set<T>> items;
    // The elements must convert as well. For a PlainSet<char> each one has to be a one-character
    // string.
    if (!items.load(source, convert)) {
      return false;
    }
    value.items = cast_op<std::unordered_set<T>&&>(std::move(items));
    return true;
  }
};

}  // namespace pybind11::detail

namespace py = pybind11;

namespace kestrin::python {

void defineNerFeatureConfig(py::module_& transformations) {
  using data::FeatureEnhancementConfig;
  // The seven switches are all bools matched by position, so the names must follow the order of
  // the constructor's parameters. Two swapped names would still compile and would set the wrong
  // switches. None has a default, so callers must give all seven.
  py::class_<FeatureEnhancementConfig, std::shared_ptr<FeatureEnhancementConfig>>(
      transformations, "NerFeatureConfig")
      .def(py::init<bool, bool, bool, bool, bool, bool, bool>(), py::arg("names"),
           py::arg("location_features"), py::arg("organization_features"), py::arg("case_features"),
           py::arg("numerical_features"), py::arg("emails"), py::arg("phone_numbers"));
}

void defineNerTags(py::module_& transformations) {
  using data::ner::NerLearnedTag;
  using data::ner::NerTag;
  // Registered without a constructor, so Python cannot create a bare NerTag. It must come before
  // NERLearnedTag, which names it as its base.
  py::class_<NerTag, data::ner::NerTagPtr>(transformations, "NerTag");
  py::class_<NerLearnedTag, NerTag, std::shared_ptr<NerLearnedTag>>(transformations,
                                                                    "NERLearnedTag")
      .def(py::init([](std::string tag, const std::string& supported_type,
                       uint32_t consecutive_tags_required, PlainSet<char> special_characters,
                       PlainSet<uint32_t> invalid_sizes,
                       std::optional<std::string> validation_pattern) {
             // A lambda is needed because the native constructor takes plain sets, which have to
             // be moved out of their PlainSet wrappers. The empty default sets are Python objects
             // made once and reused, but each call converts them into new native sets, so nothing
             // carries over between tags.
             return std::make_shared<NerLearnedTag>(
                 std::move(tag), supported_type, consecutive_tags_required,
                 std::move(special_characters.items), std::move(invalid_sizes.items),
                 std::move(validation_pattern));
           }),
           py::arg("tag"), py::arg("supported_type") = "all",
           py::arg("consecutive_tags_required") = 1, py::arg("special_characters") = py::set(),
           py::arg("invalid_sizes") = py::set(), py::arg("validation_pattern") = py::none())
      // The tags arrive as a converted copy, so the caller's lists stay as
      // they were.
      .def(
          "process_tags",
          [](const NerLearnedTag& tag, data::ner::SentenceCandidates sentence_tags,
             const std::vector<std::string>& tokens) {
            // processTags changes its first argument in place, which here is the converted copy.
            // Python callers must therefore use the returned candidates, as the list they passed
            // in does not show the result.
            tag.processTags(sentence_tags, tokens);
            return sentence_tags;
          },
          py::arg("sentence_tags"), py::arg("tokens"));
}

void defineNerTokenFromStringArray(py::module_& transformations) {
  using data::NerTokenFromStringArray;
  // The last two arguments accept None but have no default, so a caller without targets must still
  // pass both. The first four are all strings matched by position, so their names must keep the
  // constructor's order. Labels are uint32, so a dict with a negative label is refused when the
  // arguments are converted.
  py::class_<NerTokenFromStringArray, data::Transformation,
             std::shared_ptr<NerTokenFromStringArray>>(transformations, "NerTokenFromStringArray")
      .def(py::init<std::string, std::string, std::string, std::string, std::optional<std::string>,
                    std::optional<std::unordered_map<std::string, uint32_t>>>(),
           py::arg("source_column"), py::arg("token_column"), py::arg("token_next_column"),
           py::arg("token_previous_column"), py::arg("target_column"), py::arg("tag_to_label"));
}

}  // namespace kestrin::python
