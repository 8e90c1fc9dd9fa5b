/*
 * Checks how a model is built from applied ops and losses, how it runs batches, and how its
 * parameters, gradients and optimizer state are reached. A test applies ops to Input placeholders
 * to get computations, hands these to Model::make with losses and an optimizer factory, and then
 * calls the model. Most graphs use FixedOp, a test op that records its forward, backward, update
 * and optimizer calls, so expectations can count samples and calls instead of checking arithmetic.
 * Model::make names the computations and may add a label input to an output, so each test builds
 * its own graph.
 */
#include "engine/Model.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <stdexcept>

#include "CopyOp.h"
#include "FixedOp.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "engine/ComputationOrder.h"
#include "engine/kernels/MatrixKernels.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/SGDFactory.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::CopyOp;
using testing::FixedOp;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Without `nonzeros` the op is as dense as its dimension, so sparse and dense runs cannot be told
// apart by their non-zero count. Tests that need to see the difference pass a smaller number, as
// SparseModel does with 2 of 6.
std::shared_ptr<FixedOp> fixed(const std::string& name, uint32_t dim,
                               std::optional<uint32_t> nonzeros = std::nullopt) {
  auto op = FixedOp::make(dim, nonzeros.value_or(dim));
  op->setName(name);
  return op;
}

// The label is a new Input as wide as the output, so each call gives a loss with a label of its
// own. A test that needs the label by pointer builds the loss by hand instead.
LossPtr lossOn(const ComputationPtr& output) {
  return BinaryCrossEntropy::make(output, Input::make(output->dim()));
}

// The list holds one tensor, so it suits a model with one input or one label entry. Passed to a
// model with more entries, it serves as the batch with too few tensors.
TensorList denseBatch(size_t batch_size, size_t dim) { return {Tensor::dense(batch_size, dim)}; }

// Runs `call` on a single OpenMP thread, so samples run in order.
void onOneThread(const std::function<void()>& call) {
  // The old thread count is put back after `call` returns, so callers catch the errors they expect
  // inside `call`, with expectError.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  call();
  omp_set_num_threads(threads);
}

TEST(ModelGraph, OrdersAndNamesTheWorkedExample) {
  auto x = Input::make(4);
  auto op1 = fixed("op1", 3);
  auto op2 = fixed("op2", 3);
  auto concat = fixed("concat", 6);
  auto a = op1->apply({x});
  auto b = op2->apply({x});
  auto c = concat->apply({a, b});
  auto y = Input::make(6);

  // The count is the number of computations that take this one as an input: x feeds a and b and
  // gets 2. The output c feeds nothing and has no entry at all, so a lookup must allow for a
  // missing key and not expect a zero.
  DependentCounts counts = countDependentComputations({c});
  EXPECT_EQ(counts.at(a.get()), 1u);
  EXPECT_EQ(counts.at(b.get()), 1u);
  EXPECT_EQ(counts.at(x.get()), 2u);
  EXPECT_FALSE(counts.contains(c.get()));

  auto model = Model::make({x}, {c}, {BinaryCrossEntropy::make(c, y)}, {}, adam());
  // Both a, b, c and b, a, c respect the dependencies. This pins the second, in which b comes
  // first although a was applied first and is concat's first input. The names below depend on this
  // order.
  EXPECT_EQ(model->computationOrder(), (ComputationList{b, a, c}));
  EXPECT_EQ(model->allComputations(), (ComputationList{x, b, a, c}));
  EXPECT_EQ(model->labels(), ComputationList{y});
  EXPECT_EQ(model->ops(), (std::vector<OpPtr>{op2, op1, concat}));
  std::vector<std::string> names;
  // Numbers run over the inputs, then the computations in execution order, then the labels: x is
  // 1, b is 2, a is 3, c is 4 and y is 5. A change to the execution order therefore renames
  // tensors too.
  for (const auto& computation : {x, b, a, c, y}) {
    names.push_back(computation->name());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"tensor_1", "tensor_2", "tensor_3", "tensor_4", "tensor_5"}));
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{4});
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{6});
  EXPECT_EQ(model->uuid().size(), 32u);
  EXPECT_EQ(model->uuid().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(model->version(), libraryVersion);
}

