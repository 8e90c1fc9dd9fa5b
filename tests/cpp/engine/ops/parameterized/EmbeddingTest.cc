/*
 * Checks an op that holds a table with one row per input id and outputs the weighted sum of the
 * rows named by a sample, plus biases, passed through an activation. Most tests drive the op
 * directly through Fixture, with row values simple enough to work out sums, gradients and update
 * steps by hand. Gradient storage appears only once an optimizer is initialised, so that call
 * comes before any backward pass. Further tests cover the archive map and the read-only legacy
 * binary form. The last two train inside a Model, where many samples add to the same rows at once,
 * and compare the results exactly.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/Embedding.h"

#include <gtest/gtest.h>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/Model.h"
#include "engine/loss/ExternalLoss.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/SGDFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::pointerFromBinaryBytes;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Sends an archive through its serialized form. Parameters placed in a map can be read back only
// after this trip, so tests that look at them or rebuild an op from them go through here.
ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

// An Embedding of `dim` x `input_dim` whose row r holds r + 1, r + 2, ...
// and biases 0.5, applied to an input whose single sample is set by hand.
struct Fixture {
  // The op is applied so that it accepts the input, but the computation this returns is dropped:
  // the tests pass their own output tensor to the op. The optimizer is initialised here because
  // the gradient accessors below would otherwise give empty vectors.
  Fixture(uint64_t dim, uint64_t input_dim, const std::string& activation, bool use_bias = true)
      : op(Embedding::make(dim, input_dim, activation, use_bias)),
        input(Input::make(input_dim)),
        output(Tensor::dense(1, dim)) {
    op->apply(input);
    op->initOptimizer(adam(), false);
    for (uint64_t r = 0; r < input_dim; r++) {
      for (uint64_t k = 0; k < dim; k++) {
        // The table is row-major with dim values per row. With dim 3, row 1 starts at index 3 and
        // holds 2, 3, 4.
        embeddings()[r * dim + k] = static_cast<float>(r + 1 + k);
      }
    }
    if (use_bias) {
      std::fill(biases().begin(), biases().end(), 0.5F);
    }
  }

  // Replaces the input's tensor by a batch of one sample with as many entries as ids. Its
  // gradients are separate from those of the previous sample, so nothing carries over between
  // calls.
  void setSample(const std::vector<uint32_t>& ids, const std::vector<float>& values) {
    input->setTensor(Tensor::fromArray(ids.data(), values.data(), 1, input->dim(), ids.size(),
                                       /* with_grad= */ true));
  }

  // Runs sample 0 and copies the activations out, so a returned vector stays valid when the next
  // forward pass overwrites the output.
  std::vector<float> forward() {
    op->forward({input}, output, 0, true);
    const VornVector& y = output->getVector(0);
    return {y.activations, y.activations + y.len};
  }

  // Places the gradients on the output first, since the op reads them from there. They are written
  // again on each call because the op scales them in place by the activation's derivative. The
  // vector must have dim values.
  void backpropagate(const std::vector<float>& output_gradients) {
    std::copy(output_gradients.begin(), output_gradients.end(), output->getVector(0).gradients);
    op->backpropagate({input}, output, 0);
  }

  // The gradients come in the order of the sample's entries, not by id: for ids {3, 1} the first
  // belongs to id 3.
  std::vector<float> inputGradients() {
    const VornVector& x = input->tensor()->getVector(0);
    return {x.gradients, x.gradients + x.len};
  }

  // These return references into the op, so a test can write weights or gradients through them; a
  // test that needs a snapshot has to copy the vector. Index 0 is the table and index 1 the
  // biases, in parameters and gradients alike.
  std::vector<float>& embeddings() { return *op->parameters()[0]; }
  std::vector<float>& biases() { return *op->parameters()[1]; }
  std::vector<float>& embeddingGradients() { return *op->gradients()[0]; }
  std::vector<float>& biasGradients() { return *op->gradients()[1]; }

  std::shared_ptr<Embedding> op;
  ComputationPtr input;
  TensorPtr output;
};

