/*
 * Checks the ReLU and tanh activation ops from forward values through to stored bytes. Small
 * inputs with known results go through apply, forwardAll and backpropagate, and finite differences
 * then confirm the gradients on dense and sparse inputs. The remaining tests pin state that
 * outlives one pass: a name counter shared by both kinds, a dimension fixed by the first apply,
 * and two storage forms. The archive map leaves the dimension out, while the legacy binary form
 * keeps it, so an op read from a map can be applied afresh.
 */
#include "engine/ops/parameter_free/Activation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/ArchiveBytes.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/FixedOp.h"
#include "engine/OpInputs.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::binaryBytes;
using kestrin::testing::expectError;
using kestrin::testing::pointerFromBinaryBytes;
using namespace vorn::testing;

// Reads the digits after the last underscore, so "relu_12" gives 12. A name that does not end in a
// number after that underscore makes std::stoul throw, which fails the test.
uint32_t counterOf(const std::string& name) { return std::stoul(name.substr(name.rfind('_') + 1)); }

TEST(Activation, ReluZeroesNegativesAndPassesNoGradientAtZero) {
  auto x = denseInput({{-2, 0, 3}});
  auto y = applied(Relu::make(), {x});
  forwardAll(y);
  EXPECT_EQ(activationsOf(y), (std::vector<float>{0, 0, 3}));

  // The input starts with gradients of 5 to show that the backward pass adds to them instead of
  // overwriting. Only the 3 is above zero, so only its gradient rises, to 6; the entry at exactly
  // 0 stays at 5.
  setGradients(x, {5, 5, 5});
  setGradients(y, {1, 1, 1});
  y->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{5, 5, 6}));
}

TEST(Activation, TanhAddsItsSlopeFromTheOutput) {
  auto x = denseInput({{0.5, -1}});
  auto y = applied(Tanh::make(), {x});
  forwardAll(y);
  std::vector<float> out = activationsOf(y);
  EXPECT_FLOAT_EQ(out[0], std::tanh(0.5F));
  setGradients(x, {1, -1});
  setGradients(y, {2, 3});
  y->backpropagate(0);
  // The slope of tanh is 1 - tanh(x)^2, which can be had from the stored output alone. It is
  // scaled by the output's gradient of 2 and added to the starting gradient of 1.
  EXPECT_FLOAT_EQ(gradientsOf(x)[0], 1 + (1 - out[0] * out[0]) * 2);
  EXPECT_FLOAT_EQ(gradientsOf(x)[1], -1 + (1 - out[1] * out[1]) * 3);
}

TEST(Activation, KeepsTheIdsOfSparseInputs) {
  auto x = sparseInput(16, {{7, 2, 9}}, {{-1, 4, 2}});
  auto y = applied(Relu::make(), {x});
  ASSERT_EQ(y->tensor()->nonzeros(), 3u);
  forwardAll(y);
  const VornVector& out = y->tensor()->getVector(0);
  // The ids come out in the input's own order, unsorted, because each output value must stay
  // paired with the id at the same position.
  EXPECT_EQ(std::vector<uint32_t>(out.active_neurons, out.active_neurons + 3),
            (std::vector<uint32_t>{7, 2, 9}));
  EXPECT_EQ(activationsOf(y), (std::vector<float>{0, 4, 2}));
}

TEST(Activation, BackwardMatchesFiniteDifferences) {
  auto dense = denseInput(spreadRows(3, 8, 1));
  // The second row repeats id 5, so two entries of one neuron must each get their own gradient.
  auto sparse = sparseInput(20, {{3, 11, 0, 19}, {5, 5, 1, 2}}, spreadRows(2, 4, 2));
  for (const auto& x : {dense, sparse}) {
    kestrin::testing::expectGradientsMatchFiniteDifferences(applied(Relu::make(), {x}));
    kestrin::testing::expectGradientsMatchFiniteDifferences(applied(Tanh::make(), {x}));
  }
  // Both computations read the same dense input, so its gradient must be the sum of what the two
  // backward passes contribute.
  kestrin::testing::expectInputGradientsAddUp(applied(Relu::make(), {dense}),
                                              applied(Tanh::make(), {dense}));

  // An input without gradients gives the backward pass nowhere to write. Nothing is compared here;
  // the test only needs backpropagate to return normally.
  auto without_gradients = denseInput({{1, -1}}, "x", /* with_grad= */ false);
  auto y = applied(Tanh::make(), {without_gradients});
  forwardAll(y);
  y->backpropagate(0);
}

TEST(Activation, BothKindsShareOneNameCounter) {
  auto first = Relu::make();
  auto second = Tanh::make();
  auto third = Relu::make();
  // The expected names are relative to n, since ops made earlier in the same process have already
  // advanced the counter.
  uint32_t n = counterOf(first->name());
  EXPECT_EQ(first->name(), "relu_" + std::to_string(n));
  EXPECT_EQ(second->name(), "tanh_" + std::to_string(n + 1));
  EXPECT_EQ(third->name(), "relu_" + std::to_string(n + 2));

  // Reading an archive draws a number too, then takes the stored name.
  auto read = Op::fromArchive(*second->toArchive(false));
  EXPECT_EQ(read->name(), second->name());
  // The three ops took n to n + 2 and the read took n + 3 before its name was replaced, which
  // leaves n + 4 for this one.
  EXPECT_EQ(Relu::make()->name(), "relu_" + std::to_string(n + 4));
}

