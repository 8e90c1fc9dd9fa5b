/*
 * Checks LayerNorm on single samples, through its current and legacy stored forms, and inside a
 * small trained model. Single-sample tests go through Fixture, which applies the op to an input,
 * sets up Adam and then lets a test write tensors, parameters and gradients by hand before calling
 * forward and backpropagate in that order. Expected outputs are worked out by hand, and gradients
 * are compared with finite differences. Storage tests push archives through real bytes, or build
 * the old binary layout field by field, and then look at parameters and optimiser state. The model
 * tests draw batches whose labels the op can reproduce, and check convergence and gradient sums
 * across threads.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/LayerNorm.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "engine/CopyOp.h"
#include "engine/FixedOp.h"
#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::pointerFromBinaryBytes;
using testing::CopyOp;
using testing::FixedOp;

// The loader picks the concrete op type by this string in the stored bytes, so it has to stay as
// old files spell it, whatever the class is called now.
const std::string kLegacyName = "kestrin::vorn::nn::ops::LayerNorm";

// One set of hyperparameters for all tests here, so two ops given the same state and gradients
// take equal steps.
OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// A LayerNorm applied to an input computation of `dim` whose batch is set by
// hand, with optimiser state, so that single samples can be run directly.
struct Fixture {
  // The op is applied before its optimiser is set up because gamma and beta have no size until an
  // input dimension is known. `op` comes from its default member initialiser, so it already exists
  // when the body runs.
  explicit Fixture(uint32_t dim) : input(FixedOp::make(dim, dim)->apply({})) {
    op->apply(input);
    op->initOptimizer(adam(), false);
  }

  // One sample from `values` (at `ids` when sparse) with an output to match.
  void setSample(const std::vector<float>& values, const std::vector<uint32_t>& ids = {},
                 bool with_grad = true) {
    // Without ids the sample is dense and `values` must fill the whole dimension. With ids, `len`
    // counts the stored entries: {7, 1, 4} in dimension 10 gives 3.
    size_t len = values.size();
    input->setTensor(Tensor::fromArray(ids.empty() ? nullptr : ids.data(), values.data(), 1,
                                       input->dim(), len, with_grad));
    // A sparse output gets as many slots as the input has entries, since the op writes one output
    // per input entry. Making a new tensor also drops gradients left by an earlier sample.
    output = ids.empty() ? Tensor::dense(1, input->dim()) : Tensor::sparse(1, input->dim(), len);
  }

  VornVector& x() { return input->tensor()->getVector(0); }
  VornVector& y() { return output->getVector(0); }

  void forward() { op->forward({input}, output, 0, true); }
  void backpropagate() { op->backpropagate({input}, output, 0); }

  // These return references to the op's own vectors, so writing through them changes the next
  // forward pass. Index 0 is gamma and index 1 is beta. The gradient vectors have their full size
  // because the constructor has already called initOptimizer.
  std::vector<float>& gamma() { return *op->parameters()[0]; }
  std::vector<float>& beta() { return *op->parameters()[1]; }
  std::vector<float>& gammaGrad() { return *op->gradients()[0]; }
  std::vector<float>& betaGrad() { return *op->gradients()[1]; }

  std::shared_ptr<LayerNorm> op = LayerNorm::make();
  ComputationPtr input;
  TensorPtr output;
};

// Going through bytes rather than handing the map back makes a test see what a reader of a stored
// model would see.
ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

TEST(LayerNorm, AppliesOnceToFixItsDimension) {
  auto op = LayerNorm::make();
  EXPECT_EQ(op->dim(), 0u);
  EXPECT_EQ(op->name().rfind("layer_norm_", 0), 0u);
  // The prefix is 11 characters long, so the rest is the op's number. It is read rather than
  // assumed because the count depends on how many ops were made earlier in the process; the next
  // op made must get the number after it.
  uint32_t number = std::stoul(op->name().substr(11));
  EXPECT_EQ(LayerNorm::make()->name(), "layer_norm_" + std::to_string(number + 1));

  auto first = op->apply(Input::make(128));
  EXPECT_EQ(op->dim(), 128u);
  EXPECT_EQ(*op->parameters()[0], std::vector<float>(128, 1.0F));
  EXPECT_EQ(*op->parameters()[1], std::vector<float>(128, 0.0F));
  EXPECT_EQ(first->op(), op);

  // Applying again with an equal dimension is allowed and yields another computation of the same
  // op, which is how parameters are shared. A different dimension is refused, and the check after
  // it shows that the refusal leaves the op as it was.
  auto second = op->apply(ComputationList{Input::make(128)});
  EXPECT_EQ(second->op(), op);
  expectError<std::invalid_argument>(
      [&] { op->apply(Input::make(64)); },
      "Cannot apply LayerNorm op for input with dimension 128 to input with "
      "dimension 64.");
  EXPECT_EQ(op->dim(), 128u);
  for (const ComputationList& inputs :
       {ComputationList{}, ComputationList{Input::make(128), Input::make(128)}}) {
    expectError<std::invalid_argument>([&] { op->apply(inputs); },
                                       "Expected LayerNorm op to have one input.");
  }
  // The empty input list is noticed before the null output is used.
  EXPECT_THROW(op->forward({}, nullptr, 0, false), std::out_of_range);

  std::vector<float> gamma = {2, 3};
  std::vector<float> beta = {4, 5};
  // Given values fix the dimension at once, so no apply is needed before reading it.
  auto given = LayerNorm::make(gamma.data(), beta.data(), 2);
  EXPECT_EQ(given->dim(), 2u);
  EXPECT_EQ(*given->parameters()[1], beta);
}

// Its parameters take their size from the input's dimension, which the
// machine may not hold.
TEST(LayerNorm, RefusesAnInputWiderThanTheMachineCanGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  auto op = LayerNorm::make();
  // At 4294967295 entries of 4 bytes, a single parameter vector would take almost 16 GiB, far
  // above the 256 MiB limit set below. The expected message takes its byte count from
  // applicationBytes, so it follows the op's own estimate.
  auto input = Input::make(UINT32_MAX);
  EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
      uint64_t{256} << 20, [&] { op->apply(input); },
      "Invalid parameter: dim asks for " + std::to_string(LayerNorm::applicationBytes(UINT32_MAX)) +
          " bytes"));
}

TEST(LayerNorm, NormalisesDenseAndSparseSamples) {
  Fixture dense(4);
  dense.gamma() = {1, 2, 3, 4};
  dense.beta() = {0.5, 0.5, 0.5, 0.5};
  dense.setSample({1, 2, 3, 6});
  dense.forward();
  // Mean 3, variance 3.5.
  float sigma = std::sqrt(3.5F + 1e-6F);
  // The deviations are -2, -1, 0 and 3; their squares add up to 14, and 14 / 4 = 3.5. An output is
  // gamma times deviation over sigma, plus beta. The 1e-6 under the root keeps sigma above zero.
  std::vector<float> expected = {-2 * 1 / sigma + 0.5F, -1 * 2 / sigma + 0.5F, 0.5F,
                                 3 * 4 / sigma + 0.5F};
  for (size_t k = 0; k < 4; k++) {
    EXPECT_FLOAT_EQ(dense.y().activations[k], expected[k]) << k;
  }

  Fixture sparse(10);
  for (uint32_t k = 0; k < 10; k++) {
    // Gamma and beta differ for each neuron, so looking them up by position instead of by neuron
    // id would show: the entry at position 0 belongs to neuron 7 and must use 7 and -7, not 0 and
    // 0.
    sparse.gamma()[k] = static_cast<float>(k);
    sparse.beta()[k] = -static_cast<float>(k);
  }
  sparse.setSample({2, 4, 6}, {7, 1, 4});
  sparse.forward();
  // The statistics cover the three entries only: mean 4, variance 8 / 3.
  sigma = std::sqrt(8.0F / 3 + 1e-6F);
  // The ids are deliberately unsorted; the output has to keep the input's order, so that position
  // k means the same neuron on both sides.
  EXPECT_EQ(std::vector<uint32_t>(sparse.y().active_neurons, sparse.y().active_neurons + 3),
            (std::vector<uint32_t>{7, 1, 4}));
  EXPECT_FLOAT_EQ(sparse.y().activations[0], -2 * 7 / sigma - 7);
  // The middle value equals the mean, so only neuron 1's beta of -1 remains.
  EXPECT_FLOAT_EQ(sparse.y().activations[1], -1);
  EXPECT_FLOAT_EQ(sparse.y().activations[2], 2 * 4 / sigma - 4);

  // Equal entries have no variance: every output is its neuron's beta.
  dense.setSample({7, 7, 7, 7});
  dense.forward();
  // Exact comparison works here: the mean of four sevens is exactly 7, so the deviations are
  // exactly 0 and the small sigma of about 0.001 scales nothing.
  EXPECT_EQ(std::vector<float>(dense.y().activations, dense.y().activations + 4), dense.beta());

  // A sample without entries writes and accumulates nothing.
  Fixture empty(5);
  empty.input->setTensor(Tensor::ragged({}, {}, {0}, 5));
  empty.output = Tensor::sparse(1, 5, 2);
  // The 9 is a marker. The output has room for two entries, so finding the 9 intact after both
  // passes shows that nothing was written, not even a zero.
  empty.y().activations[0] = 9;
  empty.forward();
  empty.backpropagate();
  EXPECT_EQ(empty.y().activations[0], 9);
  EXPECT_EQ(empty.gammaGrad(), std::vector<float>(5, 0.0F));

  // An output that cannot hold the sample is refused, not overrun.
  dense.setSample({1, 2, 3, 4});
  dense.output = Tensor::sparse(1, 4, 2);
  expectError<std::invalid_argument>(
      [&] { dense.forward(); },
      "LayerNorm received an input vector of 4 dense entries for an output "
      "vector of 2 sparse entries.");
}

// The loss sum_k w_k y_k, whose gradient with respect to y is w.
float weightedOutput(Fixture& f, const std::vector<float>& weights) {
  // The forward pass is run again on each call, so the result reflects whatever entry of x, gamma
  // or beta the caller has just changed.
  f.forward();
  float total = 0.0F;
  for (size_t k = 0; k < weights.size(); k++) {
    total += weights[k] * f.y().activations[k];
  }
  return total;
}

// Central differences of `weightedOutput` in `value`.
float numericGradient(Fixture& f, const std::vector<float>& weights, float& value) {
  // `value` must refer to live storage in the fixture, because moving it is what changes the loss.
  // For a beta entry the loss is linear: above - below is 2 * step * w_k, and the division returns
  // w_k.
  const float step = 1e-2F;
  float original = value;
  value = original + step;
  float above = weightedOutput(f, weights);
  value = original - step;
  float below = weightedOutput(f, weights);
  // Put back so that the next derivative is taken at the same point as the analytic gradients.
  value = original;
  return (above - below) / (2 * step);
}

TEST(LayerNorm, BackpropagationAgreesWithFiniteDifferences) {
  // A fixed seed gives the same parameters and samples on every run, so a failure can be repeated.
  std::mt19937 generator(7);
  random::NormalDistribution<float> normal(0.0F, 1.0F);
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    Fixture f(8);
    for (size_t k = 0; k < 8; k++) {
      f.gamma()[k] = 1.0F + 0.5F * normal(generator);
      f.beta()[k] = normal(generator);
    }
    std::vector<uint32_t> ids =
        sparse ? std::vector<uint32_t>{6, 0, 3, 5, 2} : std::vector<uint32_t>{};
    std::vector<float> values(sparse ? 5 : 8);
    std::vector<float> weights(values.size());
    for (size_t k = 0; k < values.size(); k++) {
      values[k] = 2.0F * normal(generator);
      weights[k] = normal(generator);
    }
    f.setSample(values, ids);
    f.forward();
    // The derivative of the weighted loss in y_k is w_k, so the weights themselves are what
    // backpropagation starts from. It runs just once, since parameter gradients add up over calls,
    // and the numeric side uses forward passes only.
    std::copy(weights.begin(), weights.end(), f.y().gradients);
    f.backpropagate();

    for (size_t k = 0; k < values.size(); k++) {
      // Input gradients are indexed by position but parameter gradients by neuron: in the sparse
      // case position 1 is neuron 0.
      uint32_t neuron = sparse ? ids[k] : k;
      EXPECT_NEAR(f.x().gradients[k], numericGradient(f, weights, f.x().activations[k]), 2e-2) << k;
      EXPECT_NEAR(f.gammaGrad()[neuron], numericGradient(f, weights, f.gamma()[neuron]), 2e-2) << k;
      EXPECT_NEAR(f.betaGrad()[neuron], numericGradient(f, weights, f.beta()[neuron]), 2e-2) << k;
    }
    if (sparse) {
      // Neurons 1 and 7 are not among the sample's ids, so their gradients must stay at zero.
      EXPECT_EQ(f.gammaGrad()[1], 0.0F);
      EXPECT_EQ(f.betaGrad()[7], 0.0F);
    }
  }
}

TEST(LayerNorm, AccumulatesParameterGradientsOfInputsWithoutGradients) {
  Fixture f(3);
  // An input without a gradient buffer, such as raw data, must not stop gamma and beta from
  // learning. The null pointer has to be checked before input gradients are written.
  f.setSample({1, 2, 4}, {}, /* with_grad= */ false);
  f.forward();
  f.y().gradients[0] = 1;
  f.y().gradients[2] = -2;
  f.backpropagate();
  f.backpropagate();
  EXPECT_EQ(f.x().gradients, nullptr);
  // Beta's gradient is the output gradient itself, added once per call: 1 + 1 = 2 and -2 - 2 = -4.
  // Entry 1 was never set and stays 0.
  EXPECT_EQ(f.betaGrad(), (std::vector<float>{2, 0, -4}));
  // Gamma's gradient also carries the normalised input, which is not zero here because 1 lies
  // below the mean of 7 / 3. Entry 1 has a zero output gradient, so it gets nothing.
  EXPECT_NE(f.gammaGrad()[0], 0.0F);
  EXPECT_EQ(f.gammaGrad()[1], 0.0F);
}

