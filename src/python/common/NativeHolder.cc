#include "python/common/NativeHolder.h"

#include <vector>

#include "python/common/ReleaseUnderLock.h"

namespace kestrin::python {

std::shared_ptr<void> ownerWithPythonObject(std::shared_ptr<void> object, pybind11::object self) {
  std::vector<pybind11::object> references{std::move(self)};
  void* raw = object.get();
  // Both references are dropped inside the call, so the deleter's own
  // destruction touches nothing. While the Python object lives it keeps the
  // native one, so only its release may destroy either.
  return std::shared_ptr<void>(
      raw, [object = std::move(object), references = std::move(references)](void*) mutable {
        object.reset();
        releaseUnderLock(references);
      });
}

}  // namespace kestrin::python
