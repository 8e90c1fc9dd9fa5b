#pragma once

#include <cereal/details/helpers.hpp>

#include <concepts>

namespace kestrin::ar {

// For the cereal save and load templates of classes that also offer save and
// load overloads on streams or file names: constrained this way, the
// templates never capture those calls.
template <class Archive>
concept OutputArchive = std::derived_from<Archive, cereal::detail::OutputArchiveBase>;

template <class Archive>
concept InputArchive = std::derived_from<Archive, cereal::detail::InputArchiveBase>;

}  // namespace kestrin::ar