TEST(LayerNorm, TakesItsInputsNonzeros) {
  auto op = LayerNorm::make();
  auto known = op->apply(FixedOp::make(6, 2)->apply({}));
  // The count is the input's own, 2 of 6, with or without sparsity, as the op adds and drops no
  // entries. When the input cannot tell its count, neither can the output, and allocation is
  // refused.
  EXPECT_EQ(known->nonzeros(true), 2u);
  EXPECT_EQ(known->nonzeros(false), 2u);
  auto unknown = op->apply(Input::make(6));
  EXPECT_FALSE(unknown->nonzeros(true).has_value());
  expectError<std::runtime_error>(
      [&] { unknown->allocate(4, true); },
      "Cannot allocate tensor for computation with unknown number of nonzeros.");
}

TEST(LayerNorm, SummarisesItsComputation) {
  auto op = LayerNorm::make();
  // Names are set by hand because default ones carry a running number that depends on the ops made
  // before.
  op->setName("norm");
  auto input = Input::make(3);
  input->setName("in");
  auto output = op->apply(input);
  output->setName("out");
  std::ostringstream text;
  output->summary(text);
  EXPECT_EQ(text.str(), "LayerNorm(norm): in -> out");
}

TEST(LayerNorm, RoundTripsThroughItsArchive) {
  Fixture f(3);
  f.op->setName("norm");
  f.gamma() = {1, 2, 3};
  f.beta() = {4, 5, 6};
  f.gammaGrad() = {0.5, -0.5, 1};
  // One step gives Adam moments that are not zero; without it, lost state could not be told from
  // restored state.
  f.op->updateParameters(0.1F, 1);

  auto fresh = LayerNorm::make();
  fresh->apply(Input::make(3));
  // Optimiser entries need both a set-up optimiser and the flag: `fresh` has no optimiser, and the
  // next line leaves the flag off.
  EXPECT_FALSE(fresh->toArchive(true)->contains("gamma_optimizer"));
  EXPECT_FALSE(f.op->toArchive(false)->contains("gamma_optimizer"));

  auto archive = written(f.op->toArchive(true));
  EXPECT_EQ(archive->getAs<std::string>("type"), "layer_norm");
  // Reading through the base class also covers the choice of op by its "type" entry.
  auto read = std::dynamic_pointer_cast<LayerNorm>(Op::fromArchive(*archive));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "norm");
  EXPECT_EQ(*read->parameters()[0], f.gamma());
  EXPECT_EQ(*read->parameters()[1], f.beta());
  EXPECT_TRUE(read->gradients()[0]->empty());

  // The stored Adam moments carry on: the next step is the original's.
  read->initOptimizer(adam(), false);
  // Both ops now take step 2 with equal gradients. For entry 0 the first gradient of 0.5 left a
  // momentum of 0.05, so the second step uses 0.9 * 0.05 + 0.1 = 0.145; from cleared state it
  // would be 0.1 and the results would part.
  f.gammaGrad() = {1, 1, 1};
  *read->gradients()[0] = {1, 1, 1};
  f.op->updateParameters(0.1F, 2);
  read->updateParameters(0.1F, 2);
  EXPECT_EQ(*read->parameters()[0], f.gamma());
}

