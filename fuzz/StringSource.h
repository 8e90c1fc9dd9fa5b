/*
 * Serves its own copy of a byte string line by line from one stream, which restart rewinds.
 */
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "dataset/DataSource.h"

namespace kestrin::fuzz {

// The lines of a byte string, for the text readers' harnesses.
class StringSource final : public dataset::DataSource {
 public:
  explicit StringSource(std::string_view bytes) : _bytes(bytes), _stream(_bytes) {}

  std::optional<std::vector<std::string>> nextBatch(size_t n) final { return collectLines(n); }

  std::optional<std::string> nextLine() final {
    std::string line;
    if (!std::getline(_stream, line)) {
      return std::nullopt;
    }
    return line;
  }

  std::string resourceName() final { return "fuzz input"; }

  void restart() final {
    // A read that finds no line leaves failbit set, which would make seekg fail, so the flags are
    // cleared first.
    _stream.clear();
    _stream.seekg(0);
  }

 private:
  // Declared before _stream, whose initializer reads it.
  std::string _bytes;
  std::istringstream _stream;
};

}  // namespace kestrin::fuzz