TEST(Embedding, NamesChecksAndAppliesItsInput) {
  auto op = Embedding::make(4, 10, "ReLU", true);
  ASSERT_EQ(op->name().rfind("emb_", 0), 0u);
  uint32_t number = std::stoul(op->name().substr(4));
  EXPECT_EQ(Embedding::make(4, 10, "linear", false)->name(), "emb_" + std::to_string(number + 1));
  EXPECT_EQ(op->dim(), 4u);
  EXPECT_EQ(op->parameters()[0]->size(), 40u);

  // New rows are small normal draws; without bias the biases stay 0.
  auto unbiased = Embedding::make(3, 1000, "linear", false);
  double squares = 0;
  for (float value : *unbiased->parameters()[0]) {
    squares += value * value;
  }
  // With 3000 draws the measured deviation scatters by about 0.01 / sqrt(6000) = 0.00013, so a
  // tolerance of 0.001 leaves more than seven times that and a random failure is very unlikely.
  EXPECT_NEAR(std::sqrt(squares / 3000), 0.01, 0.001);
  EXPECT_EQ(*unbiased->parameters()[1], std::vector<float>(3, 0.0F));

  // Case is ignored in activation names, as "ReLU" above shows, but the trailing space is not
  // trimmed.
  expectError<std::invalid_argument>(
      [] { Embedding::make(4, 10, "relu ", true); },
      "'relu ' is not a valid activation function. Supported activation "
      "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
  expectError<std::invalid_argument>([] { Embedding::make(4, uint64_t{1} << 32, "relu", true); },
                                     "Invalid parameter: input_dim must be less than 2^32.");

  // The input's dim must equal the table's number of rows. A smaller one is refused as well, with
  // the same message.
  for (uint32_t dim : {9u, 11u}) {
    expectError<std::invalid_argument>([&] { op->apply(Input::make(dim)); },
                                       "Input has too large of a dimension for embedding.");
  }
  expectError<std::invalid_argument>(
      [&] {
        op->apply(ComputationList{Input::make(10), Input::make(10)});
      },
      "Expected Embedding op to have one input.");
  // An input given as a list of one behaves like a single input. The output is dense, so both
  // forms of the question give the full dim of 4.
  auto computation = op->apply(ComputationList{Input::make(10)});
  EXPECT_EQ(computation->op(), op);
  EXPECT_EQ(computation->nonzeros(true), 4u);
  EXPECT_EQ(computation->nonzeros(false), 4u);
}

// A table without cells is a legal, if useless, embedding.
TEST(Embedding, AcceptsEmptyDimensions) {
  auto no_outputs = Embedding::make(0, 10, "relu", true);
  EXPECT_EQ(no_outputs->dim(), 0u);
  EXPECT_EQ(no_outputs->apply(Input::make(10))->dim(), 0u);

  // With no rows there is nothing to look up, but the output still has its dim of 4.
  auto no_rows = Embedding::make(4, 0, "linear", true);
  EXPECT_EQ(no_rows->apply(Input::make(0))->dim(), 4u);
  EXPECT_TRUE(no_rows->parameters()[0]->empty());
}

TEST(Embedding, SumsTheWeightedRowsOfItsIds) {
  Fixture f(3, 5, "linear");
  // Row 1 is (2, 3, 4), row 4 is (5, 6, 7).
  struct Case {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    std::vector<float> expected;
  };
  // By hand, for the first output: 2 x 2 + 0.5 = 4.5; an id given twice counts twice, so 2 + 2 +
  // 0.5 is the same; 5 - 2 + 0.5 = 3.5; and without ids only the bias of 0.5 is left.
  for (const Case& c : std::vector<Case>{
           {{1}, {2.0F}, {4.5F, 6.5F, 8.5F}},
           {{1, 1}, {1.0F, 1.0F}, {4.5F, 6.5F, 8.5F}},
           {{4, 1}, {1.0F, -1.0F}, {3.5F, 3.5F, 3.5F}},
           {{}, {}, {0.5F, 0.5F, 0.5F}},
       }) {
    // An empty vector's data() may be null, and a null id pointer is how a dense tensor is
    // requested below, so the empty sample is built as a ragged row of length 0.
    if (c.ids.empty()) {
      f.input->setTensor(Tensor::ragged({}, {}, {0}, 5));
    } else {
      f.setSample(c.ids, c.values);
    }
    EXPECT_EQ(f.forward(), c.expected) << c.ids.size();
    // One sample outside a model, into a buffer of the caller's.
    std::vector<float> sample(3, -1.0F);
    // The buffer starts at -1, so the comparison fails if the op adds to the buffer instead of
    // overwriting it.
    f.op->forwardSample(f.input->tensor()->getVector(0), sample.data());
    EXPECT_EQ(sample, c.expected) << c.ids.size();
  }

  // A dense input's ids are its positions.
  std::vector<float> dense = {0, 1, 0, 0, 1};
  // Positions 1 and 4 hold a 1, so the rows (2, 3, 4) and (5, 6, 7) are added, plus the bias: 2 +
  // 5 + 0.5 = 7.5.
  f.input->setTensor(Tensor::fromArray(nullptr, dense.data(), 1, 5, 5, true));
  EXPECT_EQ(f.forward(), (std::vector<float>{7.5F, 9.5F, 11.5F}));

  // Ids beyond the table, written by an op upstream, are refused, not read.
  auto beyond = Tensor::sparse(1, 5, 1);
  // The valid ids are 0 to 4, so 5 is the first one past the table. It is written into the tensor
  // after that was built, which leaves the op as the one to notice it.
  beyond->getVector(0).active_neurons[0] = 5;
  f.input->setTensor(beyond);
  expectError<std::invalid_argument>([&] { f.forward(); },
                                     "Embedding received input id 5 for input with dimension 5.");
  std::vector<float> untouched(3, -1.0F);
  expectError<std::invalid_argument>(
      [&] { f.op->forwardSample(beyond->getVector(0), untouched.data()); },
      "Embedding received input id 5 for input with dimension 5.");
  // The ids are checked before anything is written, so a refused call leaves the caller's buffer
  // as it was.
  EXPECT_EQ(untouched, std::vector<float>(3, -1.0F));
}

// Row 1 times -1 is (-2, -3, -4), which ReLU clips to 0. The sigmoid and tanh cases have one
// output each, whose sums before the activation are -1 and 0.5.
TEST(Embedding, AppliesItsActivation) {
  Fixture relu(3, 2, "relu", false);
  relu.setSample({1}, {-1.0F});
  EXPECT_EQ(relu.forward(), (std::vector<float>{0, 0, 0}));

  Fixture sigmoid(1, 2, "Sigmoid", false);
  sigmoid.setSample({0}, {-1.0F});
  EXPECT_FLOAT_EQ(sigmoid.forward()[0], 1.0F / (std::exp(1.0F) + 1.0F));

  Fixture tanh(1, 2, "TANH", false);
  tanh.setSample({0}, {0.5F});
  EXPECT_FLOAT_EQ(tanh.forward()[0], std::tanh(0.5F));

  // Values far below 0 still give a distribution: the shift is by the
  // largest value, not by 0.
  Fixture softmax(2, 2, "softmax", false);
  // exp(-200) is 0 in float, so without the shift the result would be 0 / 0. Subtracting the
  // largest value, -200, leaves exponents of 0 and -1.
  softmax.embeddings() = {-200, -201, 0, 0};
  softmax.setSample({0}, {1.0F});
  std::vector<float> y = softmax.forward();
  float e = std::exp(-1.0F);
  EXPECT_FLOAT_EQ(y[0], 1.0F / (1.0F + e));
  EXPECT_FLOAT_EQ(y[1], e / (1.0F + e));
}

TEST(Embedding, BackpropagatesIntoRowsBiasesAndInput) {
  Fixture f(2, 4, "linear");
  f.setSample({3, 1}, {2.0F, 1.0F});
  // The 10 stands for a gradient that another consumer has already added; the backward pass has to
  // add to it and not replace it.
  f.input->tensor()->getVector(0).gradients[0] = 10.0F;
  f.forward();
  f.backpropagate({1.0F, -2.0F});

  std::vector<float> expected_rows(8, 0.0F);
  expected_rows[6] = 2.0F;  // row 3: value 2 x (1, -2)
  expected_rows[7] = -4.0F;
  expected_rows[2] = 1.0F;  // row 1: value 1 x (1, -2)
  expected_rows[3] = -2.0F;
  EXPECT_EQ(f.embeddingGradients(), expected_rows);
  EXPECT_EQ(f.biasGradients(), (std::vector<float>{1.0F, -2.0F}));
  // Row 3 is (4, 5), row 1 is (2, 3); the input's gradient is added to what
  // another consumer left there.
  EXPECT_EQ(f.inputGradients(), (std::vector<float>{10.0F - 6.0F, -4.0F}));

  // ReLU passes no gradient through an output it clipped to 0.
  Fixture relu(2, 2, "relu", false);
  // The outputs are 1 and -1 before clipping, so only the first passes its gradient of 3 to the
  // table. The biases get nothing even there, because this op was made without them.
  relu.embeddings() = {1, -1, 0, 0};
  relu.setSample({0}, {1.0F});
  relu.forward();
  relu.backpropagate({3.0F, 3.0F});
  EXPECT_EQ(relu.embeddingGradients(), (std::vector<float>{3, 0, 0, 0}));
  EXPECT_EQ(relu.biasGradients(), (std::vector<float>{0, 0}));

  // Tanh scales the gradient by 1 - a^2.
  Fixture tanh(1, 2, "tanh", false);
  tanh.embeddings() = {0.5F, 0.0F};
  tanh.setSample({0}, {1.0F});
  float a = tanh.forward()[0];
  tanh.backpropagate({2.0F});
  EXPECT_FLOAT_EQ(tanh.embeddingGradients()[0], 2.0F * (1.0F - a * a));
}

TEST(Embedding, BackpropagationAgreesWithFiniteDifferences) {
  // These are two samples of three entries. Id 3 occurs twice in the first, so its row must
  // collect the gradient from both entries.
  std::vector<uint32_t> ids = {3, 0, 3, 1, 4, 2};
  std::vector<float> values = {0.5F, -1.0F, 2.0F, 1.5F, 1.0F, -0.5F};
  std::vector<float> dense = {0.5F, -1.0F, 2.0F, 0.0F, 1.0F, 1.0F, 0.0F, 0.0F, -2.0F, 0.5F};
  // Linear only: the op scales its output's gradients in place by the
  // activation's derivative, which the objective here reads back.
  const std::string activation = "linear";
  {
    for (bool sparse : {true, false}) {
      SCOPED_TRACE(sparse ? "sparse" : "dense");
      auto x = Input::make(5);
      x->setTensor(sparse ? Tensor::fromArray(ids.data(), values.data(), 2, 5, 3, true)
                          : Tensor::fromArray(nullptr, dense.data(), 2, 5, 5, true));
      auto op = Embedding::make(3, 5, activation, true);
      // New weights are around 0.01. Scaling them to around 0.3 keeps the input's gradients, which
      // are sums over weights, well away from 0.
      for (float& value : *op->parameters()[0]) {
        value *= 30.0F;
      }
      op->initOptimizer(adam(), false);
      auto y = op->apply(x);
      y->allocate(2, true);
      kestrin::testing::expectGradientsMatchFiniteDifferences(y);

      // A second consumer of the input adds its share.
      auto z = Embedding::make(3, 5, activation, false)->apply(x);
      // The second op shares the input but has its own table, so it needs its own optimizer before
      // it can take gradients.
      z->op()->initOptimizer(adam(), false);
      z->allocate(2, true);
      kestrin::testing::expectInputGradientsAddUp(y, z);
    }
  }
}

TEST(Embedding, SparseUpdatesTouchOnlyTheRowsSeen) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    Fixture f(2, 4, "linear");
    // Takes the place of the Adam optimizer that Fixture set up, so that a step is simply the rate
    // times the gradient and can be checked by hand.
    f.op->initOptimizer(SGDFactory::make(std::nullopt), true);
    if (!sparse) {
      f.op->disableSparseParameterUpdates();
    }
    std::vector<float> before = f.embeddings();
    f.setSample({2}, {1.0F});
    f.forward();
    f.backpropagate({1.0F, 1.0F});
    // A gradient left on row 0 from elsewhere, unmarked.
    f.embeddingGradients()[0] = 5.0F;
    f.op->updateParameters(0.1F, 1);

    std::vector<float> after = f.embeddings();
    // Steps add the rate times the gradient instead of subtracting it, so row 2 goes up by 0.1 x
    // 1. Row 2 starts at index 4, as dim is 2.
    EXPECT_FLOAT_EQ(after[4], before[4] + 0.1F);
    EXPECT_FLOAT_EQ(after[5], before[5] + 0.1F);
    EXPECT_EQ(after[0], sparse ? before[0] : before[0] + 0.5F);
    EXPECT_EQ(f.embeddingGradients()[0], sparse ? 5.0F : 0.0F);
    EXPECT_EQ(f.embeddingGradients()[4], 0.0F);
    // The biases have no rows to mark and are stepped in both modes: 0.5 + 0.1 = 0.6.
    EXPECT_FLOAT_EQ(f.biases()[0], 0.6F);

    // The marks were cleared: another step moves nothing on row 2.
    f.op->updateParameters(0.1F, 2);
    EXPECT_EQ(f.embeddings()[4], after[4]);
  }
}

