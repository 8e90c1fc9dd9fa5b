/*
 * Checks the in-memory training loop: when updates, hooks, validation, freezing, logging and
 * metric values happen, and what is refused before or during a run. Most tests train a fixture
 * model on batches of zeros, whose op records what reaches it, so results can be compared with
 * exact counts. Others train a real keyword model where parameters or accuracy matter. Recorder
 * callbacks log the hooks in order and can change the learning rate or request a stop. Model
 * counters and the trainer's history carry over from one call to the next, so later checks in a
 * test build on earlier runs.
 */
#include "engine/train/Trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Serialization.h"
#include "common/ExpectError.h"
#include "engine/KeywordTask.h"
#include "engine/TrainerFixtures.h"
#include "engine/callbacks/CosineAnnealingWarmRestart.h"
#include "engine/callbacks/LinearSchedule.h"
#include "engine/callbacks/MultiStepLR.h"
#include "utils/Logging.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::Call;
using testing::FixedModel;
using testing::Recorder;
using testing::SampleCount;
using testing::zeroBatches;
using Events = std::vector<std::string>;

// Passes no interrupt check; the test of that check builds its trainer directly.
Trainer makeTrainer(const FixedModel& fixed, uint32_t gradient_update_interval = 1,
                    std::optional<uint32_t> freeze_hash_tables_epoch = std::nullopt) {
  return Trainer(fixed.model, freeze_hash_tables_epoch, gradient_update_interval, nullptr);
}

TEST(Trainer, UpdatesAndRecordsMetricsOnEveryIntervalBatch) {
  FixedModel fixed;
  // At an interval of 3 the tenth batch of each epoch runs forward but reaches no update. That
  // gives 3 updates an epoch and 6 in all, while 2 x 10 x 2 = 40 samples go forward. The metric
  // sees 3 x 2 = 6 samples an epoch, not 20.
  Trainer trainer = makeTrainer(fixed, /* gradient_update_interval= */ 3);
  auto samples = std::make_shared<SampleCount>();
  History history = testing::train(trainer, zeroBatches(10, 2),
                                   {.epochs = 2, .train_metrics = {{"samples", samples}}});

  EXPECT_EQ(fixed.model->trainSteps(), 6u);
  EXPECT_EQ(fixed.op->updates, 6);
  EXPECT_EQ(fixed.op->forwarded.size(), 2u * 10 * 2);
  EXPECT_EQ(fixed.model->epochs(), 2u);
  // Batches 3, 6 and 9 of each epoch, two samples each, reset between epochs.
  EXPECT_EQ(history.at("samples"), (std::vector<float>{6, 6}));
  EXPECT_EQ(history.at("epoch_times").size(), 2u);
  EXPECT_FALSE(history.contains("val_times"));
}

TEST(Trainer, RefusesDataItCannotTrainOn) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  LabeledDataset unequal = zeroBatches(3);
  unequal.second.pop_back();
  struct Case {
    std::string name;
    LabeledDataset data;
    Call call;
  };
  std::vector<Case> cases;
  cases.push_back({"unequal batch counts", unequal, {}});
  cases.push_back(
      {"unequal validation batch counts", zeroBatches(3), {.validation_data = unequal}});
  // Validation data is checked before training starts: the second case has matching training data,
  // yet the step count at the end of the test is still 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError<std::invalid_argument>([&] { testing::train(trainer, c.data, c.call); },
                                       "Data and labels must have same number of batches.");
  }
  expectError<std::runtime_error>(
      [&] { testing::train(trainer, LabeledDataset{}, {}); },
      "Error: gradient_update_interval (1) exceeds num_batches (0). Model parameters will not be "
      "updated under this condition.");
  Trainer every_four = makeTrainer(fixed, 4);
  expectError<std::runtime_error>(
      [&] { testing::train(every_four, zeroBatches(3), {}); },
      "Error: gradient_update_interval (4) exceeds num_batches (3). Model parameters will not be "
      "updated under this condition.");
  // With autotuning on, the same empty data ends in out_of_range instead of the interval error, so
  // autotuning comes before that check.
  EXPECT_THROW(testing::train(trainer, LabeledDataset{}, {.autotune_rehash_rebuild = true}),
               std::out_of_range);
  expectError<std::invalid_argument>(
      [&] { testing::train(trainer, zeroBatches(3), {.logging_interval = 0}); },
      "Invalid parameter: logging_interval must be greater than 0.");
  expectError<std::invalid_argument>(
      [&] { testing::train(trainer, zeroBatches(3), {.learning_rate = NAN}); },
      "Invalid parameter: learning_rate must be a finite number, found nan.");
  // An interval of 0 is refused by the constructor, before any data is given.
  expectError<std::invalid_argument>([&] { makeTrainer(fixed, 0); },
                                     "Invalid parameter: gradient_update_interval must be "
                                     "greater than 0.");
  EXPECT_EQ(fixed.model->trainSteps(), 0u);
  EXPECT_EQ(fixed.model->epochs(), 0u);
}

