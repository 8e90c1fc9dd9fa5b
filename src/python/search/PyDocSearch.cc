/*
 * Adapts the document search to numpy arrays. Each add or query wraps its embeddings as a dataset
 * with a single batch, gives that batch to the base class, and turns any results into a numpy
 * array. The forms without centroid ids work them out from the batch first.
 */
#include "python/search/PyDocSearch.h"

#include "python/dataset/NumpyConversion.h"

namespace py = pybind11;

namespace kestrin::search::python {

namespace {

// All rows in one batch.
constexpr uint64_t kOneBatch = ~uint64_t(0);

std::shared_ptr<dataset::InMemoryDataset> rowsOf(const vorn::python::FloatArray& embeddings) {
  return dataset::numpy::numpyToVornDataset(embeddings, kOneBatch);
}

// Two results give an array of shape (2, 2), id then text in each row. With no results numpy is
// given an empty list and returns an empty one-dimensional array.
py::array toNumpy(const std::vector<DocSearch::Result>& results) {
  py::list rows;
  for (const auto& [doc_id, doc_text] : results) {
    rows.append(py::make_tuple(py::str(doc_id), py::str(doc_text)));
  }
  return py::module_::import("numpy").attr("array")(rows);
}

}  // namespace

bool PyDocSearch::add_doc(const std::string& doc_id, const std::string& doc_text,
                          const vorn::python::FloatArray& embeddings) {
  // The dataset must stay alive in a local, since batch is a reference into it.
  auto rows = rowsOf(embeddings);
  const VornBatch& batch = rows->batches().front();
  // The call is qualified because the overloads in this class hide the base class ones of the same
  // name.
  return DocSearch::add_doc(batch, getNearestCentroids(batch, 1), doc_id, doc_text);
}

bool PyDocSearch::add_doc(const std::string& doc_id, const std::string& doc_text,
                          const vorn::python::FloatArray& embeddings,
                          const std::vector<uint32_t>& centroid_ids) {
  auto rows = rowsOf(embeddings);
  return DocSearch::add_doc(rows->batches().front(), centroid_ids, doc_id, doc_text);
}

py::array PyDocSearch::query(const vorn::python::FloatArray& embeddings, uint32_t top_k,
                             uint32_t num_to_rerank) const {
  auto rows = rowsOf(embeddings);
  const VornBatch& batch = rows->batches().front();
  checkQuery(batch, top_k, num_to_rerank);
  return toNumpy(
      DocSearch::query(batch, getNearestCentroids(batch, nprobeQuery()), top_k, num_to_rerank));
}

py::array PyDocSearch::query(const vorn::python::FloatArray& embeddings,
                             const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
                             uint32_t num_to_rerank) const {
  auto rows = rowsOf(embeddings);
  return toNumpy(DocSearch::query(rows->batches().front(), centroid_ids, top_k, num_to_rerank));
}

std::unique_ptr<PyDocSearch> PyDocSearch::deserialize_from_file(const std::string& path) {
  // The default constructor is private, so make_unique cannot call it. The pointer owns the index
  // before the read starts, so a read that throws still frees it.
  std::unique_ptr<PyDocSearch> index(new PyDocSearch());
  index->readFile(path);
  return index;
}

}  // namespace kestrin::search::python
