#pragma once

// The lookup of a stored polymorphic class name, for the checked archives.
// cereal's own quotes the name it read as it is, and a name from damaged or
// foreign bytes may hold a NUL, which ends the message for every reader of
// `what()`, or other control bytes. The checked archives' lookup is the same
// but quotes the name escaped (util::escapeStoredText). Declared here, where
// every file that reads a pointer through a checked archive sees it, and
// defined once, in BinaryArchives.cc.

#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cstdint>

#include "archive/CheckedInputArchive.h"

namespace cereal::polymorphic_detail {
template <>
::cereal::detail::InputBindingMap<kestrin::ar::CheckedBinaryInputArchive>::Serializers
getInputBinding(kestrin::ar::CheckedBinaryInputArchive& archive, std::uint32_t name_id);
template <>
::cereal::detail::InputBindingMap<kestrin::ar::CheckedPortableBinaryInputArchive>::Serializers
getInputBinding(kestrin::ar::CheckedPortableBinaryInputArchive& archive, std::uint32_t name_id);
}  // namespace cereal::polymorphic_detail