// An interval of 2 over three batches gives one update, so before_update appears once, inside the
// second batch, and the third batch ends without it.
TEST(Trainer, CallsEveryHookInLoopOrder) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed, /* gradient_update_interval= */ 2);
  auto recorder = std::make_shared<Recorder>([&](const std::string& hook, Recorder& r) {
    if (hook == "before_update") {
      // The update reads the state right after this hook.
      EXPECT_EQ(fixed.op->updates, 0);
      // Changes the rate through the train state. The op must then have recorded 0.5 for its one
      // update, not the rate the run was started with.
      r.getTrainState()->learning_rate = 0.5F;
    }
    if (hook == "epoch_end") {
      // In-memory training validates before the epoch ends.
      EXPECT_EQ(r.seriesLength("val_times"), 1u);
      EXPECT_EQ(r.seriesLength("samples"), 1u);
    }
  });
  testing::train(trainer, zeroBatches(3),
                 {.train_metrics = {{"samples", std::make_shared<SampleCount>()}},
                  .validation_data = zeroBatches(1),
                  .callbacks = {recorder}});
  EXPECT_EQ(recorder->events, (Events{"train_begin", "epoch_begin", "batch_begin", "batch_end",
                                      "batch_begin", "before_update", "batch_end", "batch_begin",
                                      "batch_end", "epoch_end", "train_end"}));
  EXPECT_EQ(fixed.op->learning_rates, std::vector<float>{0.5F});
  EXPECT_EQ(recorder->getModel(), fixed.model);
}

TEST(Trainer, ZeroEpochsOnlyBeginAndEndTraining) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  // One normal epoch comes first: 2 batches of 2 samples leave the value 4 and an epoch count of
  // 1. The runs without epochs must hand that value back unchanged and add nothing to the count.
  auto samples = std::make_shared<SampleCount>();
  testing::train(trainer, zeroBatches(2), {.train_metrics = {{"samples", samples}}});
  // No step reads the rate, so one that no step could use is not refused.
  for (float rate : {0.1F, NAN, -INFINITY}) {
    auto recorder = std::make_shared<Recorder>();
    History history = testing::train(trainer, zeroBatches(2),
                                     {.epochs = 0, .learning_rate = rate, .callbacks = {recorder}});
    EXPECT_EQ(recorder->events, (Events{"train_begin", "train_end"}));
    EXPECT_EQ(history.at("samples"), std::vector<float>{4});
    EXPECT_EQ(fixed.model->epochs(), 1u);
  }
}