// Both ops ask for a label, but just the one whose output is used in the loss gets it. The label
// is appended after the existing inputs, so `hidden` keeps {x} while `output` grows from {hidden}
// to {hidden, label}.
TEST(ModelGraph, AttachesTheLabelOnlyToALabelTakingOutput) {
  auto x = Input::make(4);
  auto fc1 = fixed("fc1", 5);
  auto fc2 = fixed("fc2", 3);
  fc1->takes_label_input = true;
  fc2->takes_label_input = true;
  auto hidden = fc1->apply({x});
  auto output = fc2->apply({hidden});
  auto label = Input::make(3);
  auto model = Model::make({x}, {output}, {BinaryCrossEntropy::make(output, label)}, {}, adam());

  EXPECT_EQ(model->computationOrder(), (ComputationList{hidden, output}));
  EXPECT_EQ(model->ops(), (std::vector<OpPtr>{fc1, fc2}));
  EXPECT_EQ(hidden->inputs(), ComputationList{x});
  EXPECT_EQ(output->inputs(), (ComputationList{hidden, label}));
  EXPECT_EQ(label->name(), "tensor_4");

  // Training hands the label tensor to the output's op as its second input.
  TensorList labels = denseBatch(2, 3);
  model->trainOnBatch(denseBatch(2, 4), labels);
  // Comparing pointers shows that the op sees the caller's label tensor itself, not a copy.
  EXPECT_EQ(fc2->forwarded.at(0).inputs.at(1)->tensor(), labels[0]);
  EXPECT_TRUE(fc2->forwarded.at(0).training);

  // With the flag left at its default, an op keeps its inputs unchanged even though its output is
  // used in a loss.
  auto plain = fixed("plain", 3);
  auto y = Input::make(4);
  auto out = plain->apply({y});
  Model::make({y}, {out}, {lossOn(out)}, {}, adam());
  EXPECT_EQ(out->inputs(), ComputationList{y});
}

// One op applied twice is one entry in ops() but two in opExecutionOrder(). Running goes by use: 5
// samples times 2 uses make 10 forward and 10 backward calls. Updating goes by op, so the shared
// parameters take one step, not two.
TEST(ModelGraph, ListsASharedOpOnceAndRunsItPerUse) {
  auto x = Input::make(4);
  auto shared = fixed("shared", 4);
  auto first = shared->apply({x});
  auto second = shared->apply({first});
  auto model = Model::make({x}, {second}, {lossOn(second)}, {}, adam());
  EXPECT_EQ(model->ops(), std::vector<OpPtr>{shared});
  EXPECT_EQ(model->opExecutionOrder(), (std::vector<OpPtr>{shared, shared}));

  model->trainOnBatch(denseBatch(5, 4), denseBatch(5, 4));
  EXPECT_EQ(shared->forwarded.size(), 10u);
  EXPECT_EQ(shared->backpropagated.size(), 10u);
  model->updateParameters(0.1F);
  EXPECT_EQ(shared->updates, 1);
}

