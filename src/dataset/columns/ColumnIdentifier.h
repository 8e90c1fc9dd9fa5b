#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

class HeaderColumnMap;

// How a block names a column: by position, by header name, or both once a
// name has been resolved against a header. A small value, copied freely.
class ColumnIdentifier {
 public:
  // Neither part: the state of an identifier about to be read from an archive.
  ColumnIdentifier() = default;
  explicit ColumnIdentifier(uint32_t column_number) : _column_number(column_number) {}
  explicit ColumnIdentifier(std::string column_name) : _column_name(std::move(column_name)) {}

  bool hasNumber() const { return _column_number.has_value(); }
  bool hasName() const { return _column_name.has_value(); }

  uint32_t number() const;
  const std::string& name() const;

  // Sets the number from the header when there is a name; keeps the name.
  void updateColumnNumber(const HeaderColumnMap& header);

  // Both have a name or both lack one, and likewise for the number.
  bool isConsistentWith(const ColumnIdentifier& other) const;

  bool operator==(const ColumnIdentifier& other) const = default;

 private:
  friend class cereal::access;

  // The number, then the name, each as an optional.
  template <class Archive>
  void serialize(Archive& archive);

  std::optional<uint32_t> _column_number;
  std::optional<std::string> _column_name;
};

}  // namespace kestrin::dataset
