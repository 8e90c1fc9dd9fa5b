#pragma once

// A polymorphic unique pointer names its stored class by a string from the
// bytes. cereal builds and reads an object of that class first and casts it
// to the pointer's type afterwards; when the class does not derive from that
// type the cast throws, and the object it has already let go of is never
// freed. So for the checked archives the stored class is checked against
// the pointer's type before anything is built: a refused class costs no
// memory and no time reading its body. Every unique pointer a checked
// archive reads, plain or polymorphic, goes through the loads below.

#include <cereal/access.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>
#include <cereal/details/polymorphic_impl.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "archive/CheckedInputArchive.h"
#include "archive/SharedPointerRecords.h"

namespace kestrin::ar {

// Refuses, before an object of class `stored` is built, a stored class that
// cereal could not cast to the requested pointer type `base`.
inline void checkStoredClass(const std::type_info& base, const std::type_info& stored) {
  if (!cereal::detail::PolymorphicCasters::lookup_if_exists(base, stored).first) {
    throw std::runtime_error("Corrupt archive: a pointer to " + typeName(base) +
                             " refers to an object of type " + typeName(stored) + ".");
  }
}

// The body of a unique pointer whose class is known here: the presence byte,
// then the object. Reached directly for a plain pointer, and through the
// binding of the stored class for a polymorphic one, which requested its
// base first.
template <class T, class D, bool kPortable>
void CEREAL_LOAD_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive,
                               cereal::memory_detail::PtrWrapper<std::unique_ptr<T, D>&>& wrapper) {
  static_assert(!cereal::traits::has_load_and_construct<T, CheckedInputArchive<kPortable>>::value,
                "Stored classes are default-constructed and then read.");
  if (const std::type_info* base = archive.takeRequestedBase()) {
    checkStoredClass(*base, typeid(T));
  }
  uint8_t present = 0;
  archive(present);
  if (present == 0) {
    wrapper.ptr.reset();
    return;
  }
  using Stored = std::remove_const_t<T>;
  std::unique_ptr<Stored, D> object(cereal::access::construct<Stored>());
  archive(*object);
  wrapper.ptr = std::move(object);
}

// A polymorphic unique pointer: the class name id (and on its first use the
// name), then the body of the named class, which must derive from T.
template <class T, class D, bool kPortable>
std::enable_if_t<std::is_polymorphic_v<T>> CEREAL_LOAD_FUNCTION_NAME(
    CheckedInputArchive<kPortable>& archive, std::unique_ptr<T, D>& pointer) {
  uint32_t name_id = 0;
  archive(name_id);
  // Stored as exactly T: no class name and no cast.
  if (cereal::polymorphic_detail::serialize_wrapper(archive, pointer, name_id)) {
    return;
  }
  if (name_id == 0) {
    pointer.reset();
    return;
  }
  const auto binding = cereal::polymorphic_detail::getInputBinding(archive, name_id);
  std::unique_ptr<void, cereal::detail::EmptyDeleter<void>> object;
  struct Request {
    CheckedInputArchive<kPortable>& archive;
    ~Request() { archive.requestBase(nullptr); }
  } request{archive};
  archive.requestBase(&typeid(T));
  binding.unique_ptr(&archive, object, typeid(T));
  pointer.reset(static_cast<T*>(object.release()));
}

}  // namespace kestrin::ar
