/*
 * Keeps a callback's shared pointers to the objects of its run and turns them into references,
 * failing with std::logic_error while one is unbound.
 */
#include "engine/callbacks/Callback.h"

#include <stdexcept>
#include <utility>

namespace kestrin::vorn::callbacks {

namespace {

template <class T>
T& bound(const std::shared_ptr<T>& pointer) {
  if (!pointer) {
    throw std::logic_error("The callback is not bound to a training run.");
  }
  return *pointer;
}

}  // namespace

void Callback::setModel(ModelPtr model) {
  // Checked before the assignment, so a refused model leaves the old binding in place.
  if (_model && _model != model) {
    throw std::runtime_error("Cannot bind callback to new model.");
  }
  _model = std::move(model);
}

History Callback::getHistory() const { return _history ? *_history : History{}; }

Model& Callback::model() const { return bound(_model); }

TrainState& Callback::trainState() const { return bound(_train_state); }

History& Callback::history() const { return bound(_history); }

float Callback::lastValueOf(const std::string& metric) const {
  const History& series = history();
  auto found = series.find(metric);
  // An empty series counts as missing, since back() needs an element.
  if (found == series.end() || found->second.empty()) {
    throw std::invalid_argument("Unable to find metric: '" + metric + "'.");
  }
  return found->second.back();
}

}  // namespace kestrin::vorn::callbacks