// The step count towards the next validation starts again with each epoch. With 12 batches and 5
// steps, the second epoch validates after its own batches 5 and 10; a count over the whole run
// would do so after its batch 3, the fifteenth in all.
TEST(Trainer, ValidatesEveryStepsAndAtEpochEndsWithBatchesLeft) {
  // The number of validation passes seen at the start of every batch and at
  // every epoch end, over two epochs.
  auto passes = [](size_t batches_per_epoch, uint32_t steps_per_validation) {
    FixedModel fixed;
    Trainer trainer = makeTrainer(fixed);
    // Filled in hook order, with one entry per batch and one per epoch end, so two epochs of 10
    // batches give 2 x 11 = 22 entries.
    std::vector<size_t> seen;
    auto recorder = std::make_shared<Recorder>([&](const std::string& hook, Recorder& r) {
      if (hook == "batch_begin" || hook == "epoch_end") {
        seen.push_back(r.seriesLength("val_times"));
      }
    });
    History history =
        testing::train(trainer, zeroBatches(batches_per_epoch),
                       {.epochs = 2,
                        .validation_data = zeroBatches(1),
                        .validation_metrics = {{"val_samples", std::make_shared<SampleCount>()}},
                        .steps_per_validation = steps_per_validation,
                        .callbacks = {recorder}});
    EXPECT_EQ(history.at("val_samples").size(), history.at("val_times").size());
    // The validation set is one batch of two samples, and the first pass must count exactly those.
    EXPECT_EQ(history.at("val_samples").front(), 2);
    return seen;
  };
  using Seen = std::vector<size_t>;
  // Ten batches: after batches 5 and 10, none left for the epoch's end.
  EXPECT_EQ(passes(10, 5), (Seen{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2,  //
                                 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4}));
  // Twelve: after 5 and 10, then for the two left at the end.
  EXPECT_EQ(passes(12, 5), (Seen{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 3,  //
                                 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5, 5, 6}));
  // More steps than an epoch: at epoch ends only.
  EXPECT_EQ(passes(3, 7), (Seen{0, 0, 0, 1, 1, 1, 1, 2}));
}

// Five epochs are asked for and one runs. The stop comes after its four batches have finished, and
// the epoch still counts, but train_end is skipped.
TEST(Trainer, StopAtEpochEndCountsTheEpochAndSkipsTrainEnd) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  auto recorder = std::make_shared<Recorder>([](const std::string& hook, Recorder& r) {
    if (hook == "epoch_end") {
      r.requestStop();
    }
  });
  History history = testing::train(trainer, zeroBatches(4), {.epochs = 5, .callbacks = {recorder}});
  EXPECT_EQ(fixed.model->epochs(), 1u);
  EXPECT_EQ(recorder->count("batch_begin"), 4u);
  EXPECT_EQ(recorder->count("train_end"), 0u);
  EXPECT_EQ(history.at("epoch_times").size(), 1u);
}

TEST(Trainer, StopWithinABatchEndsThePassWithoutMetricValues) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  auto recorder = std::make_shared<Recorder>([](const std::string& hook, Recorder& r) {
    // The count includes the hook being run, so the stop comes at the end of the second of five
    // batches, after that batch's update.
    if (hook == "batch_end" && r.count("batch_end") == 2) {
      r.requestStop();
    }
  });
  History history = testing::train(trainer, zeroBatches(5),
                                   {.epochs = 3,
                                    .train_metrics = {{"samples", std::make_shared<SampleCount>()}},
                                    .validation_data = zeroBatches(1),
                                    .callbacks = {recorder}});
  EXPECT_EQ(recorder->events,
            (Events{"train_begin", "epoch_begin", "batch_begin", "before_update", "batch_end",
                    "batch_begin", "before_update", "batch_end", "epoch_end"}));
  EXPECT_EQ(fixed.model->trainSteps(), 2u);
  EXPECT_EQ(fixed.model->epochs(), 1u);
  // Both updates had samples to count, but a pass cut short writes no value, so the series does
  // not even exist. The epoch is still counted and timed.
  EXPECT_FALSE(history.contains("samples"));
  EXPECT_EQ(history.at("epoch_times").size(), 1u);
  // The stopped epoch still validates the batches it ran.
  EXPECT_EQ(history.at("val_times").size(), 1u);
}

TEST(Trainer, SchedulesReachTheUpdates) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed, /* gradient_update_interval= */ 2);
  // Halves the rate from epoch 1 on. Four batches at an interval of 2 give two updates an epoch:
  // two at 1, then four at 0.5, as the factor is not applied again in epoch 2.
  auto schedule = std::make_shared<callbacks::MultiStepLR>(0.5F, std::vector<uint32_t>{1});
  testing::train(trainer, zeroBatches(4),
                 {.epochs = 3, .learning_rate = 1.0F, .callbacks = {schedule}});
  EXPECT_EQ(fixed.op->learning_rates, (std::vector<float>{1, 1, 0.5F, 0.5F, 0.5F, 0.5F}));
}

// Everything a training step may change: parameters, gradients, and the
// archive with optimiser state and counters.
struct ModelState {
  std::vector<float> parameters;
  std::vector<float> gradients;
  std::string archive;
};

