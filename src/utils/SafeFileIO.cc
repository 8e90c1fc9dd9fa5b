#include "utils/SafeFileIO.h"

#include <stdexcept>

namespace kestrin::util {

std::ifstream openInputFile(const std::string& path, std::ios::openmode mode) {
  std::ifstream stream(path, mode);
  if (!stream.is_open() || stream.fail()) {
    throw std::runtime_error("Unable to open input file '" + path + "'");
  }
  return stream;
}

std::ofstream openOutputFile(const std::string& path, std::ios::openmode mode) {
  std::ofstream stream(path, mode);
  if (!stream.is_open() || stream.fail()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return stream;
}

void writeFile(const std::string& path, const std::string& what,
               const std::function<void(std::ostream&)>& write, std::ios::openmode mode) {
  std::ofstream output = openOutputFile(path, mode);
  write(output);
  output.close();
  if (!output) {
    throw std::runtime_error("Unable to write " + what + " to '" + path + "'");
  }
}

}  // namespace kestrin::util
