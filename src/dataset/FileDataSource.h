#pragma once

#include <fstream>
#include <string>

#include "dataset/DataSource.h"

namespace kestrin::dataset {

// The lines of one file, read as they are: the line feed is dropped and
// nothing else, so a carriage return before it stays. The file stays open
// for the life of the source.
class FileDataSource final : public DataSource {
 public:
  // Fails with "Unable to open input file '<path>'".
  explicit FileDataSource(std::string filename);

  // Skips empty lines.
  std::optional<std::vector<std::string>> nextBatch(size_t n) final;

  std::optional<std::string> nextLine() final;

  std::string resourceName() final { return _filename; }

  void restart() final;

 private:
  std::ifstream _file;
  std::string _filename;
};

}  // namespace kestrin::dataset