TEST(Embedding, ClearsItsGradientsAndMarks) {
  Fixture f(2, 3, "linear");
  f.op->initOptimizer(SGDFactory::make(std::nullopt), true);
  f.setSample({1}, {1.0F});
  f.forward();
  f.backpropagate({1.0F, 1.0F});
  f.op->clearGradients();
  EXPECT_EQ(f.embeddingGradients(), std::vector<float>(6, 0.0F));
  EXPECT_EQ(f.biasGradients(), std::vector<float>(2, 0.0F));

  // After a step the row has momentum, so a mark left behind with a zero
  // gradient would move it again.
  f.op->initOptimizer(adam(), true);
  f.backpropagate({1.0F, 1.0F});
  f.op->updateParameters(0.1F, 1);
  // A copy taken after the real step. The second backward pass marks the row again, and clearing
  // has to undo that mark as well as the gradient.
  std::vector<float> stepped = f.embeddings();
  f.backpropagate({1.0F, 1.0F});
  f.op->clearGradients();
  f.op->updateParameters(0.1F, 2);
  EXPECT_EQ(f.embeddings(), stepped);
}

TEST(Embedding, SummarisesItsSettings) {
  for (bool use_bias : {true, false}) {
    auto op = Embedding::make(16, 8, "relu", use_bias);
    op->setName("emb");
    auto input = Input::make(8);
    input->setName("in");
    auto output = op->apply(input);
    output->setName("out");
    std::ostringstream text;
    output->summary(text);
    // The activation is printed in its own spelling, "ReLU", and not as the "relu" passed to make.
    EXPECT_EQ(text.str(), std::string("Embedding(emb): in -> out [dim=16, "
                                      "activation=ReLU, bias=") +
                              (use_bias ? "true" : "false") + "]");
  }

  auto op = Embedding::make(2, 3, "linear", true);
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& [name, value] : op->parameterNorms()) {
      found.push_back(name);
    }
    return found;
  };
  // Three norms for each of the two parameters. Once there are gradients, their norms follow
  // directly after those of their own parameter, so index 3 changes from the first bias norm to
  // the first norm of the table's gradient.
  EXPECT_EQ(names().size(), 6u);
  EXPECT_EQ(names()[0], "embeddings_l1_norm");
  EXPECT_EQ(names()[3], "bias_l1_norm");
  op->initOptimizer(adam(), false);
  EXPECT_EQ(names().size(), 12u);
  EXPECT_EQ(names()[3], "embeddings_grad_l1_norm");
  EXPECT_EQ(names()[11], "bias_grad_l_inf_norm");
}

