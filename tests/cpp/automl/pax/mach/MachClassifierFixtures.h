/*
 * Builds small PAXMachClassifier backends for tests and writes a backend out in its older binary
 * form. buildClassifier fills in what the caller left out, then hands the same target object to
 * PAXMachClassifier::make twice, in the type map and as the target argument. fewHashes supplies
 * options for it, and legacyClassifierBytes turns a finished backend into a byte string.
 */
#pragma once

#include "archive/BinaryArchives.h"

#include <cereal/types/memory.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurizers/FeaturizerTesting.h"
#include "automl/pax/LegacyBackendBytes.h"
#include "automl/pax/LegacyClassifierBody.h"
#include "automl/pax/mach/PAXMachClassifier.h"

namespace kestrin::automl::pax::testing {

inline std::shared_ptr<CategoricalDataType> classifierTarget() {
  return std::make_shared<CategoricalDataType>(std::nullopt, "int", std::nullopt, nullptr);
}

// Text in "text", class ids in "id"; a small model and input.
inline std::unique_ptr<PAXMachClassifier> buildClassifier(uint32_t n_classes, ArgumentMap options,
                                                          bool integer_target = true,
                                                          ColumnDataTypes types = {},
                                                          uint32_t feature_hash_range = 1000) {
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{16});
  }
  auto target = classifierTarget();
  // Checked before "id" is added: the other way round the map would never be empty and the default
  // text column would be missing.
  if (types.empty()) {
    types = {{"text", kestrin::testing::textType()}};
  }
  types["id"] = target;
  TabularOptions tabular;
  tabular.feature_hash_range = feature_hash_range;
  return PAXMachClassifier::make(types, {}, "id", target, n_classes, integer_target, tabular,
                                 std::nullopt, std::move(options));
}

inline ArgumentMap fewHashes(uint32_t hashes = 2) {
  ArgumentMap options;
  options.set("extreme_num_hashes", hashes);
  return options;
}

// The backend's older binary body behind the front's polymorphic pointer,
// written by hand as the older library wrote it.
inline std::string legacyClassifierBytes(const PAXMachClassifier& backend,
                                         uint32_t class_version = 5) {
  std::ostringstream output;
  {
    // The inner block destroys the archive before the stream's contents are copied out below.
    ar::BinaryOutputArchive archive(output);
    writeLegacyBackendHeader(archive, "kestrin::automl::pax::PAXMachClassifier", class_version);
    const utils::Classifier& utility = *backend.classifier();
    archive(std::make_shared<utils::LegacyClassifierBody>(utils::LegacyClassifierBody{
                utility.model(), nullptr, utility.freezeHashTables(), std::nullopt}),
            backend.machLabelBlock(), backend.datasetFactory(), backend.preHashedDatasetFactory(),
            backend.defaultTopKToReturn(), backend.numBucketsToEval(),
            backend.machSamplingThreshold(), static_cast<uint8_t>(backend.rlhfSampler() ? 0 : 1));
    // The last byte written above is 0 when a sampler follows and 1 when none does, so the flag
    // and this condition must stay in step.
    if (backend.rlhfSampler()) {
      backend.rlhfSampler()->serialize(archive);
    }
  }
  return output.str();
}

}  // namespace kestrin::automl::pax::testing