// A written LayerNorm map of `type` with the given entries.
ar::ArchivePtr archiveOf(const std::string& type, const std::vector<float>& gamma,
                         const std::vector<float>& beta,
                         const Optimizer* gamma_optimizer = nullptr) {
  auto map = ar::Map::make();
  map->set("name", ar::str("norm"));
  map->set("type", ar::str(type));
  map->set("gamma", ar::ParameterReference::make(gamma, nullptr));
  map->set("beta", ar::ParameterReference::make(beta, nullptr));
  // Without an optimiser the key is left out altogether. There is never a beta optimiser, which
  // lets callers build an archive holding just one of the two.
  if (gamma_optimizer != nullptr) {
    map->set("gamma_optimizer", gamma_optimizer->toArchive(nullptr));
  }
  // Serialised before returning, while the vectors passed in are still alive.
  return written(map);
}

TEST(LayerNorm, ReadsOneStoredOptimizerAndThenReplacesBoth) {
  auto state = adam()->makeOptimizer(1, 2);
  std::vector<float> gamma = {1, 1};
  std::vector<float> grads = {1, 1};
  // A step with gradients of 1 leaves momentum that is not zero, so the zeros expected further
  // down can only come from a new optimiser.
  state->updateDense(gamma, grads, 1, 0.1F);

  auto read = LayerNorm::fromArchive(*archiveOf("layer_norm", gamma, {0, 0}, state.get()));
  // State for gamma alone is dropped on reading, so that both parameters start together when
  // initOptimizer makes their optimisers.
  EXPECT_FALSE(read->toArchive(true)->contains("gamma_optimizer"));
  read->initOptimizer(adam(), false);
  auto archive = written(read->toArchive(true));
  ASSERT_TRUE(archive->contains("beta_optimizer"));
  EXPECT_EQ(*archive->get("gamma_optimizer")->get("momentum")->param().loadedParameter(),
            std::vector<float>(2, 0.0F));
  EXPECT_EQ(*read->gradients()[1], std::vector<float>(2, 0.0F));
}

