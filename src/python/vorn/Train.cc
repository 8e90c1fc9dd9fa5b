// The `vorn.train` submodule: the trainer, the callbacks and learning-rate
// schedules Python hands to training, and the distributed-training hook
// Python implements.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/TrainState.h"
#include "engine/callbacks/Callback.h"
#include "engine/callbacks/CosineAnnealingWarmRestart.h"
#include "engine/callbacks/LearningRateScheduler.h"
#include "engine/callbacks/LinearSchedule.h"
#include "engine/callbacks/MultiStepLR.h"
#include "engine/callbacks/Overfitting.h"
#include "engine/callbacks/ReduceLROnPlateau.h"
#include "engine/train/DistributedComm.h"
#include "engine/train/Trainer.h"
#include "python/Registrations.h"
#include "python/common/CtrlCCheck.h"
#include "python/vorn/PyCallback.h"
#include "python/vorn/PyDistributedComm.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

namespace cb = vorn::callbacks;

// The shared_ptr holder lets Python and native code own one callback together; pybind11 wants a
// class and its base to agree on the kind of holder.
template <class T, class Base>
using CallbackClass = py::class_<T, Base, std::shared_ptr<T>>;

// Training runs only through the front ends, which take the trainer as
// built here; from Python it is a constructor alone.
void defineTrainer(py::module_& train) {
  // No holder is named, so pybind11 keeps the trainer in a unique_ptr, which is what the factory
  // returns.
  py::class_<vorn::Trainer>(train, "Trainer")
      .def(py::init([](vorn::ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
                       uint32_t gradient_update_interval) {
             // The interrupt check is supplied here because Python has no argument for it, which
             // is why a lambda stands in for a plain constructor binding.
             return std::make_unique<vorn::Trainer>(std::move(model), freeze_hash_tables_epoch,
                                                    gradient_update_interval,
                                                    vorn::python::CtrlCCheck());
           }),
           py::arg("model"), py::arg("freeze_hash_tables_epoch") = py::none(),
           py::arg("gradient_update_interval") = 1);
}

// The learning rate can be read and written, but stopping goes one way: the method sets the flag
// to true and nothing bound here clears it.
void defineTrainState(py::module_& callbacks) {
  py::class_<vorn::TrainState, vorn::TrainStatePtr>(callbacks, "TrainState")
      .def_readwrite("learning_rate", &vorn::TrainState::learning_rate)
      .def("stop_training", [](vorn::TrainState& state) { state.stop_training = true; });
}

// A Python subclass gets the trampoline, so the trainer calls its methods;
// `Callback` itself is the native callback that does nothing.
void defineCallbackBase(py::module_& callbacks) {
  // A Python subclass with its own __init__ must call the base's, or pybind11 raises a TypeError
  // when the object is created.
  py::class_<cb::Callback, vorn::python::PyCallback, cb::CallbackPtr>(callbacks, "Callback")
      .def(py::init<>())
      .def_property_readonly("model", &cb::Callback::getModel)
      .def_property_readonly("train_state", &cb::Callback::getTrainState)
      .def_property_readonly("history", &cb::Callback::getHistory);
}

void defineBuiltInCallbacks(py::module_& callbacks) {
  // pybind11 pairs the constructor types, the names and the defaults by position, so 10 goes to
  // the first uint32_t and 0 to the second. Swapping two neighbours of one type would still
  // compile.
  CallbackClass<cb::ReduceLROnPlateau, cb::Callback>(callbacks, "ReduceLROnPlateau")
      .def(py::init<std::string, uint32_t, uint32_t, float, float, bool, bool, float>(),
           py::arg("metric"), py::arg("patience") = 10, py::arg("cooldown") = 0,
           py::arg("decay_factor") = 0.1, py::arg("threshold") = 0.001,
           py::arg("relative_threshold") = true, py::arg("maximize") = true, py::arg("min_lr") = 0);

  // `maximize` sets the direction of the threshold test and
  // `freeze_hash_tables` the freezing, each with the callback's default.
  CallbackClass<cb::Overfitting, cb::Callback>(callbacks, "Overfitting")
      .def(
          py::init([](std::string metric, float threshold, bool maximize, bool freeze_hash_tables) {
            // The constructor takes freeze_hash_tables before maximize, the reverse of the Python
            // signature. Both are bools, so passing them in the Python order would compile and
            // silently exchange their meanings.
            return std::make_shared<cb::Overfitting>(std::move(metric), threshold,
                                                     freeze_hash_tables, maximize);
          }),
          py::arg("metric"), py::arg("threshold") = 0.97, py::arg("maximize") = true,
          py::arg("freeze_hash_tables") = true);
}

