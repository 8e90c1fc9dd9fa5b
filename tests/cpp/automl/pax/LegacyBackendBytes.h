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

// The start of a backend's older form behind the front's polymorphic
// pointer: the class header, the presence byte, the class version and the
// version string; the caller writes the body. The name is registered with
// the writer, so that names in the body are numbered as a reader numbers
// them.
inline void writeLegacyBackendHeader(ar::BinaryOutputArchive& archive, const char* name,
                                     uint32_t class_version,
                                     const std::string& saved_version = libraryVersion) {
  archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, class_version,
          saved_version);
}

// A backend's whole older form: the header above, then what `fields` writes.
inline std::string legacyBackendBytes(const char* name, uint32_t class_version,
                                      const std::function<void(ar::BinaryOutputArchive&)>& fields) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    writeLegacyBackendHeader(archive, name, class_version);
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
