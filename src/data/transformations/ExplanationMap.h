#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace kestrin::data {

class ColumnMap;

// The human-readable origin of every feature of one input row, carried
// through a featurization pipeline: each transformation looks up the texts of
// its input features and stores texts for the features it makes.
class ExplanationMap {
 public:
  // Gives every raw value of a single-row column map its text, such as
  // "token 42 from column 'ids'".
  explicit ExplanationMap(const ColumnMap& input);

  void store(const std::string& column, uint64_t feature, std::string explanation);

  void storeString(const std::string& column, const std::string& value, std::string explanation);

  const std::string& explain(const std::string& column, uint64_t feature) const;

  const std::string& explainString(const std::string& column, const std::string& value) const;

 private:
  // Lookups in one table never fall back to the other.
  std::unordered_map<std::string, std::unordered_map<uint64_t, std::string>> _features;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> _strings;
};

}  // namespace kestrin::data
