#include "utils/ProgressBar.h"

#include <iostream>
#include <utility>

namespace kestrin {

namespace {

// The width of a full bar line beyond its description: ": [", the bar, "] "
// and "100%".
constexpr size_t kLineWidthBeyondDescription = 59;

}  // namespace

ProgressBar::ProgressBar(std::string description, uint32_t total)
    : _total(total), _description(std::move(description)) {
  std::cout << "\r" << _description << ": " << std::flush;
  std::cout << "[" << std::string(kWidth, ' ') << "] " << _percent << "%" << std::string(10, ' ')
            << std::flush;
}

void ProgressBar::increment() {
  _steps++;
  // A bar of no steps is complete; dividing by its total has no value.
  const uint32_t percent = _total == 0 ? 100 : static_cast<uint32_t>(_steps * 100.0 / _total);
  if (percent == _percent) {
    return;
  }
  const uint32_t filled = (percent + 1) / 2;
  std::cout << "\r" << _description << ": [" << std::string(filled, '=');
  if (percent < 99) {
    std::cout << std::string(kWidth - filled, ' ');
  }
  std::cout << "] " << percent << "%" << std::flush;
  _percent = percent;
}

void ProgressBar::close(const std::string& comment) {
  std::string line = comment;
  const size_t width = _description.size() + kLineWidthBeyondDescription;
  if (line.size() < width) {
    line.resize(width, ' ');
  }
  std::cout << "\r" << line << "\n\n" << std::flush;
}

}  // namespace kestrin
