#include "python/ModuleInit.h"

#include "utils/InterpreterCompatibility.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

constexpr const char* kBuiltForPython =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

}  // namespace

PyObject* initializeModule(PyModuleDef* definition, const char* name,
                           const std::vector<Registration>& registrations) {
  if (auto mismatch = interpreterVersionMismatch(kBuiltForPython, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  try {
    py::detail::get_internals();
    auto module = py::module_::create_extension_module(name, nullptr, definition);
    for (const auto& registration : registrations) {
      registration(module);
    }
    return module.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

}  // namespace kestrin::python
