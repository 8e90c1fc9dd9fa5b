// The MACH retriever on the `vorn` submodule: `MachConfig`, a builder of
// retriever configurations, and `MachRetriever`. Every call keeps the
// interpreter lock, which the Ctrl-C check of training needs.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "python/Registrations.h"
#include "python/common/DeclaredClasses.h"
#include "python/vorn/MachOptions.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using mach::MachConfig;
using mach::MachRetriever;
using mach::MachRetrieverPtr;

using Callbacks = std::vector<vorn::callbacks::CallbackPtr>;
using Names = std::vector<std::string>;
using IdSet = std::unordered_set<uint32_t>;
using IdSets = std::vector<IdSet>;
using Scores = MachRetriever::Scores;

// Shared by the `upvote` and `associate` overloads so that their defaults agree. `train` and
// `coldstart` have no default rate, and their callers must choose one.
constexpr float kFeedbackLearningRate = 0.001F;

// `overload_cast` picks the setter that takes a value, as a bare pointer to an overloaded method
// would be ambiguous. `lowercase`, `emb_bias` and `output_bias` pass true when called without an
// argument. The integer setters take unsigned types, so pybind11 answers a negative number with
// TypeError instead of wrapping it; `index_seed` and `freeze_hash_tables_epoch` also refuse values
// above 4294967295.
void defineMachConfig(py::module_& vorn) {
  py::class_<MachConfig>(vorn, "MachConfig")
      .def(py::init<>())
      .def("build", &MachConfig::build)
      .def("text_col", py::overload_cast<std::string>(&MachConfig::text_col), py::arg("col"))
      .def("id_col", py::overload_cast<std::string>(&MachConfig::id_col), py::arg("col"))
      .def("tokenizer", py::overload_cast<std::string>(&MachConfig::tokenizer),
           py::arg("tokenizer"))
      .def("contextual_encoding", py::overload_cast<std::string>(&MachConfig::contextual_encoding),
           py::arg("encoding"))
      .def("lowercase", py::overload_cast<bool>(&MachConfig::lowercase),
           py::arg("lowercase") = true)
      .def("text_feature_dim", py::overload_cast<uint64_t>(&MachConfig::text_feature_dim),
           py::arg("text_feature_dim"))
      .def("emb_dim", py::overload_cast<uint64_t>(&MachConfig::emb_dim), py::arg("emb_dim"))
      .def("n_buckets", py::overload_cast<uint64_t>(&MachConfig::n_buckets), py::arg("n_bukcets"))
      .def("emb_bias", py::overload_cast<bool>(&MachConfig::emb_bias), py::arg("bias") = true)
      .def("output_bias", py::overload_cast<bool>(&MachConfig::output_bias), py::arg("bias") = true)
      .def("emb_activation", py::overload_cast<std::string>(&MachConfig::emb_activation),
           py::arg("activation"))
      .def("output_activation", py::overload_cast<std::string>(&MachConfig::output_activation),
           py::arg("activation"))
      .def("n_hashes", py::overload_cast<uint64_t>(&MachConfig::n_hashes), py::arg("n_hashes"))
      .def("mach_sampling_threshold",
           py::overload_cast<float>(&MachConfig::mach_sampling_threshold), py::arg("threshold"))
      .def("num_buckets_to_eval", py::overload_cast<uint64_t>(&MachConfig::num_buckets_to_eval),
           py::arg("n_buckets_to_eval"))
      .def("mach_memory_params",
           py::overload_cast<uint64_t, uint64_t>(&MachConfig::mach_memory_params),
           py::arg("max_memory_ids"), py::arg("max_memory_samples_per_id"))
      .def("freeze_hash_tables_epoch",
           py::overload_cast<uint32_t>(&MachConfig::freeze_hash_tables_epoch), py::arg("epoch"))
      .def("index_seed", py::overload_cast<uint32_t>(&MachConfig::index_seed), py::arg("seed"));
}

using RetrieverClass = py::class_<MachRetriever, MachRetrieverPtr>;

