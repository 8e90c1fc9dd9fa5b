/*
 * Stores and restores a label column's delimiter and name as one binary record. The path versions
 * only open the file and pass its stream on, so the stream versions alone define the format.
 */
#include "automl/featurizers/ColdStartMetaData.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include "archive/BinaryArchives.h"
#include "utils/SafeFileIO.h"

namespace kestrin::automl::cold_start {

void ColdStartMetaData::save(const std::string& path) const {
  util::writeFile(path, "cold start metadata",
                  [this](std::ostream& output) { saveStream(output); });
}

void ColdStartMetaData::saveStream(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  // The record carries no field names, so loadStream must read these two in the same order.
  archive(label_delimiter, label_column_name);
}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<ColdStartMetaData> ColdStartMetaData::loadStream(std::istream& input) {
  auto metadata = std::make_shared<ColdStartMetaData>();
  ar::BinaryInputArchive archive(input);
  archive(metadata->label_delimiter, metadata->label_column_name);
  return metadata;
}

}  // namespace kestrin::automl::cold_start
