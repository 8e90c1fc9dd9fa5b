#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::dataset {

// A source of text lines for the block pipeline and the column readers. Used
// by one thread at a time.
class DataSource {
 public:
  // Up to n lines; no value when no line could be read.
  virtual std::optional<std::vector<std::string>> nextBatch(size_t n) = 0;

  // The next line, without its line feed; no value at the end of the data.
  virtual std::optional<std::string> nextLine() = 0;

  // Where the lines come from, for messages.
  virtual std::string resourceName() = 0;

  // The next read starts again at the first line.
  virtual void restart() = 0;

  virtual ~DataSource() = default;

 protected:
  // Up to n lines from nextLine, stopping at the end of the data; no value
  // for n = 0 or when none came.
  std::optional<std::vector<std::string>> collectLines(size_t n) {
    std::vector<std::string> lines;
    while (lines.size() < n) {
      auto line = nextLine();
      if (!line) {
        break;
      }
      lines.push_back(std::move(*line));
    }
    if (lines.empty()) {
      return std::nullopt;
    }
    return lines;
  }
};

}  // namespace kestrin::dataset