TEST(ModelGraph, RefusesInvalidGraphs) {
  struct Case {
    std::string name;
    std::function<void()> build;
    std::string message;
  };
  std::vector<Case> cases = {
      {"duplicate op names",
       [] {
         auto x = Input::make(2);
         // These are two separate ops that happen to share a name. One op applied twice is
         // allowed, as the shared op test shows.
         auto out = fixed("fc_1", 2)->apply({fixed("fc_1", 2)->apply({x})});
         Model::make({x}, {out}, {lossOn(out)}, {}, adam());
       },
       "Found multiple Ops in model with the name 'fc_1'. All ops in a model "
       "must have unique names. The name of the op can be updated with "
       "`op.name = 'new_name'`."},
      {"two losses on one output",
       [] {
         auto x = Input::make(2);
         auto out = fixed("op", 2)->apply({x});
         // Each lossOn call makes its own label, so the clash is over the output alone.
         Model::make({x}, {out}, {lossOn(out), lossOn(out)}, {}, adam());
       },
       "Two loss functions cannot be applied to the same computation."},
      {"loss output feeding another computation",
       [] {
         auto x = Input::make(2);
         auto a = fixed("a", 2)->apply({x});
         auto b = fixed("b", 2)->apply({a});
         // `a` is used in a loss and is also the input of `b`, which makes it both an end point
         // and an inner node.
         Model::make({x}, {a, b}, {lossOn(a), lossOn(b)}, {}, adam());
       },
       "Computations used in loss functions must not be inputs to any further "
       "ops. Found computation that is used in a loss function and as an input "
       "to another computation."},
      {"unused input",
       [] {
         auto x = Input::make(2);
         auto out = fixed("op", 2)->apply({x});
         // The second Input feeds no op, and it stands at index 1, the index the message must
         // give.
         Model::make({x, Input::make(2)}, {out}, {lossOn(out)}, {}, adam());
       },
       "The input passed at index 1 was not used by any computation in the "
       "model."},
      {"input missing from the inputs",
       [] {
         // The op's Input is created in place and left out of the model's inputs, so the walk back
         // from the loss ends at an input the model was not given.
         auto out = fixed("op", 2)->apply({Input::make(2)});
         Model::make({}, {out}, {lossOn(out)}, {}, adam());
       },
       "Model computation depends on an input that is not present in the list "
       "of inputs to the model."},
      {"output no loss reaches",
       [] {
         auto x = Input::make(2);
         auto out = fixed("op", 2)->apply({x});
         auto stray = fixed("stray", 2)->apply({x});
         // `stray` hangs off a valid input, but no path leads to it backward from the loss on
         // `out`.
         Model::make({x}, {out, stray}, {lossOn(out)}, {}, adam());
       },
       "Model contains an output that is not found in the computation graph "
       "created from traversing backward from the specified loss functions."},
      {"input as output",
       [] {
         auto x = Input::make(2);
         auto out = fixed("op", 2)->apply({x});
         // x is part of the graph, but as an input, and that does not make it acceptable as an
         // output.
         Model::make({x}, {x}, {lossOn(out)}, {}, adam());
       },
       "Model contains an output that is not found in the computation graph "
       "created from traversing backward from the specified loss functions."},
      {"no optimizer factory",
       [] {
         auto x = Input::make(2);
         auto out = fixed("op", 2)->apply({x});
         Model::make({x}, {out}, {lossOn(out)}, {}, nullptr);
       },
       "Cannot build a model without an optimizer factory."},
      {"null input", [] { Model::make({nullptr}, {}, {}, {}, adam()); },
       "Cannot build a model with a null input."},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    expectError<std::invalid_argument>(c.build, c.message);
  }
}

TEST(ModelGraph, RefusesComputationsOfAnotherModel) {
  auto x = Input::make(2);
  auto out = fixed("op", 2)->apply({x});
  auto loss = lossOn(out);
  // The first build names the computations, and those names are how the second build knows that
  // they already belong to a model.
  Model::make({x}, {out}, {loss}, {}, adam());
  expectError<std::runtime_error>(
      [&] { Model::make({x}, {out}, {loss}, {}, adam()); },
      "Computations should only be named by the model, and computations should "
      "not be reused between models.");
}

// Repeated entries are kept in the lists but named once. x is given twice and stays tensor_1, a
// and b take 2 and 3, y is 4 although several places refer to it, and `extra` follows with 5.
TEST(ModelGraph, CollectsLabelsOfEveryLossAndTheAdditionalOnes) {
  auto x = Input::make(3);
  auto a = fixed("a", 3)->apply({x});
  auto b = fixed("b", 3)->apply({x});
  auto y = Input::make(3);
  auto extra = Input::make(7);
  auto model =
      Model::make({x, x}, {a, b}, {BinaryCrossEntropy::make(a, y), BinaryCrossEntropy::make(b, y)},
                  {y, extra}, adam());
  // y belongs to two losses and is also passed as an additional label, yet it is listed twice, not
  // once or three times. The order matters, since label tensors are matched to these entries by
  // position.
  EXPECT_EQ(model->labels(), (ComputationList{y, y, extra}));
  EXPECT_EQ(model->labelDims(), (std::vector<uint32_t>{3, 3, 7}));
  EXPECT_EQ(x->name(), "tensor_1");
  EXPECT_EQ(y->name(), "tensor_4");
  EXPECT_EQ(extra->name(), "tensor_5");
  // Each label entry takes a tensor of its own.
  expectError<std::invalid_argument>(
      [&] {
        // x is listed twice as an input, so two input tensors are needed to get past the input
        // check and reach the label check, where 1 tensor meets 3 entries.
        model->trainOnBatch({Tensor::dense(1, 3), Tensor::dense(1, 3)}, denseBatch(1, 3));
      },
      "When preparing the model for the next batch, expected 3 label batches "
      "but received 1.");
}