TEST(Embedding, RoundTripsThroughItsArchive) {
  Fixture f(2, 3, "ReLU", false);
  f.op->setName("emb");
  f.op->disableSparseParameterUpdates();
  // Optimizer state is written only if it is asked for and an optimizer has been initialised. The
  // first op has no optimizer; the second has one but is not asked for it.
  EXPECT_FALSE(
      Embedding::make(2, 3, "relu", true)->toArchive(true)->contains("embedding_optimizer"));
  EXPECT_FALSE(f.op->toArchive(false)->contains("bias_optimizer"));

  auto archive = written(f.op->toArchive(true));
  EXPECT_EQ(archive->getAs<std::string>("activation"), "ReLU");
  auto read = std::dynamic_pointer_cast<Embedding>(Op::fromArchive(*archive));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "emb");
  EXPECT_EQ(*read->parameters()[0], f.embeddings());
  EXPECT_EQ(*read->parameters()[1], std::vector<float>(2, 0.0F));
  // Although the archive holds optimizer state, the op that was read has no gradient storage until
  // initOptimizer is called.
  EXPECT_TRUE(read->gradients()[0]->empty());

  auto input = Input::make(3);
  auto output = read->apply(input);
  // Row 2 is (3, 4), so a value of -1 gives negative sums. An output of 0 shows that ReLU was
  // restored and that the forward pass works without gradient storage.
  std::vector<uint32_t> ids = {2};
  std::vector<float> values = {-1.0F};
  input->setTensor(Tensor::fromArray(ids.data(), values.data(), 1, 3, 1, true));
  auto y = Tensor::dense(1, 2);
  read->forward({input}, y, 0, false);
  EXPECT_EQ(y->getVector(0).activations[0], 0.0F);

  // The dense-update flag and the Adam moments carry on.
  read->initOptimizer(adam(), false);
  auto rewritten = written(read->toArchive(true));
  EXPECT_TRUE(rewritten->getAs<bool>("disable_sparse_parameter_updates"));
  // The state for the biases is stored even though this op was made without bias.
  EXPECT_TRUE(rewritten->contains("bias_optimizer"));
}

