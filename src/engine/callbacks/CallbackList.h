#pragma once

#include <vector>

#include "engine/History.h"
#include "engine/Model.h"
#include "engine/TrainState.h"
#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::callbacks {

// The callbacks of one training call, each hook called on every callback in
// list order.
class CallbackList {
 public:
  // Binds the model, the train state and the history into every callback, in
  // list order; a failing binding leaves the earlier callbacks bound. Null
  // callbacks are refused.
  CallbackList(std::vector<CallbackPtr> callbacks, const ModelPtr& model,
               const TrainStatePtr& train_state, const HistoryPtr& history);

  void onTrainBegin();
  void onTrainEnd();
  void onEpochBegin();
  void onEpochEnd();
  void onBatchBegin();
  void onBatchEnd();
  void beforeUpdate();

 private:
  void callEach(void (Callback::*hook)());

  std::vector<CallbackPtr> _callbacks;
};

}  // namespace kestrin::vorn::callbacks