// Each method comes as a pair: one overload takes a ready iterator, the other a file name from
// which it builds one. The type of the first argument decides, as does its keyword, `data` or
// `filename`. Further keywords land in `kwargs`, where the option readers look up the names they
// know; a name that none of them looks up has no effect.
void defineTraining(RetrieverClass& retriever) {
  retriever
      .def(
          "train",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data, float learning_rate,
             uint32_t epochs, const Names& metrics, const Callbacks& callbacks,
             const py::kwargs& kwargs) {
            // `metrics` and `callbacks` are named parameters and so never appear in `kwargs`. What
            // remains there, such as `batch_size` or `verbose`, overrides the defaults of
            // TrainOptions. The same step installs the Ctrl-C check, so a run started from Python
            // gets one without asking.
            return self.train(data, learning_rate, epochs, metrics, callbacks,
                              trainOptionsFromKwargs(kwargs));
          },
          py::arg("data"), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Names(), py::arg("callbacks") = Callbacks())
      .def(
          "train",
          [](MachRetriever& self, const std::string& filename, float learning_rate, uint32_t epochs,
             const Names& metrics, const Callbacks& callbacks, const py::kwargs& kwargs) {
            // The id column's name comes from the retriever, so the file must have a column of
            // that name. With the default delimiters, commas separate the columns and a cell
            // `3:17` in the id column becomes the ids 3 and 17.
            auto data = machFileIterator(filename, self.idColumn(), kwargs);
            // The same `kwargs` serve two readers: the iterator above took `delimiter` and
            // `label_delimiter`, and this one takes the training options. Neither removes what it
            // reads, so their key names must stay distinct.
            return self.train(data, learning_rate, epochs, metrics, callbacks,
                              trainOptionsFromKwargs(kwargs));
          },
          py::arg("filename"), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = Names(), py::arg("callbacks") = Callbacks())
      .def(
          "coldstart",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data, const Names& strong_cols,
             const Names& weak_cols, float learning_rate, uint32_t epochs, const Names& metrics,
             const Callbacks& callbacks, const py::kwargs& kwargs) {
            // Takes the keywords of `train` and also `variable_length` and `splade_config`. The
            // training options sit inside the cold-start options, so batch size, verbosity and the
            // Ctrl-C check behave as they do for `train`.
            return self.coldstart(data, strong_cols, weak_cols, learning_rate, epochs, metrics,
                                  callbacks, coldStartOptionsFromKwargs(kwargs));
          },
          py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"), py::arg("learning_rate"),
          py::arg("epochs"), py::arg("metrics") = Names(), py::arg("callbacks") = Callbacks())
      .def(
          "coldstart",
          [](MachRetriever& self, const std::string& filename, const Names& strong_cols,
             const Names& weak_cols, float learning_rate, uint32_t epochs, const Names& metrics,
             const Callbacks& callbacks, const py::kwargs& kwargs) {
            // Only the id column is transformed on the way. The strong and weak columns pass
            // through as the CSV iterator yields them, so they need no mention here.
            auto data = machFileIterator(filename, self.idColumn(), kwargs);
            return self.coldstart(data, strong_cols, weak_cols, learning_rate, epochs, metrics,
                                  callbacks, coldStartOptionsFromKwargs(kwargs));
          },
          py::arg("filename"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"), py::arg("metrics") = Names(),
          py::arg("callbacks") = Callbacks())
      .def(
          "evaluate",
          [](MachRetriever& self, const data::ColumnMapIteratorPtr& data, const Names& metrics,
             const py::kwargs& kwargs) {
            // `metrics` has no default here, unlike in training, so it must be given even if it is
            // an empty list. The keywords read are `verbose` and `use_sparsity`; training keywords
            // such as `batch_size` do not affect an evaluation.
            return self.evaluate(data, metrics, evaluateOptionsFromKwargs(kwargs));
          },
          py::arg("data"), py::arg("metrics"))
      .def(
          "evaluate",
          [](MachRetriever& self, const std::string& filename, const Names& metrics,
             const py::kwargs& kwargs) {
            // The delimiters are read as for training, so a file with unusual separators needs the
            // same two keywords in both calls.
            auto data = machFileIterator(filename, self.idColumn(), kwargs);
            return self.evaluate(data, metrics, evaluateOptionsFromKwargs(kwargs));
          },
          py::arg("filename"), py::arg("metrics"));
}

// The argument types keep the overloads apart. pybind11 does not convert a str to a vector of
// strings, so `search("a b", 5)` runs as one query and `search(["a b"], 5)` as a batch of one.
// `rank` likewise pairs a single query with one set of candidates and a batch with a list of sets.
// As sets, candidates lose duplicates and order. The column-map form of `rank` accepts None for
// `top_k`, but no form has a default, so None must be written out.
void defineQueries(RetrieverClass& retriever) {
  retriever
      .def("search", py::overload_cast<data::ColumnMap, uint32_t, bool>(&MachRetriever::search),
           py::arg("queries"), py::arg("top_k"), py::arg("sparse_inference") = false)
      .def("search", py::overload_cast<const std::string&, uint32_t, bool>(&MachRetriever::search),
           py::arg("query"), py::arg("top_k"), py::arg("sparse_inference") = false)
      .def("search", py::overload_cast<const Names&, uint32_t, bool>(&MachRetriever::search),
           py::arg("queries"), py::arg("top_k"), py::arg("sparse_inference") = false)
      .def("rank",
           py::overload_cast<data::ColumnMap, const IdSets&, std::optional<uint32_t>, bool>(
               &MachRetriever::rank),
           py::arg("queries"), py::arg("candidates"), py::arg("top_k"),
           py::arg("sparse_inference") = false)
      .def(
          "rank",
          py::overload_cast<const std::string&, const IdSet&, uint32_t, bool>(&MachRetriever::rank),
          py::arg("query"), py::arg("candidates"), py::arg("top_k"),
          py::arg("sparse_inference") = false)
      .def("rank",
           py::overload_cast<const Names&, const IdSets&, uint32_t, bool>(&MachRetriever::rank),
           py::arg("queries"), py::arg("candidates"), py::arg("top_k"),
           py::arg("sparse_inference") = false);
}

