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

// cereal registers its own input archives too, so every polymorphic
// registration would compile a loader for each that nothing ever calls:
// stored bytes are read only through the checked archives. Binding no type
// to them saves a third of the registrations' code.
namespace cereal::detail {
template <class T>
struct polymorphic_serialization_support<BinaryInputArchive, T> {
  static void instantiate() {}
};
template <class T>
struct polymorphic_serialization_support<PortableBinaryInputArchive, T> {
  static void instantiate() {}
};
}  // namespace cereal::detail

// Instantiates a class's member serialize template, defined in its own
// source file, for every archive kind a polymorphic registration binds, so
// that a registered type elsewhere may hold the class.
#define KESTRIN_AR_INSTANTIATE_SERIALIZE(Class)                              \
  template void Class::serialize(::cereal::BinaryOutputArchive&);            \
  template void Class::serialize(::cereal::PortableBinaryOutputArchive&);    \
  template void Class::serialize(::kestrin::ar::CheckedBinaryInputArchive&); \
  template void Class::serialize(::kestrin::ar::CheckedPortableBinaryInputArchive&);

// The same for a member serialize template that takes the class version.
#define KESTRIN_AR_INSTANTIATE_VERSIONED_SERIALIZE(Class)                                   \
  template void Class::serialize(::cereal::BinaryOutputArchive&, std::uint32_t);            \
  template void Class::serialize(::cereal::PortableBinaryOutputArchive&, std::uint32_t);    \
  template void Class::serialize(::kestrin::ar::CheckedBinaryInputArchive&, std::uint32_t); \
  template void Class::serialize(::kestrin::ar::CheckedPortableBinaryInputArchive&, std::uint32_t);

namespace kestrin::ar {

using BinaryOutputArchive = cereal::BinaryOutputArchive;
using PortableBinaryOutputArchive = cereal::PortableBinaryOutputArchive;
using BinaryInputArchive = CheckedBinaryInputArchive;
using PortableBinaryInputArchive = CheckedPortableBinaryInputArchive;

}  // namespace kestrin::ar

// The archive classes' own members are compiled once, in BinaryArchives.cc,
// instead of in every file that saves or loads; so is the lookup of a stored
// polymorphic type (archive/PolymorphicTypeLookup.h).
extern template class cereal::OutputArchive<cereal::BinaryOutputArchive,
                                            cereal::AllowEmptyClassElision>;
extern template class cereal::OutputArchive<cereal::PortableBinaryOutputArchive,
                                            cereal::AllowEmptyClassElision>;
extern template class cereal::InputArchive<kestrin::ar::CheckedBinaryInputArchive,
                                           cereal::AllowEmptyClassElision>;
extern template class cereal::InputArchive<kestrin::ar::CheckedPortableBinaryInputArchive,
                                           cereal::AllowEmptyClassElision>;
extern template class kestrin::ar::CheckedInputArchive<false>;
extern template class kestrin::ar::CheckedInputArchive<true>;

// The element sizes the checked archives read in one piece.
#define KESTRIN_AR_CHECKED_LOADS(LOAD) \
  LOAD(false, 1)                       \
  LOAD(false, 2)                       \
  LOAD(false, 4)                       \
  LOAD(false, 8)                       \
  LOAD(true, 1)                        \
  LOAD(true, 2)                        \
  LOAD(true, 4)                        \
  LOAD(true, 8)
#define KESTRIN_AR_DECLARE_CHECKED_LOAD(portable, size)                              \
  extern template void kestrin::ar::CheckedInputArchive<portable>::loadBinary<size>( \
      void*, std::streamsize);
KESTRIN_AR_CHECKED_LOADS(KESTRIN_AR_DECLARE_CHECKED_LOAD)
#undef KESTRIN_AR_DECLARE_CHECKED_LOAD

// Instantiates a class's member save and load templates, defined in its own
// source file, for every archive kind a polymorphic registration binds.
// Needed when another file registers a type whose body reaches the class.
#define KESTRIN_AR_INSTANTIATE_SAVE_LOAD(Class)                          \
  template void Class::save<::kestrin::ar::BinaryOutputArchive>(         \
      ::kestrin::ar::BinaryOutputArchive&) const;                        \
  template void Class::save<::kestrin::ar::PortableBinaryOutputArchive>( \
      ::kestrin::ar::PortableBinaryOutputArchive&) const;                \
  template void Class::load<::kestrin::ar::BinaryInputArchive>(          \
      ::kestrin::ar::BinaryInputArchive&);                               \
  template void Class::load<::kestrin::ar::PortableBinaryInputArchive>(  \
      ::kestrin::ar::PortableBinaryInputArchive&);