// A written Embedding map of `type` with the given shape and parameters.
ar::ArchivePtr archiveOf(const std::string& type, uint64_t dim, uint64_t input_dim,
                         const std::vector<float>& embeddings, const std::vector<float>& biases) {
  // The bias flag is fixed to true and the activation to linear; the arguments cover the settings
  // that the refusal tests vary. The sizes of the vectors are not checked here, so a mismatch with
  // dim x input_dim reaches the reader. The map is returned written, since unwritten parameters
  // would be refused first.
  auto map = ar::Map::make();
  map->set("name", ar::str("emb"));
  map->set("type", ar::str(type));
  map->set("dim", ar::u64(dim));
  map->set("input_dim", ar::u64(input_dim));
  map->set("activation", ar::str("linear"));
  map->set("use_bias", ar::boolean(true));
  map->set("embeddings", ar::ParameterReference::make(embeddings, nullptr));
  map->set("biases", ar::ParameterReference::make(biases, nullptr));
  map->set("disable_sparse_parameter_updates", ar::boolean(false));
  return written(map);
}

TEST(Embedding, RefusesArchivesItCannotUse) {
  std::vector<float> six(6, 1.0F);
  expectError<std::invalid_argument>(
      [&] {
        Embedding::fromArchive(*archiveOf("fc", 2, 3, six, {0, 0}));
      },
      "Expected op type 'emb' but received type 'fc'.");
  // The table must hold dim x input_dim = 2 x 4 = 8 values.
  expectError<std::runtime_error>(
      [&] {
        Embedding::fromArchive(*archiveOf("emb", 2, 4, six, {0, 0}));
      },
      "Embedding has 6 embedding values but expected 8.");
  expectError<std::runtime_error>(
      [&] { Embedding::fromArchive(*archiveOf("emb", 2, 3, six, {0})); },
      "Embedding has 1 bias values but expected 2.");
  // The same arguments with matching sizes are accepted, so the refusals above come from the one
  // value changed in each.
  EXPECT_EQ(Embedding::fromArchive(*archiveOf("emb", 2, 3, six, {0, 0}))->dim(), 2u);

  // Parameter nodes that were never written hold nothing to read, which is
  // found before the type is checked.
  for (const char* type : {"emb", "fc"}) {
    SCOPED_TRACE(type);
    auto unsaved = ar::Map::make();
    unsaved->set("name", ar::str("emb"));
    unsaved->set("type", ar::str(type));
    unsaved->set("dim", ar::u64(2));
    unsaved->set("input_dim", ar::u64(3));
    unsaved->set("activation", ar::str("linear"));
    unsaved->set("use_bias", ar::boolean(true));
    unsaved->set("embeddings", ar::ParameterReference::make(six, nullptr));
    unsaved->set("biases", ar::ParameterReference::make(six, nullptr));
    unsaved->set("disable_sparse_parameter_updates", ar::boolean(false));
    // With the type "fc" this is still the error raised, not the one about the type, which fixes
    // the order of the two checks.
    expectError<std::runtime_error>(
        [&] { Embedding::fromArchive(*unsaved); },
        "Cannot access the parameter in a ParameterReference before saving and "
        "loading.");
  }

  // A refused tree keeps its parameters for another reader.
  auto other_type = archiveOf("fc", 2, 3, six, {0, 0});
  EXPECT_THROW(Embedding::fromArchive(*other_type), std::invalid_argument);
  // A reader that moved the vector out before checking the type would leave it empty for the
  // reader that fits.
  EXPECT_EQ(*other_type->get("embeddings")->param().loadedParameter(), six);
}

