// `vorn.GenerativeDecoder` and `vorn.GenerativeModel`: generation, streaming,
// training and persistence of generative text models. Models come only from
// loading or unpickling.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generative/BeamSearchDecoder.h"
#include "generative/GenerativeModel.h"
#include "python/Registrations.h"
#include "python/common/Nullable.h"
#include "python/common/Pickle.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using vorn::BeamSearchDecoder;
using vorn::GenerativeModel;
using Tokens = std::vector<uint32_t>;

Tokens nextChunk(BeamSearchDecoder& decoder) {
  auto tokens = decoder.next();
  if (!tokens) {
    throw py::stop_iteration("");
  }
  return std::move(*tokens);
}

void defineDecoder(py::module_& vorn) {
  // The Python object is the decoder's only owner.
  py::class_<BeamSearchDecoder>(vorn, "GenerativeDecoder")
      .def(
          "__iter__", [](BeamSearchDecoder& decoder) -> BeamSearchDecoder& { return decoder; },
          py::return_value_policy::reference_internal)
      .def("__next__", &nextChunk);
}

vorn::History train(GenerativeModel& model, const std::shared_ptr<dataset::DataSource>& train_data,
                    float learning_rate, uint32_t epochs, size_t batch_size,
                    const std::vector<std::string>& train_metrics,
                    Nullable<dataset::DataSource> val_data,
                    const std::vector<std::string>& val_metrics,
                    std::optional<size_t> max_in_memory_batches,
                    const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                    Nullable<vorn::DistributedComm> comm) {
  return model.train(train_data, learning_rate, epochs, batch_size, train_metrics,
                     orNull(std::move(val_data)), val_metrics, max_in_memory_batches, callbacks,
                     orNull(std::move(comm)));
}

void defineModel(py::module_& vorn) {
  py::class_<GenerativeModel, vorn::GenerativeModelPtr>(vorn, "GenerativeModel")
      .def("generate", &GenerativeModel::generate, py::arg("input_tokens"),
           py::arg("prompt") = Tokens{}, py::arg("max_predictions"), py::arg("beam_width"),
           py::arg("temperature") = py::none())
      .def("streaming_generate", &GenerativeModel::streamingGenerate, py::arg("input_tokens"),
           py::arg("prompt") = Tokens{}, py::arg("prediction_chunk_size"),
           py::arg("max_predictions"), py::arg("beam_width"), py::arg("temperature") = py::none())
      .def("train", &train, py::arg("train_data"), py::arg("learning_rate") = 1e-5,
           py::arg("epochs") = 5, py::arg("batch_size") = 10000,
           py::arg("train_metrics") = std::vector<std::string>{"loss"},
           py::arg("val_data") = py::none(), py::arg("val_metrics") = std::vector<std::string>{},
           py::arg("max_in_memory_batches") = py::none(),
           py::arg("callbacks") = std::vector<vorn::callbacks::CallbackPtr>{},
           py::arg("comm") = py::none())
      .def("save",
           [](const GenerativeModel& model, const std::string& filename) { model.save(filename); })
      .def_static(
          "load", [](const std::string& filename) { return GenerativeModel::load(filename); },
          py::arg("filename"))
      .def_property_readonly("model", &GenerativeModel::getModel)
      .def(vorn::python::getPickleFunction<GenerativeModel, &GenerativeModel::saveStream,
                                           &GenerativeModel::loadStream>());
}

}  // namespace

void defineGenerativeModule(py::module_& vorn) {
  defineDecoder(vorn);
  defineModel(vorn);
}

}  // namespace kestrin::python