// Holds copies of the vectors and the archive as bytes, so later training cannot change a
// snapshot. The archive is filled in last because the gradients have to be read before it is made.
ModelState modelState(Model& model) {
  // Reading the gradients sets up the optimiser, whose state the archive holds.
  ModelState state{model.getFlattenedParameters(), model.getFlattenedGradients(), {}};
  std::stringstream bytes;
  ar::serialize(model.toArchive(/* with_optimizer= */ true), bytes);
  state.archive = bytes.str();
  return state;
}

TEST(Trainer, RefusesANonFiniteRateAtTheUpdateThatWouldApplyIt) {
  // Counts batches over the whole run, not per epoch: with four batches an epoch, batch 6 is the
  // second batch of epoch 1. The inner lambda copies both values because the recorder outlives
  // this call.
  auto setsRate = [](float rate, size_t at_batch) {
    return std::make_shared<Recorder>([=](const std::string& hook, Recorder& recorder) {
      if (hook == "batch_begin" && recorder.count("batch_begin") == at_batch) {
        recorder.getTrainState()->learning_rate = rate;
      }
    });
  };
  struct Case {
    std::string name;
    callbacks::CallbackPtr schedule;
    std::string found;
    // Updates applied before the bad rate is first used. With an interval of 1 this is also the
    // number of batches that finished.
    uint32_t good_updates;
  };
  // Each epoch has four batches and each batch an update. A NaN gamma takes effect at epoch 1,
  // after 4 good updates; the linear and cosine schedules spoil the very first update, leaving 0;
  // rates set at the start of batches 6 and 3 leave 5 and 2.
  const std::vector<Case> cases = {
      {"multi-step gamma nan from epoch 1",
       std::make_shared<callbacks::MultiStepLR>(NAN, std::vector<uint32_t>{1}), "nan", 4},
      {"linear start factor inf", std::make_shared<callbacks::LinearSchedule>(INFINITY, 0.5F, 5),
       "inf", 0},
      {"cosine max_lr nan", std::make_shared<callbacks::CosineAnnealingWarmRestart>(0.0F, NAN, 10),
       "nan", 0},
      {"callback rate nan at batch 6", setsRate(NAN, 6), "nan", 5},
      {"callback rate -inf at batch 3", setsRate(-INFINITY, 3), "-inf", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own model and trainer, so counters start at zero and no case inherits the
    // state in which another one failed.
    ModelPtr model = testing::keywordModel(24);
    Trainer trainer(model, std::nullopt, 1, nullptr);
    // Each batch begins with the model as the last update left it.
    ModelState last_good;
    auto snapshot = std::make_shared<Recorder>([&](const std::string& hook, Recorder&) {
      if (hook == "batch_begin") {
        // The last assignment happens as the refused batch begins. This snapshot and the one after
        // the error both go through modelState, so the optimiser setup it causes is present in
        // both and cannot make them differ.
        last_good = modelState(*model);
      }
    });
    expectError<std::invalid_argument>(
        [&] {
          testing::train(
              trainer, testing::keywordBatches(4, 8, 24, 1),
              {.epochs = 3, .learning_rate = 0.01F, .callbacks = {c.schedule, snapshot}});
        },
        "Invalid parameter: learning_rate must be a finite number, found " + c.found + ".");
    EXPECT_EQ(model->trainSteps(), c.good_updates);
    const ModelState after = modelState(*model);
    EXPECT_EQ(after.parameters, last_good.parameters);
    // The batch whose update was refused must not leave its gradients behind, where a later update
    // could pick them up.
    EXPECT_EQ(after.gradients, last_good.gradients);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message rather than two
    // binary archives.
    EXPECT_TRUE(after.archive == last_good.archive) << "optimiser state or counters differ";
    const std::vector<float>& parameters = after.parameters;
    EXPECT_TRUE(std::all_of(parameters.begin(), parameters.end(),
                            [](float value) { return std::isfinite(value); }));
  }
}

// The freeze comes before the epoch_begin hook of the chosen epoch, so over three epochs the hook
// sees 0, 1 and 1 freezes.
TEST(Trainer, FreezesHashTablesAtItsEpochOnly) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed, 1, /* freeze_hash_tables_epoch= */ 1);
  auto freezes_at_epoch_begin = std::make_shared<std::vector<size_t>>();
  auto recorder = std::make_shared<Recorder>([&](const std::string& hook, Recorder&) {
    if (hook == "epoch_begin") {
      freezes_at_epoch_begin->push_back(fixed.op->freezes.size());
    }
  });
  testing::train(trainer, zeroBatches(2), {.epochs = 3, .callbacks = {recorder}});
  EXPECT_EQ(*freezes_at_epoch_begin, (std::vector<size_t>{0, 1, 1}));
  EXPECT_EQ(fixed.op->freezes, std::vector<bool>{true});

  // A model already past the epoch is never frozen again.
  testing::train(trainer, zeroBatches(2), {});
  EXPECT_EQ(fixed.op->freezes.size(), 1u);

  // Epoch 0 needs a model that has not trained yet; the first one has already counted its epochs
  // and cannot come back to it.
  FixedModel fresh;
  Trainer at_start = makeTrainer(fresh, 1, /* freeze_hash_tables_epoch= */ 0);
  testing::train(at_start, zeroBatches(2), {});
  EXPECT_EQ(fresh.op->freezes, std::vector<bool>{true});
}

