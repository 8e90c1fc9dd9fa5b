/*
 * Checks and binds the callbacks of a training call once, then forwards each trainer event to them
 * through one loop that takes the hook as a member pointer.
 */
#include "engine/callbacks/CallbackList.h"

#include <stdexcept>
#include <utility>

namespace kestrin::vorn::callbacks {

CallbackList::CallbackList(std::vector<CallbackPtr> callbacks, const ModelPtr& model,
                           const TrainStatePtr& train_state, const HistoryPtr& history)
    : _callbacks(std::move(callbacks)) {
  // A pass of its own, so that a null entry is found before any callback is bound.
  for (const CallbackPtr& callback : _callbacks) {
    if (!callback) {
      throw std::invalid_argument("Cannot train with a null callback.");
    }
  }
  for (const CallbackPtr& callback : _callbacks) {
    // Goes first because it can throw: a refused callback then keeps its earlier train state and
    // history.
    callback->setModel(model);
    callback->setTrainState(train_state);
    callback->setHistory(history);
  }
}

void CallbackList::onTrainBegin() { callEach(&Callback::onTrainBegin); }
void CallbackList::onTrainEnd() { callEach(&Callback::onTrainEnd); }
void CallbackList::onEpochBegin() { callEach(&Callback::onEpochBegin); }
void CallbackList::onEpochEnd() { callEach(&Callback::onEpochEnd); }
void CallbackList::onBatchBegin() { callEach(&Callback::onBatchBegin); }
void CallbackList::onBatchEnd() { callEach(&Callback::onBatchEnd); }
void CallbackList::beforeUpdate() { callEach(&Callback::beforeUpdate); }

void CallbackList::callEach(void (Callback::*hook)()) {
  for (const CallbackPtr& callback : _callbacks) {
    ((*callback).*hook)();
  }
}

}  // namespace kestrin::vorn::callbacks
