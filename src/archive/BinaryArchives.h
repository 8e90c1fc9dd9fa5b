#pragma once

// The binary archive layer every persistent class uses. Output goes through
// cereal's own archives; input always through the checked archives, because
// every saved file and pickled byte string is untrusted. Files that register
// polymorphic types include this header first so that the registration
// covers all four archive kinds.

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "archive/CheckedInputArchive.h"

// Instantiates a class's member serialize template, defined in its own
// source file, for every archive kind a polymorphic registration binds
// (cereal's own input archives included, though nothing reads with them), so
// that a registered type elsewhere may hold the class.
#define KESTRIN_AR_INSTANTIATE_SERIALIZE(Class)                                         \
  template void Class::serialize(::cereal::BinaryOutputArchive&);                     \
  template void Class::serialize(::cereal::PortableBinaryOutputArchive&);             \
  template void Class::serialize(::kestrin::ar::CheckedBinaryInputArchive&);          \
  template void Class::serialize(::kestrin::ar::CheckedPortableBinaryInputArchive&);  \
  template void Class::serialize(::cereal::BinaryInputArchive&);                      \
  template void Class::serialize(::cereal::PortableBinaryInputArchive&);

namespace kestrin::ar {

using BinaryOutputArchive = cereal::BinaryOutputArchive;
using PortableBinaryOutputArchive = cereal::PortableBinaryOutputArchive;
using BinaryInputArchive = CheckedBinaryInputArchive;
using PortableBinaryInputArchive = CheckedPortableBinaryInputArchive;

}  // namespace kestrin::ar
