/*
 * Adds the logging submodule, thin bindings that hand Python's calls straight to the library's own
 * logger functions, so Python configures and writes to the same logger as native code.
 */
#include "utils/Logging.h"

#include "python/Registrations.h"

namespace py = pybind11;

namespace kestrin::python {

void defineLoggingModule(py::module_& module) {
  auto logging_module = module.def_submodule("logging");

  // pybind11 turns the defaults into Python objects when the function is defined, so a later call
  // without arguments gets those same values: standard error on, no file, level info and a flush
  // every 10 seconds.
  logging_module.def("setup", &logging::setup, py::arg("log_to_stderr") = true,
                     py::arg("path") = "", py::arg("level") = "info",
                     py::arg("pattern") = logging::kDefaultPattern, py::arg("flush_interval") = 10,
                     R"pbdoc(
Configure the library's logger, replacing any earlier configuration.

Args:
    log_to_stderr (bool): Whether to print logs to standard error.
    path (str): File to append logs to. An empty path means no file log.
    level (str): The highest level of detail to print. One of trace, debug,
        info, warn, critical, error and off. Defaults to info.
    pattern (str): A pattern string in the logging library's custom-formatting
        syntax.
    flush_interval (int): Interval in seconds at which logs are flushed while
        in operation.
)pbdoc");

  // The functions from here on are bound without argument names, so Python must pass the message
  // by position.
  logging_module.def("critical", &logging::critical, "Write to logs with level critical.");
  logging_module.def("error", &logging::error, "Write to logs with level error.");
  logging_module.def("warn", &logging::warn, "Write to logs with level warn.");
  logging_module.def("info", &logging::info, "Write to logs with level info.");
  logging_module.def("debug", &logging::debug, "Write to logs with level debug.");
  logging_module.def("trace", &logging::trace, "Write to logs with level trace.");
  logging_module.def("flush", &logging::flush, "Force a flush on the logger.");
}

}  // namespace kestrin::python
