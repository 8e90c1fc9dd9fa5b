/*
 * Checks the op that joins vectors end to end, where each input's neurons are shifted by the
 * summed dims of the inputs before it. Hand-made tensors are passed straight to forward and
 * backpropagate, so the expected ids, values and gradients can be read off the inputs. Other tests
 * follow the state that the first non-empty apply records and later applies are checked against.
 * That state is absent from the archive map but present in the legacy binary body, so an op loaded
 * from the map starts unapplied and one loaded from the binary form does not.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameter_free/Concatenate.h"

#include <gtest/gtest.h>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <sstream>
#include <stdexcept>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "engine/FixedOp.h"
#include "engine/Model.h"
#include "engine/OneSampleComputations.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::binaryBytes;
using kestrin::testing::expectError;
using kestrin::testing::pointerFromBinaryBytes;
using testing::FixedOp;

// Splits at the first underscore, which suits names of the form "concat_7", giving 7. A name with
// a second underscore would not parse.
uint32_t counterOf(const std::string& name) {
  return static_cast<uint32_t>(std::stoul(name.substr(name.find('_') + 1)));
}

// A computation whose op reports `dim` and `nonzeros`, for apply and
// nonzeros; its tensor is not used.
ComputationPtr ofDim(uint32_t dim, uint32_t nonzeros) {
  return FixedOp::make(dim, nonzeros)->apply({Input::make(dim)});
}

// Reads len ids through active_neurons, so the vector must carry explicit ids; use it for sparse
// vectors only.
std::vector<uint32_t> idsOf(const VornVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

std::vector<float> valuesOf(const VornVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// A dense input of dim 3 and a sparse input of dim 5 with neurons 1 and 4,
// both carrying gradients, under a Concatenate op.
struct DenseAndSparse {
  ComputationPtr dense = testing::output(3, {}, {1, 2, 3});
  ComputationPtr sparse = testing::output(5, {1, 4}, {4, 5});
  std::shared_ptr<Concatenate> op = Concatenate::make();
  // Members are initialised in declaration order and this one uses the three above it, so it has
  // to stay last.
  ComputationPtr joined = op->apply({dense, sparse});
};

TEST(Concatenate, ShiftsEachInputsNeuronsByTheDimsBeforeIt) {
  DenseAndSparse graph;
  EXPECT_EQ(graph.op->dim(), 8u);
  // Five entries are needed: the three of the dense input plus the two active ones of the sparse
  // input.
  auto output = Tensor::sparse(1, 8, 5);
  graph.op->forward(graph.joined->inputs(), output, 0, false);
  // Because the output is sparse, the dense input's positions are written out as ids 0, 1 and 2.
  // The sparse ids 1 and 4 are shifted by the dense dim of 3 and become 4 and 7.
  EXPECT_EQ(idsOf(output->getVector(0)), (std::vector<uint32_t>{0, 1, 2, 4, 7}));
  EXPECT_EQ(valuesOf(output->getVector(0)), (std::vector<float>{1, 2, 3, 4, 5}));

  float* gradients = output->getVector(0).gradients;
  std::copy_n(std::vector<float>{10, 20, 30, 40, 50}.data(), 5, gradients);
  // Running the backward pass twice shows that gradients accumulate: the first entry gets 10 + 10
  // = 20 and the last 50 + 50 = 100. The output's slices go back by position, the first three to
  // the dense input and the next two to the sparse one.
  graph.op->backpropagate(graph.joined->inputs(), output, 0);
  graph.op->backpropagate(graph.joined->inputs(), output, 0);
  EXPECT_EQ(testing::gradientsOf(graph.dense), (std::vector<float>{20, 40, 60}));
  EXPECT_EQ(testing::gradientsOf(graph.sparse), (std::vector<float>{80, 100}));
}

TEST(Concatenate, PlacesDenseInputsBackToBackWithoutIds) {
  auto first = testing::output(3, {}, {1, 2, 3});
  auto second = testing::output(5, {}, {4, 5, 6, 7, 8});
  auto op = Concatenate::make();
  auto joined = op->apply({first, second});
  // With dense inputs only, position alone identifies a neuron, so the output can be dense as well
  // and holds 3 + 5 = 8 values.
  auto output = Tensor::dense(1, 8);
  op->forward(joined->inputs(), output, 0, false);
  EXPECT_TRUE(output->getVector(0).isDense());
  EXPECT_EQ(valuesOf(output->getVector(0)), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Concatenate, SkipsTheSliceOfAnInputWithoutGradients) {
  auto first = testing::output(2, {}, {1, 2});
  // The input without gradients sits in the middle on purpose. Its slice {3, 4} is dropped, but
  // the position must still move past it, or the last input would receive {3, 4} in place of {5,
  // 6}.
  auto plain = testing::holding(
      Tensor::fromArray(nullptr, std::vector<float>{3, 4}.data(), 1, 2, 2, /* with_grad= */ false));
  auto last = testing::output(2, {}, {5, 6});
  auto op = Concatenate::make();
  auto joined = op->apply({first, plain, last});
  auto output = Tensor::dense(1, 6);
  std::copy_n(std::vector<float>{1, 2, 3, 4, 5, 6}.data(), 6, output->getVector(0).gradients);
  op->backpropagate(joined->inputs(), output, 0);
  EXPECT_EQ(testing::gradientsOf(first), (std::vector<float>{1, 2}));
  EXPECT_EQ(testing::gradientsOf(last), (std::vector<float>{5, 6}));
}

