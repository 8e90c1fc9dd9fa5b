// Test-only module: a native holder of a dataset or a data source that
// drops its reference on a thread that does not hold the interpreter lock,
// as a training call that released the lock would.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <thread>

#include "dataset/DataSource.h"
#include "dataset/InMemoryDataset.h"
#include "python/dataset/PyDataSource.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

std::shared_ptr<dataset::InMemoryDataset> held_dataset;
std::shared_ptr<dataset::DataSource> held_source;

void releaseOnOtherThread() {
  py::gil_scoped_release unlocked;
  std::thread([] {
    held_dataset.reset();
    held_source.reset();
  }).join();
}

}  // namespace

PYBIND11_MODULE(_kestrin_dataset_holders, module) {
  py::module_::import("_kestrin");
  module.def("hold_dataset", [](std::shared_ptr<dataset::InMemoryDataset> dataset) {
    held_dataset = std::move(dataset);
  });
  module.def("hold_source", [](std::shared_ptr<dataset::DataSource> source) {
    held_source = dataset::PyDataSource::forNativeHolder(std::move(source));
  });
  module.def("read_held_source", [] { return held_source->nextLine(); });
  module.def("release_on_other_thread", &releaseOnOtherThread);
}