// Names attach to parameters by position, and the compiler checks types but not names. Swapping
// `n_upvote_samples` and `n_balancing_samples`, both uint32_t, would compile and silently exchange
// their values. The column-map and text forms of a method repeat the same defaults, so a change to
// one belongs in the other too. These methods take no `kwargs`, so an unknown keyword raises
// TypeError. `n_buckets` of `associate` is required.
void defineUpdates(RetrieverClass& retriever) {
  retriever
      .def("introduce", &MachRetriever::introduce, py::arg("data"), py::arg("strong_cols"),
           py::arg("weak_cols"), py::arg("text_augmentation") = true,
           py::arg("n_buckets_to_sample") = std::nullopt, py::arg("n_random_hashes") = 0,
           py::arg("load_balancing") = true, py::arg("sort_random_hashes") = false)
      .def("erase", &MachRetriever::erase, py::arg("ids"))
      .def("clear", &MachRetriever::clear)
      .def("upvote",
           py::overload_cast<data::ColumnMap, uint32_t, uint32_t, float, uint32_t, size_t>(
               &MachRetriever::upvote),
           py::arg("upvotes"), py::arg("n_upvote_samples") = 16,
           py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = kFeedbackLearningRate,
           py::arg("epochs") = 3, py::arg("batch_size") = 200)
      .def("upvote",
           py::overload_cast<const Names&, const std::vector<uint32_t>&, uint32_t, uint32_t, float,
                             uint32_t, size_t>(&MachRetriever::upvote),
           py::arg("queries"), py::arg("ids"), py::arg("n_upvote_samples") = 16,
           py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = kFeedbackLearningRate,
           py::arg("epochs") = 3, py::arg("batch_size") = 200)
      .def("associate",
           py::overload_cast<data::ColumnMap, data::ColumnMap, uint32_t, uint32_t, uint32_t, float,
                             uint32_t, bool, size_t>(&MachRetriever::associate),
           py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
           py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = kFeedbackLearningRate, py::arg("epochs") = 3,
           py::arg("force_non_empty") = true, py::arg("batch_size") = 200)
      .def("associate",
           py::overload_cast<const Names&, const Names&, uint32_t, uint32_t, uint32_t, float,
                             uint32_t, bool, size_t>(&MachRetriever::associate),
           py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
           py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
           py::arg("learning_rate") = kFeedbackLearningRate, py::arg("epochs") = 3,
           py::arg("force_non_empty") = true, py::arg("batch_size") = 200);
}

// `load` and the two ensemble functions are static and are called on the class: the first has no
// retriever to start from, and the others get theirs as an argument. `save` leaves
// `with_optimizer` false unless told otherwise.
void definePersistence(RetrieverClass& retriever) {
  retriever
      .def("save", &MachRetriever::save, py::arg("filename"), py::arg("with_optimizer") = false)
      .def_static("load", &MachRetriever::load, py::arg("filename"))
      .def_static("ensemble_search", &MachRetriever::ensemble_search, py::arg("retrievers"),
                  py::arg("queries"), py::arg("top_k"))
      .def_static("ensemble_rank", &MachRetriever::ensemble_rank, py::arg("retrievers"),
                  py::arg("queries"), py::arg("candidates"), py::arg("top_k"));
}

void defineMachRetriever(py::module_& vorn) {
  // Takes up the class declared by defineMachRetrieverClasses, so the name and the class type must
  // match that declaration.
  auto retriever = declaredClass<RetrieverClass>(vorn, "MachRetriever");
  // There is no setter, so assigning to `index` from Python raises AttributeError.
  retriever.def_property_readonly("index", &MachRetriever::index);
  // pybind11 tries overloads in the order they were defined. All overloads of one method are added
  // within a single helper, so the order of these four calls does not affect which one is chosen.
  defineTraining(retriever);
  defineQueries(retriever);
  defineUpdates(retriever);
  definePersistence(retriever);
}

}  // namespace

// `MachConfig.build` names the retriever's class.
void defineMachRetrieverClasses(py::module_& vorn) {
  // The class is declared before any method is bound, because pybind11 fixes the text of a
  // signature at that moment. Were MachConfig bound first, the signature of `build` would show a
  // C++ type name. The methods of the retriever follow last, on the class declared here.
  declareClass<RetrieverClass>(vorn.attr("__name__").cast<std::string>(), "MachRetriever");
  defineMachConfig(vorn);
  defineMachRetriever(vorn);
}

}  // namespace kestrin::python