TEST(ModelGraph, FindsOpsAndComputationsByName) {
  auto x = Input::make(2);
  auto op = fixed("op", 2);
  auto out = op->apply({x});
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  EXPECT_EQ(model->getOp("op"), op);
  EXPECT_EQ(model->getComputation("tensor_2"), out);
  expectError<std::invalid_argument>([&] { model->getOp("nope"); },
                                     "Could not find op with name 'nope'.");
  // tensor_1 is the input x. It has a name and appears in allComputations(), but the lookup by
  // name does not find inputs.
  expectError<std::invalid_argument>([&] { model->getComputation("tensor_1"); },
                                     "Could not find computation with name 'tensor_1'.");
}

TEST(ModelGraph, SummarisesEveryComputationWithTheParameterCount) {
  auto x = Input::make(3);
  auto hidden = CopyOp::make(3)->apply({x});
  auto norm = LayerNorm::make();
  auto out = norm->apply(hidden);
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  // The layer norm holds two vectors of 3 values, one per dimension, which makes 6. The copy op
  // adds none.
  EXPECT_EQ(model->numParams(), 6u);
  EXPECT_EQ(model->summary(false),
            "\n===================== Model =====================\n"
            "Input -> tensor_1 [dim=3]\n"
            "Copy -> tensor_2\n"
            "LayerNorm(" +
                norm->name() +
                "): tensor_2 -> tensor_3\n"
                "Total Paramters: 6\n"
                "kestrin Version: " +
                libraryVersion +
                "\n"
                "=================================================\n");
}

// x(6) -> op(6, 2 non-zeros) trained against y(6).
struct SparseModel {
  // Members are initialised in the order they are declared: `out` needs `op` and `x`, and `model`
  // needs `x` and `out`. Reordering them would read members before they are set.
  ComputationPtr x = Input::make(6);
  std::shared_ptr<FixedOp> op = fixed("sparse", 6, 2);
  ComputationPtr out = op->apply({x});
  ModelPtr model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
};

// The tensor pointers show whether the model allocated. The same batch size and sparsity give the
// same tensor, while a change of either mode or a forced reallocation gives a new one. Old tensors
// are held in `first`, `outputs` and `kept` so that a new tensor cannot land on a freed address
// and look unchanged.
TEST(ModelExecution, AllocatesOnlyWhenBatchSizeOrSparsityChanges) {
  SparseModel m;
  m.model->trainOnBatch(denseBatch(64, 6), denseBatch(64, 6));
  TensorPtr first = m.out->tensor();
  EXPECT_EQ(first->nonzeros(), 2u);
  m.model->trainOnBatch(denseBatch(64, 6), denseBatch(64, 6));
  EXPECT_EQ(m.out->tensor(), first);

  // Without sparsity the output needs room for all 6 values instead of 2, so the tensor from
  // training cannot be reused even though the batch size is still 64.
  TensorList outputs = m.model->forward(denseBatch(64, 6), false);
  EXPECT_NE(outputs.at(0), first);
  // The caller receives the model's own output tensor, not a copy of it.
  EXPECT_EQ(outputs.at(0), m.out->tensor());
  EXPECT_EQ(outputs.at(0)->nonzeros(), 6u);
  EXPECT_FALSE(m.op->forwarded.back().training);

  // Switching back to sparse makes a new tensor again, so the dense one returned earlier is left
  // alone.
  m.model->forward(denseBatch(64, 6), true);
  EXPECT_EQ(m.out->tensor()->nonzeros(), 2u);
  EXPECT_NE(m.out->tensor(), outputs.at(0));

  TensorPtr kept = m.out->tensor();
  // No batch is passed here, so the new tensors take the batch size of the last one, 64.
  m.model->forceStateReallocation();
  EXPECT_NE(m.out->tensor(), kept);
  EXPECT_EQ(m.out->tensor()->batchSize(), 64u);
}

