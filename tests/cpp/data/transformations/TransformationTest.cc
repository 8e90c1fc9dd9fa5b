/*
 * Pins down two base behaviours: a transformation without explanation support raises when asked to
 * explain yet still applies with no state, and a row loop finishes every row before it raises one
 * of the failures it caught. The loop may run on several OpenMP threads, so which failure survives
 * is checked on a single thread.
 */
#include "data/transformations/Transformation.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "common/ExpectError.h"
#include "common/TestTransformations.h"
#include "data/state/State.h"

namespace kestrin::data {
namespace {

using testing::expectError;

TEST(Transformation, ExplainsNothingByDefaultAndAppliesWithoutAState) {
  testing::Unexplained unexplained;
  ColumnMap input({{"a", ValueColumn<uint32_t>::make({3})}});
  State state;
  ExplanationMap explanations(input);
  expectError<std::runtime_error>(
      [&] { unexplained.buildExplanationMap(input, state, explanations); },
      "RCA is not supported for this transformation.");

  auto output = testing::AddOffset("a", "b", 2).applyStateless(input);
  EXPECT_EQ(output.getValueColumn<uint32_t>("b")->value(0), 5u);
}

TEST(ForEachRow, RunsEveryRowAndRethrowsTheFailureStoredLast) {
  std::vector<int> ran(50, 0);
  auto failAtRows3And7 = [&](size_t row) {
    ran[row]++;
    if (row == 3 || row == 7) {
      throw std::invalid_argument("row " + std::to_string(row));
    }
  };
  EXPECT_THROW(forEachRow(ran.size(), failAtRows3And7), std::invalid_argument);
  EXPECT_EQ(ran, std::vector<int>(50, 1));

  // On one thread the rows run in order, so the last stored is the last row.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  expectError<std::invalid_argument>([&] { forEachRow(ran.size(), failAtRows3And7); }, "row 7");
  // The thread count outlives this test, so it goes back to the value read above.
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace kestrin::data
