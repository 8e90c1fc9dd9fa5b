/*
 * Puts telemetry start and stop on a Python `telemetry` submodule, plus a `uuid` function that
 * reads the instance UUID afresh at each call.
 */
#include "utils/telemetry/Telemetry.h"

#include "python/Registrations.h"
#include "utils/random/Uuid.h"

namespace py = pybind11;

namespace kestrin::python {

void defineTelemetryModule(py::module_& module) {
  auto telemetry_module = module.def_submodule("telemetry");

  telemetry_module.def("start", &telemetry::start, py::arg("port") = telemetry::kDefaultPort);
  telemetry_module.def("stop", &telemetry::stop);
  telemetry_module.def("uuid", [] { return uuid::instanceUuid; });
}

}  // namespace kestrin::python
