/*
 * Exposes dataset loading to Python in two ways: a DatasetLoader object that the caller drives,
 * and one-call functions for SVM and click-through data. The one-call functions pick a featurizer,
 * build a temporary loader, read the whole source and return the resulting datasets as a tuple.
 * Both ways convert the data source for native ownership before a loader holds it. Default shuffle
 * seeds come from the global random sequence, so the number and order of draws affect what later
 * code gets.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dataset/FileDataSource.h"
#include "dataset/featurizers/ClickThroughFeaturizer.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/featurizers/SvmFeaturizer.h"
#include "dataset/loaders/DatasetLoader.h"
#include "python/dataset/DatasetBindings.h"
#include "python/dataset/PyDataSource.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using dataset::DatasetLoader;
using dataset::DatasetShuffleConfig;
using dataset::DataSource;
using dataset::FeaturizerPtr;
using dataset::InMemoryDatasetPtr;

// Shared by ShuffleConfig's default argument, the loader's default configuration and the one-call
// loads, so the three stay in step.
constexpr uint64_t kDefaultMinVecsInBuffer = 64000;

// The internal batch size is fixed here and is not a Python argument; the `batch_size` that
// callers give to `load_all` or `load_some` is a separate value. The unique_ptr result fits the
// default holder of the DatasetLoader class below.
std::unique_ptr<DatasetLoader> makeLoader(std::shared_ptr<DataSource> data_source,
                                          FeaturizerPtr featurizer, bool shuffle,
                                          const DatasetShuffleConfig& config) {
  return std::make_unique<DatasetLoader>(
      dataset::PyDataSource::forNativeHolder(std::move(data_source)), std::move(featurizer),
      shuffle, config, DatasetLoader::kInternalBatchSize);
}

// The one-shot loads below never shuffle, yet each draws its seed at the
// call, so that later seeded defaults follow the same sequence everywhere.
std::vector<InMemoryDatasetPtr> loadEverything(std::shared_ptr<DataSource> source,
                                               FeaturizerPtr featurizer, size_t batch_size) {
  DatasetLoader loader(dataset::PyDataSource::forNativeHolder(std::move(source)),
                       std::move(featurizer), /* shuffle= */ false,
                       DatasetShuffleConfig(kDefaultMinVecsInBuffer, global_random::nextSeed()),
                       DatasetLoader::kInternalBatchSize);
  // The loader is local and ends with this call, so the returned datasets are what remains of the
  // load. Their order in the vector is significant, because the callers pick them out by index.
  return loader.loadAll(batch_size, /* verbose= */ true);
}

std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadSvm(std::shared_ptr<DataSource> source,
                                                          uint64_t batch_size,
                                                          bool softmax_for_multiclass) {
  // Runs before loadEverything, so the check comes before the source is read and before a seed is
  // drawn from the global sequence.
  util::validateGreaterThanZero(batch_size, "batch_size");
  auto datasets =
      loadEverything(std::move(source),
                     std::make_shared<dataset::SvmFeaturizer>(softmax_for_multiclass), batch_size);
  // The data comes first and the labels second, as the docstring promises. `at` throws if the
  // featurizer yields fewer datasets than that.
  return {datasets.at(0), datasets.at(1)};
}

std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr> loadClickThrough(
    const std::string& filename, uint32_t batch_size, uint32_t max_num_numerical_features,
    uint32_t max_categorical_features, char delimiter) {
  auto source = std::make_shared<dataset::FileDataSource>(filename);
  auto featurizer = std::make_shared<dataset::ClickThroughFeaturizer>(
      max_num_numerical_features, max_categorical_features, delimiter);
  // This path uses the same helper as the SVM load, so it too takes one seed from the global
  // sequence on each call.
  auto datasets = loadEverything(std::move(source), std::move(featurizer), batch_size);
  return {datasets.at(0), datasets.at(1), datasets.at(2)};
}

constexpr const char* kSvmFileDoc = R"(Loads a VornDataset from an SVM file.

Each line is "l_0,l_1,...,l_m", a tab, then index-value pairs "i:v" separated
by tabs; the labels are integers and there may be any number of each.

Args:
    filename (str): Path to the SVM file.
    batch_size (int): Int (positive) - Size of each batch in the dataset.
    softmax_for_multiclass (bool, default True): When true, samples with
        several labels are prepared for a softmax output layer with categorical
        cross-entropy instead of sigmoid; single-label data is unaffected.

