/*
 * A cursor walks the stored lines: nextLine copies out the line under it and advances, and restart
 * moves it back to the first line while the restart count keeps growing.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dataset/DataSource.h"

namespace kestrin::testing {

// Serves fixed lines from memory and counts its restarts.
class VectorDataSource final : public dataset::DataSource {
 public:
  explicit VectorDataSource(std::vector<std::string> lines, std::string name = "lines")
      : _lines(std::move(lines)), _name(std::move(name)) {}

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  std::optional<std::string> nextLine() final {
    // At the end the cursor stays put, so further calls keep returning nullopt until restart; an
    // empty list starts out there.
    if (_position == _lines.size()) {
      return std::nullopt;
    }
    return _lines[_position++];
  }

  std::string resourceName() final { return _name; }

  void restart() final {
    _position = 0;
    _restarts++;
  }

  size_t restarts() const { return _restarts; }

 private:
  std::vector<std::string> _lines;
  std::string _name;
  size_t _position = 0;
  size_t _restarts = 0;
};

}  // namespace kestrin::testing
