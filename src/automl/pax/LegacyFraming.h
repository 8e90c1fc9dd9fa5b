#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/versions/LibraryVersion.h"
#include "utils/versions/SavedVersionCheck.h"

namespace kestrin::automl::pax {

// The class version most backends' older binary bodies are read at.
constexpr uint32_t kLegacyBackendVersion = 1;

// The start of every backend's older binary body: the library version that
// wrote it (this library's when saving), then the class-version check
// against the backend's `expected_version`, so a mismatch fails before any
// field of the backend is read. `tag` names the backend for the reader and
// is never written.
template <class Archive>
void legacyBackendFraming(Archive& archive, uint32_t class_version, std::string_view tag,
                          uint32_t expected_version = kLegacyBackendVersion) {
  std::string saved_version = libraryVersion;
  archive(saved_version);
  versions::checkVersion(class_version, expected_version, saved_version, libraryVersion);
}

}  // namespace kestrin::automl::pax
