/*
 * Checks how a Computation joins an op, its input computations and an output tensor, with FixedOp
 * recording the calls that reach the op. A computation starts without a tensor; allocate or
 * setTensor provides one, and forward and backpropagate then pass it on together with the inputs.
 * Names are given once, after construction, so operations that need a name fail before that. The
 * Input tests show a placeholder op that holds a dimension but refuses to compute, train or be
 * archived.
 */
#include "engine/Computation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "FixedOp.h"
#include "common/ExpectError.h"
#include "engine/ops/Input.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::FixedOp;

TEST(Computation, ForwardsEveryCallWithItsOwnInputsAndTensor) {
  // One op serves both computations, so its records show which inputs and tensor came with each
  // call.
  auto op = FixedOp::make(6, 2);
  ComputationPtr input = Input::make(3);
  ComputationPtr first = op->apply({input});
  ComputationPtr second = op->apply({input, input});
  first->allocate(4, true);
  second->allocate(4, true);

  first->forward(2, true);
  second->backpropagate(3);
  ASSERT_EQ(op->forwarded.size(), 1u);
  EXPECT_EQ(op->forwarded[0].inputs, std::vector<const Computation*>{input.get()});
  EXPECT_EQ(op->forwarded[0].output, first->tensor());
  EXPECT_EQ(op->forwarded[0].index_in_batch, 2u);
  ASSERT_EQ(op->backpropagated.size(), 1u);
  EXPECT_EQ(op->backpropagated[0].inputs.size(), 2u);
  EXPECT_EQ(op->backpropagated[0].output, second->tensor());

  EXPECT_EQ(first->dim(), 6u);
  EXPECT_EQ(first->nonzeros(true), 2u);
  first->addInput(input);
  EXPECT_EQ(first->inputs().size(), 2u);
}

TEST(Computation, AllocatesSparseTensorsOnlyBelowTheDimension) {
  struct Case {
    std::optional<uint32_t> nonzeros;
    bool use_sparsity;
    std::optional<size_t> expected_nonzeros;
  };
  // With dimension 6, two non-zeros give a sparse tensor only when sparsity is allowed; 6
  // non-zeros equal the dimension and give a dense one.
  for (const auto& c : {Case{2, true, 2}, Case{2, false, 6}, Case{6, true, 6}}) {
    auto computation = FixedOp::make(6, c.nonzeros)->apply({});
    computation->allocate(5, c.use_sparsity);
    EXPECT_EQ(computation->tensor()->batchSize(), 5u);
    EXPECT_EQ(computation->tensor()->nonzeros(), c.expected_nonzeros);
    EXPECT_NE(computation->tensor()->gradientsPtr(), nullptr);
  }

  auto computation = FixedOp::make(6, 6)->apply({});
  computation->allocate(2, false);
  // Holding the first tensor shows that allocate replaces it rather than resizing it: it keeps
  // batch size 2 after the second call asks for 3.
  TensorPtr earlier = computation->tensor();
  computation->allocate(3, false);
  EXPECT_NE(computation->tensor(), earlier);
  EXPECT_EQ(earlier->batchSize(), 2u);

  // Input reports no number of non-zeros, so there is nothing to size a tensor by, whatever its
  // dimension.
  expectError<std::runtime_error>([] { Input::make(3)->allocate(2, true); },
                                  "Cannot allocate tensor for computation with unknown number of "
                                  "nonzeros.");
}

TEST(Computation, SetsOnlyTensorsOfItsDimension) {
  auto op = FixedOp::make(12, 12);
  op->setName("fc_1");
  auto computation = op->apply({});
  auto tensor = Tensor::dense(2, 12);
  computation->setTensor(tensor);
  EXPECT_EQ(computation->tensor(), tensor);

  // The mismatch message contains the computation's name, so without one the error about the name
  // comes first. The call throws in both cases and the earlier tensor stays.
  expectError<std::runtime_error>([&] { computation->setTensor(Tensor::dense(2, 10)); },
                                  "Attempted to access name of unnamed computation.");
  computation->setName("tensor_3");
  expectError<std::invalid_argument>(
      [&] { computation->setTensor(Tensor::dense(2, 10)); },
      "Cannot set tensor with dimension 10 to computation with output dim "
      "12. Op: fc_1 Computation: tensor_3");
  EXPECT_EQ(computation->tensor(), tensor);
}

