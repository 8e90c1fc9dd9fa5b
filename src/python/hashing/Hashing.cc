/*
 * Adds the hashing submodule, which exposes the hash functions to Python. The base type carries
 * the two query methods, and the three concrete types inherit them. Two of these are built in
 * Python with a seed drawn from the library's global random source, while the third has no
 * constructor here and is loaded from a file or a pickle.
 */
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "hashing/DWTAHashFunction.h"
#include "hashing/DensifiedMinHash.h"
#include "hashing/FastSRP.h"
#include "hashing/HashFunction.h"
#include "python/Registrations.h"
#include "python/common/Pickle.h"
#include "utils/random/GlobalRandom.h"

namespace py = pybind11;

namespace kestrin::python {

using hashing::DensifiedMinHash;
using hashing::DWTAHashFunction;
using hashing::FastSRP;
using hashing::HashFunction;

void defineHashingModule(py::module_& module) {
  auto hashing_module = module.def_submodule("hashing");

  // The base class has to be registered before the classes that name it as their base, as pybind11
  // looks it up when they are defined. All four use a shared_ptr holder, which has to agree
  // between base and derived classes.
  py::class_<HashFunction, std::shared_ptr<HashFunction>>(
      hashing_module, "HashFunction",
      "Represents an abstract hash function that maps input DenseVectors and "
      "SparseVectors to sets of positive integers")
      .def("get_num_tables", &HashFunction::numTables,
           "Returns the number of hash tables in this hash function, which is "
           "equivalently the number of hashes that get returned by the function for "
           "each input.")
      .def("get_range", &HashFunction::range,
           "All hashes returned from this function will be >= 0 and <= get_range().");

  py::class_<DensifiedMinHash, HashFunction, std::shared_ptr<DensifiedMinHash>>(
      hashing_module, "MinHash",
      "A concrete implementation of a HashFunction that performs an extremly "
      "efficient minhash. A statistical estimator of jaccard similarity.")
      .def(py::init([](uint32_t hashes_per_table, uint32_t num_tables, uint32_t range) {
             // Python passes no seed, so two objects made with equal arguments draw separate seeds
             // and need not hash alike.
             return std::make_shared<DensifiedMinHash>(hashes_per_table, num_tables, range,
                                                       global_random::nextSeed());
           }),
           py::arg("hashes_per_table"), py::arg("num_tables"), py::arg("range"));

  py::class_<FastSRP, HashFunction, std::shared_ptr<FastSRP>>(
      hashing_module, "SignedRandomProjection",
      "A concrete implementation of a HashFunction that performs an extremly "
      "efficient signed random projection. A statistical estimator of cossine "
      "similarity.")
      .def(py::init([](uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                       uint32_t range) {
             // The seed is drawn for each object here too. When range is left out it is
             // 4294967295, the largest uint32_t.
             return std::make_shared<FastSRP>(input_dim, hashes_per_table, num_tables, range,
                                              global_random::nextSeed());
           }),
           py::arg("input_dim"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("range") = std::numeric_limits<uint32_t>::max());

  // The casts pick the file name overloads of save and load for the two named methods, since the
  // address of an overloaded function is ambiguous without a target type. Pickling uses the stream
  // overload of save instead.
  py::class_<DWTAHashFunction, HashFunction, std::shared_ptr<DWTAHashFunction>>(hashing_module,
                                                                                "DWTA")
      .def("save",
           static_cast<void (DWTAHashFunction::*)(const std::string&) const>(
               &DWTAHashFunction::save),
           py::arg("filename"))
      .def_static("load",
                  static_cast<std::shared_ptr<DWTAHashFunction> (*)(const std::string&)>(
                      &DWTAHashFunction::load),
                  py::arg("filename"))
      .def(vorn::python::getPickleFunction<
           DWTAHashFunction,
           static_cast<void (DWTAHashFunction::*)(std::ostream&) const>(&DWTAHashFunction::save),
           &DWTAHashFunction::load>());
}

}  // namespace kestrin::python