TEST(LayerNorm, RefusesArchivesItCannotUse) {
  expectError<std::runtime_error>(
      [] {
        LayerNorm::fromArchive(*archiveOf("layer_norm", {1, 2}, {0, 0, 0}));
      },
      "LayerNorm has 2 gamma values but 3 beta values.");
  expectError<std::invalid_argument>([] { LayerNorm::fromArchive(*archiveOf("fc", {1}, {0})); },
                                     "Expected op type 'layer_norm' but received type 'fc'.");

  // This map has the wrong type as well as no gamma. The expected message shows that the entries
  // are looked up before the type is compared.
  auto other = ar::Map::make();
  other->set("name", ar::str("fc_1"));
  other->set("type", ar::str("fc"));
  expectError<std::out_of_range>([&] { LayerNorm::fromArchive(*other); },
                                 "Map contains no value for key 'gamma'.");

  auto wrong_shape = adam()->makeOptimizer(1, 5);
  expectError<std::runtime_error>(
      [&] {
        LayerNorm::fromArchive(*archiveOf("layer_norm", {1, 2}, {0, 0}, wrong_shape.get()));
      },
      "Optimizer state of shape 1 x 5 does not match its parameter of shape 1 "
      "x 2.");
}

// The legacy body of a LayerNorm behind its polymorphic header, as models of
// earlier versions stored it.
std::string legacyBytes(const std::vector<float>& gamma, const std::vector<float>& beta,
                        const std::optional<LegacyOptimizerState>& gamma_record,
                        const std::optional<LegacyOptimizerState>& beta_record) {
  std::stringstream stream;
  {
    // The inner scope destroys the archive, and so completes its output, before the bytes are
    // taken from the stream.
    ar::BinaryOutputArchive archive(stream);
    const uint32_t first_occurrence = 0x80000001;
    // In cereal's pointer framing the top bit of an id says that its content follows: first for
    // the type name, then for the object. Each is number 1 in this stream. The fields after that
    // have no labels, so their order is the format.
    archive(first_occurrence, kLegacyName, first_occurrence, std::string("norm"), gamma, beta,
            gamma_record, beta_record);
  }
  return stream.str();
}