TEST(Activation, FixesItsDimensionOnFirstApply) {
  auto tanh = Tanh::make();
  EXPECT_EQ(tanh->dim(), 0u);
  tanh->apply({Input::make(64)});
  // A second apply with the same dimension is accepted, so one op can serve several inputs. The
  // refused apply below must leave the recorded 64 untouched.
  tanh->apply({Input::make(64)});
  EXPECT_EQ(tanh->dim(), 64u);
  expectError<std::invalid_argument>([&] { tanh->apply({Input::make(32)}); },
                                     "Dim mismatch in tanh.");
  EXPECT_EQ(tanh->dim(), 64u);
  expectError<std::invalid_argument>(
      [] {
        Relu::make()->apply(ComputationList{Input::make(4), Input::make(4)});
      },
      "Expected activation op to have single input.");
}

TEST(Activation, HasTheNonzerosOfItsInput) {
  auto sparse_source = testing::FixedOp::make(100, 10)->apply({});
  auto relu = Relu::make();
  auto y = relu->apply({sparse_source});
  // The count comes from the source op's 10 nonzeros out of 100 dims, whichever way the flag is
  // set.
  for (bool use_sparsity : {true, false}) {
    EXPECT_EQ(y->nonzeros(use_sparsity), 10u);
  }
  // A model input of unknown sparsity leaves the activation's unknown too.
  EXPECT_FALSE(Relu::make()->apply({Input::make(100)})->nonzeros(true));
}

TEST(Activation, SummaryNamesTheLabelAndComputations) {
  auto relu = Relu::make();
  relu->setName("relu_1");
  auto y = relu->apply({denseInput({{1}}, "tensor_3")});
  y->setName("tensor_4");
  EXPECT_EQ(summaryOf(y), "ReLU(relu_1): tensor_3 -> tensor_4");
}

TEST(Activation, RoundTripsThroughItsArchiveWithoutItsDimension) {
  auto tanh = Tanh::make();
  tanh->apply({Input::make(6)});
  auto archive = tanh->toArchive(true);
  // The three entries are the name, the type and the kind of activation. The dimension is not
  // among them, so the op read back reports 0 until it is applied.
  EXPECT_EQ(archive->map().size(), 3u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "activation");
  EXPECT_EQ(archive->getAs<std::string>("activation"), "Tanh");

  auto read = Op::fromArchive(*kestrin::testing::throughBytes(archive));
  auto read_tanh = std::dynamic_pointer_cast<Tanh>(read);
  ASSERT_NE(read_tanh, nullptr);
  EXPECT_EQ(read->name(), tanh->name());
  EXPECT_EQ(read->dim(), 0u);
  read_tanh->apply({Input::make(6)});
  EXPECT_EQ(read->dim(), 6u);
  // Both kinds are stored under the type "activation", so the reader has to choose the class from
  // the "activation" entry.
  EXPECT_NE(std::dynamic_pointer_cast<Relu>(Op::fromArchive(*Relu::make()->toArchive(false))),
            nullptr);

  // The kind is matched with its exact spelling, so lower-case "relu" is refused even though the
  // type entry is right.
  auto map = ar::Map::make();
  map->set("name", ar::str("act"));
  map->set("type", ar::str("activation"));
  map->set("activation", ar::str("relu"));
  expectError<std::invalid_argument>(
      [&] { Relu::fromArchive(*map); },
      "Invalid activation 'relu' in activation op archive. Expected 'ReLU' or "
      "'Tanh'.");
  auto other = ar::Map::make();
  other->set("type", ar::str("dot_product"));
  expectError<std::invalid_argument>(
      [&] { Tanh::fromArchive(*other); },
      "Expected op type 'activation' but received type 'dot_product'.");
}

TEST(Activation, LegacyFormKeepsNameAndDimension) {
  struct Case {
    OpPtr op;
    std::string registered;
  };
  // The registered name is written into the bytes and the two kinds use differently shaped names.
  // Changing either string would make this test fail.
  for (const auto& c : {Case{Relu::make(), "kestrin::vorn::Activation<kestrin::vorn::ReluImpl>"},
                        Case{Tanh::make(), "kestrin::vorn::nn::ops::Tanh"}}) {
    c.op->apply({Input::make(12)});
    c.op->setName("act");
    std::string bytes = binaryBytes(c.op);
    EXPECT_NE(bytes.find(c.registered), std::string::npos);
    // Body: name (8 + 3), dim (4).
    EXPECT_EQ(bytes.substr(bytes.size() - 15, 8), std::string("\x03\0\0\0\0\0\0\0", 8));

    auto loaded = pointerFromBinaryBytes<Op>(bytes);
    // Dereferencing gives typeid the dynamic type, so this proves the base pointer holds the same
    // concrete activation as before.
    EXPECT_EQ(typeid(*loaded), typeid(*c.op));
    EXPECT_EQ(loaded->name(), "act");
    EXPECT_EQ(loaded->dim(), 12u);
    // Every shorter prefix, from no bytes to all but the last, must throw instead of yielding a
    // partly read op.
    for (size_t size = 0; size < bytes.size(); size++) {
      EXPECT_ANY_THROW(pointerFromBinaryBytes<Op>(bytes.substr(0, size)));
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn
