#pragma once

#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "automl/pax/PAXBackend.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax::testing {

// A backend's older body behind the front's polymorphic unique pointer: the
// class id and `name`, the presence byte, `class_version`, this library's
// version string, then what `fields` writes. The name is registered with the
// writer, so that names inside the body are numbered as a reader numbers
// them.
inline std::string legacyBackendBytes(const char* name, uint32_t class_version,
                                      const std::function<void(ar::BinaryOutputArchive&)>& fields) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, class_version,
            libraryVersion);
    fields(archive);
  }
  return stream.str();
}

inline PAXBackendPtr backendFromLegacyBytes(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  PAXBackendPtr backend;
  archive(backend);
  return backend;
}

}  // namespace kestrin::automl::pax::testing
