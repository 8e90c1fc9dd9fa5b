/*
 * Checks a beam search for the cheapest label paths, where a path costs the negative logs of its
 * label probabilities and of the transitions between neighbouring labels, added up. An exhaustive
 * enumeration is the reference for wide beams, and the single-sequence search is in turn the
 * reference for the batch version. Probabilities are laid out step by step, transitions by
 * previous and then next label.
 */
#include "search/BeamSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::search {
namespace {

using Paths = std::vector<BeamPath>;

TEST(BeamSearch, KeepsTheCheapestPaths) {
  std::vector<float> probabilities = {0.6, 0.4, 0.5, 0.5};
  std::vector<float> transitions = {0.9, 0.1, 0.2, 0.8};
  // Path {0, 0} costs -ln(0.6 * 0.9 * 0.5) = -ln(0.27) = 1.30933 and {1, 1} costs -ln(0.4 * 0.8 *
  // 0.5) = -ln(0.16) = 1.83258. The other two products are 0.04 and 0.03, so a beam of two drops
  // those paths.
  auto paths = beamSearch(probabilities.data(), 2, 2, transitions.data(), 2);
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths[0].first, (std::vector<uint32_t>{0, 0}));
  EXPECT_NEAR(paths[0].second, 1.30933, 1e-5);
  EXPECT_EQ(paths[1].first, (std::vector<uint32_t>{1, 1}));
  EXPECT_NEAR(paths[1].second, 1.83258, 1e-5);
}

// Every label path of `steps` steps over `dim` labels with its cost,
// cheapest first.
Paths allPaths(const std::vector<float>& probabilities, uint32_t steps, uint32_t dim,
               const std::vector<float>& transitions) {
  Paths paths = {{{}, 0.0F}};
  for (uint32_t t = 0; t < steps; t++) {
    Paths longer;
    for (const auto& [path, cost] : paths) {
      for (uint32_t label = 0; label < dim; label++) {
        float next = cost - std::log(probabilities[t * dim + label]);
        // The first label has no predecessor and pays no transition.
        if (!path.empty()) {
          next -= std::log(transitions[path.back() * dim + label]);
        }
        auto extended = path;
        extended.push_back(label);
        longer.emplace_back(extended, next);
      }
    }
    paths = longer;
  }
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return paths;
}