OpPtr readLegacy(const std::vector<float>& gamma, const std::vector<float>& beta,
                 const std::optional<LegacyOptimizerState>& gamma_record,
                 const std::optional<LegacyOptimizerState>& beta_record) {
  return pointerFromBinaryBytes<Op>(legacyBytes(gamma, beta, gamma_record, beta_record));
}

TEST(LayerNorm, ReadsTheLegacyBodyAndRefusesToWriteIt) {
  LegacyOptimizerState record{{0.1F, 0.2F}, {}, {0.3F, 0.4F}};
  std::string bytes = legacyBytes({2, 3}, {4, 5}, record, std::nullopt);
  auto read = std::dynamic_pointer_cast<LayerNorm>(pointerFromBinaryBytes<Op>(bytes));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "norm");
  EXPECT_EQ(*read->parameters()[0], (std::vector<float>{2, 3}));
  EXPECT_EQ(*read->parameters()[1], (std::vector<float>{4, 5}));
  // Zeroed gradient buffers are already there after this load, before any call to initOptimizer.
  EXPECT_EQ(*read->gradients()[0], std::vector<float>(2, 0.0F));
  // The absent beta record leaves both optimisers to the model's factory.
  EXPECT_FALSE(read->toArchive(true)->contains("gamma_optimizer"));

  auto both = std::dynamic_pointer_cast<LayerNorm>(readLegacy({2, 3}, {4, 5}, record, record));
  auto archive = written(both->toArchive(true));
  EXPECT_EQ(*archive->get("gamma_optimizer")->get("velocity")->param().loadedParameter(),
            (std::vector<float>{0.3F, 0.4F}));
  EXPECT_EQ(archive->get("beta_optimizer")->getAs<float>("eps"), 1e-7F);

  // Every proper prefix must fail to load, even the one short by a single byte, which cuts into
  // the marker for the absent beta record.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(pointerFromBinaryBytes<Op>(bytes.substr(0, size))) << size;
  }
  expectError<std::runtime_error>(
      [] {
        readLegacy({2, 3}, {4}, std::nullopt, std::nullopt);
      },
      "LayerNorm has 2 gamma values but 1 beta values.");
  // One momentum entry for a gamma of two values: the record's size is checked against its
  // parameter.
  LegacyOptimizerState short_record{{0.1F}, {}, {0.3F}};
  expectError<std::invalid_argument>(
      [&] {
        readLegacy({2, 3}, {4, 5}, short_record, record);
      },
      "Size of momentum doesn't match rows and cols.");

  expectError<std::runtime_error>(
      [&] { kestrin::testing::binaryBytes(OpPtr(both)); },
      "This serialize method should only be used for loading old models, not "
      "saving new ones.");
}

