/*
 * Reads the lines of one file from a stream whose position nextLine and nextBatch share, until
 * restart takes it back to the beginning.
 */
#include "dataset/FileDataSource.h"

#include "utils/SafeFileIO.h"

namespace kestrin::dataset {

FileDataSource::FileDataSource(std::string filename)
    : _file(util::openInputFile(filename, std::ios::in | std::ios::binary)),
      _filename(std::move(filename)) {}

std::optional<std::string> FileDataSource::nextLine() {
  std::string line;
  if (!std::getline(_file, line)) {
    return std::nullopt;
  }
  return line;
}

std::optional<std::vector<std::string>> FileDataSource::nextBatch(size_t n) {
  if (_file.eof() || n == 0) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < n && std::getline(_file, line)) {
    if (!line.empty()) {
      lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

void FileDataSource::restart() {
  // Reaching the end leaves flags set that would make each later getline fail, so they are cleared
  // before the seek.
  _file.clear();
  _file.seekg(0);
}

}  // namespace kestrin::dataset
