#pragma once

// Every shared pointer a checked archive reads, plain or polymorphic, goes
// through finishSharedPointerLoad: cereal's own pointer load is replaced for
// the checked archives below, and polymorphic loads reach it through the
// binding of the stored class. So no loader can take a stored reference
// without the type and cycle checks of SharedPointerRecords.

#include <cereal/access.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>
#include <cereal/types/memory.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "archive/CheckedInputArchive.h"

namespace kestrin::ar {

// Finishes reading a shared pointer whose id has been read, which a body
// that looks at its first four bytes to tell its layout apart calls itself.
// A first occurrence (top bit set) creates and registers the object and
// reads its body; any other id refers to an object read before, which must
// be a T (or derive from it) and be complete, and 0 to none.
template <class T, class BinaryArchive>
void finishSharedPointerLoad(BinaryArchive& archive, uint32_t id, std::shared_ptr<T>& pointer) {
  if constexpr (requires { archive.sharedPointers(); }) {
    static_assert(!cereal::traits::has_load_and_construct<T, BinaryArchive>::value,
                  "Stored classes are default-constructed and then read.");
    if (!(id & cereal::detail::msb_32bit)) {
      pointer = archive.sharedPointers().template reference<T>(id);
      return;
    }
    const uint32_t stored_id = id & ~cereal::detail::msb_32bit;
    using Stored = std::remove_const_t<T>;
    std::shared_ptr<Stored> object(cereal::access::construct<Stored>());
    archive.sharedPointers().add(stored_id, object);
    archive(*object);
    archive.sharedPointers().finish(stored_id);
    pointer = std::move(object);
  } else {
    // cereal's unchecked input archives never read stored bytes.
    throw std::logic_error("Stored bytes are read only through the checked archives.");
  }
}

template <class T, bool kPortable>
void CEREAL_LOAD_FUNCTION_NAME(CheckedInputArchive<kPortable>& archive,
                               cereal::memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  uint32_t id;
  archive(id);
  finishSharedPointerLoad(archive, id, wrapper.ptr);
}

}  // namespace kestrin::ar
