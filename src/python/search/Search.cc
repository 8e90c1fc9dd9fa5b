// The `search` submodule: document search, keyword indexes, their
// tokenizers and configuration, the finetunable retriever and beam search.
// Every call keeps the interpreter lock; the batch loops run on the OpenMP
// pool over native copies of their arguments.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "python/Registrations.h"
#include "python/common/NumpyCopies.h"
#include "python/common/Pickle.h"
#include "python/search/PyDocSearch.h"
#include "search/BeamSearch.h"
#include "search/FinetunableRetriever.h"
#include "search/InvertedIndex.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "search/tokenizers/WordKGrams.h"
#include "utils/ParallelLoop.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using search::DocId;
using search::DocScore;
using search::FinetunableRetriever;
using search::IndexConfig;
using search::InvertedIndex;
using search::OnDiskIndex;
using search::Tokenizer;
using search::TokenizerPtr;
using search::python::PyDocSearch;
using vorn::python::FloatArray;

using Results = std::vector<std::vector<DocScore>>;
using CandidateSets = std::vector<std::unordered_set<DocId>>;

// The default `config` of one class: made once, here, so that every index
// of that class built without a config shares its tokenizer.
py::arg_v defaultConfig() { return py::arg_v("config", IndexConfig(), "IndexConfig()"); }

// Runs the queries side by side and returns one result list per query, in the order given. The
// results are sized before the loop, so each iteration writes only its own slot and no lock is
// needed.
Results queryEach(const InvertedIndex& index, const std::vector<std::string>& queries, uint32_t k) {
  Results results(queries.size());
  parallel::forEach(queries.size(), [&](size_t i) {
    // The loop over queries is already parallel, so the parallel mode inside a single query is
    // turned off.
    results[i] = index.query(queries[i], k, /* parallelize= */ false);
  });
  return results;
}

Results rankEach(const InvertedIndex& index, const std::vector<std::string>& queries,
                 const CandidateSets& candidates, uint32_t k) {
  // The loop indexes candidates by query number without a bounds check, so the counts are compared
  // first: with 3 queries and 2 sets, candidates[2] would lie past the end.
  search::checkCandidateSetsMatchQueries(queries.size(), candidates.size());
  Results results(queries.size());
  parallel::forEach(queries.size(), [&](size_t i) {
    results[i] = index.rank(queries[i], candidates[i], k, /* parallelize= */ false);
  });
  return results;
}

// The pickle state is the index's stream format as one bytes object, so the whole serialised index
// is held in memory, more than once while it is copied out of the stream.
py::bytes pickledIndex(const InvertedIndex& index) {
  std::stringstream stream;
  index.saveToStream(stream);
  return py::bytes(stream.str());
}

// Pickles of earlier versions hold the flat binary layout, which only this
// path still reads.
std::shared_ptr<InvertedIndex> unpickledIndex(const py::bytes& state) {
  // This is a view into the Python object, which the caller holds for the length of the call, so
  // the bytes are not copied here.
  auto bytes = static_cast<std::string_view>(state);
  // The stream format is tried first; any exception from it sends the same bytes to the flat
  // reader.
  try {
    vorn::python::Membuf buffer(bytes.data(), bytes.data() + bytes.size());
    std::istream stream(&buffer);
    return InvertedIndex::loadFromStream(stream);
  } catch (...) {
    // A new buffer and stream are needed because the failed attempt may have read part of the
    // first ones. If this reader throws as well, its exception is the one the caller sees.
    vorn::python::Membuf buffer(bytes.data(), bytes.data() + bytes.size());
    std::istream stream(&buffer);
    return InvertedIndex::loadLegacyFromStream(stream);
  }
}

// Gives native code the array's data pointer and shape, for example {2, 5, 4} for a 2 by 5 by 4
// array. The view must not outlive the array, and it carries no strides.
search::FloatArrayView viewOf(const FloatArray& array) {
  return {array.data(), std::vector<size_t>(array.shape(), array.shape() + array.ndim())};
}

