/*
 * Exposes the document rankers to Python, with a base class that cannot be constructed there and
 * one concrete ranker.
 */
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "dataset/ranking/KeywordOverlapRanker.h"
#include "python/dataset/DatasetBindings.h"

namespace py = pybind11;

namespace kestrin::python {

void defineRankers(py::module_& dataset) {
  using dataset::ranking::KeywordOverlapRanker;
  using dataset::ranking::QueryDocumentRanker;

  // Must be registered before the class that names it as its base, or pybind11 fails at import. It
  // has no init, so Python cannot create one.
  py::class_<QueryDocumentRanker>(dataset, "QueryDocumentRanker");

  // `rank` goes through the base, so the object's own class ranks.
  py::class_<KeywordOverlapRanker, QueryDocumentRanker>(dataset, "KeywordOverlapRanker")
      .def(py::init<bool, bool, uint32_t, uint64_t>(), py::arg("lowercase") = true,
           py::arg("replace_punct") = true, py::arg("k_gram_length") = 4,
           py::arg("min_word_length") = 5)
      .def(
          "rank",
          [](const QueryDocumentRanker& ranker, const std::string& query,
             const std::vector<std::string>& documents) { return ranker.rank(query, documents); },
          py::arg("query"), py::arg("documents"));
}

}  // namespace kestrin::python