TEST(Trainer, AutotunesRehashingToEachPass) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  // Autotuning is given the batch count and batch size of one pass, 10 and 3, once per epoch, and
  // not the 20 batches of the whole run.
  testing::train(trainer, zeroBatches(10, 3), {.epochs = 2, .autotune_rehash_rebuild = true});
  using Calls = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(fixed.op->autotunes, (Calls{{10, 3}, {10, 3}}));
}

TEST(Trainer, InterruptCheckEndsTrainingBetweenBatches) {
  FixedModel fixed;
  int checks = 0;
  Trainer trainer(fixed.model, std::nullopt, 1, [&] {
    // Throws at the third check. Three steps are counted by then, so the check runs after a
    // batch's update, and the exception leaves training without an epoch_end hook.
    if (++checks == 3) {
      throw std::runtime_error("interrupted");
    }
  });
  auto recorder = std::make_shared<Recorder>();
  expectError<std::runtime_error>(
      [&] { testing::train(trainer, zeroBatches(5), {.epochs = 2, .callbacks = {recorder}}); },
      "interrupted");
  EXPECT_EQ(fixed.model->trainSteps(), 3u);
  EXPECT_EQ(recorder->count("epoch_end"), 0u);

  // Validation checks once per batch too.
  checks = 0;
  // The counter stood at 3, so without the reset it would go on from 4 and not throw. Four batches
  // are enough to reach the third check.
  expectError<std::runtime_error>([&] { trainer.validate(zeroBatches(4), {}, false, false); },
                                  "interrupted");
}

TEST(Trainer, RefusesACallbackOfAnotherModelBeforeRunningAnything) {
  FixedModel first;
  FixedModel second;
  auto recorder = std::make_shared<Recorder>();
  Trainer trainer = makeTrainer(first);
  // This run binds the recorder to the first model. Its events are then cleared, so an empty list
  // after the refusal shows that no hook ran, not even train_begin.
  testing::train(trainer, zeroBatches(1), {.callbacks = {recorder}});
  recorder->events.clear();

  Trainer other = makeTrainer(second);
  expectError<std::runtime_error>(
      [&] { testing::train(other, zeroBatches(1), {.callbacks = {recorder}}); },
      "Cannot bind callback to new model.");
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(second.model->trainSteps(), 0u);
  EXPECT_EQ(recorder->getModel(), first.model);
  expectError<std::invalid_argument>(
      [&] { testing::train(other, zeroBatches(1), {.callbacks = {nullptr}}); },
      "Cannot train with a null callback.");
}

// Stands in for the other workers: they agree on one batch fewer and on
// doubled metric values.
class FewerBatchesComm final : public DistributedComm {
 public:
  // Notes the step count at each exchange. The values 0, 1, 2 expected below show that each
  // exchange comes before its own update is counted.
  void communicate(const ModelPtr& model) final { communicated.push_back(model->trainSteps()); }
  // With extra at 0, four local batches become three, as if another worker held only three. With
  // extra at 2 the answer is five, more than this worker has.
  uint64_t min_num_batches(uint64_t num_batches) final { return num_batches - 1 + extra; }
  // Keeps names and order and doubles the values. With drop_one set the last entry is removed,
  // which needs at least one metric in the input.
  metrics::MetricValues broadcast_metrics(const metrics::MetricValues& values) final {
    metrics::MetricValues doubled;
    for (const auto& [name, value] : values) {
      doubled.emplace_back(name, 2 * value);
    }
    if (drop_one) {
      doubled.pop_back();
    }
    return doubled;
  }

