#pragma once

#include <memory>

#include "dataset/DataSource.h"

namespace kestrin::dataset {

// Stands in for a Python subclass of `DataSource`: each operation calls the
// subclass's method of that role under the interpreter lock, and fails with
// "Tried to call pure virtual function ..." when the subclass does not define
// it or its Python object is gone.
class PyDataSource final : public DataSource {
 public:
  std::optional<std::vector<std::string>> nextBatch(size_t n) final;
  std::optional<std::string> nextLine() final;
  std::string resourceName() final;
  void restart() final;

  // What a native holder should keep of a source from Python: for a Python
  // subclass, a pointer that also keeps the Python object alive (its methods
  // live there) and releases it under the interpreter lock; any other source
  // unchanged. Needs the interpreter lock.
  static std::shared_ptr<DataSource> forNativeHolder(std::shared_ptr<DataSource> source);
};

}  // namespace kestrin::dataset
