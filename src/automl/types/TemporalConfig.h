#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kestrin::automl {

enum class TemporalType : uint32_t { Categorical = 0, Numerical = 1 };

struct CategoricalTemporalConfig {
  std::string column_name;
  uint32_t track_last_n;
  bool column_known_during_inference;
  bool use_metadata;
};

struct NumericalTemporalConfig {
  std::string column_name;
  uint32_t history_length;
  bool column_known_during_inference;
};

// How one column is tracked over time per value of a tracking key: its last
// few categories, or its sums over the last few periods.
class TemporalConfig {
 public:
  static TemporalConfig categorical(std::string column_name, uint32_t track_last_n,
                                    bool column_known_during_inference = false,
                                    bool use_metadata = false);

  static TemporalConfig numerical(std::string column_name, uint32_t history_length,
                                  bool column_known_during_inference = false);

  TemporalType type() const { return _type; }
  bool isCategorical() const { return _type == TemporalType::Categorical; }
  bool isNumerical() const { return _type == TemporalType::Numerical; }
  const std::string& columnName() const { return _column_name; }

  // The parameters of the matching kind; the other kind fails.
  CategoricalTemporalConfig asCategorical() const;
  NumericalTemporalConfig asNumerical() const;

  bool operator==(const TemporalConfig&) const = default;

 private:
  TemporalConfig(TemporalType type, std::string column_name, uint32_t track_last_n,
                 uint32_t history_length, bool column_known_during_inference, bool use_metadata);

  TemporalType _type;
  std::string _column_name;
  uint32_t _track_last_n;
  uint32_t _history_length;
  bool _column_known_during_inference;
  bool _use_metadata;
};

// A tracked column as the user names it: by name (the system picks the
// tracking) or by an explicit configuration.
using TemporalTrackedColumn = std::variant<std::string, TemporalConfig>;

// Tracking key to the columns tracked for it.
using UserTemporalRelationships = std::map<std::string, std::vector<TemporalTrackedColumn>>;

// Tracking key to explicit configurations, in byte order of the keys.
using TemporalRelationships = std::map<std::string, std::vector<TemporalConfig>>;

}  // namespace kestrin::automl
