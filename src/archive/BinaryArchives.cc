/*
 * Holds the single compiled copy of the archive classes' members and the lookup that turns a
 * stored type id into the loaders for that class. The header declares the same instantiations
 * extern, so other files rely on the definitions here when linking. Both checked archives reach
 * the lookup through getInputBinding.
 */
#include "archive/BinaryArchives.h"

#include <cereal/types/string.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "utils/Utf8Escape.h"

template class cereal::OutputArchive<cereal::BinaryOutputArchive, cereal::AllowEmptyClassElision>;
template class cereal::OutputArchive<cereal::PortableBinaryOutputArchive,
                                     cereal::AllowEmptyClassElision>;
template class cereal::InputArchive<kestrin::ar::CheckedBinaryInputArchive,
                                    cereal::AllowEmptyClassElision>;
template class cereal::InputArchive<kestrin::ar::CheckedPortableBinaryInputArchive,
                                    cereal::AllowEmptyClassElision>;
template class kestrin::ar::CheckedInputArchive<false>;
template class kestrin::ar::CheckedInputArchive<true>;

#define KESTRIN_AR_DEFINE_CHECKED_LOAD(portable, size)                              \
  template void kestrin::ar::CheckedInputArchive<portable>::loadBinary<size>(void*, \
                                                                             std::streamsize);
// Expands to eight definitions, sizes 1, 2, 4 and 8 for each archive kind. The header's extern
// declarations use the same list, so the two stay in step.
KESTRIN_AR_CHECKED_LOADS(KESTRIN_AR_DEFINE_CHECKED_LOAD)
#undef KESTRIN_AR_DEFINE_CHECKED_LOAD

namespace {

template <class Archive>
typename cereal::detail::InputBindingMap<Archive>::Serializers lookUpStoredType(
    Archive& archive, std::uint32_t name_id) {
  using Serializers = typename cereal::detail::InputBindingMap<Archive>::Serializers;
  // Id 0 marks a null pointer: no name follows, and the returned loaders only reset the caller's
  // pointer.
  if (name_id == 0) {
    Serializers null_pointer;
    null_pointer.shared_ptr = [](void*, std::shared_ptr<void>& pointer, const std::type_info&) {
      pointer.reset();
    };
    null_pointer.unique_ptr = [](void*,
                                 std::unique_ptr<void, cereal::detail::EmptyDeleter<void>>& pointer,
                                 const std::type_info&) { pointer.reset(nullptr); };
    return null_pointer;
  }
  std::string name;
  // The top bit marks a name's first appearance, with the text right after the id. For example,
  // 0x80000001 is followed by the name, which is registered under 1; a later plain 1 finds it
  // without reading more.
  if (name_id & cereal::detail::msb_32bit) {
    archive(name);
    archive.registerPolymorphicName(name_id, name);
  } else {
    name = archive.getPolymorphicName(name_id);
  }
  const auto& bindings =
      cereal::detail::StaticObject<cereal::detail::InputBindingMap<Archive>>::getInstance().map;
  // Only names bound by a polymorphic registration for this archive type are found, so the stored
  // text cannot select any other class.
  auto binding = bindings.find(name);
  if (binding == bindings.end()) {
    // cereal's own text, with the name as it can be read.
    throw cereal::Exception(
        "Trying to load an unregistered polymorphic type (" +
        kestrin::util::escapeStoredText(name) +
        ").\n"
        "Make sure your type is registered with CEREAL_REGISTER_TYPE and that the archive you are "
        "using was included (and registered with CEREAL_REGISTER_ARCHIVE) prior to calling "
        "CEREAL_REGISTER_TYPE.\n"
        "If your type is already registered and you still see this error, you may need to use "
        "CEREAL_REGISTER_DYNAMIC_INIT.");
  }
  return binding->second;
}

}  // namespace

namespace cereal::polymorphic_detail {
// Function templates cannot be partially specialised, so each checked archive has its own full
// specialisation, and both forward to the shared template.
template <>
detail::InputBindingMap<kestrin::ar::CheckedBinaryInputArchive>::Serializers getInputBinding(
    kestrin::ar::CheckedBinaryInputArchive& archive, std::uint32_t name_id) {
  return lookUpStoredType(archive, name_id);
}
template <>
detail::InputBindingMap<kestrin::ar::CheckedPortableBinaryInputArchive>::Serializers
getInputBinding(kestrin::ar::CheckedPortableBinaryInputArchive& archive, std::uint32_t name_id) {
  return lookUpStoredType(archive, name_id);
}
}  // namespace cereal::polymorphic_detail
