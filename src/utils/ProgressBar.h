#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// A one-line console progress bar on standard output, redrawn in place (every
// drawing starts with a carriage return) whenever the whole percentage
// changes, so a long loop prints at most about a hundred redraws.
class ProgressBar {
 public:
  // Draws the empty bar.
  ProgressBar(std::string description, uint32_t total);

  // Counts one more completed step.
  void increment();

  // Overwrites the bar line with `comment` and ends the line.
  void close(const std::string& comment);

 private:
  static constexpr uint32_t kWidth = 50;

  uint32_t _steps = 0;
  uint32_t _percent = 0;
  uint32_t _total;
  std::string _description;
};

}  // namespace kestrin