TEST(ModelExecution, RefusesABatchWhoseTensorsTogetherPassTheLimitNamingItsRows) {
  // Two dense tensors of 2^20 activations and gradients a row, 2^23 bytes.
  ComputationPtr x = Input::make(4);
  ComputationPtr wide = fixed("wide", 1U << 20)->apply({x});
  ComputationPtr out = fixed("out", 1U << 20)->apply({wide});
  ModelPtr model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  // 64 rows need 2^6 * 2^23 * 2 = 2^30 bytes and pass. With 2^16 + 1 rows one tensor needs 2^39 +
  // 2^23 bytes, still below the limit, but both need 2^40 + 2^24. At exactly 2^16 rows the sum
  // would equal 2^40, so the extra row is what takes it over.
  model->checkBatchFitsInMemory(64, /* use_sparsity= */ false, "the rows");
  // Each tensor alone stays under 2^40 bytes; the two together do not.
  expectError<std::invalid_argument>(
      [&] { model->checkBatchFitsInMemory((1U << 16) + 1, /* use_sparsity= */ false, "the rows"); },
      "Invalid parameter: the rows asks for more than 2^40 bytes.");
  // The check works from sizes alone, so a refusal, like the earlier pass, leaves the output
  // without a tensor.
  EXPECT_EQ(out->tensor(), nullptr);
}

// A 64 MB layer takes 192 MB more for its first step with Adam (gradients
// and two moments): refused before any of it, in every call that makes
// it, naming the layer's own size or the option a builder gave it.
TEST(ModelExecution, RefusesAFirstStepThatDoesNotFitNamingWhatSizedTheLayer) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  struct Case {
    const char* call;
    std::function<void(Model&)> step;
  };
  const std::vector<Case> calls = {
      {"trainOnBatch",
       [](Model& model) { model.trainOnBatch(denseBatch(4, 8192), denseBatch(4, 2048)); }},
      {"backpropagate",
       [](Model& model) {
         // backpropagate refuses to run before a forward pass, so this one has to succeed within
         // the same memory limit first. The refusal under test must come from the next call.
         model.forward(denseBatch(4, 8192), /* use_sparsity= */ true);
         model.backpropagate(denseBatch(4, 2048));
       }},
      {"updateParameters", [](Model& model) { model.updateParameters(0.1F); }},
      {"gradients", [](Model& model) { model.gradients(); }},
      {"changeOptimizer", [](Model& model) { model.changeOptimizer(adam()); }},
  };
  for (const char* size_name : {"dim * input_dim", "embedding_dimension"}) {
    ComputationPtr x = Input::make(8192);
    // 2048 * 8192 weights of 4 bytes are 64 MB. The limit of 160 MB below would hold two more
    // arrays of that size, 128 MB, but not the three, 192 MB, that the first Adam step needs.
    auto layer = FullyConnected::make(2048, 8192, 1.0F, "relu", nullptr, true, 4, 100);
    // The first round keeps the layer's default size name. The second sets another one, which must
    // then appear in the message.
    if (std::string(size_name) != "dim * input_dim") {
      layer->setSizeName(size_name);
    }
    ComputationPtr out = layer->apply(x);
    ModelPtr model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
    // Each step runs in a child process, so what it does to the model does not carry over, and one
    // model serves all the calls.
    for (const Case& c : calls) {
      EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
          uint64_t{160} << 20,
          [&] {
            // The child has no worker threads.
            omp_set_num_threads(1);
            try {
              c.step(*model);
            } catch (const exceptions::OutOfMemory&) {
              // Refused before any state was made: the model still infers.
              if (layer->kernel()->weightOptimizer() != nullptr) {
                // Aborting ends the child without the expected error, so an optimizer left half
                // made fails the test instead of passing as a refusal.
                std::abort();
              }
              model->forward(denseBatch(1, 8192), /* use_sparsity= */ false);
              // The error goes on to refusedWithinMemory, which compares its message with the
              // expected text.
              throw;
            }
          },
          std::string("Invalid parameter: ") + size_name + " asks for "))
          << c.call << ", " << size_name;
    }
  }
}