TEST(BeamSearch, AWideBeamReturnsEveryPathByCost) {
  std::vector<float> probabilities = {0.5, 0.3, 0.2, 0.1, 0.6, 0.3, 0.25, 0.35, 0.4};
  std::vector<float> transitions = {0.7, 0.2, 0.1, 0.3, 0.3, 0.4, 0.05, 0.15, 0.8};
  auto expected = allPaths(probabilities, 3, 3, transitions);
  // Three steps over three labels give 3 * 3 * 3 = 27 paths, so a beam of 27 prunes nothing and a
  // beam of 100 has nothing more to return.
  for (uint32_t beam_size : {27U, 100U}) {
    auto paths = beamSearch(probabilities.data(), 3, 3, transitions.data(), beam_size);
    ASSERT_EQ(paths.size(), 27U);
    for (size_t i = 0; i < paths.size(); i++) {
      EXPECT_EQ(paths[i].first, expected[i].first) << i;
      EXPECT_FLOAT_EQ(paths[i].second, expected[i].second) << i;
    }
  }
  // A beam of one is greedy and misses the cheapest path, {2, 2, 2}.
  ASSERT_EQ(expected[0].first, (std::vector<uint32_t>{2, 2, 2}));
  // The best single extensions are 0 (0.5), then 1 (0.6 * 0.2 = 0.12), then 2 (0.4 * 0.4 = 0.16),
  // a product of 0.0096, while {2, 2, 2} reaches 0.2 * 0.24 * 0.32 = 0.01536.
  auto greedy = beamSearch(probabilities.data(), 3, 3, transitions.data(), 1);
  ASSERT_EQ(greedy.size(), 1U);
  EXPECT_EQ(greedy[0].first, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(BeamSearch, EdgeShapes) {
  std::vector<float> none;
  std::vector<float> one = {1.0};
  // Without steps there is still one path, the empty one at cost 0; steps without labels leave no
  // path at all.
  auto no_steps = beamSearch(none.data(), 0, 3, none.data(), 4);
  EXPECT_EQ(no_steps, (Paths{{{}, 0.0F}}));
  EXPECT_TRUE(beamSearch(none.data(), 2, 0, none.data(), 4).empty());

  // A probability of 0 costs infinity. Such a path comes last but is still returned when the beam
  // has room for it.
  std::vector<float> zero = {0.0, 1.0};
  std::vector<float> uniform = {0.5, 0.5, 0.5, 0.5};
  auto paths = beamSearch(zero.data(), 1, 2, uniform.data(), 2);
  ASSERT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths[0], (BeamPath{{1}, 0.0F}));
  EXPECT_TRUE(std::isinf(paths[1].second));
  EXPECT_EQ(beamSearch(zero.data(), 1, 2, uniform.data(), 1), (Paths{{{1}, 0.0F}}));
}

TEST(BeamSearchBatch, SearchesEverySequence) {
  std::vector<float> probabilities;
  const size_t batch = 9;
  for (size_t i = 0; i < batch * 4 * 3; i++) {
    // Adding 0.05 keeps the values above 0. They repeat after 11 entries and a sequence takes 12,
    // so the nine sequences start at different places in the cycle and swapped results would show.
    probabilities.push_back(0.05F + static_cast<float>((i * 7) % 11) / 11.0F);
  }
  std::vector<float> transitions = {0.7, 0.2, 0.1, 0.3, 0.3, 0.4, 0.05, 0.15, 0.8};
  auto results =
      beamSearchBatch({probabilities.data(), {batch, 4, 3}}, {transitions.data(), {3, 3}}, 5);
  ASSERT_EQ(results.size(), batch);
  for (size_t b = 0; b < batch; b++) {
    EXPECT_EQ(results[b], beamSearch(probabilities.data() + b * 12, 4, 3, transitions.data(), 5));
  }
  // Null data is accepted for these shapes, since a dimension of 0 leaves no element to read. An
  // empty batch gives no results, but sequences without steps give one empty path each.
  EXPECT_TRUE(beamSearchBatch({nullptr, {0, 4, 3}}, {transitions.data(), {3, 3}}, 5).empty());
  auto no_steps = beamSearchBatch({nullptr, {2, 0, 3}}, {transitions.data(), {3, 3}}, 5);
  EXPECT_EQ(no_steps, (std::vector<Paths>(2, Paths{{{}, 0.0F}})));
}

TEST(BeamSearchBatch, RefusesBadShapesAndAnEmptyBeam) {
  std::vector<float> data(12, 0.5);
  struct Case {
    std::vector<size_t> probabilities;
    std::vector<size_t> transitions;
    uint32_t beam_size;
    std::string message;
  };
  // Rows with two faults fix the order of the checks: the shape of the probabilities comes before
  // that of the transitions. A beam_size of 0 is refused even when the batch is empty.
  for (const auto& [probabilities, transitions, beam_size, message] : std::vector<Case>{
           {{2, 3}, {3, 3}, 2, "probabilities should be 3D array."},
           {{1, 2, 3, 1}, {3}, 2, "probabilities should be 3D array."},
           {{1, 2, 3}, {3}, 2, "Transition matrix should be 2D array."},
           {{1, 2, 3},
            {3, 4},
            2,
            "transition matrix shape does not match output dimension of probabilities."},
           {{1, 2, 3},
            {2, 3},
            2,
            "transition matrix shape does not match output dimension of probabilities."},
           {{1, 2, 3}, {3, 3}, 0, "Invalid parameter: beam_size must be greater than 0."},
           {{0, 2, 3}, {3, 3}, 0, "Invalid parameter: beam_size must be greater than 0."},
       }) {
    testing::expectError<std::invalid_argument>(
        [&] {
          beamSearchBatch({data.data(), probabilities}, {data.data(), transitions}, beam_size);
        },
        message);
  }
}

}  // namespace
}  // namespace kestrin::search