TEST(Computation, IsNamedOnceAndListsItsInputsByName) {
  auto a = Input::make(2);
  auto b = Input::make(2);
  auto sum = FixedOp::make(2, 2)->apply({a, b});
  expectError<std::runtime_error>([&] { sum->name(); },
                                  "Attempted to access name of unnamed computation.");
  // sum itself needs no name here; it is the inputs' missing names that make inputNames throw.
  expectError<std::runtime_error>([&] { sum->inputNames(); },
                                  "Attempted to access name of unnamed computation.");

  a->setName("tensor_1");
  b->setName("tensor_2");
  EXPECT_EQ(sum->inputNames(), (std::vector<std::string>{"tensor_1", "tensor_2"}));
  expectError<std::runtime_error>(
      [&] { a->setName("tensor_9"); },
      "Computations should only be named by the model, and computations "
      "should not be reused between models.");
  EXPECT_EQ(a->name(), "tensor_1");
}

TEST(Input, DrawsItsOwnKindsNumbers) {
  auto first = Input::make(3)->op()->name();
  // Making another kind of op in between must not use up an input number.
  FixedOp::make(1, 1);
  auto second = Input::make(0)->op()->name();
  // Fatal, because the numbers are parsed from the seventh character on.
  ASSERT_EQ(first.rfind("input_", 0), 0u);
  EXPECT_EQ(std::stoul(second.substr(6)), std::stoul(first.substr(6)) + 1);
}

TEST(Input, IsAPlaceholderThatRefusesToCompute) {
  auto computation = Input::make(4294967295u);
  EXPECT_TRUE(computation->inputs().empty());
  EXPECT_EQ(computation->tensor(), nullptr);
  EXPECT_EQ(computation->dim(), 4294967295u);
  auto op = computation->op();
  EXPECT_FALSE(op->nonzeros({computation}, true).has_value());
  EXPECT_TRUE(op->parameters().empty());
  EXPECT_TRUE(op->gradients().empty());

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Null tensors and empty lists will do as arguments, because each call must throw whatever it is
  // given.
  std::vector<Case> guarded = {
      {[&] { op->forward({}, nullptr, 0, true); }, "Forward should not be called on input op."},
      {[&] { op->backpropagate({}, nullptr, 0); },
       "Backpropagate should not be called on input op."},
      {[&] { op->updateParameters(0.1, 1); }, "UpdateParameters should not be called on input op."},
      {[&] { op->updateTrainableParameters(0.1, 1); },
       "UpdateParameters should not be called on input op."},
      {[&] { op->initOptimizer(nullptr, false); },
       "InitOptimizer should not be called on input op."},
      {[&] { op->apply({}); }, "apply should not be called on Input."},
      {[&] { op->toArchive(true); }, "toArchive should not be called on Input."},
  };
  for (const auto& c : guarded) {
    expectError<std::runtime_error>(c.call, c.message);
  }
}

TEST(Input, SummarisesItsComputation) {
  auto computation = Input::make(3);
  std::ostringstream unnamed;
  expectError<std::runtime_error>([&] { computation->summary(unnamed); },
                                  "Attempted to access name of unnamed computation.");
  // The missing name is noticed before anything is written, so a failed summary leaves no partial
  // text.
  EXPECT_EQ(unnamed.str(), "");

  computation->setName("in");
  std::ostringstream summary;
  computation->summary(summary);
  EXPECT_EQ(summary.str(), "Input -> in [dim=3]");
}

}  // namespace
}  // namespace kestrin::vorn
