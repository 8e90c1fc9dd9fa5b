#pragma once

#include <pybind11/pybind11.h>

// The parts of the `dataset` submodule, each registered by Dataset.cc at its
// place in the submodule's order.
namespace kestrin::python {

// `Block`, the base of every block class.
void defineBlockBase(pybind11::module_& dataset_internal);

// `TextTokenizer` and the four tokenizers.
void defineTokenizers(pybind11::module_& dataset_internal, pybind11::module_& dataset);

// `TextEncoder`, `NGramEncoder`, `PairGramEncoder`.
void defineEncoders(pybind11::module_& dataset);

// `TextBlock`, with its default tokenizer and encoder made here.
void defineTextBlock(pybind11::module_& blocks);

// `AbstractCategoricalBlock`, `NumericalId`, `Date`, `DenseArray`,
// `MockBlock`.
void defineFeatureBlocks(pybind11::module_& dataset_internal, pybind11::module_& blocks);

// `ShuffleConfig` and `DatasetLoader`, with their default seeds drawn here,
// and `Featurizer`, the opaque class of the featurizers a loader reads
// through, on `dataset_internal`.
void defineDatasetLoader(pybind11::module_& dataset, pybind11::module_& dataset_internal);

// `DataSource`, which the loader names before its own registration.
void declareDataSource(pybind11::module_& dataset);

// `DataSource` (overridable from Python), `ColdStartDataSource`,
// `FileDataSource`, `UnifiedDataSource`.
void defineDataSources(pybind11::module_& dataset);

// `VornDataset` and `VornBatch`, which the loader and datasets name before
// their own registration.
void declareDatasetRecords(pybind11::module_& dataset);

// `VornDataset`, `NumpyInMemoryDataset`, `VornBatch`.
void defineDatasetRecords(pybind11::module_& dataset);

// `load_click_through_dataset`.
void defineClickThroughLoading(pybind11::module_& dataset);

// `load_vorn_svm_dataset`: the file form, then the data-source form.
void defineSvmLoading(pybind11::module_& dataset);

// The three dataset comparisons of `dataset_internal`.
void defineDatasetComparisons(pybind11::module_& dataset_internal);

// `QueryDocumentRanker`, `KeywordOverlapRanker`.
void defineRankers(pybind11::module_& dataset);

}  // namespace kestrin::python