void defineSchedules(py::module_& callbacks) {
  // Must come ahead of the schedules below, as defining a class on an unregistered base fails when
  // the module is imported. It has no constructor and serves Python as their common type.
  CallbackClass<cb::LearningRateScheduler, cb::Callback>(callbacks, "LearningRateScheduler");

  CallbackClass<cb::LinearSchedule, cb::LearningRateScheduler>(callbacks, "LinearLR")
      .def(py::init<float, float, uint32_t, bool>(), py::arg("start_factor") = 1.0,
           py::arg("end_factor") = 0.3333333333333333, py::arg("total_iters") = 5,
           py::arg("batch_level_steps") = false,
           "LinearLR scheduler changes the learning rate linearly by a small multiplicative "
           "factor until the number of epochs reaches the total iterations.\n");

  // The milestones are copied out of a Python sequence; an element that does not fit an unsigned
  // 32-bit integer, such as -1, raises a TypeError before the constructor runs.
  CallbackClass<cb::MultiStepLR, cb::LearningRateScheduler>(callbacks, "MultiStepLR")
      .def(py::init<float, std::vector<uint32_t>, bool>(), py::arg("gamma"), py::arg("milestones"),
           py::arg("batch_level_steps") = false,
           "The Multi-step learning rate scheduler changesthe learning rate by a factor of "
           "gamma for every milestonespecified in the vector of milestones. \n");

  // Here batch_level_steps defaults to true, unlike in the two schedules above, so switching
  // schedules without passing it also changes that setting.
  CallbackClass<cb::CosineAnnealingWarmRestart, cb::LearningRateScheduler>(
      callbacks, "CosineAnnealingWarmRestart")
      .def(py::init<float, float, uint32_t, uint32_t, uint32_t, bool>(), py::arg("min_lr"),
           py::arg("max_lr"), py::arg("steps_until_restart"), py::arg("linear_warmup_steps") = 0,
           py::arg("steps_until_restart_scaling_factor") = 1, py::arg("batch_level_steps") = true,
           "The cosine annealing warm restart LR scheduler decays the learning rate until the "
           "specified number of steps (steps_until_restart) following a cosine schedule and the "
           "next restart occurs after steps_until_restart * steps_until_restart_scaling_factor");
}

// Always the trampoline: the class exists to be subclassed.
void defineCommunication(py::module_& train) {
  // A method the subclass leaves out goes unnoticed at construction and fails when it is first
  // called.
  py::class_<vorn::DistributedComm, vorn::python::PyDistributedComm, vorn::DistributedCommPtr>(
      train, "Communication")
      .def(py::init<>());
}

}  // namespace

// Order matters: the callback base must be registered before the classes derived from it.
// TrainState comes before Callback so that the signature of the train_state property can show its
// Python name.
void defineTrainModule(py::module_& vorn) {
  auto train = vorn.def_submodule("train");
  defineTrainer(train);
  auto callbacks = train.def_submodule("callbacks");
  defineTrainState(callbacks);
  defineCallbackBase(callbacks);
  defineBuiltInCallbacks(callbacks);
  defineSchedules(callbacks);
  defineCommunication(train);
}

}  // namespace kestrin::python