TEST(ModelExecution, RefusesMismatchedBatches) {
  auto x1 = Input::make(2);
  auto x2 = Input::make(3);
  auto out = fixed("op", 4)->apply({x1, x2});
  auto model = Model::make({x1, x2}, {out}, {lossOn(out)}, {}, adam());

  expectError<std::runtime_error>([&] { model->backpropagate(denseBatch(8, 4)); },
                                  "Cannot backpropagate before a forward pass.");
  expectError<std::invalid_argument>(
      [&] { model->forward(denseBatch(8, 2), true); },
      "When preparing the model for the next batch, expected 2 input batches "
      "but received 1.");
  TensorPtr eight = Tensor::dense(8, 2);
  expectError<std::invalid_argument>(
      [&] {
        model->forward({eight, Tensor::dense(9, 3)}, true);
      },
      "Expected all input batches to have same batch size but received inputs "
      "with batch size 8 and 9.");
  // Inputs are installed one at a time, so the first tensor is already in place when the second
  // one is refused. A failed call does not restore the previous inputs.
  EXPECT_EQ(x1->tensor(), eight);
  expectError<std::invalid_argument>(
      [&] {
        model->forward({Tensor::dense(8, 2), nullptr}, true);
      },
      "Received a null tensor among the input batches.");

  TensorList inputs = {Tensor::dense(32, 2), Tensor::dense(32, 3)};
  model->forward(inputs, true);
  expectError<std::invalid_argument>(
      [&] { model->backpropagate(denseBatch(16, 4)); },
      "Labels provided to backpropagate do not match batch size of last batch.");

  // Read here rather than assumed, so that the check below measures what the refused step alone
  // adds.
  uint64_t samples = model->totalTrainingSamples();
  expectError<std::invalid_argument>(
      [&] {
        model->trainOnBatch({Tensor::dense(64, 2), Tensor::dense(64, 3)}, denseBatch(32, 4));
      },
      "Input batch size and label batch size do not match.");
  // The step is refused for its labels, yet its 64 input rows are already counted, because
  // counting comes before the label check.
  EXPECT_EQ(model->totalTrainingSamples(), samples + 64);

  // The failed step installed inputs of 64 over tensors sized for 32.
  expectError<std::invalid_argument>(
      [&] { model->backpropagate(denseBatch(64, 4)); },
      "Labels provided to backpropagate do not match batch size of last batch.");

  // A model with no inputs, outputs or losses can be built. It is refused at the first batch,
  // where there is no tensor to take a batch size from.
  auto empty = Model::make({}, {}, {}, {}, adam());
  expectError<std::invalid_argument>([&] { empty->forward({}, true); },
                                     "Cannot prepare the model for a batch without input batches.");
}

// backpropagate works on the tensors the forward pass left behind. A dense pass stays dense, since
// reallocating for sparse training would throw away the activations the gradients are computed
// from. Going through forward and backpropagate separately still counts the 6 samples and sets up
// the optimizer.
TEST(ModelExecution, BackpropagatesTheLastForwardPass) {
  SparseModel m;
  m.model->forward(denseBatch(6, 6), false);
  TensorPtr dense = m.out->tensor();
  m.model->backpropagate(denseBatch(6, 6));
  EXPECT_EQ(m.out->tensor(), dense);
  EXPECT_EQ(m.op->backpropagated.size(), 6u);
  EXPECT_EQ(m.model->totalTrainingSamples(), 6u);
  EXPECT_EQ(m.op->optimizer_inits, std::vector<bool>{false});
}

TEST(ModelExecution, RunsEverySampleAndRethrowsTheLastFailure) {
  SparseModel m;
  // On one thread the samples run in order, so 3 is the last failure and its message is the one
  // expected.
  m.op->failing = {1, 3};
  onOneThread([&] {
    expectError<std::runtime_error>([&] { m.model->forward(denseBatch(5, 6), true); },
                                    "forward failed for sample 3");
    EXPECT_EQ(m.op->forwarded.size(), 5u);

    // The forward pass that threw still counts as a pass, so backpropagation is allowed to start.
    expectError<std::runtime_error>([&] { m.model->backpropagate(denseBatch(5, 6)); },
                                    "backpropagate failed for sample 3");
    EXPECT_EQ(m.op->backpropagated.size(), 5u);

    // A sample whose forward pass fails is not back-propagated.
    expectError<std::runtime_error>(
        [&] { m.model->trainOnBatch(denseBatch(5, 6), denseBatch(5, 6)); },
        "forward failed for sample 3");
    EXPECT_EQ(m.op->forwarded.size(), 10u);
    // Samples 1 and 3 fail going forward, so 0, 2 and 4 add 3 backward calls to the earlier 5.
    EXPECT_EQ(m.op->backpropagated.size(), 8u);
  });

  // Across threads every sample still runs, and one failure comes out.
  m.op->failing = {0, 63};
  // With several threads either failure may be recorded last, so just the type is checked. The
  // totals still hold: 10 + 64 = 74 forward calls and 8 + 62 = 70 backward calls.
  EXPECT_THROW(m.model->trainOnBatch(denseBatch(64, 6), denseBatch(64, 6)), std::runtime_error);
  EXPECT_EQ(m.op->forwarded.size(), 74u);
  EXPECT_EQ(m.op->backpropagated.size(), 70u);
}