// The legacy body of an Embedding of 2 x 3 behind its polymorphic header.
std::string legacyBytes(uint32_t activation, size_t embeddings, bool with_optimizer,
                        const std::optional<LegacyOptimizerState>& bias_record) {
  // Writes the old layout field by field, because the op itself refuses to write it. The table's
  // size and the activation code are free, so that corrupt bodies can be built; the optimizer
  // records follow only if the flag says so.
  std::stringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // cereal sets the top bit of an id when the thing it names appears for the first time. The
    // first id therefore announces that the class name follows, and the second that the object's
    // data follows, not a reference to an earlier one.
    const uint32_t first_occurrence = 0x80000001;
    archive(first_occurrence, std::string("kestrin::vorn::nn::ops::Embedding"), first_occurrence,
            std::string("old_emb"), uint64_t{2}, uint64_t{3}, true, activation,
            std::vector<float>(embeddings, 0.25F), std::vector<float>{1.0F, 2.0F}, false,
            with_optimizer);
    if (with_optimizer) {
      // The table's record is always present here, so passing no bias record gives a body with
      // only half of its optimizer state. The three flags at the end match the three rows.
      std::optional<LegacyOptimizerState> record(
          LegacyOptimizerState{std::vector<float>(6, 0.1F), {}, std::vector<float>(6, 0.2F)});
      archive(record, bias_record, std::vector<bool>(3, true));
    }
  }
  return stream.str();
}