// Binds two forms each of add_doc and query. pybind11 tries overloads in the order they are
// defined and takes the first whose arguments convert: query(e, 10) fits the first form, while in
// query(e, [3, 7], 10) the list cannot become top_k, so the second form is used.
void defineDocRetrieval(py::module_& module) {
  // The holder is the default unique_ptr, which matches what the constructor and
  // deserialize_from_file return. delete_doc, get_doc and serialize_to_file are inherited from
  // DocSearch and bound here as methods of PyDocSearch.
  py::class_<PyDocSearch>(module, "DocRetrieval",
                          "The DocRetrieval module allows you to build, query, save, and load a "
                          "semantic document search index.")
      .def(py::init([](const std::vector<std::vector<float>>& centroids, uint32_t hashes_per_table,
                       uint32_t num_tables, uint32_t dense_input_dimension) {
             // Python takes the centroids first, but the native constructor takes them last.
             return std::make_unique<PyDocSearch>(hashes_per_table, num_tables,
                                                  dense_input_dimension, centroids);
           }),
           py::arg("centroids"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("dense_input_dimension"),
           "Constructs a new DocRetrieval index. Centroids should be a two-dimensional array of "
           "floats, where each row is of length dense_input_dimension (the dimension of the "
           "document embeddings). hashes_per_table and num_tables are hyperparameters for the "
           "doc sketches. Roughly, increase num_tables to increase accuracy at thecost of speed "
           "and memory (you can try powers of 2; a good starting value is 32). Hashes_per_table "
           "should be around log_2 the averagedocument size (by number of embeddings).")
      .def("add_doc",
           py::overload_cast<const std::string&, const std::string&, const FloatArray&>(
               &PyDocSearch::add_doc),
           py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
           "Adds a new document to the DocRetrieval index. If the doc_id already exists in the "
           "index, this will overwrite it. The doc_embeddings should be a two dimensional numpy "
           "array of the document's embeddings. Each row should be of length "
           "dense_input_dimension. doc_text is only needed if you want it to be retrieved in "
           "calls to get_doc and query. Returns true if thiswas a new document and false "
           "otherwise.")
      .def("add_doc",
           py::overload_cast<const std::string&, const std::string&, const FloatArray&,
                             const std::vector<uint32_t>&>(&PyDocSearch::add_doc),
           py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
           py::arg("doc_centroid_ids"),
           "A normal add, except also accepts the ids of the closest centroidto each of the "
           "doc_embeddings if these are precomputed (helpful for batch adds).")
      .def("delete_doc", &PyDocSearch::delete_doc, py::arg("doc_id"),
           "Delete the document with the passed doc_id if such a document exists, otherwise "
           "this is a NOOP. Returns true if the document was succesfully deleted, false if no "
           "document with doc_id was found.")
      .def("get_doc", &PyDocSearch::get_doc, py::arg("doc_id"),
           "Returns the doc_text of the document with doc_id, or None if no document with doc_id "
           "was found.")
      .def(
          "query",
          py::overload_cast<const FloatArray&, uint32_t, uint32_t>(&PyDocSearch::query, py::const_),
          py::arg("query_embeddings"), py::arg("top_k"), py::arg("num_to_rerank") = 8192,
          "Finds the best top_k documents that are most likely to semantically answer the "
          "query. There is an additional optional parameter here called num_to_rerank that "
          "represents how many documents you want us to internally rerank. The default of 8192 "
          "is fine for most use cases.")
      .def("query",
           py::overload_cast<const FloatArray&, const std::vector<uint32_t>&, uint32_t, uint32_t>(
               &PyDocSearch::query, py::const_),
           py::arg("query_embeddings"), py::arg("query_centroid_ids"), py::arg("top_k"),
           py::arg("num_to_rerank") = 8192,
           "A normal query, except also accepts the ids of the closest centroidto each of the "
           "query_embeddings")
      .def("serialize_to_file", &PyDocSearch::serialize_to_file, py::arg("output_path"),
           "Serialize the DocRetrieval index to a file.")
      .def_static("deserialize_from_file", &PyDocSearch::deserialize_from_file,
                  py::arg("input_path"), "Deserialize the DocRetrieval index from a file.");
}

void defineBeamSearch(py::module_& module) {
  module.def(
      "beam_search",
      [](const FloatArray& probabilities, const FloatArray& transition_matrix, uint32_t beam_size) {
        // The views point into the two numpy arrays, which the call's arguments keep alive until
        // the search returns.
        return search::beamSearchBatch(viewOf(probabilities), viewOf(transition_matrix), beam_size);
      },
      py::arg("probabilities"), py::arg("transition_matrix"), py::arg("beam_size"));
}

// Tokenizer is registered first because both concrete classes name it as their base. It has no
// constructor bound, so Python cannot create a plain Tokenizer.
void defineTokenizers(py::module_& module) {
  py::class_<Tokenizer, TokenizerPtr>(module, "Tokenizer");

  py::class_<search::DefaultTokenizer, Tokenizer, std::shared_ptr<search::DefaultTokenizer>>(
      module, "DefaultTokenizer")
      .def(py::init<bool, bool>(), py::arg("stem") = true, py::arg("lowercase") = true);

  // The argument names must follow the constructor's order: the four flags after k are all bools,
  // so swapping two names would still compile and exchange their meaning. WordKGrams(3) changes k
  // and leaves all four flags on.
  py::class_<search::WordKGrams, Tokenizer, std::shared_ptr<search::WordKGrams>>(module,
                                                                                 "WordKGrams")
      .def(py::init<uint32_t, bool, bool, bool, bool>(), py::arg("k") = 4,
           py::arg("soft_start") = true, py::arg("include_whole_words") = true,
           py::arg("stem") = true, py::arg("lowercase") = true)
      .def("tokenize", &search::WordKGrams::tokenize, py::arg("input"));
}

// Offers three ways to make a configuration: all defaults, a tokenizer alone, or a shard size with
// a tokenizer. No fields are bound, so Python sets the values only when it constructs the object.
void defineIndexConfig(py::module_& module) {
  py::class_<IndexConfig>(module, "IndexConfig")
      .def(py::init<>())
      .def(py::init([](TokenizerPtr tokenizer) {
             // Starting from a default IndexConfig leaves shard_size at its default.
             IndexConfig config;
             config.tokenizer = std::move(tokenizer);
             return config;
           }),
           py::arg("tokenizer"))
      .def(py::init([](uint64_t shard_size, TokenizerPtr tokenizer) {
             IndexConfig config;
             config.shard_size = shard_size;
             config.tokenizer = std::move(tokenizer);
             return config;
           }),
           py::arg("shard_size"), py::arg("tokenizer"));
}

// Both query and rank have a batch form, defined first, and a single form. A plain string still
// reaches the single form, as pybind11 does not treat a str as a list of strings: query("red car",
// 5) is one query, while query(["red car"], 5) is a batch of one and returns a list of lists.
void defineInvertedIndex(py::module_& module) {
  py::class_<InvertedIndex, std::shared_ptr<InvertedIndex>>(module, "InvertedIndex")
      .def(py::init<const IndexConfig&>(), defaultConfig())
      .def("index", &InvertedIndex::index, py::arg("ids"), py::arg("docs"))
      .def("query", &queryEach, py::arg("queries"), py::arg("k"))
      .def("query", &InvertedIndex::query, py::arg("query"), py::arg("k"),
           py::arg("parallelize") = true)
      .def("rank", &rankEach, py::arg("queries"), py::arg("candidates"), py::arg("k"))
      .def("rank", &InvertedIndex::rank, py::arg("query"), py::arg("candidates"), py::arg("k"),
           py::arg("parallelize") = true)
      .def("remove", &InvertedIndex::remove, py::arg("ids"))
      .def("size", &InvertedIndex::size)
      .def("update_idf_cutoff", &InvertedIndex::updateIdfCutoff, py::arg("cutoff"))
      .def("save", &InvertedIndex::save, py::arg("filename"))
      .def_static("load", &InvertedIndex::load, py::arg("filename"))
      .def(py::pickle(&pickledIndex, &unpickledIndex));
}

// Here query has only the single form, and it runs without parallelism unless asked, unlike in
// InvertedIndex. No pickling is bound, so Python stores and restores an index through save and
// load.
void defineOnDiskIndex(py::module_& module) {
  py::class_<OnDiskIndex, std::shared_ptr<OnDiskIndex>>(module, "OnDiskIndex")
      .def(py::init([](const std::string& save_path, const IndexConfig& config) {
             // Python cannot choose these two flags: an index made by the constructor is opened
             // for writing, and read-only use is requested through load.
             return std::make_shared<OnDiskIndex>(save_path, config, /* read_only= */ false,
                                                  /* write_metadata= */ true);
           }),
           py::arg("save_path"), defaultConfig())
      .def("index", &OnDiskIndex::index, py::arg("ids"), py::arg("docs"))
      .def("query", &OnDiskIndex::query, py::arg("query"), py::arg("k"),
           py::arg("parallelize") = false)
      .def("prune", &OnDiskIndex::prune)
      .def("save", &OnDiskIndex::save, py::arg("filename"))
      .def_static("load", &OnDiskIndex::load, py::arg("filename"), py::arg("read_only") = false);
}

// The batch forms of query and rank come from the class itself rather than from helpers here, and
// are again defined before the single forms. Pickling names no save or load function, so
// getPickleFunction uses its defaults for this class.
void defineFinetunableRetriever(py::module_& module) {
  // lambda is a reserved word in Python, so that argument can be given by position or through
  // keyword unpacking, but not written as lambda=. A save_path of None arrives as an empty
  // optional.
  py::class_<FinetunableRetriever, std::shared_ptr<FinetunableRetriever>>(module,
                                                                          "FinetunableRetriever")
      .def(py::init<float, uint32_t, uint32_t, const IndexConfig&,
                    const std::optional<std::string>&>(),
           py::arg("lambda") = FinetunableRetriever::kDefaultLambda,
           py::arg("min_top_docs") = FinetunableRetriever::kDefaultMinTopDocs,
           py::arg("top_queries") = FinetunableRetriever::kDefaultTopQueries, defaultConfig(),
           py::arg("save_path") = py::none())
      .def("index", &FinetunableRetriever::index, py::arg("ids"), py::arg("docs"))
      .def("finetune", &FinetunableRetriever::finetune, py::arg("doc_ids"), py::arg("queries"))
      .def("associate", &FinetunableRetriever::associate, py::arg("sources"), py::arg("targets"),
           py::arg("strength") = 4)
      .def("query", &FinetunableRetriever::queryBatch, py::arg("queries"), py::arg("k"))
      .def("query", &FinetunableRetriever::query, py::arg("query"), py::arg("k"),
           py::arg("parallelize") = true)
      .def("rank", &FinetunableRetriever::rankBatch, py::arg("queries"), py::arg("candidates"),
           py::arg("k"))
      .def("rank", &FinetunableRetriever::rank, py::arg("query"), py::arg("candidates"),
           py::arg("k"), py::arg("parallelize") = true)
      .def("size", &FinetunableRetriever::size)
      .def("prune", &FinetunableRetriever::prune)
      .def("remove", &FinetunableRetriever::remove, py::arg("ids"))
      .def_static("train_from", &FinetunableRetriever::trainFrom, py::arg("index"))
      .def("save", &FinetunableRetriever::save, py::arg("filename"))
      .def_static("load", &FinetunableRetriever::load, py::arg("filename"),
                  py::arg("read_only") = false)
      .def(vorn::python::getPickleFunction<FinetunableRetriever>());
}

}  // namespace

// In registration order.
void defineSearchModule(py::module_& module) {
  auto search_module = module.def_submodule("search");
  defineDocRetrieval(search_module);
  defineBeamSearch(search_module);
  // Tokenizers come before the configuration, whose constructors take a TokenizerPtr and would
  // otherwise show its C++ type name in their signatures.
  defineTokenizers(search_module);
  // This must precede the three index classes, because defaultConfig() turns an IndexConfig into a
  // Python object while they are being defined, and an unregistered type makes that fail at
  // import.
  defineIndexConfig(search_module);
  defineInvertedIndex(search_module);
  defineOnDiskIndex(search_module);
  defineFinetunableRetriever(search_module);
}

}  // namespace kestrin::python