// `input_dim` has to equal the dimension of the computation the layer is applied to: 40 over 24 is
// followed by 19 over 40.
std::shared_ptr<FullyConnected> dense(uint32_t dim, uint32_t input_dim,
                                      const std::string& activation) {
  return FullyConnected::make(dim, input_dim, 1.0F, activation, nullptr, true, 4, 100);
}

// A row must give the same result whether it is inferred among 100 others or alone. The batch runs
// once as a whole, its outputs are copied, and then each row runs as a batch of one.
TEST(ModelExecution, InfersInBlocksWhateverTheBatch) {
  if (!matrix_kernels::hasRowDots()) {
    GTEST_SKIP() << "no AVX-512 on this host";
  }
  auto x = Input::make(24);
  auto hidden = dense(40, 24, "relu")->apply({x});
  auto out = dense(19, 40, "softmax")->apply({hidden});
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  TensorPtr batch = Tensor::dense(100, 24);
  for (uint32_t r = 0; r < 100; r++) {
    for (uint32_t j = 0; j < 24; j++) {
      // Gives whole numbers from -5 to 5, with both signs so that relu has something to cut off.
      // For r = 1 and j = 2, (13 + 10) % 11 = 1, which gives -4.
      batch->getVector(r).activations[j] = static_cast<float>((r * 13 + j * 5) % 11) - 5.0F;
    }
  }
  const TensorPtr together = model->forward({batch}, false).at(0);
  // Without this check the test could pass without the row path ever being taken.
  ASSERT_TRUE(out->forwardsRows());
  std::vector<float> rows(together->activationsPtr(), together->activationsPtr() + 100 * 19);
  for (uint32_t r = 0; r < 100; r++) {
    TensorPtr one = Tensor::dense(1, 24);
    std::copy_n(batch->getVector(r).activations, 24, one->getVector(0).activations);
    const VornVector& alone = model->forward({one}, false).at(0)->getVector(0);
    for (uint32_t n = 0; n < 19; n++) {
      // The floats are compared exactly, so grouping rows may not change even the rounding.
      EXPECT_EQ(rows[r * 19 + n], alone.activations[n]) << "row " << r << " neuron " << n;
    }
  }
}

TEST(ModelExecution, InferenceInBlocksRunsEverySampleAndRethrowsTheLastFailure) {
  if (!matrix_kernels::hasRowDots()) {
    GTEST_SKIP() << "no AVX-512 on this host";
  }
  auto x = Input::make(6);
  auto op = fixed("first", 6);
  auto out = dense(5, 6, "linear")->apply({op->apply({x})});
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  // The failing op comes before the dense layer, so both failures arise while its inputs are being
  // made. Sample 1 must not stop the rest: all 100 still run, and the error of sample 70 is the
  // one that comes out.
  op->failing = {1, 70};
  onOneThread([&] {
    expectError<std::runtime_error>([&] { model->forward(denseBatch(100, 6), false); },
                                    "forward failed for sample 70");
  });
  EXPECT_EQ(op->forwarded.size(), 100u);
}

TEST(ModelExecution, InitialisesOptimizersOnceAndCountsSteps) {
  SparseModel m;
  // An update with no training before it still sets up the optimizer, and the op is told step 1,
  // so the count goes up before the op is updated.
  m.model->updateParameters(0.1F);
  EXPECT_EQ(m.op->optimizer_inits, std::vector<bool>{false});
  EXPECT_EQ(m.op->last_train_steps, 1u);
  m.model->updateParameters(0.1F);
  EXPECT_EQ(m.op->last_train_steps, 2u);
  EXPECT_EQ(m.model->trainSteps(), 2u);

  m.model->changeOptimizer(SGDFactory::make(std::nullopt));
  m.model->trainOnBatch(denseBatch(2, 6), denseBatch(2, 6));
  // The recorded flag is false for the first optimizer and true for one that replaces it. The
  // second update above added no entry, so set-up is not repeated per step.
  EXPECT_EQ(m.op->optimizer_inits, (std::vector<bool>{false, true}));

  m.op->setTrainable(false);
  m.model->updateParameters(0.1F);
  // The op is no longer trainable and is skipped, so its count stays at 2. The model's step count
  // still moves from 2 to 3, and it does so through updateParameters, as the trainOnBatch call
  // above did not raise it.
  EXPECT_EQ(m.op->updates, 2);
  EXPECT_EQ(m.model->trainSteps(), 3u);

  m.model->setTrainSteps(40);
  m.model->incrementEpochs();
  EXPECT_EQ(m.model->trainSteps(), 40u);
  EXPECT_EQ(m.model->epochs(), 1u);
}

