/*
 * Forwards each data source operation to the Python method with the matching snake_case name, and
 * converts its result back to the C++ return type.
 */
#include "python/dataset/PyDataSource.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "python/common/NativeHolder.h"

namespace py = pybind11;

namespace kestrin::dataset {

using Lines = std::optional<std::vector<std::string>>;
using Line = std::optional<std::string>;

// The override macros take the lock and name the base class unqualified.
Lines PyDataSource::nextBatch(size_t n) {
  // The casters from stl.h turn a Python None into an empty optional and a list of strings into
  // the vector.
  PYBIND11_OVERRIDE_PURE_NAME(Lines, DataSource, "next_batch", nextBatch, n);
}

// Like nextBatch, returns an empty optional for None.
Line PyDataSource::nextLine() {
  PYBIND11_OVERRIDE_PURE_NAME(Line, DataSource, "next_line", nextLine);
}

std::string PyDataSource::resourceName() {
  PYBIND11_OVERRIDE_PURE_NAME(std::string, DataSource, "resource_name", resourceName);
}

void PyDataSource::restart() { PYBIND11_OVERRIDE_PURE_NAME(void, DataSource, "restart", restart); }

std::shared_ptr<DataSource> PyDataSource::forNativeHolder(std::shared_ptr<DataSource> source) {
  return python::forNativeHolder<PyDataSource>(std::move(source));
}

}  // namespace kestrin::dataset
