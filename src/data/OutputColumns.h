#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/Archive.h"

namespace kestrin::data {

// How the values of a tensor are made when no column holds them.
enum class ValueFillType : uint32_t {
  Ones = 0,
  // 1/n for each of a row's n entries, rounded once from double precision.
  SumToOne = 1,
};

// The columns that together become one sparse tensor: a token column of
// feature indices, which must carry a dimension, and either a decimal column
// of the matching values, row by row, or a rule for making them.
class OutputColumns {
 public:
  // With a values column the fill type is Ones and has no effect.
  OutputColumns(std::string indices, std::string values)
      : _indices(std::move(indices)), _values(std::move(values)) {}

  explicit OutputColumns(std::string indices, ValueFillType value_fill_type = ValueFillType::Ones)
      : _indices(std::move(indices)), _value_fill_type(value_fill_type) {}

  const std::string& indices() const { return _indices; }
  const std::optional<std::string>& values() const { return _values; }
  ValueFillType valueFillType() const { return _value_fill_type; }

  bool operator==(const OutputColumns& other) const = default;

 private:
  std::string _indices;
  std::optional<std::string> _values;
  ValueFillType _value_fill_type = ValueFillType::Ones;
};

// A List with one Map per record: "indices", then "values" or
// "value_fill_type" ("ones", "sum_to_one").
ar::ArchivePtr outputColumnsToArchive(const std::vector<OutputColumns>& records);

// The inverse; an element holding "values" ignores "value_fill_type".
std::vector<OutputColumns> outputColumnsFromArchive(const ar::Archive& archive);

}  // namespace kestrin::data
