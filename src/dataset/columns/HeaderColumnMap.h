#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrin::dataset {

// Column positions by name, from one header line. A name given twice keeps
// its last position.
class HeaderColumnMap {
 public:
  HeaderColumnMap(std::string_view header, char delimiter);

  // Throws std::runtime_error for a name the header lacks.
  uint32_t columnNumber(const std::string& name) const;

  // The number of distinct names.
  uint32_t numColumns() const { return static_cast<uint32_t>(_positions.size()); }

 private:
  std::unordered_map<std::string, uint32_t> _positions;
};

}  // namespace kestrin::dataset
