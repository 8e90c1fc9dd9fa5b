#include "dataset/UnifiedDataSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/ExpectError.h"
#include "common/VectorDataSource.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::VectorDataSource;
using Lines = std::vector<std::string>;

std::shared_ptr<VectorDataSource> lines(Lines values, std::string name = "lines") {
  return std::make_shared<VectorDataSource>(std::move(values), std::move(name));
}

TEST(UnifiedDataSource, OnlyTheStopSourceEndsTheStream) {
  auto a = lines({"a1", "a2"});
  auto b = lines({"b1"});
  // A stop source of weight 0 is never drawn: B is replayed forever.
  UnifiedDataSource replayed({a, b}, {0, 1}, 0, 7);
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(replayed.nextLine(), "b1");
  }
  EXPECT_EQ(replayed.nextBatch(100)->size(), 100u);
  EXPECT_EQ(b->restarts(), 149u);
  EXPECT_EQ(a->restarts(), 0u);

  UnifiedDataSource stopping({lines({"a1", "a2"}), lines({"b1"})}, {1, 0}, 0, 7);
  EXPECT_EQ(stopping.nextBatch(10), (Lines{"a1", "a2"}));
  EXPECT_EQ(stopping.nextLine(), std::nullopt);
  EXPECT_EQ(stopping.nextBatch(0), std::nullopt);
}

// A stop index that names no source stops nothing: every source that runs
// dry is restarted, and the stream ends the first time a drawn source is
// empty even right after its restart.
TEST(UnifiedDataSource, AStopIndexPastTheLastSourceStopsNothing) {
  for (uint32_t stop : {2u, 3u, std::numeric_limits<uint32_t>::max()}) {
    SCOPED_TRACE(stop);
    auto full = lines({"x"});
    auto empty = lines({});
    UnifiedDataSource mixed({full, empty}, {1, 1}, stop, 11);
    size_t served = 0;
    while (auto line = mixed.nextLine()) {
      ASSERT_EQ(*line, "x");
      served++;
    }
    EXPECT_EQ(empty->restarts(), 1u);
    // Each line after the first comes after a restart of the one-line source.
    EXPECT_EQ(full->restarts() + 1, std::max<size_t>(served, 1));

    UnifiedDataSource endless({lines({"p"}), lines({"q", "r"})}, {1, 1}, stop, 11);
    auto batch = endless.nextBatch(500);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 500u);
  }
}

// Each line draws u = (a + b * 2^32) / 2^64 from two generator outputs and
// takes the first source whose running share exceeds u.
TEST(UnifiedDataSource, DrawsSourcesByTheirProbabilities) {
  const uint32_t seed = 42;
  UnifiedDataSource mixed({lines({"x"}), lines({"y"})}, {1, 3}, 0, seed);
  std::mt19937 generator(seed);
  bool stop_drawn = false;
  for (int i = 0; i < 200; i++) {
    const double a = generator();
    const double b = generator();
    const bool stop = (a + b * 4294967296.0) / 18446744073709551616.0 < 0.25;
    auto line = mixed.nextLine();
    // The stop source holds one line, so drawing it again ends the stream.
    if (stop && stop_drawn) {
      EXPECT_EQ(line, std::nullopt);
      return;
    }
    stop_drawn = stop_drawn || stop;
    ASSERT_EQ(line, stop ? "x" : "y") << i;
  }
  FAIL() << "the stop source was never drawn twice";
}

TEST(UnifiedDataSource, NamesAndRestartsEverySource) {
  auto x = lines({"1"}, "x");
  auto y = lines({"2"}, "y");
  UnifiedDataSource mixed({x, y}, {1, 1}, 1, 3);
  EXPECT_EQ(mixed.resourceName(), "x y ");
  mixed.restart();
  EXPECT_EQ(x->restarts(), 1u);
  EXPECT_EQ(y->restarts(), 1u);
}

TEST(UnifiedDataSource, RefusesSourceListsItCannotRead) {
  expectError<std::invalid_argument>(
      [] {
        UnifiedDataSource({lines({}), lines({})}, {1}, 0, 1);
      },
      "Mismatch in counts: data sources and probabilities.");
  expectError<std::invalid_argument>([] { UnifiedDataSource({}, {}, 0, 1); },
                                     "UnifiedDataSource needs at least one data source.");
}

TEST(UnifiedDataSource, RefusesWeightsThatCannotBeDrawn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> probabilities;
    uint32_t stop;
    std::string message;
  };
  const std::string weight = "The probability of data source ";
  for (const Case& c : std::vector<Case>{
           {{-1, 2}, 1, weight + "0 must be a finite number of at least 0, but it is -1.000000."},
           {{1, nan}, 0, weight + "1 must be a finite number of at least 0, but it is nan."},
           {{inf, 1}, 0, weight + "0 must be a finite number of at least 0, but it is inf."},
           {{0, 0}, 0, "The probabilities of the data sources must have a finite sum above 0."},
           {{1e308, 1e308},
            0,
            "The probabilities of the data sources must have a finite sum above 0."},
       }) {
    expectError<std::invalid_argument>(
        [&] {
          UnifiedDataSource({lines({"a"}), lines({"b"})}, c.probabilities, c.stop, 1);
        },
        c.message);
  }
}

TEST(UnifiedDataSource, OneSourceIgnoresItsWeight) {
  for (double probability : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    UnifiedDataSource single({lines({"only"})}, {probability}, 0, 1);
    EXPECT_EQ(single.nextLine(), "only");
    EXPECT_EQ(single.nextLine(), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrin::dataset