// x -> copy -> layer norm, trained against labels of the same dimension.
struct NormModel {
  // Members are initialised in the order they are declared, and each one uses those before it:
  // `norm` and `x` build `out`, which feeds `loss`, and the model takes all of them. Changing the
  // declaration order would pass null pointers on.
  explicit NormModel(uint32_t dim)
      : x(Input::make(dim)),
        out(norm->apply(CopyOp::make(dim)->apply({x}))),
        loss(BinaryCrossEntropy::make(out, Input::make(dim))),
        model(Model::make({x}, {out}, {loss}, {}, adam())) {}

  std::shared_ptr<LayerNorm> norm = LayerNorm::make();
  ComputationPtr x;
  ComputationPtr out;
  LossPtr loss;
  ModelPtr model;
};

// Normal inputs, and labels 0.5 + 0.1 * s_k * xhat_k with s_k = +-1 by
// neuron, which a per-neuron scale and shift of the normalised input meets.
std::pair<TensorPtr, TensorPtr> regressionBatch(std::mt19937& generator, size_t batch_size,
                                                uint32_t dim) {
  random::NormalDistribution<float> normal(1.0F, 2.0F);
  std::vector<float> inputs(batch_size * dim);
  std::vector<float> labels(batch_size * dim);
  for (size_t b = 0; b < batch_size; b++) {
    float* x = &inputs[b * dim];
    float mean = 0.0F;
    for (uint32_t k = 0; k < dim; k++) {
      x[k] = normal(generator);
      mean += x[k] / dim;
    }
    float variance = 0.0F;
    for (uint32_t k = 0; k < dim; k++) {
      variance += (x[k] - mean) * (x[k] - mean) / dim;
    }
    for (uint32_t k = 0; k < dim; k++) {
      float sign = k % 2 == 0 ? 1.0F : -1.0F;
      // The same 1e-6 as in the op makes the labels exactly reachable, with beta 0.5 and gamma 0.1
      // for even neurons and -0.1 for odd ones. With 8 entries no normalised value exceeds
      // sqrt(7), about 2.65, so labels stay between 0.23 and 0.77, inside the range cross-entropy
      // needs.
      labels[b * dim + k] = 0.5F + 0.1F * sign * (x[k] - mean) / std::sqrt(variance + 1e-6F);
    }
  }
  return {Tensor::fromArray(nullptr, inputs.data(), batch_size, dim, dim, false),
          Tensor::fromArray(nullptr, labels.data(), batch_size, dim, dim, false)};
}

