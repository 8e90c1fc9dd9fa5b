#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/History.h"
#include "engine/Model.h"
#include "engine/TrainState.h"

namespace kestrin::vorn::callbacks {

// Hooks the trainer calls at fixed points of its epoch and batch loop, on its
// own thread and between batches. Through the model, the train state and the
// history bound at the start of every run, a callback can read metrics,
// change the learning rate of the next update, request a stop or act on the
// model. Every hook of this class does nothing.
class Callback {
 public:
  virtual ~Callback() = default;

  virtual void onTrainBegin() {}
  virtual void onTrainEnd() {}
  virtual void onEpochBegin() {}
  virtual void onEpochEnd() {}
  virtual void onBatchBegin() {}
  virtual void onBatchEnd() {}
  // After an update batch's gradients are complete, right before the update.
  virtual void beforeUpdate() {}

  // A callback serves one model: binding it to another fails with "Cannot
  // bind callback to new model.", binding the same one again is allowed.
  void setModel(ModelPtr model);
  void setTrainState(TrainStatePtr train_state) { _train_state = std::move(train_state); }
  void setHistory(HistoryPtr history) { _history = std::move(history); }

  // Empty until bound; the bindings stay after a run.
  const ModelPtr& getModel() const { return _model; }
  const TrainStatePtr& getTrainState() const { return _train_state; }
  // A copy, empty before the first binding.
  History getHistory() const;

 protected:
  // The bound objects; a hook runs only once the trainer has bound them.
  Model& model() const;
  TrainState& trainState() const;
  History& history() const;

  // The last value of the history series `metric`; a missing series fails
  // with "Unable to find metric: '<metric>'.".
  float lastValueOf(const std::string& metric) const;

 private:
  ModelPtr _model;
  TrainStatePtr _train_state;
  HistoryPtr _history;
};

using CallbackPtr = std::shared_ptr<Callback>;

}  // namespace kestrin::vorn::callbacks
