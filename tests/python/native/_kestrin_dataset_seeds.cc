// Test-only module: the `dataset` registration on its own, run right after a
// known seed, so a test in a fresh process can count the draws it makes.
// Never imported beside `_kestrin`, whose classes it registers again.

#include <pybind11/stl.h>

#include <random>
#include <vector>

#include "FeaturizerHooks.h"
#include "python/ModuleInit.h"
#include "python/Registrations.h"
#include "utils/random/GlobalRandom.h"

namespace py = pybind11;
using namespace kestrin;

namespace {

constexpr uint32_t kSeed = 2024;

std::vector<uint32_t> mt19937Draws(uint32_t seed, uint32_t count) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> draws(count);
  for (auto& draw : draws) {
    draw = generator();
  }
  return draws;
}

void defineProbes(py::module_& module) {
  module.attr("SEED") = kSeed;
  module.def("next_seed", &global_random::nextSeed);
  module.def("mt19937_draws", &mt19937Draws);
  test_hooks::defineFeaturizerHooks(module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__kestrin_dataset_seeds() {
  static PyModuleDef definition;
  return python::initializeModule(
      &definition, "_kestrin_dataset_seeds",
      {[](py::module_&) { set_seed(kSeed); }, python::defineDatasetModule, defineProbes});
}