// Both fields are sums over the batch, not means, so two evaluations compare only on the same
// batch.
struct Evaluation {
  float loss;
  float squared_error;
};

Evaluation evaluate(NormModel& m, const std::pair<TensorPtr, TensorPtr>& batch) {
  // This has to come first, because loss(b) reads the outputs and labels that the forward pass
  // leaves in the model.
  TensorPtr output = m.model->forwardWithLabels({batch.first}, {batch.second},
                                                /* use_sparsity= */ false)[0];
  Evaluation total{0.0F, 0.0F};
  for (size_t b = 0; b < output->batchSize(); b++) {
    total.loss += m.loss->loss(b);
    const VornVector& y = output->getVector(b);
    const VornVector& label = batch.second->getVector(b);
    for (uint32_t k = 0; k < y.len; k++) {
      float error = y.activations[k] - label.activations[k];
      total.squared_error += error * error;
    }
  }
  return total;
}

TEST(LayerNormModel, LowersItsLossOverRepeatedBatches) {
  const uint32_t dim = 8;
  NormModel m(dim);
  std::mt19937 generator(11);
  // Drawn once, before training, and used for both evaluations; the training batches come later
  // from the same generator and hold other samples.
  auto held_out = regressionBatch(generator, 64, dim);
  Evaluation before = evaluate(m, held_out);

  for (int step = 0; step < 100; step++) {
    auto [inputs, labels] = regressionBatch(generator, 32, dim);
    m.model->trainOnBatch({inputs}, {labels});
    m.model->updateParameters(0.05F);
  }
  Evaluation after = evaluate(m, held_out);
  // Cross-entropy does not reach zero for labels between 0 and 1: a perfect output for label 0.5
  // still costs ln 2, about 0.69. The loss therefore only has to fall fivefold, while the squared
  // error can approach zero and has to fall a thousandfold.
  EXPECT_LT(after.loss, before.loss / 5);
  EXPECT_LT(after.squared_error, before.squared_error / 1000);
  EXPECT_EQ(m.model->trainSteps(), 100u);
  EXPECT_EQ(m.model->totalTrainingSamples(), 100u * 32);
}

TEST(LayerNormModel, ConcurrentSamplesLoseNoGradient) {
  const uint32_t dim = 4;
  std::mt19937 generator(5);
  auto batch = regressionBatch(generator, 512, dim);
  auto gradientsOf = [&](NormModel& m) {
    // No parameter update follows, so the summed gradients are still there to be read.
    m.model->trainOnBatch({batch.first}, {batch.second});
    return m.model->getFlattenedGradients();
  };
  NormModel parallel(dim);
  NormModel serial(dim);
  std::vector<float> expected;
  // The thread count is global to the process, so it is saved and put back before the parallel
  // run. Both models start from gamma 1 and beta 0, which makes their gradients comparable.
  int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  expected = gradientsOf(serial);
  omp_set_num_threads(threads);
  std::vector<float> actual = gradientsOf(parallel);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t k = 0; k < expected.size(); k++) {
    // Threads add the samples in varying order and float sums depend on order, so a small
    // tolerance is allowed; a lost sample update should show as a larger gap.
    EXPECT_NEAR(actual[k], expected[k], 1e-5) << k;
  }
}

}  // namespace
}  // namespace kestrin::vorn