  std::vector<uint32_t> communicated;
  uint64_t extra = 0;
  bool drop_one = false;
};

TEST(Trainer, SharesBatchCountsGradientsAndMetricsWithOtherWorkers) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  auto comm = std::make_shared<FewerBatchesComm>();
  // Three agreed batches of two samples count 6, doubled to 12. The same call serves the later
  // runs too, as the comm object it points to is what changes between them.
  const Call call{.train_metrics = {{"samples", std::make_shared<SampleCount>()}}, .comm = comm};
  History history = testing::train(trainer, zeroBatches(4), call);
  EXPECT_EQ(comm->communicated, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(history.at("samples"), std::vector<float>{12});

  comm->extra = 2;
  // Agreeing on five batches where the data has four ends in out_of_range, not in a shorter epoch.
  EXPECT_THROW(testing::train(trainer, zeroBatches(4), call), std::out_of_range);
  comm->extra = 0;
  comm->drop_one = true;
  expectError<std::invalid_argument>([&] { testing::train(trainer, zeroBatches(4), call); },
                                     "The number of metric values must match the number of "
                                     "metrics.");
}

// Routes the library's log lines into a file while alive.
class LogCapture {
 public:
  // Deletes a file left by an earlier capture first, so that lines() returns this one's output.
  // The pattern leaves the bare message, which the test relies on when it matches from the start
  // of a line.
  LogCapture() : _path(::testing::TempDir() + "trainer_log.txt") {
    std::remove(_path.c_str());
    logging::setup(false, _path, "info", "%v", 0);
  }
  // Turns logging off again, since lines of later tests would otherwise go on into this file.
  ~LogCapture() { logging::setup(false, "", "off", logging::kDefaultPattern, 0); }

  std::vector<std::string> lines() const {
    // Messages may still be buffered, and without the flush the last ones could be missing from
    // the file.
    logging::flush();
    std::ifstream file(_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string _path;
};

// regex_match has to cover the whole line, so a pattern must describe it from the first character
// to the last, the time included.
size_t countMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex expression(pattern);
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return std::regex_match(line, expression); });
}

TEST(Trainer, LogsBatchesPeriodicMetricsEpochsAndValidation) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed, /* gradient_update_interval= */ 2);
  LogCapture log;
  testing::train(trainer, zeroBatches(4),
                 {.train_metrics = {{"samples", std::make_shared<SampleCount>()}},
                  .validation_data = zeroBatches(1),
                  .validation_metrics = {{"val_samples", std::make_shared<SampleCount>()}},
                  .logging_interval = 1});
  const auto lines = log.lines();
  EXPECT_EQ(countMatching(lines, R"(func train_on_batch \| epoch 0 \| train_steps [012] \| )"
                                 R"(train_batches [0-3] \| time \d+ ms)"),
            4u);
  // The log numbers batches from 0, so an interval of 2 updates on batches 1 and 3. The step count
  // on these lines is 1 or 2, so it already includes the update.
  EXPECT_EQ(countMatching(lines, R"(func update_parameter \| epoch 0 \| train_steps [12] \| )"
                                 R"(train_batches [13] \| time \d+ ms)"),
            2u);
  // After every batch, the update steps being 0, 1, 1 and 2.
  std::vector<std::string> periodic;
  for (const auto& line : lines) {
    // The line that closes the epoch starts the same way but also names train_batches, which tells
    // it apart from the periodic ones.
    if (line.starts_with("train | epoch 0 | train_steps") &&
        line.find("train_batches") == std::string::npos) {
      periodic.push_back(line);
    }
  }
  // Samples are counted on update batches alone, so the running value goes 0, 2, 2, 4. Each metric
  // is followed by a space, which ends the line here and makes a double space before the next
  // separator in the closing line.
  EXPECT_EQ(periodic, (std::vector<std::string>{"train | epoch 0 | train_steps 0 | samples=0 ",
                                                "train | epoch 0 | train_steps 1 | samples=2 ",
                                                "train | epoch 0 | train_steps 1 | samples=2 ",
                                                "train | epoch 0 | train_steps 2 | samples=4 "}));
  EXPECT_EQ(countMatching(lines, R"(train \| epoch 0 \| train_steps 2 \| samples=4  \| )"
                                 R"(train_batches 4 \| time \d+\.\d{3}s)"),
            1u);
  EXPECT_EQ(countMatching(lines, R"(validate \| epoch 0 \| train_steps 2 \| val_samples=2  \| )"
                                 R"(val_batches 1 \| time \d+\.\d{3}s)"),
            1u);
}

