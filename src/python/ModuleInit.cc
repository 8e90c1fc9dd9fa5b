#include "python/ModuleInit.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "utils/Exceptions.h"
#include "utils/Utf8Escape.h"
#include "utils/versions/InterpreterCompatibility.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

constexpr const char* kBuiltForPython =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// The same standard exception with another text, so that pybind11's own
// translation still picks the Python type.
[[noreturn]] void rethrowWithText(const std::exception& error, const std::string& text) {
  if (dynamic_cast<const std::invalid_argument*>(&error)) throw std::invalid_argument(text);
  if (dynamic_cast<const std::domain_error*>(&error)) throw std::domain_error(text);
  if (dynamic_cast<const std::length_error*>(&error)) throw std::length_error(text);
  if (dynamic_cast<const std::out_of_range*>(&error)) throw std::out_of_range(text);
  if (dynamic_cast<const std::range_error*>(&error)) throw std::range_error(text);
  if (dynamic_cast<const std::overflow_error*>(&error)) throw std::overflow_error(text);
  if (dynamic_cast<const std::bad_alloc*>(&error)) throw kestrin::exceptions::OutOfMemory(text);
  throw std::runtime_error(text);
}

// pybind11 passes an exception's text to Python as UTF-8; a text quoting
// bytes of a corrupt file (a stored class name, a token) would fail to
// decode and reach Python as UnicodeDecodeError, without the documented
// exception or its message. This runs before pybind11's own translation and
// hands it such an exception again with the bytes escaped; pybind11's own
// exception classes, whose texts the bindings write, pass unchanged.
void escapeUndecodableTexts(std::exception_ptr pending) {
  try {
    std::rethrow_exception(pending);
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::exception& error) {
    std::string text = kestrin::util::escapeInvalidUtf8(error.what());
    if (text == error.what()) {
      throw;
    }
    rethrowWithText(error, text);
  }
}

}  // namespace

PyObject* initializeModule(PyModuleDef* definition, const char* name,
                           const std::vector<Registration>& registrations) {
  if (auto mismatch = interpreterVersionMismatch(kBuiltForPython, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  try {
    py::detail::get_internals();
    static bool translator_registered = false;
    if (!translator_registered) {
      py::register_exception_translator(escapeUndecodableTexts);
      translator_registered = true;
    }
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
