/*
 * Drives the training callbacks by hand and checks what they do to the learning rate, the stop
 * flag and the history. Metric callbacks are wrapped in a Bound, which shares one train state and
 * history with them; a test appends a value, ends an epoch and reads the outcome from those shared
 * objects. Schedules go through stepThrough instead, which calls the begin hooks and notes the
 * rate after each, and expectRatesNear compares the resulting list with one worked out by hand.
 * One test runs a whole Trainer, because there the order of callbacks within an epoch matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/TrainerFixtures.h"
#include "engine/callbacks/CosineAnnealingWarmRestart.h"
#include "engine/callbacks/LambdaOnStoppedCallback.h"
#include "engine/callbacks/LinearSchedule.h"
#include "engine/callbacks/MultiStepLR.h"
#include "engine/callbacks/Overfitting.h"
#include "engine/callbacks/ReduceLROnPlateau.h"

namespace kestrin::vorn::callbacks {
namespace {

using kestrin::testing::expectError;
using Rates = std::vector<float>;

// A callback bound to a fresh train state and history, as the trainer binds
// it, with the history series "metric".
struct Bound {
  // State and history already exist when this body runs, through their default member
  // initialisers. The callback holds the same TrainState object, so a rate assigned after binding
  // still reaches it.
  explicit Bound(const CallbackPtr& callback, float learning_rate = 1.0F) : callback(callback) {
    callback->setTrainState(state);
    callback->setHistory(history);
    state->learning_rate = learning_rate;
  }

  // Appends `value` to "metric", then ends an epoch.
  void epochEndingAt(float value) {
    (*history)["metric"].push_back(value);
    // The value has to be in the history by now: ReduceLROnPlateau and Overfitting look their
    // metric up in this hook and throw if the series is missing.
    callback->onEpochEnd();
  }

  CallbackPtr callback;
  TrainStatePtr state = std::make_shared<TrainState>(0.0F);
  HistoryPtr history = std::make_shared<History>();
};

TEST(Callback, BindsOneModelAndKeepsItsBindings) {
  testing::FixedModel first;
  testing::FixedModel second;
  auto callback = std::make_shared<Callback>();
  EXPECT_EQ(callback->getModel(), nullptr);
  EXPECT_EQ(callback->getTrainState(), nullptr);
  EXPECT_TRUE(callback->getHistory().empty());

  callback->setModel(first.model);
  // Binding the same model again is accepted. A different model is refused, and the refusal leaves
  // the first one bound.
  callback->setModel(first.model);
  expectError<std::runtime_error>([&] { callback->setModel(second.model); },
                                  "Cannot bind callback to new model.");
  EXPECT_EQ(callback->getModel(), first.model);

  Bound bound(callback);
  (*bound.history)["metric"] = {1, 2};
  // The copy is a map of its own, so the 3 appended to it must not show up in the series the
  // trainer would go on writing to.
  History copy = callback->getHistory();
  copy["metric"].push_back(3);
  EXPECT_EQ(bound.history->at("metric"), (Rates{1, 2}));
  EXPECT_EQ(callback->getTrainState(), bound.state);
}

TEST(ReduceLROnPlateau, RefusesSettingsItCannotUse) {
  struct Case {
    uint32_t patience;
    float decay_factor;
    float threshold;
    std::string message;
  };
  // The second row breaks all three rules and still expects the patience message, which pins
  // patience as the first check. The decay rows sit on 0 and 1 themselves, as both ends of the
  // range are excluded.
  const std::vector<Case> cases = {
      {0, 0.5F, 0.1F, "Patience must be > 0."},
      {0, 0.0F, -1.0F, "Patience must be > 0."},
      {1, 0.0F, 0.1F, "Decay factor must be in the range (0, 1)."},
      {1, 1.0F, 0.1F, "Decay factor must be in the range (0, 1)."},
      {1, 0.5F, -0.01F, "Threshold must be >= 0."},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] { ReduceLROnPlateau("metric", c.patience, 0, c.decay_factor, c.threshold); },
        c.message);
  }
}

TEST(ReduceLROnPlateau, DecaysAfterPatienceRunsOutAndLogsEveryRate) {
  // Patience 1 without improvement: a decay at every epoch end.
  Bound every(std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.5F));
  for (int epoch = 0; epoch < 3; epoch++) {
    every.epochEndingAt(0.0F);
  }
  // Exact comparison works because halving a power of two loses nothing in a float: 1, 0.5, 0.25,
  // 0.125.
  EXPECT_EQ(every.history->at("learning_rate"), (Rates{0.5F, 0.25F, 0.125F}));

  // Patience 2 and a cooldown of 1, which also follows construction; an
  // improvement restarts the patience.
  Bound cooled(std::make_shared<ReduceLROnPlateau>("metric", 2, 1, 0.5F, 0.0F));
  // Epoch 1 is spent on the initial cooldown, epochs 2 and 3 use up the patience, so the third
  // rate is 0.5. Epoch 4 cools down again and epoch 6 decays to 0.25. The 0.9 of epoch 7 arrives
  // during a cooldown but still becomes the best value, so epochs 8 and 9 count as no improvement
  // and end in 0.125.
  for (float value : {0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.9F, 0.9F, 0.9F}) {
    cooled.epochEndingAt(value);
  }
  EXPECT_EQ(cooled.history->at("learning_rate"),
            (Rates{1, 1, 0.5F, 0.5F, 0.5F, 0.25F, 0.25F, 0.25F, 0.125F}));

  // Never below min_lr, and a rate already below it rises to it.
  Bound floor(std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.1F, 0.001F, true, true, 0.3F),
              0.5F);
  // 0.5 * 0.1 = 0.05 is lifted to 0.3, and the next step's 0.3 * 0.1 = 0.03 is lifted again, so
  // the rate rests on the floor. In the second case 0.2 * 0.1 = 0.02 is lifted the same way.
  floor.epochEndingAt(0);
  floor.epochEndingAt(0);
  Bound raised(std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.1F, 0.001F, true, true, 0.3F),
               0.2F);
  raised.epochEndingAt(0);
  EXPECT_EQ(floor.history->at("learning_rate"), (Rates{0.3F, 0.3F}));
  EXPECT_EQ(raised.history->at("learning_rate"), (Rates{0.3F}));
}

TEST(ReduceLROnPlateau, JudgesImprovementByDirectionAndThreshold) {
  // Whether the second value improves on the first, with patience 1: an
  // improvement keeps the rate at 1, anything else halves it.
  auto improves = [](bool maximize, bool relative, float threshold, float first, float second) {
    Bound bound(
        std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.5F, threshold, relative, maximize));
    bound.epochEndingAt(first);
    // Read after the first epoch, so that whatever the first value did to the rate does not count
    // towards the answer.
    const float before = bound.state->learning_rate;
    bound.epochEndingAt(second);
    return bound.state->learning_rate == before;
  };
  // With a first value of 1 and a threshold of 0.1, the bar is 1 * 1.1 or 1 + 0.1 when maximising,
  // and 1 * 0.9 or 1 - 0.1 when minimising. The absolute cases also try the bar itself, 1.1 and
  // 0.9: meeting it is not enough, it must be passed.
  EXPECT_TRUE(improves(true, true, 0.1F, 1.0F, 1.11F));
  EXPECT_FALSE(improves(true, true, 0.1F, 1.0F, 1.09F));
  EXPECT_TRUE(improves(true, false, 0.1F, 1.0F, 1.11F));
  EXPECT_FALSE(improves(true, false, 0.1F, 1.0F, 1.1F));
  EXPECT_TRUE(improves(false, true, 0.1F, 1.0F, 0.89F));
  EXPECT_FALSE(improves(false, true, 0.1F, 1.0F, 0.91F));
  EXPECT_TRUE(improves(false, false, 0.1F, 1.0F, 0.89F));
  EXPECT_FALSE(improves(false, false, 0.1F, 1.0F, 0.9F));

  // Maximising starts from 0: values at or below it never improve.
  Bound maximizing(std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.5F));
  maximizing.epochEndingAt(-2.0F);
  EXPECT_EQ(maximizing.state->learning_rate, 0.5F);
  // Minimising starts from the largest float: any first value improves.
  Bound minimizing(std::make_shared<ReduceLROnPlateau>("metric", 1, 0, 0.5F, 0.001F, true, false));
  minimizing.epochEndingAt(1e30F);
  EXPECT_EQ(minimizing.state->learning_rate, 1.0F);
}

TEST(ReduceLROnPlateau, AMissingMetricChangesNothing) {
  Bound bound(std::make_shared<ReduceLROnPlateau>("val_accuracy", 1));
  expectError<std::invalid_argument>([&] { bound.callback->onEpochEnd(); },
                                     "Unable to find metric: 'val_accuracy'.");
  // The lookup throws before the rate is changed or logged, so a wrong metric name leaves no
  // half-finished step behind.
  EXPECT_FALSE(bound.history->contains("learning_rate"));
  EXPECT_EQ(bound.state->learning_rate, 1.0F);

  // With neither a train state nor a history bound, the hook reports a logic_error, a different
  // type from the one for a missing metric.
  expectError<std::logic_error>([] { ReduceLROnPlateau("metric").onEpochEnd(); },
                                "The callback is not bound to a training run.");
}

TEST(Overfitting, StopsOnceTheThresholdIsReached) {
  struct Case {
    bool maximize;
    std::vector<float> values;
    // Counts epochs from 1, which leaves 0 free to mean that training was not stopped.
    size_t stop_after;
  };
  // In the first two rows the third value equals the threshold of 0.97, so reaching it is enough
  // in either direction.
  const std::vector<Case> cases = {
      {true, {0.5F, 0.96F, 0.97F, 0.99F}, 3},
      {false, {0.99F, 0.98F, 0.97F, 0.5F}, 3},
      {true, {0.5F, 0.6F}, 0},
  };
  for (const Case& c : cases) {
    Bound bound(std::make_shared<Overfitting>("metric", 0.97F, false, c.maximize));
    size_t stopped_after = 0;
    for (size_t epoch = 0; epoch < c.values.size() && stopped_after == 0; epoch++) {
      bound.epochEndingAt(c.values[epoch]);
      if (bound.state->stop_training) {
        stopped_after = epoch + 1;
      }
    }
    EXPECT_EQ(stopped_after, c.stop_after);
    EXPECT_FALSE(bound.history->contains("learning_rate"));
  }
  Bound missing(std::make_shared<Overfitting>("absent"));
  expectError<std::invalid_argument>([&] { missing.callback->onEpochEnd(); },
                                     "Unable to find metric: 'absent'.");
}

TEST(Overfitting, FreezesHashTablesWhenTrainingBegins) {
  for (bool freeze : {true, false}) {
    testing::FixedModel fixed;
    auto callback = std::make_shared<Overfitting>("metric", 0.97F, freeze);
    // The hook under test needs only the model, so no train state or history is bound. With
    // freezing off, the list of recorded freezes must stay empty.
    callback->setModel(fixed.model);
    callback->onTrainBegin();
    EXPECT_EQ(fixed.op->freezes, freeze ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST(LambdaOnStoppedCallback, CallsItsFunctionAtEveryEpochEndAfterAStopRequest) {
  int calls = 0;
  Bound bound(std::make_shared<LambdaOnStoppedCallback>([&] { calls++; }));
  // A call through a pointer to a virtual member still reaches the override. The list includes
  // onEpochEnd, which has to stay silent as long as no stop is requested.
  for (auto hook : {&Callback::onTrainBegin, &Callback::onEpochBegin, &Callback::onBatchBegin,
                    &Callback::onBatchEnd, &Callback::beforeUpdate, &Callback::onEpochEnd,
                    &Callback::onTrainEnd}) {
    ((*bound.callback).*hook)();
  }
  EXPECT_EQ(calls, 0);

  bound.state->stop_training = true;
  // The request alone does not trigger the function, and neither does the end of a batch; it waits
  // for the end of the epoch.
  bound.callback->onBatchEnd();
  EXPECT_EQ(calls, 0);
  bound.callback->onEpochEnd();
  EXPECT_EQ(calls, 1);
}

TEST(LambdaOnStoppedCallback, SeesAStopThatAnEarlierCallbackRequestedMidEpoch) {
  testing::FixedModel fixed;
  Trainer trainer(fixed.model, std::nullopt, 1, nullptr);
  bool stopped = false;
  auto stopper = std::make_shared<testing::Recorder>([](const std::string& hook, auto& r) {
    if (hook == "batch_end") {
      r.requestStop();
    }
  });
  testing::Call call;
  call.epochs = 3;
  // The stopper comes first and asks for the stop at a batch end, so the flag is set before the
  // lambda's epoch end. Of the 3 epochs only one may finish.
  call.callbacks = {stopper, std::make_shared<LambdaOnStoppedCallback>([&] { stopped = true; })};
  testing::train(trainer, testing::zeroBatches(2), call);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stopper->count("epoch_end"), 1U);
}

// The rates a schedule sets over `epochs` epochs of `batches` batches each.
Rates stepThrough(const std::shared_ptr<LearningRateScheduler>& schedule, float learning_rate,
                  int epochs, int batches) {
  Bound bound(schedule, learning_rate);
  Rates rates;
  for (int epoch = 0; epoch < epochs; epoch++) {
    schedule->onEpochBegin();
    // One entry follows onEpochBegin and one follows each onBatchBegin, so a result holds epochs *
    // (1 + batches) rates. With 0 batches only the epoch entries remain.
    rates.push_back(bound.state->learning_rate);
    for (int batch = 0; batch < batches; batch++) {
      schedule->onBatchBegin();
      rates.push_back(bound.state->learning_rate);
    }
  }
  return rates;
}

void expectRatesNear(const Rates& actual, const Rates& expected) {
  // The fatal assertion leaves the function on a length mismatch, which keeps the loop from
  // indexing past the end of the shorter list.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;
  }
}

TEST(LinearSchedule, MovesLinearlyToTheEndFactorThenHolds) {
  // Epoch steps: 3 -> 3 * (1, 13/15, 11/15, 9/15, 7/15, 5/15), then held.
  expectRatesNear(stepThrough(std::make_shared<LinearSchedule>(), 3.0F, 7, 0),
                  {3.0F, 2.6F, 2.2F, 1.8F, 1.4F, 1.0F, 1.0F});
  // Halfway through the 2 iterations the factor is 0.5 + (1.0 - 0.5) * 1 / 2 = 0.75; from step 2
  // on it is held at 1.
  expectRatesNear(stepThrough(std::make_shared<LinearSchedule>(0.5F, 1.0F, 2), 1.0F, 4, 0),
                  {0.5F, 0.75F, 1.0F, 1.0F});
  // No iterations: the start factor once, then nothing.
  expectRatesNear(stepThrough(std::make_shared<LinearSchedule>(0.5F, 1.0F, 0), 1.0F, 3, 0),
                  {0.5F, 0.5F, 0.5F});
  // Per batch, restarting every epoch: each epoch's first batch scales again.
  expectRatesNear(stepThrough(std::make_shared<LinearSchedule>(0.5F, 1.0F, 1, true), 1.0F, 2, 3),
                  {1.0F, 0.5F, 1.0F, 1.0F, 1.0F, 0.5F, 1.0F, 1.0F});
}

TEST(MultiStepLR, ScalesAtEveryListedStepOnce) {
  // The steps may be unsorted and repeated. Step 0 gives 0.5 at once, and the doubled 3 scales a
  // single time, to 0.25 and not 0.125.
  expectRatesNear(
      stepThrough(std::make_shared<MultiStepLR>(0.5F, std::vector<uint32_t>{3, 0, 3}), 1.0F, 5, 0),
      {0.5F, 0.5F, 0.5F, 0.25F, 0.25F});
  // Per batch, the step count starts over with each epoch while the rate does not, so step 0
  // scales twice: 1 to 0.1, then 0.1 to 0.01. The third 0.1 is the entry from the second epoch's
  // begin.
  expectRatesNear(
      stepThrough(std::make_shared<MultiStepLR>(0.1F, std::vector<uint32_t>{0}, true), 1.0F, 2, 2),
      {1.0F, 0.1F, 0.1F, 0.1F, 0.01F, 0.01F});
}

TEST(CosineAnnealingWarmRestart, WarmsUpThenFollowsLengtheningCycles) {
  // Two warm-up steps, then cycles of 4 and 8 steps between 1 and 3.
  auto schedule = std::make_shared<CosineAnnealingWarmRestart>(1.0F, 3.0F, 4, 2, 2);
  Rates rates;
  for (float step : {0, 1}) {
    rates.push_back(1.0F + 2.0F * step / 2);
  }
  // The scaling factor of 2 turns the first cycle of 4 steps into a second of 8. Each starts at
  // cos(0) = 1, which is the maximum of 3.
  for (int cycle : {4, 8}) {
    for (int step = 0; step < cycle; step++) {
      rates.push_back(1.0F + 0.5F * 2.0F * (1.0F + std::cos(M_PI * step / cycle)));
    }
  }
  // Step 15 (2 + 4 + 8 + 1) opens the third cycle, back at the maximum.
  rates.push_back(3.0F);
  Rates actual = stepThrough(schedule, 0.1F, 1, 15);
  actual.erase(actual.begin());  // the state before the first batch
  expectRatesNear(actual, rates);

  // Per batch, its steps run on over epoch boundaries.
  auto across = std::make_shared<CosineAnnealingWarmRestart>(0.0F, 1.0F, 4);
  // The bound rate of 7 shows only before the first batch, since the schedule replaces the rate
  // and does not scale it. The repeated 0.8535534 is the second epoch's begin, which takes no
  // step.
  expectRatesNear(stepThrough(across, 7.0F, 2, 2),
                  {7.0F, 1.0F, 0.8535534F, 0.8535534F, 0.5F, 0.1464466F});
}

TEST(CosineAnnealingWarmRestart, RefusesEmptyCyclesAndInvertedRanges) {
  struct Case {
    float min_lr;
    float max_lr;
    uint32_t steps_until_restart;
    uint32_t scaling_factor;
    std::string message;
  };
  const std::string inverted = "max lr should be greater than min lr in Cosine LR schedule.";
  const std::string empty =
      "steps_until_restart and steps_until_restart_scaling_factor must be nonzero.";
  // Equal bounds count as inverted. The second row also has an empty cycle but expects the range
  // message, so the range is checked first.
  const std::vector<Case> cases = {
      {1.0F, 1.0F, 4, 1, inverted},
      {2.0F, 1.0F, 0, 1, inverted},
      {0.0F, 1.0F, 0, 1, empty},
      {0.0F, 1.0F, 4, 0, empty},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] {
          CosineAnnealingWarmRestart(c.min_lr, c.max_lr, c.steps_until_restart, 0,
                                     c.scaling_factor);
        },
        c.message);
  }
}

TEST(CosineAnnealingWarmRestart, ACycleLengthSaturatesInsteadOfWrapping) {
  // Cycles of 2, then 2 * 2^31 steps, which 32 bits would wrap to an empty
  // cycle whose progress is a division by zero.
  CosineAnnealingWarmRestart schedule(0.0F, 1.0F, 2, 0, 1u << 31);
  // The arguments stay the same from call to call; the schedule counts its steps itself. The first
  // two calls use up the cycle of 2: cos(0) gives 1 and cos(pi / 2) gives 0.5.
  EXPECT_EQ(schedule.nextLearningRate(0, 0), 1.0F);
  EXPECT_EQ(schedule.nextLearningRate(0, 0), 0.5F);
  EXPECT_EQ(schedule.nextLearningRate(0, 0), 1.0F);
  // One step into a cycle of about 2^32 the cosine is still 1 to float precision.
  EXPECT_EQ(schedule.nextLearningRate(0, 0), 1.0F);
}

}  // namespace
}  // namespace kestrin::vorn::callbacks
