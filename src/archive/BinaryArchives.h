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

namespace kestrin::ar {

using BinaryOutputArchive = cereal::BinaryOutputArchive;
using PortableBinaryOutputArchive = cereal::PortableBinaryOutputArchive;
using BinaryInputArchive = CheckedBinaryInputArchive;
using PortableBinaryInputArchive = CheckedPortableBinaryInputArchive;

}  // namespace kestrin::ar
