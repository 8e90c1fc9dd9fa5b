#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace kestrin::automl::cold_start {

// What a block-pipeline MACH model's cold-start sources need of its label
// column. Binary form: the optional delimiter (absence flag, then the
// byte), then the column name as a 64-bit length and its bytes.
struct ColdStartMetaData {
  std::optional<char> label_delimiter;
  std::string label_column_name;

  // Replaces the file only once the whole record is written.
  void save(const std::string& path) const;
  void saveStream(std::ostream& output) const;

  static std::shared_ptr<ColdStartMetaData> load(const std::string& path);
  static std::shared_ptr<ColdStartMetaData> loadStream(std::istream& input);
};

using ColdStartMetaDataPtr = std::shared_ptr<ColdStartMetaData>;

}  // namespace kestrin::automl::cold_start