TEST(Embedding, ReadsTheLegacyBodyAndRefusesToWriteIt) {
  LegacyOptimizerState bias_record{{0.1F, 0.1F}, {}, {0.2F, 0.2F}};
  std::string bytes = legacyBytes(3, 6, true, bias_record);
  auto read = std::dynamic_pointer_cast<Embedding>(pointerFromBinaryBytes<Op>(bytes));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "old_emb");
  EXPECT_EQ(*read->parameters()[0], std::vector<float>(6, 0.25F));
  EXPECT_EQ(*read->parameters()[1], (std::vector<float>{1.0F, 2.0F}));
  // A body saved with its optimizer comes back with gradient storage ready and zeroed, whereas the
  // plain one below has none until an optimizer is initialised.
  EXPECT_EQ(*read->gradients()[1], std::vector<float>(2, 0.0F));
  auto archive = written(read->toArchive(true));
  // Activation code 3 is read as tanh, and the last vector of the old record ends up as the
  // velocity.
  EXPECT_EQ(archive->getAs<std::string>("activation"), "Tanh");
  EXPECT_EQ(*archive->get("embedding_optimizer")->get("velocity")->param().loadedParameter(),
            std::vector<float>(6, 0.2F));

  auto plain = pointerFromBinaryBytes<Op>(legacyBytes(0, 6, false, std::nullopt));
  EXPECT_TRUE(plain->gradients()[0]->empty());

  // Cuts the bytes at each possible length. Whatever field the cut falls in, reading must throw
  // and not return a half-filled op.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(pointerFromBinaryBytes<Op>(bytes.substr(0, size))) << size;
  }
  expectError<std::runtime_error>(
      [] { pointerFromBinaryBytes<Op>(legacyBytes(0, 5, false, std::nullopt)); },
      "Embedding has 5 embedding values but expected 6.");
  expectError<std::runtime_error>(
      [] { pointerFromBinaryBytes<Op>(legacyBytes(7, 6, false, std::nullopt)); },
      "Corrupt archive: unknown activation function 7.");
  // The table's record is there and the bias record is not; one missing record is enough for a
  // refusal.
  expectError<std::runtime_error>(
      [] { pointerFromBinaryBytes<Op>(legacyBytes(0, 6, true, std::nullopt)); },
      "Corrupt archive: an Embedding op saved with its optimizer has no "
      "optimizer state.");
  expectError<std::runtime_error>(
      [&] { kestrin::testing::binaryBytes(OpPtr(read)); },
      "This serialize method should only be used for loading old models, not "
      "saving new ones.");
}

TEST(EmbeddingModel, ConcurrentSamplesLoseNoGradient) {
  // Every sample adds exactly 1 x its output gradients into rows 0 and 1,
  // from all threads at once; the sums are exact in float.
  const uint32_t dim = 64;
  const size_t batch_size = 2048;
  auto op = Embedding::make(dim, 4, "linear", true);
  auto x = Input::make(4);
  auto y = op->apply(x);
  auto supplied = Input::make(dim);
  // The external loss takes gradients as its labels, so the test decides exactly what flows back
  // into the op.
  auto model = Model::make({x}, {y}, {ExternalLoss::make(y, supplied)}, {}, adam());

  std::vector<uint32_t> ids;
  std::vector<float> values;
  for (size_t b = 0; b < batch_size; b++) {
    ids.insert(ids.end(), {0, 1});
    values.insert(values.end(), {1.0F, 1.0F});
  }
  std::vector<float> gradients(batch_size * dim);
  for (size_t b = 0; b < batch_size; b++) {
    for (uint32_t k = 0; k < dim; k++) {
      // Small whole numbers keep the sums exact: the largest is 2048 x 3 = 6144, far below 2^24,
      // up to which float holds each integer.
      gradients[b * dim + k] = static_cast<float>(k % 4);
    }
  }
  model->trainOnBatch({Tensor::fromArray(ids.data(), values.data(), batch_size, 4, 2, false)},
                      {Tensor::fromArray(nullptr, gradients.data(), batch_size, dim, dim, false)});
  // Read before any update, since a step would clear the gradients.
  const std::vector<float>& rows = *op->gradients()[0];
  for (uint32_t k = 0; k < dim; k++) {
    // The sum is not divided by the batch size. A single lost addition at k = 3 would show as 6141
    // instead of 6144.
    float expected = static_cast<float>(batch_size * (k % 4));
    ASSERT_EQ(rows[k], expected) << k;
    ASSERT_EQ(rows[dim + k], expected) << k;
    ASSERT_EQ((*op->gradients()[1])[k], expected) << k;
  }
  // Id 2 is in no sample, so its row must have stayed at 0.
  EXPECT_EQ(rows[2 * dim], 0.0F);
}

