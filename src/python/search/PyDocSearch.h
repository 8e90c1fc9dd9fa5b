#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/common/NumpyCopies.h"
#include "search/doc_search/DocSearch.h"

namespace kestrin::search::python {

// DocSearch with the forms Python calls: embeddings as numpy arrays (every
// row one dense embedding, viewed without copying for the call's length) and
// results as numpy arrays of (doc id, text) rows. Needs the interpreter lock.
class PyDocSearch final : public DocSearch {
 public:
  using DocSearch::DocSearch;

  // Files the document under the nearest centroid of each row.
  bool add_doc(const std::string& doc_id, const std::string& doc_text,
               const vorn::python::FloatArray& embeddings);

  bool add_doc(const std::string& doc_id, const std::string& doc_text,
               const vorn::python::FloatArray& embeddings,
               const std::vector<uint32_t>& centroid_ids);

  // Probes the nprobeQuery() nearest centroids of each row.
  pybind11::array query(const vorn::python::FloatArray& embeddings, uint32_t top_k,
                        uint32_t num_to_rerank) const;

  pybind11::array query(const vorn::python::FloatArray& embeddings,
                        const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
                        uint32_t num_to_rerank) const;

  static std::unique_ptr<PyDocSearch> deserialize_from_file(const std::string& path);

 private:
  PyDocSearch() = default;
};

}  // namespace kestrin::search::python