Returns:
    a tuple containing a VornDataset to store the data itself, and a VornDataset storing the labels)";

// "The other implementation" is the file form. The wording works because both are overloads of one
// Python function, whose help text lists them in order of registration, the file form first.
constexpr const char* kSvmSourceDoc =
    "The same as the other implementation of this method, but takes in a custom data source "
    "instead of a file name.";

constexpr const char* kClickThroughDoc = R"(Loads a click-through file.

Each line is the label, then the numerical (quantitative) features, then the
categorical features (integers only), separated by the delimiter. Returns the
dense numerical features, the categorical features and the labels, in this
order.)";

}  // namespace

// Runs while the module is being set up, so two seeds are already taken from the global sequence
// before user code can draw one. Adding, removing or reordering a draw here would shift each seed
// drawn later.
void defineDatasetLoader(py::module_& dataset, py::module_& dataset_internal) {
  // Both default seeds are drawn once, here and in this order, so later
  // set_seed calls change neither.
  const uint32_t shuffle_config_seed = global_random::nextSeed();
  // Opaque to Python: only loaders read its two values.
  py::class_<DatasetShuffleConfig>(dataset, "ShuffleConfig")
      .def(py::init<uint64_t, uint32_t>(), py::arg("min_vecs_in_buffer") = kDefaultMinVecsInBuffer,
           py::arg("seed") = shuffle_config_seed);

  // Holds the second drawn seed. It becomes a Python object when the DatasetLoader constructor is
  // registered, so ShuffleConfig has to be registered before that point. Loaders created without a
  // `shuffle_config` all receive this one configuration, and with it the same seed.
  const DatasetShuffleConfig default_config(kDefaultMinVecsInBuffer, global_random::nextSeed());
  py::class_<dataset::Featurizer, FeaturizerPtr>(
      dataset_internal, "Featurizer",
      "Turns the lines of a data source into vectors for a DatasetLoader. Only native code makes "
      "featurizers.");
  // DataSource was declared and Featurizer registered before this, so the signature pybind11
  // generates for the constructor shows their Python names rather than C++ ones.
  py::class_<DatasetLoader>(dataset, "DatasetLoader")
      .def(py::init(&makeLoader), py::arg("data_source"), py::arg("featurizer"), py::arg("shuffle"),
           py::arg("shuffle_config") = default_config)
      .def("get_input_dim", &DatasetLoader::getInputDim)
      .def("get_label_dim", &DatasetLoader::getLabelDim)
      .def("load_all", &DatasetLoader::loadAll, py::arg("batch_size"), py::arg("verbose") = true)
      .def("load_some", &DatasetLoader::loadSome, py::arg("batch_size"), py::arg("num_batches"),
           py::arg("verbose") = true)
      .def("restart", &DatasetLoader::restart);
}

// `delimiter` is a char, so Python must pass a one-character string; a longer one such as "::" is
// rejected during argument conversion.
void defineClickThroughLoading(py::module_& dataset) {
  dataset.def("load_click_through_dataset", &loadClickThrough, py::arg("filename"),
              py::arg("batch_size"), py::arg("max_num_numerical_features"),
              py::arg("max_categorical_features"), py::arg("delimiter") = '\t', kClickThroughDoc);
}

void defineSvmLoading(py::module_& dataset) {
  // The overloads are told apart by their first argument: a string selects this one, a DataSource
  // object the next. This form takes a 32-bit batch size and widens it for loadSvm, so 4294967296
  // fails conversion here but is accepted by the data source form. A batch size of 0 converts in
  // both and is left to the check in loadSvm.
  dataset.def(
      "load_vorn_svm_dataset",
      [](const std::string& filename, uint32_t batch_size, bool softmax_for_multiclass) {
        return loadSvm(std::make_shared<dataset::FileDataSource>(filename), batch_size,
                       softmax_for_multiclass);
      },
      py::arg("filename"), py::arg("batch_size"), py::arg("softmax_for_multiclass") = true,
      kSvmFileDoc);
  dataset.def("load_vorn_svm_dataset", &loadSvm, py::arg("data_source"), py::arg("batch_size"),
              py::arg("softmax_for_multiclass") = true, kSvmSourceDoc);
}

}  // namespace kestrin::python
