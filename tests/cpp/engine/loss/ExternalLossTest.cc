/*
 * Checks a loss that has no value of its own and only hands gradients supplied by the caller to an
 * output. The tests call gradients on small outputs and read the result from the output, then try
 * batches and shapes that do not match, and last save and reload the loss by the names of its
 * computations.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/ExternalLoss.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>

#include <sstream>
#include <stdexcept>

#include "common/ExpectError.h"
#include "engine/OneSampleComputations.h"
#include "engine/ops/Input.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::gradientsOf;
using testing::holding;
using testing::output;

TEST(ExternalLoss, CopiesTheSuppliedGradientsEntryByEntry) {
  auto out = output(10, {3, 9}, {0.5F, 0.5F});
  auto supplied = output(10, {5, 1}, {0.1F, 0.2F});
  ExternalLoss loss(out, supplied);
  // A leftover gradient shows that the supplied values replace what is there: adding would give
  // 7.1 for the first entry.
  out->tensor()->getVector(0).gradients[0] = 7.0F;
  loss.gradients(0, 1);
  // The ids are not compared: the i-th value goes to the i-th entry, as is.
  EXPECT_EQ(gradientsOf(out), (std::vector<float>{0.1F, 0.2F}));
  EXPECT_EQ(loss.outputsUsed(), ComputationList{out});
  EXPECT_EQ(loss.labels(), ComputationList{supplied});
  expectError<std::invalid_argument>([&] { loss.loss(0); },
                                     "Cannot compute loss for external loss function.");
}

TEST(ExternalLoss, RefusesMismatchedBatchesAndShapes) {
  auto four = holding(Tensor::dense(4, 2));
  auto three = holding(Tensor::dense(3, 2));
  // The output holds 4 samples throughout. First the supplied gradients are one sample short, then
  // both tensors agree but the batch size asked for is 3.
  for (const auto& c : std::vector<std::pair<ComputationPtr, uint32_t>>{{three, 4}, {four, 3}}) {
    expectError<std::invalid_argument>(
        [&] { ExternalLoss(four, c.first).gradients(0, c.second); },
        "Mismatched batch size between outputs and external gradients.");
  }

  auto sparse = output(4, {0, 2}, {1, 1});
  // The first candidate has the right number of values but is dense, and the second is sparse with
  // one entry instead of two.
  for (const ComputationPtr& supplied : {output(2, {}, {1, 1}), output(4, {1}, {1})}) {
    expectError<std::invalid_argument>(
        [&] { ExternalLoss(sparse, supplied).gradients(0, 1); },
        "Expected size and sparsity of external gradient to match that of the "
        "output.");
  }
  // The refused calls wrote nothing, so the shapes are compared before any copying.
  EXPECT_EQ(gradientsOf(sparse), (std::vector<float>{0, 0}));
}

TEST(ExternalLoss, RoundTripsThroughItsArchiveOnly) {
  auto out = Input::make(3);
  auto supplied = Input::make(3);
  out->setName("out");
  supplied->setName("grads");
  LossPtr loss = ExternalLoss::make(out, supplied);
  auto archive = loss->toArchive();
  EXPECT_EQ(archive->map().size(), 3u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "external_loss");
  // The archive holds the name of the supplied computation, not its gradients.
  EXPECT_EQ(archive->getAs<std::string>("external_gradients"), "grads");
  auto read = Loss::fromArchive(*archive, {{"out", out}, {"grads", supplied}});
  ASSERT_NE(std::dynamic_pointer_cast<ExternalLoss>(read), nullptr);
  EXPECT_EQ(read->labels(), ComputationList{supplied});

  std::stringstream stream;
  ar::BinaryOutputArchive binary(stream);
  // Unlike the archive form, cereal's binary form is not available for this loss, and saving it
  // must throw.
  EXPECT_ANY_THROW(binary(loss));
}

}  // namespace
}  // namespace kestrin::vorn
