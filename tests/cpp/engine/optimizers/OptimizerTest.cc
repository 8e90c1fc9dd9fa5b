/*
 * Checks the optimizers that turn a parameter's gradients into steps, the bit marks that limit
 * sparse updates, and the ways optimizer state is stored and read. Factories make an optimizer for
 * a rows x cols parameter; its update calls then change flat, row-major parameter and gradient
 * arrays in place, adding the step and zeroing the gradients they used. Many tests therefore copy
 * the gradients first and run two optimizers side by side, comparing floats exactly. The step
 * number passed to each update matters because Adam's bias corrections depend on it. State read
 * from an archive has to pass through bytes first, which the helper below does.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/optional.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "engine/Transpose.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/SGDFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;

// Saving and loading turns parameter references into loaded parameters, the form that
// Optimizer::fromArchive can read moments from.
ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

// The bytes stand for the whole state, so comparing two strings shows whether anything in it
// changed.
std::string serialized(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return stream.str();
}

// Each index in marked must be below size.
BitVector bitsOf(size_t size, const std::vector<size_t>& marked) {
  BitVector bits(size);
  for (size_t i : marked) {
    bits.set(i);
  }
  return bits;
}

TEST(Adam, FirstStepIsTheSignOfTheGradientAndClearsIt) {
  Adam adam(2, 3, 0.9, 0.999, 1e-7);
  std::vector<float> params(6, 1.0F);
  std::vector<float> grads = {0.5, -2.0, 1e-3, -1e-4, 7.0, 0.0};
  std::vector<float> original = grads;
  // At step 1 the momentum is 0.1 * g and its correction divides by 0.1, giving g back; the
  // velocity likewise gives g * g. The step is thus g / (|g| + eps) times the learning rate: for g
  // = -1e-4 that is 0.01 * -1e-4 / 1.001e-4, about -0.00999, almost as long as for g = 7.
  adam.updateDense(params, grads, 1, 0.01);
  for (size_t k = 0; k < 6; k++) {
    float g = original[k];
    EXPECT_NEAR(params[k] - 1.0F, 0.01F * g / (std::abs(g) + 1e-7F), 1e-6) << k;
    EXPECT_EQ(grads[k], 0.0F);
  }

  // With the bias corrections of step 2, a repeated gradient moves as far.
  std::vector<float> before = params;
  // The first update zeroed the gradients, so they are put back. Momentum is now 0.9 * 0.1 * g +
  // 0.1 * g = 0.19 * g, and dividing by 1 - 0.9^2 = 0.19 gives g again.
  grads = original;
  adam.updateDense(params, grads, 2, 0.01);
  for (size_t k = 0; k < 5; k++) {
    float g = original[k];
    EXPECT_NEAR(params[k] - before[k], 0.01F * g / (std::abs(g) + 1e-7F), 1e-5) << k;
  }
}

TEST(SGD, ClipsGradientsWhenBounded) {
  struct Case {
    std::optional<float> clip;
    float gradient;
    float step;
  };
  // The step is learning rate 0.1 times the clipped gradient, and it is added: 5 is cut to 1 and
  // moves 0.1, -5 is cut to -1 and moves -0.1, 0.5 lies within the bound and moves 0.05. Without a
  // bound 5 moves the full 0.5.
  for (const auto& c : {Case{1.0F, 5.0F, 0.1F}, Case{1.0F, -5.0F, -0.1F}, Case{1.0F, 0.5F, 0.05F},
                        Case{std::nullopt, 5.0F, 0.5F}}) {
    auto sgd = SGDFactory(c.clip).makeOptimizer(1, 1);
    std::vector<float> params = {2.0F};
    std::vector<float> grads = {c.gradient};
    sgd->updateDense(params, grads, 1, 0.1);
    EXPECT_FLOAT_EQ(params[0], 2.0F + c.step);
    EXPECT_EQ(grads[0], 0.0F);
  }
}

// The elements of a 4 x 3 array an update reached: their gradients are 0.
std::vector<bool> reached(const std::vector<float>& grads) {
  std::vector<bool> result;
  for (float g : grads) {
    result.push_back(g == 0.0F);
  }
  return result;
}

TEST(Optimizer, SparseUpdatesReachOnlyMarkedRowsAndColumns) {
  std::vector<std::shared_ptr<OptimizerFactory>> factories = {AdamFactory::make(0.9, 0.999, 1e-7),
                                                              SGDFactory::make(std::nullopt)};
  // These two names let the expected values below be read as a picture, three entries to a row.
  const bool o = true;
  const bool _ = false;
  for (const auto& factory : factories) {
    auto optimizer = factory->makeOptimizer(4, 3);
    std::vector<float> params(12, 0.0F);

    // Gradients start at 1 before each kind of update, so a 0 afterwards can only come from the
    // update itself.
    std::vector<float> grads(12, 1.0F);
    BitVector rows = bitsOf(4, {1, 3});
    // Rows 1 and 3 are elements 3 to 5 and 9 to 11. The flag after the step number says whether
    // the marks are cleared; here they must survive, and in the second call they must go.
    optimizer->updateSparseRows(params, grads, rows, 1, false, 0.1);
    EXPECT_EQ(reached(grads), (std::vector<bool>{_, _, _, o, o, o, _, _, _, o, o, o}));
    EXPECT_TRUE(rows.test(1) && rows.test(3));
    EXPECT_NE(params[3], 0.0F);
    EXPECT_EQ(params[0], 0.0F);
    optimizer->updateSparseRows(params, grads, rows, 2, true, 0.1);
    EXPECT_FALSE(rows.test(1) || rows.test(3));

    grads.assign(12, 1.0F);
    BitVector cols = bitsOf(3, {1});
    // Column 1 is elements 1, 4, 7 and 10, one in each row.
    optimizer->updateSparseCols(params, grads, cols, 3, 0.1);
    EXPECT_EQ(reached(grads), (std::vector<bool>{_, o, _, _, o, _, _, o, _, _, o, _}));

    grads.assign(12, 1.0F);
    rows = bitsOf(4, {0, 2});
    cols = bitsOf(3, {0, 2});
    // Only the crossings of a marked row and a marked column are updated: elements 0, 2, 6 and 8.
    // This call leaves both sets of marks in place.
    optimizer->updateSparseRowsAndCols(params, grads, rows, cols, 4, 0.1);
    EXPECT_EQ(reached(grads), (std::vector<bool>{o, _, o, _, _, _, o, _, o, _, _, _}));
    EXPECT_TRUE(rows.test(0) && rows.test(2) && cols.test(0) && cols.test(2));
  }
}

TEST(Optimizer, RowStepsGiveTheSparseUpdatesFloats) {
  // Rows of 40 columns, so Adam's rows take the vector kernel; the rows are
  // stepped out of order and asked ahead for rows before, after and at
  // themselves, which must not matter.
  const size_t rows = 6;
  const size_t cols = 40;
  std::vector<std::shared_ptr<OptimizerFactory>> factories = {AdamFactory::make(0.9, 0.999, 1e-7),
                                                              SGDFactory::make(std::nullopt)};
  // Each pair is the row to step and the row to look ahead to. Row 0 is looked at but never
  // stepped, so a look ahead that changed anything would show in the comparison.
  const std::vector<std::pair<size_t, size_t>> steps = {{4, 1}, {1, 1}, {3, 5}, {5, 0}};
  for (const auto& factory : factories) {
    auto reference = factory->makeOptimizer(rows, cols);
    auto ahead = factory->makeOptimizer(rows, cols);
    std::vector<float> params(rows * cols);
    for (size_t i = 0; i < params.size(); i++) {
      params[i] = static_cast<float>(i % 7) * 0.125F - 0.25F;
    }
    std::vector<float> params_ahead = params;
    for (uint32_t step = 1; step <= 3; step++) {
      std::vector<float> grads(rows * cols);
      for (size_t i = 0; i < grads.size(); i++) {
        // The gradients run from about -1.2 to 1.8 and differ from step to step, so both signs
        // occur and the state carried over from earlier steps matters.
        grads[i] = static_cast<float>((i * step) % 11) * 0.3F - 1.2F;
      }
      std::vector<float> grads_ahead = grads;
      BitVector marked(rows);
      for (auto [row, next] : steps) {
        marked.set(row);
      }
      reference->updateSparseRows(params, grads, marked, step, true, 0.01F);
      // The row function is fetched anew for each step because the step number and learning rate
      // are given here, not in its calls.
      auto row_update_ahead = ahead->rowUpdateAhead(params_ahead, grads_ahead, step, 0.01F);
      ASSERT_TRUE(row_update_ahead);
      for (auto [row, next] : steps) {
        // The function takes a pointer to the row's own gradients; row 4 starts at 4 * 40 = 160.
        row_update_ahead(row, grads_ahead.data() + row * cols, next);
      }
      // Stops at the first step that differs, since every later one would inherit the difference.
      ASSERT_EQ(params_ahead, params) << step;
      ASSERT_EQ(grads_ahead, grads) << step;
    }
  }
}

TEST(Optimizer, RowUpdatesOnManyThreadsLoseNoClears) {
  // The thread limit outlasts the test, so the old value is kept to be put back at the end.
  int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  // Rows 16 apart go to different threads and share 64-bit words of marks.
  auto sgd = SGDFactory::make(std::nullopt)->makeOptimizer(128, 1);
  // A clear that read and rewrote a whole word without an atomic operation could bring back a bit
  // another thread had just cleared. Such a clash happens only by chance, hence the many repeats.
  for (int repeat = 0; repeat < 200; repeat++) {
    BitVector rows(128);
    for (size_t r = 0; r < 128; r++) {
      rows.set(r);
    }
    std::vector<float> params(128, 0.0F);
    std::vector<float> grads(128, 1.0F);
    sgd->updateSparseRows(params, grads, rows, 1, true, 1.0);
    for (size_t r = 0; r < 128; r++) {
      ASSERT_FALSE(rows.test(r)) << "row " << r << " in repeat " << repeat;
      ASSERT_EQ(params[r], 1.0F);
    }
  }
  omp_set_num_threads(threads);
}

TEST(BitVector, MarksFromManyThreadsAreNotLost) {
  for (int repeat = 0; repeat < 200; repeat++) {
    // Dealing out the indices one at a time gives neighbouring bits to different threads, so all 8
    // write to the same words at once. The 130 bits fill two words of 64 and put 2 bits in a
    // third.
    BitVector bits(130);
#pragma omp parallel for schedule(static, 1) num_threads(8)
    for (size_t i = 0; i < 130; i++) {
      bits.set(i);
    }
    for (size_t i = 0; i < 130; i++) {
      ASSERT_TRUE(bits.test(i)) << i;
    }
  }
}

TEST(OptimizerFactory, RoundTripsThroughItsArchive) {
  // These settings differ from the usual 0.9, 0.999 and 1e-7, so values filled in by default would
  // not pass for values read back.
  auto adam = AdamFactory::make(0.8, 0.99, 1e-6)->toArchive();
  EXPECT_EQ(adam->getAs<std::string>("type"), "adam");
  EXPECT_EQ(adam->getAs<float>("beta1"), 0.8F);
  auto read_adam = OptimizerFactory::fromArchive(*written(adam))->toArchive();
  EXPECT_EQ(read_adam->getAs<float>("beta2"), 0.99F);
  EXPECT_EQ(read_adam->getAs<float>("eps"), 1e-6F);
  EXPECT_NE(dynamic_cast<Adam*>(OptimizerFactory::fromArchive(*adam)->makeOptimizer(2, 2).get()),
            nullptr);

  auto unclipped = SGDFactory::make(std::nullopt)->toArchive();
  // Only the type is stored: a missing bound is left out, and reading must keep it missing instead
  // of turning it into a number.
  EXPECT_EQ(unclipped->map().size(), 1u);
  EXPECT_FALSE(OptimizerFactory::fromArchive(*unclipped)->toArchive()->contains("grad_clip"));
  auto clipped = SGDFactory::make(2.5)->toArchive();
  EXPECT_EQ(OptimizerFactory::fromArchive(*clipped)->toArchive()->getAs<float>("grad_clip"), 2.5F);

  // The type is matched by case: "adam" is known, "Adam" is not. Factories and optimizers refuse
  // it with the same message.
  auto upper = ar::Map::make();
  upper->set("type", ar::str("Adam"));
  expectError<std::invalid_argument>([&] { OptimizerFactory::fromArchive(*upper); },
                                     "Invalid optimizer type specifier 'Adam' in fromArchive.");
  expectError<std::invalid_argument>([&] { Optimizer::fromArchive(*upper, 1, 1); },
                                     "Invalid optimizer type specifier 'Adam' in fromArchive.");
}

TEST(Optimizer, StateRoundTripsAndContinuesTheSameWay) {
  for (auto factory : {OptimizerFactoryPtr(AdamFactory::make(0.9, 0.999, 1e-7)),
                       OptimizerFactoryPtr(SGDFactory::make(0.5))}) {
    auto original = factory->makeOptimizer(2, 2);
    std::vector<float> params = {1, 2, 3, 4};
    std::vector<float> grads = {0.1, -0.2, 0.3, -0.4};
    original->updateDense(params, grads, 1, 0.1);

    auto read = Optimizer::fromArchive(*written(original->toArchive(nullptr)), 2, 2);
    std::vector<float> params_copy = params;
    // For SGD the last gradient, 1.0, exceeds the bound of 0.5, so a bound lost in the archive
    // would show as a step of 0.1 instead of 0.05.
    std::vector<float> next_grads = {0.5, 0.5, -0.5, 1.0};
    std::vector<float> next_grads_copy = next_grads;
    original->updateDense(params, next_grads, 2, 0.1);
    read->updateDense(params_copy, next_grads_copy, 2, 0.1);
    EXPECT_EQ(params, params_copy);

    // A 1 x 4 parameter also has 4 elements, so this is refused only because the shape is compared
    // and not just the size.
    expectError<std::runtime_error>(
        [&] { Optimizer::fromArchive(*written(original->toArchive(nullptr)), 1, 4); },
        "Optimizer state of shape 2 x 2 does not match its parameter of shape 1 "
        "x 4.");
  }
}

// Reordered through a spare array, the state of a 2 x 3 parameter steps its
// 3 x 2 transpose as the original steps the parameter; a spare of another
// size is refused before anything changes.
TEST(Optimizer, TransposedStateStepsTheTransposedParameter) {
  auto adam = AdamFactory::make(0.9, 0.999, 1e-7)->makeOptimizer(2, 3);
  std::vector<float> params = {1, 2, 3, 4, 5, 6};
  std::vector<float> grads = {0.5, -1, 0.25, 2, -0.125, 1};
  adam->updateDense(params, grads, 1, 0.1);
  const std::string before = serialized(adam->toArchive(nullptr));

  std::vector<float> wrong(5, 9.0F);
  EXPECT_THROW(adam->transposeState(wrong), std::logic_error);
  EXPECT_EQ(serialized(adam->toArchive(nullptr)), before);
  EXPECT_EQ(wrong, std::vector<float>(5, 9.0F));

  // The reference must be read before transposeState, which reorders the state held by adam
  // itself.
  auto reference = Optimizer::fromArchive(*written(adam->toArchive(nullptr)), 2, 3);
  std::vector<float> spare(6, 9.0F);
  ASSERT_TRUE(adam->transposeState(spare));
  EXPECT_EQ(spare.size(), 6U);
  // Element (r, c) moves from r * 3 + c to c * 2 + r, so index 1 goes to index 2. Both arrays are
  // transposed before the reference update, which changes params and zeroes grads.
  std::vector<float> transposed_params = transposed(params, 2, 3);
  grads = {1, -2, 0.5, 0.75, -0.25, 3};
  std::vector<float> transposed_grads = transposed(grads, 2, 3);
  reference->updateDense(params, grads, 2, 0.1);
  adam->updateDense(transposed_params, transposed_grads, 2, 0.1);
  EXPECT_EQ(transposed_params, transposed(params, 2, 3));
}

// The shape is fixed at 1 x 2, so only moments of two floats fit.
std::shared_ptr<ar::Map> adamArchive(ar::ArchivePtr momentum, ar::ArchivePtr velocity) {
  auto map = ar::Map::make();
  map->set("type", ar::str("adam"));
  map->set("momentum", std::move(momentum));
  map->set("velocity", std::move(velocity));
  map->set("rows", ar::u64(1));
  map->set("cols", ar::u64(2));
  map->set("beta1", ar::f32(0.9));
  map->set("beta2", ar::f32(0.999));
  map->set("eps", ar::f32(1e-7));
  return map;
}

TEST(Adam, RefusesStoredMomentsThatDoNotFit) {
  std::vector<float> two = {1, 2};
  std::vector<float> three = {1, 2, 3};
  auto reference = [](const std::vector<float>& values) {
    return ar::ParameterReference::make(values, nullptr);
  };
  struct Case {
    ar::ArchivePtr archive;
    std::string message;
  };
  // Momentum is measured against rows * cols = 2 first, so two moments of three floats fail on the
  // momentum's size; only a momentum that fits gets as far as the comparison with velocity. The
  // last two cases skip the round trip or store a plain vector where a reference is expected.
  std::vector<Case> cases = {
      {written(adamArchive(reference(three), reference(three))),
       "Size of momentum doesn't match rows and cols."},
      {written(adamArchive(reference(two), reference(three))),
       "Size of momentum and velocity don't match in adam."},
      {adamArchive(reference(two), reference(two)),
       "Cannot access the parameter in a ParameterReference before saving and "
       "loading."},
      {adamArchive(ar::vecF32(two), reference(two)),
       "Expected to the archive to have type ParameterReference but found "
       "'Value[std::vector<float>]'."},
  };
  for (const auto& c : cases) {
    try {
      Optimizer::fromArchive(*c.archive, 1, 2);
      ADD_FAILURE() << "nothing thrown; expected: " << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }

  // A refused tree keeps its moments.
  auto refused = written(adamArchive(reference(three), reference(three)));
  EXPECT_ANY_THROW(Optimizer::fromArchive(*refused, 1, 2));
  EXPECT_EQ(refused->get("momentum")->param().loadedParameter()->size(), 3u);
}

TEST(Adam, BuildsFromLegacyRecords) {
  // The middle vector is ignored: its 3 floats would not fit a 2 x 1 parameter, yet the record is
  // accepted. The record holds no betas or eps, so the values checked below are supplied by
  // fromOldOptimizer.
  LegacyOptimizerState record{{0.1, 0.2}, {9, 9, 9}, {0.3, 0.4}};
  auto adam = Adam::fromOldOptimizer(std::move(record), 2, 1);
  auto archive = written(adam->toArchive(nullptr));
  EXPECT_EQ(archive->get("momentum")->param().moveLoadedParameter(),
            (std::vector<float>{0.1, 0.2}));
  EXPECT_EQ(archive->get("velocity")->param().moveLoadedParameter(),
            (std::vector<float>{0.3, 0.4}));
  EXPECT_EQ(archive->getAs<float>("beta1"), 0.9F);
  EXPECT_EQ(archive->getAs<float>("beta2"), 0.999F);
  EXPECT_EQ(archive->getAs<float>("eps"), 1e-7F);

  expectError<std::invalid_argument>(
      [] {
        Adam::fromOldOptimizer({{0.1}, {}, {0.1}}, 2, 1);
      },
      "Size of momentum doesn't match rows and cols.");
  expectError<std::invalid_argument>(
      [] {
        Adam::fromOldOptimizer({{0.1, 0.2}, {}, {0.1}}, 2, 1);
      },
      "Size of momentum and velocity don't match in adam.");
}

TEST(LegacyOptimizerState, IsReadAsAnOptionalRecord) {
  std::stringstream stream;
  {
    ar::BinaryOutputArchive out(stream);
    out(std::optional<LegacyOptimizerState>(LegacyOptimizerState{{1, 2}, {3}, {4, 5}}));
  }
  std::string bytes = stream.str();
  // Flag (1), then three vectors of 2, 1 and 2 floats with their counts.
  ASSERT_EQ(bytes.size(), 1u + 3 * 8 + 5 * 4);
  // The flag marks an empty optional, so 0 means that a record follows.
  EXPECT_EQ(bytes[0], '\0');

  auto read = [](const std::string& bytes) {
    std::stringstream in(bytes);
    ar::BinaryInputArchive archive(in);
    std::optional<LegacyOptimizerState> record;
    archive(record);
    return record;
  };
  auto record = read(bytes);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->momentum, (std::vector<float>{1, 2}));
  EXPECT_EQ(record->velocity, (std::vector<float>{4, 5}));
  // A nonzero flag ends the record at once, so one byte is a complete input; 2 is taken as empty
  // just like 1.
  EXPECT_FALSE(read("\x01").has_value());
  EXPECT_FALSE(read("\x02").has_value());
  // With 44 of the 45 bytes the last float is cut short, and reading has to throw instead of
  // returning a partial record.
  EXPECT_ANY_THROW(read(bytes.substr(0, bytes.size() - 1)));
}

}  // namespace
}  // namespace kestrin::vorn
