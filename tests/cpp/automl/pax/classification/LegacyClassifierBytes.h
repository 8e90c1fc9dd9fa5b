#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/LegacyClassifierBody.h"
#include "automl/pax/classification/PAXClassifier.h"

namespace kestrin::automl::pax::testing {

// The older body of `backend` at `class_version`, as the polymorphic pointer
// to its backend that the front held.
inline std::string legacyClassifierBytes(const PAXClassifier& backend, uint32_t class_version) {
  return legacyBackendBytes(
      "kestrin::automl::pax::PAXClassifier", class_version, [&](ar::BinaryOutputArchive& archive) {
        const utils::Classifier& utility = *backend.classifier();
        archive(std::make_shared<utils::LegacyClassifierBody>(utils::LegacyClassifierBody{
                    utility.model(), nullptr, utility.freezeHashTables(),
                    utility.binaryPredictionThreshold()}),
                backend.featurizer());
      });
}

}  // namespace kestrin::automl::pax::testing
