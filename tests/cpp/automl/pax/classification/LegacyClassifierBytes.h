#pragma once

#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "automl/pax/LegacyClassifierBody.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::automl::pax::testing {

// The older body of `backend` at `class_version`, as the polymorphic pointer
// to its backend that the front held.
inline std::string legacyClassifierBytes(const PAXClassifier& backend, uint32_t class_version) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // Registered with the writer, so that the names in the body are
    // numbered as a reader numbers them.
    const char* name = "kestrin::automl::pax::PAXClassifier";
    archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, class_version,
            libraryVersion);
    const utils::Classifier& utility = *backend.classifier();
    archive(std::make_shared<utils::LegacyClassifierBody>(
                utils::LegacyClassifierBody{utility.model(), nullptr, utility.freezeHashTables(),
                                            utility.binaryPredictionThreshold()}),
            backend.featurizer());
  }
  return stream.str();
}

}  // namespace kestrin::automl::pax::testing
