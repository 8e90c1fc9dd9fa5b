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
#include "python/common/CtrlCCheck.h"
#include "python/common/Pickle.h"

namespace kestrin::python {

// A class argument for which None means "absent", shown in the signature as
// the plain class: `train` prints its validation data and communicator so.
template <class T>
struct NoneOr {
  // Null stands for None.
  std::shared_ptr<T> object;
};

}  // namespace kestrin::python

namespace pybind11::detail {

// This specialization must be visible before `train` is bound. Without it pybind11 would treat
// NoneOr as a class that needs its own registration, and calls would fail to convert their
// arguments.
template <class T>
class type_caster<kestrin::python::NoneOr<T>> {
 public:
  // Declares the `value` that `load` fills, and borrows the shared_ptr caster's name so that
  // signatures show T alone.
  PYBIND11_TYPE_CASTER(kestrin::python::NoneOr<T>, make_caster<std::shared_ptr<T>>::name);

  bool load(handle source, bool convert) {
    // None is accepted even on pybind11's first pass, where `convert` is false, and never reaches
    // the inner caster.
    if (source.is_none()) {
      value.object = nullptr;
      return true;
    }
    make_caster<std::shared_ptr<T>> object;
    // A false result lets pybind11 try another overload or raise TypeError.
    if (!object.load(source, convert)) {
      return false;
    }
    // `value` gets a shared_ptr of its own, so the object stays alive after the local caster is
    // gone.
    value.object = cast_op<std::shared_ptr<T>>(std::move(object));
    return true;
  }

  static handle cast(const kestrin::python::NoneOr<T>& source, return_value_policy policy,
                     handle parent) {
    return make_caster<std::shared_ptr<T>>::cast(source.object, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace py = pybind11;

namespace kestrin::python {

namespace {

using vorn::BeamSearchDecoder;
using vorn::GenerativeModel;
using Tokens = std::vector<uint32_t>;

// Each call advances the decoder by one chunk. An empty optional means that generation is over and
// becomes Python's StopIteration, which ends a `for` loop.
Tokens nextChunk(BeamSearchDecoder& decoder) {
  auto tokens = decoder.next(vorn::python::CtrlCCheck());
  if (!tokens) {
    throw py::stop_iteration("");
  }
  return std::move(*tokens);
}

// `__iter__` hands back the same Python object. The reference policy matters, because pybind11's
// default for a returned lvalue reference is to copy. As the position lives in the decoder, a
// second loop continues where the first stopped instead of starting again.
void defineDecoder(py::module_& vorn) {
  // The Python object is the decoder's only owner.
  py::class_<BeamSearchDecoder>(vorn, "GenerativeDecoder")
      .def(
          "__iter__", [](BeamSearchDecoder& decoder) -> BeamSearchDecoder& { return decoder; },
          py::return_value_policy::reference_internal)
      .def("__next__", &nextChunk);
}

// Unwraps the two NoneOr arguments, so an omitted validation set or communicator reaches the model
// as a null shared_ptr.
vorn::History train(GenerativeModel& model, const std::shared_ptr<dataset::DataSource>& train_data,
                    float learning_rate, uint32_t epochs, size_t batch_size,
                    const std::vector<std::string>& train_metrics,
                    NoneOr<dataset::DataSource> val_data,
                    const std::vector<std::string>& val_metrics,
                    std::optional<size_t> max_in_memory_batches,
                    const std::vector<vorn::callbacks::CallbackPtr>& callbacks,
                    NoneOr<vorn::DistributedComm> comm) {
  return model.train(train_data, learning_rate, epochs, batch_size, train_metrics,
                     std::move(val_data.object), val_metrics, max_in_memory_batches, callbacks,
                     std::move(comm.object));
}

// Runs the whole generation in one call, unlike the chunks of `streaming_generate`, and passes a
// Ctrl-C check along for it. A temperature of None arrives as an empty optional.
Tokens generateTokens(GenerativeModel& model, const Tokens& input_tokens, Tokens prompt,
                      size_t max_predictions, size_t beam_width, std::optional<float> temperature) {
  return model.generate(input_tokens, std::move(prompt), max_predictions, beam_width, temperature,
                        vorn::python::CtrlCCheck());
}

// `prompt` has a default but sits before required arguments, so a caller who leaves it out must
// pass those after it by keyword. The shared holder lets Python and C++ own a model together.
// Pickling goes through the stream functions, while `save` and `load` work on a file name.
void defineModel(py::module_& vorn) {
  py::class_<GenerativeModel, vorn::GenerativeModelPtr>(vorn, "GenerativeModel")
      .def("generate", &generateTokens, py::arg("input_tokens"), py::arg("prompt") = Tokens{},
           py::arg("max_predictions"), py::arg("beam_width"), py::arg("temperature") = py::none())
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

// The decoder is registered first because pybind11 writes a signature when the method is defined;
// a class not yet known would appear there under its C++ name.
void defineGenerativeModule(py::module_& vorn) {
  defineDecoder(vorn);
  defineModel(vorn);
}

}  // namespace kestrin::python