TEST(EmbeddingModel, StepsRowsAsTheSummedGradientsWould) {
  // The op's steps against the optimiser stepping the plainly summed
  // gradients, bit for bit. Ids repeat across samples; id 5 has a value of
  // 0 after the first step (marked, so stepped on its momentum alone) and id
  // 6 is never seen. Every sum is exact in float, so the threads' order does
  // not matter.
  const uint32_t dim = 32;
  const uint32_t input_dim = 7;
  const size_t batch_size = 96;
  // The samples cycle through these patterns, shifted by the step number. Id 4 only ever has the
  // value 0, so it is marked but gets no gradient, and ids 1 and 2 each occur in two patterns with
  // different values.
  const std::vector<std::vector<std::pair<uint32_t, float>>> patterns = {
      {{0, 1.0F}, {2, 0.5F}}, {{2, 2.0F}, {4, 0.0F}, {1, 1.0F}}, {{1, 0.5F}}, {{3, 1.0F}}};
  for (bool sparse_updates : {true, false}) {
    SCOPED_TRACE(sparse_updates ? "sparse updates" : "dense updates");
    auto op = Embedding::make(dim, input_dim, "linear", true);
    if (!sparse_updates) {
      op->disableSparseParameterUpdates();
    }
    auto x = Input::make(input_dim);
    auto y = op->apply(x);
    auto supplied = Input::make(dim);
    auto model = Model::make({x}, {y}, {ExternalLoss::make(y, supplied)}, {}, adam());

    // The reference starts from a copy of the new op's random weights, so both sides begin equal
    // and any later difference comes from the updates.
    std::vector<float> params = op->embeddings();
    std::vector<float> biases = op->biases();
    // The table is input_dim rows of dim values, which is what lets the reference step it by
    // marked rows; the biases are treated as dim rows of one value.
    auto params_reference = adam()->makeOptimizer(input_dim, dim);
    auto biases_reference = adam()->makeOptimizer(dim, 1);
    for (uint32_t step = 1; step <= 3; step++) {
      SCOPED_TRACE(step);
      std::vector<size_t> lens;
      std::vector<uint32_t> ids;
      std::vector<float> values;
      std::vector<float> gradients(batch_size * dim);
      std::vector<float> summed(params.size(), 0.0F);
      std::vector<float> bias_summed(dim, 0.0F);
      BitVector marks(input_dim);
      for (size_t b = 0; b < batch_size; b++) {
        for (uint32_t k = 0; k < dim; k++) {
          // The gradients are multiples of 0.25 from -0.5 to 0.5. Times the values 0.5, 1 and 2
          // they stay multiples of 0.125, so the sums are exact in any order.
          gradients[b * dim + k] = static_cast<float>((b + k * step) % 5) * 0.25F - 0.5F;
          bias_summed[k] += gradients[b * dim + k];
        }
        std::vector<std::pair<uint32_t, float>> entries = patterns[(b + step) % patterns.size()];
        // Id 5 appears only in sample 0, with a real value at step 1 and with 0 afterwards. From
        // then on its row moves only because it is marked.
        if (b == 0) {
          entries.emplace_back(5, step == 1 ? 1.0F : 0.0F);
        }
        for (auto [id, value] : entries) {
          ids.push_back(id);
          values.push_back(value);
          // The mark depends on the id being present and not on its value; skipping zeros here
          // would leave out rows that the op does step.
          marks.set(id);
          for (uint32_t k = 0; k < dim; k++) {
            summed[id * dim + k] += value * gradients[b * dim + k];
          }
        }
        lens.push_back(entries.size());
      }
      // The entries per sample vary from one to four, so the lengths are passed along with the
      // joined ids and values.
      model->trainOnBatch(
          {Tensor::ragged(ids, values, lens, input_dim)},
          {Tensor::fromArray(nullptr, gradients.data(), batch_size, dim, dim, false)});
      // Only step 2 looks at the gradients before the update. Steps 1 and 3 go straight on, so
      // updating is tested both with and without a read in between.
      if (step == 2) {
        // Read between the samples and the step, the gradients are the sums.
        EXPECT_EQ(*op->gradients()[0], summed);
      }
      model->updateParameters(0.01F);

      if (sparse_updates) {
        // The reference is told the step number, which Adam uses in its bias correction, so the
        // results agree only if the model counts its updates from 1 in the same way.
        params_reference->updateSparseRows(params, summed, marks, step, true, 0.01F);
      } else {
        params_reference->updateDense(params, summed, step, 0.01F);
      }
      biases_reference->updateDense(biases, bias_summed, step, 0.01F);
      // Compared exactly, not within a tolerance. The first mismatch ends the test, since later
      // steps would build on values that already differ.
      ASSERT_EQ(op->embeddings(), params);
      ASSERT_EQ(op->biases(), biases);
      // The update has to leave the whole table's gradient at 0 in both modes, or the next step's
      // sums would include this one's.
      ASSERT_EQ(*op->gradients()[0], std::vector<float>(params.size(), 0.0F));
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn
