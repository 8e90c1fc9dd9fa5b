#pragma once

#include <cereal/access.hpp>
#include <cereal/cereal.hpp>

#include <cstdint>
#include <memory>

namespace kestrin::ar {

// Finishes reading a plain (not polymorphic) shared pointer whose id the
// caller has already read, for a body that must look at its first four bytes
// to tell its layout apart. The steps are those of cereal's own load: a
// first occurrence (top bit set) creates and registers the object and reads
// its body; any other id refers to an object read before, 0 to none.
template <class T, class BinaryArchive>
void finishSharedPointerLoad(BinaryArchive& archive, uint32_t id, std::shared_ptr<T>& pointer) {
  if (id & cereal::detail::msb_32bit) {
    std::shared_ptr<T> object(cereal::access::construct<T>());
    archive.registerSharedPointer(id, object);
    archive(*object);
    pointer = std::move(object);
  } else {
    pointer = std::static_pointer_cast<T>(archive.getSharedPointer(id));
  }
}

}  // namespace kestrin::ar
