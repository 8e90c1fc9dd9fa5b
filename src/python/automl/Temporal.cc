// `vorn.temporal`: the configurations that say how a column is tracked over
// time for each value of a tracking key.

#include <pybind11/pybind11.h>

#include <string>

#include "automl/types/TemporalConfig.h"
#include "python/Registrations.h"
#include "python/common/DeclaredClasses.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using TemporalConfigClass = py::class_<automl::TemporalConfig>;

// The raw string opens with a line break, so by default the text starts below the signature
// pybind11 puts in front of it.
constexpr const char* kTemporalCategoricalDoc = R"(
Tracks the last few values of a categorical column for each tracking id.

Args:
    column_name (str): The tracked column.
    track_last_n (int): How many of the last categorical values are tracked
        per tracking id.
    column_known_during_inference (bool): Optional, defaults to False.
        Whether the tracked value is known at inference time.
    use_metadata (bool): Optional, defaults to False. Whether to use the
        metadata of the N tracked items, when the column's categorical type
        has a metadata description; ignored otherwise.

The tracked values form a set: with track_last_n=5 the last five values are
captured, not their order. One column may be tracked several times, for
example once for a short trend and once for a long one.

Example:
    >>> vorn.temporal.categorical(column_name="movie_id", track_last_n=20)
)";

constexpr const char* kTemporalNumericalDoc = R"(
Tracks the sums of a numerical column over the recent past for each tracking
id.

Args:
    column_name (str): The tracked column.
    history_length (int): How far to look back, in units of the time
        granularity given to the model constructor.
    column_known_during_inference (bool): Optional, defaults to False.
        Whether the tracked value is known at inference time.

One column may be tracked several times, for example once for a short trend
and once for a long one.

Example:
    >>> vorn.temporal.numerical(column_name="ad_spend", history_length=4)
)";

}  // namespace

// Must run before any function that names TemporalConfig is defined, and before
// defineTemporalModule, which takes the class held here. A second call while the class is still
// held fails as a double declaration.
void declareTemporalConfig(py::module_& vorn) {
  // The submodule does not exist yet, so its full name is built from the parent's: a parent named
  // "vorn" gives "vorn.temporal".
  declareClass<TemporalConfigClass>(vorn.attr("__name__").cast<std::string>() + ".temporal",
                                    "TemporalConfig", "Base class for temporal feature configs.");
}

// Runs once, after declareTemporalConfig: taking the declared class also removes it from the held
// ones, so a second run would find none and fail.
void defineTemporalModule(py::module_& vorn) {
  using automl::TemporalConfig;
  // def_submodule puts the parent's name in front, which yields the same "vorn.temporal" the class
  // was declared under; declaredClass compares the two and fails if they differ.
  auto temporal = vorn.def_submodule("temporal");

  // The returned class is not needed, since no members are added to it; the call matters for
  // placing it on the module. With no constructor bound here, calling TemporalConfig() from Python
  // raises TypeError.
  declaredClass<TemporalConfigClass>(temporal, "TemporalConfig");

  temporal.def("categorical", &TemporalConfig::categorical, py::arg("column_name"),
               py::arg("track_last_n"), py::arg("column_known_during_inference") = false,
               py::arg("use_metadata") = false, kTemporalCategoricalDoc);
  temporal.def("numerical", &TemporalConfig::numerical, py::arg("column_name"),
               py::arg("history_length"), py::arg("column_known_during_inference") = false,
               kTemporalNumericalDoc);
}

}  // namespace kestrin::python