TEST(Concatenate, RefusesInputsLongerThanItsOutput) {
  DenseAndSparse graph;
  // The inputs bring 3 + 2 = 5 entries and this output has room for 4. Both passes must refuse it,
  // since copying on would run past the end of the output's arrays.
  auto short_output = Tensor::sparse(1, 8, 4);
  expectError<std::runtime_error>(
      [&] { graph.op->forward(graph.joined->inputs(), short_output, 0, false); },
      "Concatenate received input vectors with more entries than its output of "
      "4 entries holds.");
  EXPECT_THROW(graph.op->backpropagate(graph.joined->inputs(), short_output, 0),
               std::runtime_error);
}

TEST(Concatenate, RecordsTheFirstApplyAndChecksLaterOnes) {
  auto op = Concatenate::make();
  EXPECT_EQ(op->dim(), 0u);
  // Before any apply the op has no dims, and with no inputs the count is an empty sum.
  EXPECT_EQ(op->nonzeros({}, true), 0u);

  // An empty apply records nothing, so the next apply still records.
  EXPECT_TRUE(op->apply({})->inputs().empty());
  auto first = op->apply({ofDim(3, 3), ofDim(5, 2)});
  EXPECT_EQ(op->dim(), 8u);
  EXPECT_EQ(op->nonzeros(first->inputs(), true), 5u);

  // The dims match the recorded 3 and 5, so this apply is accepted although the nonzeros differ.
  // The count is taken from the inputs handed in, here 1 + 5 = 6, and not from the first apply.
  auto again = op->apply({ofDim(3, 1), ofDim(5, 5)});
  EXPECT_EQ(again->op(), op);
  EXPECT_EQ(op->nonzeros(again->inputs(), true), 6u);

  // Once recorded, both the number of inputs and the dim at each index are fixed. Neither refused
  // apply may change the op, which the dim of 8 confirms afterwards.
  expectError<std::invalid_argument>(
      [&] {
        op->apply({ofDim(3, 3), ofDim(5, 5), ofDim(1, 1)});
      },
      "Cannot apply Concatenate op expecting 2 inputs to 3 inputs.");
  expectError<std::invalid_argument>(
      [&] {
        op->apply({ofDim(3, 3), ofDim(4, 4)});
      },
      "Expected input at index 1 to Concatenate op to have dim 5 but received "
      "input with dim 4.");
  EXPECT_EQ(op->dim(), 8u);

  // Ids are 32-bit, so the dims must add up below 2^32.
  expectError<std::invalid_argument>(
      [] {
        Concatenate::make()->apply({ofDim(3'000'000'000U, 1), ofDim(2'000'000'000U, 1)});
      },
      "Invalid parameter: dim must be less than 2^32.");
}

TEST(Concatenate, CannotConcatenateAModelInput) {
  auto x = Input::make(4);
  auto op = Concatenate::make();
  // Applying to a model input is accepted, because the dims are known; the failure comes only once
  // the number of nonzeros is asked for.
  auto joined = op->apply({x, FixedOp::make(2, 2)->apply({x})});
  expectError<std::runtime_error>([&] { op->nonzeros(joined->inputs(), true); },
                                  "Cannot concatenate input without specifying num_nonzeros.");

  // The label has dim 6 to match the joined output, 4 + 2. Building the model succeeds, and the
  // same error then surfaces from the first forward call.
  auto model = Model::make({x}, {joined}, {BinaryCrossEntropy::make(joined, Input::make(6))}, {},
                           AdamFactory::make(0.9F, 0.999F, 1e-7F));
  expectError<std::runtime_error>([&] { model->forward({Tensor::dense(1, 4)}, true); },
                                  "Cannot concatenate input without specifying num_nonzeros.");
}

