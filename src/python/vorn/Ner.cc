// The `NER` class of the `vorn` submodule: the learned tagger made from a
// saved one, trained on a data source, queried for the top tags of every
// token, saved, loaded and pickled. The class has no constructor, and no
// method releases the interpreter lock.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ner/model/Ner.h"
#include "python/Registrations.h"
#include "python/common/Nullable.h"
#include "python/common/Pickle.h"
#include "python/dataset/PyDataSource.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using vorn::NER::NER;
using vorn::NER::TagToLabel;
using DataSourcePtr = std::shared_ptr<dataset::DataSource>;

std::shared_ptr<NER> fromPretrained(const std::string& model_path, std::string tokens_column,
                                    std::string tags_column, TagToLabel tag_to_label) {
  return std::make_shared<NER>(model_path, std::move(tokens_column), std::move(tags_column),
                               std::move(tag_to_label));
}

// A Python subclass's methods live on its Python object, which the source
// must keep alive for as long as native code holds it.
vorn::History trainNer(NER& ner, DataSourcePtr train_data, float learning_rate, uint32_t epochs,
                       size_t batch_size, const std::vector<std::string>& train_metrics,
                       Nullable<dataset::DataSource> val_data,
                       const std::vector<std::string>& val_metrics) {
  DataSourcePtr validation;
  if (val_data) {
    validation = dataset::PyDataSource::forNativeHolder(std::move(*val_data));
  }
  return ner.train(dataset::PyDataSource::forNativeHolder(std::move(train_data)), learning_rate,
                   epochs, batch_size, train_metrics, validation, val_metrics);
}

}  // namespace

void defineNerModule(py::module_& vorn) {
  py::class_<NER, std::shared_ptr<NER>>(vorn, "NER")
      .def_static("from_pretrained", &fromPretrained, py::arg("model_path"),
                  py::arg("tokens_column"), py::arg("tags_column"), py::arg("tag_to_label"))
      .def("train", &trainNer, py::arg("train_data"), py::arg("learning_rate") = 1e-05,
           py::arg("epochs") = 5, py::arg("batch_size") = 2000,
           py::arg("train_metrics") = std::vector<std::string>{"loss"},
           py::arg("val_data") = py::none(), py::arg("val_metrics") = std::vector<std::string>{})
      .def("get_ner_tags", &NER::getNerTags, py::arg("tokens"), py::arg("top_k") = 1)
      .def("save", &NER::save)
      .def("type", &NER::type)
      .def("tags_column", &NER::getTagsColumn)
      .def("tokens_column", &NER::getTokensColumn)
      .def_static("load", &NER::load, py::arg("filename"))
      .def(vorn::python::getPickleFunction<NER, &NER::saveStream, &NER::loadStream>(),
           py::arg("bytes"));
}

}  // namespace kestrin::python