TEST(ModelExecution, ReadsAndWritesFlatParametersAndGradients) {
  auto x = Input::make(4);
  auto norm = LayerNorm::make();
  auto out = norm->apply(CopyOp::make(4)->apply({x}));
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());

  // The flat form joins the parameter vectors in the order of parameters(): four ones, then four
  // zeros. Writing 1 to 8 therefore puts 5 to 8 into the second vector.
  EXPECT_EQ(model->getFlattenedParameters(), (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0}));
  // Gradients can be read before any training and are then zero, one for each parameter.
  EXPECT_EQ(model->getFlattenedGradients(), std::vector<float>(8, 0.0F));

  std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  model->setFlattenedParameters(values.data(), values.size());
  EXPECT_EQ(*norm->parameters()[1], (std::vector<float>{5, 6, 7, 8}));
  model->setFlattenedGradients(values.data(), values.size());
  EXPECT_EQ(model->getFlattenedGradients(), values);
  EXPECT_EQ(model->gradients(), norm->gradients());

  std::vector<float> short_values(7, 0.0F);
  expectError<std::invalid_argument>(
      [&] { model->setFlattenedParameters(short_values.data(), 7); },
      "Expected 8 parameters in setValues, but received 7 parameters.");
  // The length is checked before anything is written, so a refused call leaves the earlier values
  // whole.
  EXPECT_EQ(model->getFlattenedParameters(), values);
}

TEST(ParameterValues, SetValuesTakesExactlyTheTotalSize) {
  std::vector<float> a(5);
  std::vector<float> b(7);
  std::vector<float> values(10, 1.0F);
  expectError<std::invalid_argument>(
      [&] {
        setValues({&a, &b}, values.data(), 10);
      },
      "Expected 12 parameters in setValues, but received 10 parameters.");
  // The 10 values would have filled `a` and part of `b`. That `a` is still zero shows the total of
  // 5 + 7 is compared before the first copy.
  EXPECT_EQ(a, std::vector<float>(5, 0.0F));
  // With no vectors and a length of 0 nothing is read, so a null pointer is accepted.
  setValues({}, nullptr, 0);
  expectError<std::invalid_argument>(
      [&] { setValues({}, values.data(), 1); },
      "Expected 0 parameters in setValues, but received 1 parameters.");
}

TEST(ModelExecution, KeysParameterNormsByOpName) {
  SparseModel m;
  m.op->norms = {{"weights_l1_norm", 3.0}, {"weights_l2_norm", 2.0}};
  auto norms = m.model->parameterNorms();
  // The key is the op's name, an underscore and the op's own key. Op names are unique within a
  // model, which keeps equal norm keys of different ops apart.
  EXPECT_EQ(norms, (std::unordered_map<std::string, double>{{"sparse_weights_l1_norm", 3.0},
                                                            {"sparse_weights_l2_norm", 2.0}}));
}

TEST(ModelExecution, HandsHashTableFreezingToEveryOp) {
  auto x = Input::make(4);
  auto first = fixed("first", 4);
  auto second = fixed("second", 4);
  auto out = second->apply({first->apply({x})});
  auto model = Model::make({x}, {out}, {lossOn(out)}, {}, adam());
  model->freezeHashTables(true);
  model->freezeHashTables(false);
  model->unfreezeHashTables();
  for (const auto& op : {first, second}) {
    // The flag reaches each op unchanged and in call order, and unfreezing once undoes both calls
    // without needing one per freeze.
    EXPECT_EQ(op->freezes, (std::vector<bool>{true, false}));
    EXPECT_EQ(op->unfreezes, 1);
  }
}

}  // namespace
}  // namespace kestrin::vorn