TEST(Concatenate, NamesAndSummarises) {
  auto first = Concatenate::make();
  auto second = Concatenate::make();
  EXPECT_EQ(first->name().rfind("concat_", 0), 0u);
  // Consecutive ops take consecutive numbers. Only the difference is checked, since other tests in
  // the process draw from the counter too.
  EXPECT_EQ(counterOf(second->name()), counterOf(first->name()) + 1);

  DenseAndSparse graph;
  graph.op->setName("concat_1");
  graph.joined->setName("c");
  std::ostringstream text;
  // The inputs hold tensors made by hand and have no names yet.
  expectError<std::runtime_error>([&] { graph.joined->summary(text); },
                                  "Attempted to access name of unnamed computation.");
  graph.dense->setName("a");
  graph.sparse->setName("b");
  // Clears whatever the failed summary wrote before it threw, so the comparison sees the second
  // summary alone.
  text.str("");
  graph.joined->summary(text);
  EXPECT_EQ(text.str(), "Concatenate(concat_1): (a, b) -> c");
}

TEST(Concatenate, ArchivesOnlyNameAndType) {
  auto op = Concatenate::make();
  op->setName("concat_2");
  op->apply({ofDim(3, 3), ofDim(5, 5)});
  auto archive = op->toArchive(true);
  // Only the name and type are stored, although the op has been applied. The recorded dims are
  // left out, so the loaded op has dim 0.
  EXPECT_EQ(archive->map().size(), 2u);
  EXPECT_EQ(archive->getAs<std::string>("name"), "concat_2");
  EXPECT_EQ(archive->getAs<std::string>("type"), "concat");

  // This op draws the number in before, loading draws one more even though the stored name
  // replaces it, and the op made afterwards therefore has before + 2.
  uint32_t before = counterOf(Concatenate::make()->name());
  auto loaded = std::dynamic_pointer_cast<Concatenate>(Op::fromArchive(*archive));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), "concat_2");
  EXPECT_EQ(loaded->dim(), 0u);
  EXPECT_EQ(counterOf(Concatenate::make()->name()), before + 2);

  auto other = ar::Map::make();
  other->set("name", ar::str("emb_1"));
  other->set("type", ar::str("emb"));
  expectError<std::invalid_argument>([&] { Concatenate::fromArchive(*other); },
                                     "Expected op type 'concat' but received type 'emb'.");
}

TEST(Concatenate, LegacyBodyHoldsNameDimsAndOffsets) {
  auto op = Concatenate::make();
  op->setName("cat");
  op->apply({ofDim(3, 3), ofDim(5, 5)});

  // Builds the expected body by hand: the name, the input dims, then the offset at which each
  // input starts, 0 and 3. The inner scope destroys the archive before the stream's text is read.
  std::ostringstream expected;
  {
    ar::BinaryOutputArchive archive(expected);
    archive(std::string("cat"), std::vector<uint32_t>{3, 5}, std::vector<uint32_t>{0, 3});
  }
  // Passing the op itself writes just the body. The pointer form below also carries the registered
  // type name, which loading through the base class relies on.
  EXPECT_EQ(binaryBytes(*op), expected.str());

  std::string bytes = binaryBytes(OpPtr(op));
  EXPECT_NE(bytes.find("kestrin::vorn::nn::ops::Concatenate"), std::string::npos);
  auto loaded = std::dynamic_pointer_cast<Concatenate>(pointerFromBinaryBytes<Op>(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), "cat");
  EXPECT_EQ(loaded->dim(), 8u);
  // Loaded as applied: a later apply is checked against the stored dims.
  EXPECT_THROW(loaded->apply({ofDim(3, 3), ofDim(4, 4)}), std::invalid_argument);
  EXPECT_NO_THROW(loaded->apply({ofDim(3, 3), ofDim(5, 5)}));

  // The offsets must follow from the dims: they place the neurons.
  std::string corrupt = bytes.substr(0, bytes.size() - 4) + std::string("\x02\0\0\0", 4);
  // The last four bytes hold the second offset. Replacing 3 with 2 contradicts a first dim of 3,
  // and an op loaded that way would place the second input's first neuron on top of the first
  // input's last.
  expectError<std::runtime_error>(
      [&] { pointerFromBinaryBytes<Op>(corrupt); },
      "Corrupt archive: the neuron offsets of a Concatenate op do not follow "
      "from its input dimensions.");
  // Each strict prefix must throw, and the streamed size tells which length failed.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(pointerFromBinaryBytes<Op>(bytes.substr(0, size))) << size;
  }
}

}  // namespace
}  // namespace kestrin::vorn
