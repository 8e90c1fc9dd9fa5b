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

}  // namespace kestrin::util
