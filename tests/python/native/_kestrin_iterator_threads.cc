// Test-only module: a native consumer that drives a row iterator from a
// thread that does not hold the interpreter lock, as a loader running on a
// worker thread would.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "data/iterators/ColumnMapIterator.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

// The row count of every chunk.
std::vector<size_t> rowCountsOnOtherThread(const data::ColumnMapIteratorPtr& iterator) {
  std::vector<size_t> counts;
  std::exception_ptr error;
  {
    py::gil_scoped_release unlocked;
    std::thread([&] {
      try {
        while (auto chunk = iterator->next()) {
          counts.push_back(chunk->numRows());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }).join();
  }
  if (error) {
    std::rethrow_exception(error);
  }
  return counts;
}

}  // namespace

PYBIND11_MODULE(_kestrin_iterator_threads, module) {
  py::module_::import("_kestrin");
  module.def("row_counts_on_other_thread", &rowCountsOnOtherThread);
}