TEST(Trainer, ShowsAProgressBarThatEndsWithTheEpochLine) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  ::testing::internal::CaptureStdout();
  testing::train(trainer, zeroBatches(4), {.verbose = true});
  const std::string output = ::testing::internal::GetCapturedStdout();
  // The six carriage returns expected below are one for the first drawing, one for each of the
  // four batches, and one for the closing line.
  EXPECT_TRUE(output.starts_with("\rtrain: "));
  // One redraw per quarter, then the closing line.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\r'), 6);
  // The closing line begins with a carriage return and so overwrites the full bar. Without metrics
  // their place between the separators is empty, which leaves two spaces.
  EXPECT_TRUE(std::regex_search(
      output, std::regex(R"(\] 100%\rtrain \| epoch 0 \| train_steps 4 \|  \| train_batches 4 )"
                         R"(\| time \d+\.\d{3}s *\n\n$)")))
      << output;
}

TEST(Trainer, ValidatesWithoutChangingTheModel) {
  FixedModel fixed;
  Trainer trainer = makeTrainer(fixed);
  History history = trainer.validate(
      zeroBatches(3, 5), {{"val_samples", std::make_shared<SampleCount>()}}, false, false);
  // Three batches of five samples, each counted once.
  EXPECT_EQ(history.at("val_samples"), std::vector<float>{15});
  EXPECT_EQ(history.at("val_times").size(), 1u);
  EXPECT_EQ(fixed.model->trainSteps(), 0u);
  EXPECT_EQ(fixed.op->backpropagated.size(), 0u);
  for (const auto& call : fixed.op->forwarded) {
    EXPECT_FALSE(call.training);
  }
  // Validation alone reaches the missing labels and throws out_of_range, whereas training compares
  // the two counts first and throws invalid_argument.
  LabeledDataset missing_labels = zeroBatches(2);
  missing_labels.second.pop_back();
  EXPECT_THROW(trainer.validate(missing_labels, {}, false, false), std::out_of_range);
}

TEST(TrainerKeywordTask, LearnsWhichIdIsTheKeyword) {
  constexpr uint32_t kDim = 24;
  ModelPtr model = testing::keywordModel(kDim);
  Trainer trainer(model, std::nullopt, 1, nullptr);
  // Drawn with another seed than the training batches, so the final accuracy is measured on
  // separately drawn data.
  const LabeledDataset held_out = testing::keywordBatches(4, 64, kDim, /* seed= */ 2);
  History before =
      trainer.validateWithMetricNames(held_out, {"categorical_accuracy"}, false, false);
  EXPECT_LT(before.at("val_categorical_accuracy").back(), 0.7F);

  // Takes metric names in place of metric objects; the values come back under names starting with
  // train_ or val_.
  History history = trainer.trainWithMetricNames(
      testing::keywordBatches(30, 32, kDim, /* seed= */ 1), 0.01F, 3, {"loss"}, held_out,
      {"categorical_accuracy"}, std::nullopt, false, {}, false, false, std::nullopt, nullptr);
  EXPECT_EQ(history.at("train_loss").size(), 3u);
  const auto& accuracy = history.at("val_categorical_accuracy");
  // One value from the validation before training and one for each of the three epochs, as the
  // trainer's history carries over between calls.
  ASSERT_EQ(accuracy.size(), 4u);
  EXPECT_GT(accuracy.back(), 0.95F);
}

}  // namespace
}  // namespace kestrin::vorn
