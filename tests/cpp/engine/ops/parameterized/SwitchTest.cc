/*
 * Tests an op that holds several fully connected layers of one shape and, for each sample, runs
 * the layer named by the first id of its first input over its second input. Forward results are
 * compared with W x + b computed from the chosen layer's own parameters. Other tests check which
 * calls reach every layer and which just one, in what order parameters and gradients are listed,
 * and how bad ids, shapes and archives are refused. The model is the usual way in, but malformed
 * ids are handed to the op directly. Legacy bytes are written by hand, with object ids that must
 * match the reader's count.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/Switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "engine/LegacyFullyConnected.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::throughBytes;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Linear layers of 3 outputs over 2 dense features.
std::shared_ptr<Switch> linearSwitch(uint32_t n_layers) {
  return Switch::make(n_layers, 3, 2, 1.0F, "linear", nullptr, true, 4, 100);
}

// A model of `op` over ids of dim n_layers and 2 features.
ModelPtr switchModel(const std::shared_ptr<Switch>& op) {
  // The ids input has one dimension per layer, as the op demands when applied; the 2 matches the
  // feature count of the switches built here.
  auto ids = Input::make(op->numLayers());
  auto data = Input::make(2);
  auto output = op->apply({ids, data});
  return Model::make({ids, data}, {output},
                     {CategoricalCrossEntropy::make(output, Input::make(op->dim()))}, {}, adam());
}

// Read as two rows of two: sample 0 is (1, -2) and sample 1 is (0.5, 3). Helpers below rely on
// this layout.
const std::vector<float> kFeatures = {1.0F, -2.0F, 0.5F, 3.0F};

// Two samples of ids, `first` and `second`, with the features above.
TensorList switchInputs(const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                        uint32_t n_layers) {
  // Samples may have different numbers of ids, so they are joined and their lengths passed along:
  // {2} and {3, 1} become 2, 3, 1 with lengths 1 and 2.
  std::vector<uint32_t> ids = first;
  ids.insert(ids.end(), second.begin(), second.end());
  std::vector<float> ones(ids.size(), 1.0F);
  return {Tensor::ragged(ids, ones, {first.size(), second.size()}, n_layers),
          Tensor::fromArray(nullptr, kFeatures.data(), 2, 2, 2, false)};
}

// W x + b of `layer` for sample `sample` of the features.
std::vector<float> layerOutput(const FullyConnected& layer, size_t sample) {
  const float* x = kFeatures.data() + sample * 2;
  std::vector<float> y(3);
  for (size_t k = 0; k < 3; k++) {
    // Weights are stored by output, two per row, so output k uses entries 2k and 2k + 1. For
    // output 2 those are entries 4 and 5.
    y[k] = layer.biasesPtr()[k] + layer.weightsPtr()[k * 2] * x[0] +
           layer.weightsPtr()[k * 2 + 1] * x[1];
  }
  return y;
}

std::vector<float> activations(const TensorPtr& output, size_t sample) {
  const VornVector& vector = output->getVector(sample);
  return {vector.activations, vector.activations + vector.len};
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  // Sizes are asserted first, since the loop indexes both vectors by the length of `actual`.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    // A small tolerance is needed because the layer may add its terms in another order than
    // layerOutput, which changes the rounding.
    EXPECT_NEAR(actual[i], expected[i], 1e-6F) << i;
  }
}

TEST(Switch, EachSampleRunsTheLayerItsFirstIdNames) {
  auto op = linearSwitch(4);
  auto model = switchModel(op);
  // The first id counts, not the smallest.
  TensorPtr output = model->forward(switchInputs({2}, {3, 1}, 4), false).at(0);
  expectNear(activations(output, 0), layerOutput(*op->layers()[2], 0));
  // Sample 1 carries ids 3 and 1. Layer 3 must run as it comes first; choosing the smallest id
  // would give layer 1.
  expectNear(activations(output, 1), layerOutput(*op->layers()[3], 1));
}

// One sample's id vector as given: dense when `ids` is empty and `dense`.
ComputationPtr idsHolding(const std::vector<uint32_t>& ids, bool dense) {
  auto computation = Input::make(4);
  if (dense) {
    computation->setTensor(Tensor::dense(1, 4));
  } else {
    // Written by hand: a tensor refuses ids beyond its dimension.
    auto tensor = std::make_shared<Tensor>(1, 4, std::max<size_t>(ids.size(), 1), false);
    // The tensor has room for at least one id, so an empty list still yields a sparse vector, one
    // of length 0. That keeps "sparse but empty" distinct from "dense", and the op answers them
    // with different errors.
    tensor->getVector(0).len = static_cast<uint32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), tensor->getVector(0).active_neurons);
    computation->setTensor(tensor);
  }
  return computation;
}

TEST(Switch, RefusesIdsThatNameNoLayer) {
  auto op = linearSwitch(4);
  auto data = Input::make(2);
  data->setTensor(Tensor::fromArray(nullptr, kFeatures.data(), 1, 2, 2, false));
  TensorPtr output = Tensor::dense(1, 3);
  // Calls the op for sample 0 without a model, so that id vectors no ordinary tensor would accept
  // can reach its checks.
  auto forward = [&](const ComputationPtr& ids) { op->forward({ids, data}, output, 0, false); };
  expectError<std::runtime_error>(
      [&] {
        // 4 is the first id past the layers 0 to 3. The valid 0 behind it doesn't help, since the
        // first id alone decides.
        forward(idsHolding({4, 0}, false));
      },
      "Switch: FCID out of range 4; size = 4");
  expectError<std::invalid_argument>(
      [&] { forward(idsHolding({}, false)); },
      "Switch: expected an id vector with at least one active neuron.");
  expectError<std::invalid_argument>(
      [&] { forward(idsHolding({}, true)); },
      "Switch: expected a sparse id vector but received a dense one.");
  expectError<std::runtime_error>(
      [&] {
        // The backward pass reads the id again to find its layer, so it needs the same range check
        // and can't lean on an earlier forward pass.
        op->backpropagate({idsHolding({7}, false), data}, output, 0);
      },
      "Switch: FCID out of range 7; size = 4");

  // Inside a model's batch, the error reaches the caller.
  auto model = switchModel(op);
  // The rows are (0, 1, 0, 0) and (1, 0, 0, 0). They could be read as one-hot choices of layers 1
  // and 0, but the op doesn't convert dense vectors and refuses them.
  std::vector<float> dense_ids = {0, 1, 0, 0, 1, 0, 0, 0};
  // switchInputs returns ids and features; the features are taken from it and its ids dropped.
  TensorList dense = {Tensor::fromArray(nullptr, dense_ids.data(), 2, 4, 4, false),
                      switchInputs({0}, {0}, 4).at(1)};
  expectError<std::invalid_argument>(
      [&] { model->forward(dense, false); },
      "Switch: expected a sparse id vector but received a dense one.");
}

TEST(Switch, ApplyChecksBothInputs) {
  auto op = linearSwitch(4);
  expectError<std::invalid_argument>([&] { op->apply({Input::make(4)}); },
                                     "Expected Switch op to have two inputs.");
  expectError<std::invalid_argument>(
      [&] {
        // The dimension must equal the number of layers. A smaller one is refused too, though each
        // of its ids would name a layer.
        op->apply({Input::make(3), Input::make(2)});
      },
      "Cannot apply Switch op with n_layers = 4 to input tensor with dim 3.");
  expectError<std::invalid_argument>(
      [&] {
        // The shape in the message is outputs by inputs, (3, 2), so the data must have dimension
        // 2.
        op->apply({Input::make(4), Input::make(5)});
      },
      "Cannot apply Switch op with weight matrix of shape (3, 2) to input tensor with dim 5.");
  expectError<std::invalid_argument>([] { linearSwitch(0); },
                                     "Invalid parameter: n_layers must be greater than 0.");
}

TEST(Switch, LayersAreListedAndUpdatedInOrder) {
  auto op = Switch::make(3, 64, 2, 0.25F, "relu", nullptr, true, 4, 100);
  EXPECT_EQ(op->dim(), 64u);
  EXPECT_EQ(op->inputDim(), 2u);
  // A quarter of 64 neurons, for the one layer that runs per sample; the number of layers doesn't
  // enter.
  EXPECT_EQ(op->nonzeros({}, true), 16u);
  auto model = switchModel(op);
  // Every sample chooses layer 0; every layer is updated.
  model->trainOnBatch(switchInputs({0}, {0}, 3), {Tensor::ragged({5, 40}, {1, 1}, {1, 1}, 64)});
  model->updateParameters(0.01F);

  std::vector<std::vector<float>*> gradients = op->gradients();
  // Each of the 3 layers gives weights and then biases, so layer i owns entries 2i and 2i + 1.
  // Code that indexes these lists depends on this order.
  ASSERT_EQ(gradients.size(), 6u);
  for (size_t layer = 0; layer < 3; layer++) {
    // The lists hold pointers, so this compares identity: the switch must expose the layers' own
    // gradient buffers, not copies.
    EXPECT_EQ(gradients[2 * layer], op->layers()[layer]->gradients()[0]);
    EXPECT_EQ(gradients[2 * layer + 1], op->layers()[layer]->gradients()[1]);
    // Layers 1 and 2 saw no sample, yet their counters stand at 1 like that of layer 0: the
    // schedule counts updates, not use.
    EXPECT_EQ(op->layers()[layer]->schedule().updatesSinceReconstruct(), 1u);
    EXPECT_EQ(op->layers()[layer]->schedule().updatesSinceRebuild(), 1u);
  }
  // Entry 5 is 2 * 2 + 1, the biases of the last layer.
  EXPECT_EQ(op->parameters()[5], op->layers()[2]->parameters()[1]);
}

TEST(Switch, AHeldTrainingStepLeavesEveryLayersGradients) {
  auto op = Switch::make(2, 64, 2, 0.25F, "relu", nullptr, true, 4, 100);
  auto model = switchModel(op);
  TensorList labels = {Tensor::ragged({5, 40}, {1, 1}, {1, 1}, 64)};
  model->trainOnBatch(switchInputs({0}, {1}, 2), labels);
  // Taken as a separate vector, so the step below can't change what the result is compared with.
  const std::vector<float> gradients = model->getFlattenedGradients();
  {
    // The hold lives for this block, and the checks come after it has ended. The step inside swaps
    // the layers between the samples and uses other labels, so without the hold both layers would
    // be left with different gradients.
    Model::TrainingStateHold hold(*model);
    model->trainOnBatch(switchInputs({1}, {0}, 2), {Tensor::ragged({7, 9}, {1, 1}, {1, 1}, 64)});
  }
  EXPECT_EQ(model->getFlattenedGradients(), gradients);
  // Just the 2 samples of the first batch count; the step under the hold leaves no trace in the
  // total.
  EXPECT_EQ(model->totalTrainingSamples(), 2u);
}

TEST(Switch, LayerCallsReachEveryLayer) {
  auto op = Switch::make(2, 64, 2, 0.25F, "relu", nullptr, true, 4, 100);
  auto model = switchModel(op);
  // The model's upkeep of hash tables passes the switch by.
  model->freezeHashTables(false);
  // Freezing through the model leaves the layers inside a switch unfrozen. A caller who wants them
  // frozen has to ask the op itself, as the next step does.
  EXPECT_FALSE(op->layers()[1]->kernel()->indexFrozen());
  op->freezeHashTables(false);
  EXPECT_TRUE(op->layers()[0]->kernel()->indexFrozen());
  EXPECT_TRUE(op->layers()[1]->kernel()->indexFrozen());

  // The call replaces the 4 and 100 given at construction, and both layers must end up with the
  // same new schedule.
  op->autotuneRehashRebuild(10, 64);
  for (const auto& layer : op->layers()) {
    EXPECT_EQ(layer->schedule().reconstructHashFunctions(), 2u);
    EXPECT_EQ(layer->schedule().rebuildHashTables(), 1u);
  }

  // 64 outputs by 2 inputs make 128 weights for one layer.
  std::vector<float> weights(128, 0.5F);
  op->setWeights(1, weights.data());
  EXPECT_EQ(*op->layers()[1]->parameters()[0], weights);
  // Setting the weights of one layer must leave the others alone; a shared buffer would show up
  // here.
  EXPECT_NE(*op->layers()[0]->parameters()[0], weights);
  expectError<std::invalid_argument>(
      [&] { op->setBiases(2, weights.data()); },
      "Tried to set weights and biases of layer_id=2 in Switch op with n_layers=2.");
}

TEST(Switch, SummaryNamesTheIdsAndLayerZero) {
  auto op = linearSwitch(2);
  op->setName("router");
  auto ids = Input::make(2);
  ids->setName("ids");
  auto data = Input::make(2);
  data->setName("x");
  auto output = op->apply({ids, data});
  output->setName("y");
  std::ostringstream summary;
  op->summary(summary, output->inputs(), *output);
  // The ids input appears only in the switch's own line, while the contained layer is summarised
  // as if applied to the data input alone. One layer is enough to show the shape, since all must
  // have the same. Its name is generated, so it is read from the op.
  EXPECT_EQ(summary.str(), "Switch(router): switch on ids\nContains: FullyConnected(" +
                               op->layers()[0]->name() +
                               "): x -> y [dim=3, sparsity=1, activation=Linear]\n");
}

TEST(Switch, RoundTripsThroughTheArchive) {
  auto op = linearSwitch(3);
  auto read = Switch::fromArchive(*throughBytes(op->toArchive(false)));
  EXPECT_EQ(read->name(), op->name());
  ASSERT_EQ(read->numLayers(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(read->layers()[i]->name(), op->layers()[i]->name());
    EXPECT_EQ(*read->parameters()[i], *op->parameters()[i]);
    // The archive was written without optimizer state, so the layers read back have no optimizer.
    EXPECT_EQ(read->layers()[i]->kernel()->weightOptimizer(), nullptr);
  }

  auto empty = kestrin::testing::withEntry(op->toArchive(false), "fc_ops", ar::List::make());
  // An empty list in an archive meets the same rule as a count of 0 at construction, with the same
  // message.
  expectError<std::invalid_argument>([&] { Switch::fromArchive(*throughBytes(empty)); },
                                     "Invalid parameter: n_layers must be greater than 0.");
  expectError<std::invalid_argument>(
      [&] { Switch::fromArchive(*throughBytes(op->layers()[0]->toArchive(false))); },
      "Expected op type 'switch' but received type 'fc'.");

  auto mixed = ar::List::make();
  mixed->append(op->layers()[0]->toArchive(false));
  // Both layers are valid on their own and agree on 3 outputs; they differ in input size, 5
  // against 2. The switch has one data input for all its layers, so it must refuse the list as a
  // whole.
  auto wider = FullyConnected::make(3, 5, 1.0F, "linear", nullptr, true, 4, 100);
  mixed->append(wider->toArchive(false));
  expectError<std::invalid_argument>(
      [&] {
        Switch::fromArchive(
            *throughBytes(kestrin::testing::withEntry(op->toArchive(false), "fc_ops", mixed)));
      },
      "Every layer of a Switch op must have the shape of layer 0, (3, 2), but layer 1 has shape "
      "(3, 5).");
}

// A switch of `n_layers` legacy layers, the first in its archive.
std::string legacyBytes(uint64_t n_layers) {
  std::stringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // The high bit marks a first occurrence, as cereal writes it: type name 1, then its text, then
    // object 1, the switch itself. The layer count goes before the layers and is 64 bits wide.
    archive(uint32_t{0x80000001}, std::string("kestrin::vorn::Switch"), uint32_t{0x80000001},
            std::string("old_switch"), n_layers);
    testing::LegacyFullyConnected layer;
    for (uint32_t i = 0; i < n_layers; i++) {
      // The class name is written at its first use only.
      if (i == 0) {
        archive(uint32_t{0x80000002}, std::string("kestrin::vorn::nn::ops::FullyConnected"));
      } else {
        archive(uint32_t{2});
      }
      layer.name = "old_fc_" + std::to_string(i);
      // Each layer uses up two object ids, one for itself and one for a pointer inside its body.
      // The switch is object 1, so layer 0 takes 2 and 3, and layer 1 takes 4 and 5. Class names
      // are counted apart from objects, which is why the name id above stays 2 for later layers.
      archive(uint32_t{0x80000000U | (2 * i + 2)});
      layer.writeBody(archive, 2 * i + 3);
    }
  }
  return stream.str();
}

TEST(Switch, ReadsTheLegacyBodyAndRefusesToWriteIt) {
  auto read = std::dynamic_pointer_cast<Switch>(
      kestrin::testing::pointerFromBinaryBytes<Op>(legacyBytes(2)));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "old_switch");
  ASSERT_EQ(read->numLayers(), 2u);
  EXPECT_EQ(read->layers()[1]->name(), "old_fc_1");
  // Entry 2 is the weight matrix of layer 1, after the weights and biases of layer 0. Checking the
  // second layer shows that the reader was still in step after the first one's body.
  EXPECT_EQ(*read->parameters()[2], (std::vector<float>{1, 2, 3, 4, 5, 6}));

  std::string bytes = legacyBytes(2);
  // Cuts the bytes at each possible length, from nothing to one byte short. The kind of error may
  // vary with the place of the cut, so it is left open, but no prefix may be read as a complete
  // op.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(kestrin::testing::pointerFromBinaryBytes<Op>(bytes.substr(0, size))) << size;
  }
  expectError<std::invalid_argument>(
      [] { kestrin::testing::pointerFromBinaryBytes<Op>(legacyBytes(0)); },
      "Invalid parameter: n_layers must be greater than 0.");
  // The pointer is passed as the base type, so that writing goes through the same polymorphic path
  // as the reading above.
  expectError<std::runtime_error>([&] { kestrin::testing::binaryBytes(OpPtr(read)); },
                                  "This serialize method should only be used for loading old "
                                  "models, not saving new ones.");
}

}  // namespace
}  // namespace kestrin::vorn
