/*
 * Checks a fully connected neural network layer on its own and as the sparse output of a small
 * trained model. Single-op tests cover naming, shapes, the schedule of hash table upkeep, sparsity
 * changes and parameter norms. The fixture's tests build a two-layer model, train it on four fixed
 * samples and compare predictions or parameters bit for bit with a copy read from an archive.
 * Tests of bad input change one entry of a valid archive, pass it through bytes and match the
 * exact error message. The last tests write an older binary body by hand and read it back as a
 * polymorphic op.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/FullyConnected.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "engine/LegacyFullyConnected.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "engine/sampling/RandomSampler.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::throughBytes;
using kestrin::testing::withEntry;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Sparsity 1 computes every neuron, so the intervals 4 and 100 only move the schedule's counters
// here.
FullyConnectedPtr denseOp(uint32_t dim, uint32_t input_dim) {
  return FullyConnected::make(dim, input_dim, 1.0F, "relu", nullptr, true, 4, 100);
}

// The last two arguments count parameter updates: how many pass between refills of the hash
// tables, and how many before the hash function itself is replaced.
FullyConnectedPtr sparseOp(uint32_t dim, uint32_t input_dim, float sparsity,
                           uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions) {
  return FullyConnected::make(dim, input_dim, sparsity, "relu", nullptr, true, rebuild_hash_tables,
                              reconstruct_hash_functions);
}

ComputationPtr namedInput(uint32_t dim, const std::string& name) {
  auto input = Input::make(dim);
  input->setName(name);
  return input;
}

// Hands the op the computation's own inputs and the computation itself, so names given with
// setName before the call are the ones that appear in the text.
std::string summaryOf(const Op& op, const ComputationPtr& computation) {
  std::ostringstream out;
  op.summary(out, computation->inputs(), *computation);
  return out.str();
}

TEST(FullyConnected, NamesAndSummaries) {
  auto op = denseOp(10, 4);
  auto next = denseOp(10, 4);
  // substr(3) drops "fc_". Building the name again from the parsed number also catches trailing
  // characters, which stoul would ignore.
  uint32_t number = std::stoul(op->name().substr(3));
  EXPECT_EQ(op->name(), "fc_" + std::to_string(number));
  EXPECT_EQ(next->name(), "fc_" + std::to_string(number + 1));

  // This test binary makes other ops first, so the first name is set here.
  op->setName("fc_1");
  auto y = op->apply(namedInput(4, "x"));
  y->setName("y");
  EXPECT_EQ(summaryOf(*op, y),
            "FullyConnected(fc_1): x -> y [dim=10, sparsity=1, activation=ReLU]");

  // Bias and sampling show up in the summary only when they differ from a dense layer with bias,
  // so this op is given neither.
  auto sparse = FullyConnected::make(1000, 4, 0.05F, "Softmax", nullptr, false, 6, 70);
  auto z = sparse->apply(namedInput(4, "x"));
  z->setName("z");
  std::ostringstream index;
  // The index describes itself, and its text is spliced into the expected line. The test therefore
  // holds whatever table sizes are picked for this dim and sparsity.
  sparse->kernel()->neuronIndex()->summarize(index);
  EXPECT_EQ(summaryOf(*sparse, z), "FullyConnected(" + sparse->name() +
                                       "): x -> z [dim=1000, sparsity=0.05, activation=Softmax, "
                                       "bias=false, sampling=(" +
                                       index.str() +
                                       ", rebuild_hash_tables=6, reconstruct_hash_functions=70)]");
}

TEST(FullyConnected, ShapesAndApply) {
  auto sparse = sparseOp(1000, 8, 0.05F, 4, 100);
  EXPECT_EQ(sparse->dim(), 1000u);
  EXPECT_EQ(sparse->inputDim(), 8u);
  // 1000 x 0.05 gives 50 active neurons; with sparsity switched off the answer is the full dim.
  EXPECT_EQ(sparse->nonzeros({}, true), 50u);
  EXPECT_EQ(sparse->nonzeros({}, false), 1000u);
  EXPECT_EQ(denseOp(10, 4)->nonzeros({}, true), 10u);

  auto op = denseOp(10, 4);
  auto x = Input::make(4);
  // A second input is accepted but left out of the computation's inputs, and its dim of 7 is not
  // held against the op's input dim of 4. Three inputs, or none, are refused.
  auto y = op->apply({x, Input::make(7)});
  EXPECT_EQ(y->inputs(), (ComputationList{x}));
  EXPECT_EQ(y->dim(), 10u);
  expectError<std::invalid_argument>(
      [&] {
        op->apply({x, x, x});
      },
      "Expected FullyConnected op to have one or input.");
  expectError<std::invalid_argument>([&] { op->apply(ComputationList{}); },
                                     "Expected FullyConnected op to have one or input.");
  expectError<std::invalid_argument>(
      [&] { op->apply(Input::make(5)); },
      "Cannot apply FullyConnected op with weight matrix of shape (10, 4) to input tensor with "
      "dim 5.");
  expectError<std::invalid_argument>(
      [] { FullyConnected::make(10, 4, 1.0F, "gelu", nullptr, true, 4, 100); },
      "'gelu' is not a valid activation function. Supported activation functions: 'relu', "
      "'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

TEST(FullyConnected, AutotunesTheScheduleToTheEpoch) {
  struct Case {
    uint32_t num_batches;
    uint32_t batch_size;
    uint32_t reconstruct;
    uint32_t rebuild;
  };
  // Reconstruction comes every num_batches / 4 updates and rebuilding every num_batches / 20, or /
  // 100 for a large epoch, rounded down but at least 1. With 40 batches of 64 that is 10 and 2;
  // with 10 batches, 10 / 20 is 0 and becomes 1; with 1000 batches of 256, 1000 / 100 is 10. In 32
  // bits 4096 x 2^20 would wrap to 0 and pick the divisor 20, giving 204 instead of 40.
  std::vector<Case> cases = {
      {10, 64, 2, 1},
      {1000, 256, 250, 10},
      {3, 1000, 1, 1},
      {40, 64, 10, 2},
      // 100000 samples: the larger divisor.
      {200, 500, 50, 2},
      // 2^32 samples and more, counted without wrapping to a small epoch.
      {4096, 1U << 20, 1024, 40},
      {0xFFFFFFFFU, 0xFFFFFFFFU, 1073741823, 42949672},
  };
  auto op = sparseOp(64, 8, 0.25F, 4, 100);
  // One op serves all the cases, so each call must also fully replace the schedule left by the one
  // before.
  for (const auto& [num_batches, batch_size, reconstruct, rebuild] : cases) {
    op->autotuneRehashRebuild(num_batches, batch_size);
    EXPECT_EQ(op->schedule().reconstructHashFunctions(), reconstruct) << num_batches;
    EXPECT_EQ(op->schedule().rebuildHashTables(), rebuild) << num_batches;
  }
}

// Runs `updates` updates and returns after which of them the hash function
// was replaced, checking that the rebuild counter never reaches its interval.
std::vector<uint32_t> reconstructions(FullyConnected& op, uint32_t updates) {
  op.initOptimizer(adam(), false);
  std::vector<uint32_t> replaced;
  auto hash_fn = op.getHashTable().first;
  // Updates are numbered from 1 so that a recorded value is the count of updates made when the
  // function changed.
  for (uint32_t update = 1; update <= updates; update++) {
    op.updateParameters(0.001F, update);
    EXPECT_LT(op.schedule().updatesSinceRebuild(), op.schedule().rebuildHashTables());
    // Pointers are compared, not contents: a refill keeps the same hash function object, while a
    // reconstruction puts a new one in its place.
    if (op.getHashTable().first != hash_fn) {
      replaced.push_back(update);
      hash_fn = op.getHashTable().first;
      EXPECT_EQ(op.schedule().updatesSinceReconstruct(), 0u);
    }
  }
  return replaced;
}

TEST(FullyConnected, RebuildsAndReconstructsOnSchedule) {
  // With intervals 1 and 10, the function changes at updates 10 and 20, and update 21 leaves the
  // reconstruction counter at 1.
  auto every_update = sparseOp(64, 8, 0.25F, 1, 10);
  EXPECT_EQ(reconstructions(*every_update, 21), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(every_update->schedule().updatesSinceReconstruct(), 1u);

  // When both intervals fall due together, the reconstruction counts as the rebuild too: after 12
  // updates with resets at 5 and 10, the rebuild counter stands at 2.
  auto equal = sparseOp(64, 8, 0.25F, 5, 5);
  EXPECT_EQ(reconstructions(*equal, 12), (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(equal->schedule().updatesSinceRebuild(), 2u);

  // A frozen or dense layer is left alone, but the counters run.
  auto frozen = sparseOp(64, 8, 0.25F, 1, 2);
  frozen->freezeHashTables(false);
  EXPECT_TRUE(reconstructions(*frozen, 3).empty());
  // Three updates at an interval of 2 take the counter to 1, back to 0 and to 1 again, although no
  // function was replaced.
  EXPECT_EQ(frozen->schedule().updatesSinceReconstruct(), 1u);
}

TEST(FullyConnected, SetSparsityReallocatesLiveModels) {
  auto x = Input::make(8);
  auto op = sparseOp(100, 8, 0.1F, 4, 100);
  auto y = op->apply(x);
  auto model =
      Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(100))}, {}, adam());
  // The one sample is dense, so it has no index array and its 8 nonzeros equal its dim.
  std::vector<float> values(8, 0.5F);
  auto input = Tensor::fromArray(nullptr, values.data(), 1, 8, 8, false);
  // The model allocated its output for 100 x 0.1 = 10 active neurons. The same model must return
  // 20 after the change below, which it can do only if that storage was allocated again.
  EXPECT_EQ(model->forward({input}, true).at(0)->getVector(0).len, 10u);

  op->setSparsity(0.2F, true, false);
  EXPECT_EQ(op->nonzeros({}, true), 20u);
  EXPECT_EQ(model->forward({input}, true).at(0)->getVector(0).len, 20u);

  // Once the model is gone the op must still take a new sparsity, with no storage to reallocate.
  model.reset();
  op->setSparsity(0.3F, true, false);
  EXPECT_FLOAT_EQ(op->sparsity(), 0.3F);
  expectError<std::invalid_argument>([&] { op->setSparsity(1.5F, true, false); },
                                     "sparsity must be between 0 exclusive and 1 inclusive.");
}

TEST(FullyConnected, RefusesASparsityOfNoNeuronPerRowWhileAModelLives) {
  struct Case {
    std::string name;
    uint32_t dim;
    float sparsity;
    float refused;
    // Whether the model's last pass was dense, so that reallocating at the
    // refused sparsity alone would not have failed.
    bool dense_pass_first;
  };
  // Each refused sparsity comes to less than one neuron: 3 x 0.1 is 0.3 and 100 x 0.005 is 0.5,
  // and both give 0 nonzeros.
  const std::vector<Case> cases = {
      {"dense layer of three", 3, 1.0F, 0.1F, false},
      {"sampled layer of a hundred", 100, 0.1F, 0.005F, false},
      {"after a dense pass", 3, 1.0F, 0.1F, true},
  };
  std::vector<float> values(8, 0.5F);
  const TensorPtr input = Tensor::fromArray(nullptr, values.data(), 1, 8, 8, false);
  // Label 1 is a valid neuron in both layer sizes used, 3 and 100.
  const uint32_t label_id = 1;
  const float one = 1.0F;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = Input::make(8);
    auto op = sparseOp(c.dim, 8, c.sparsity, 4, 100);
    auto y = op->apply(x);
    auto model =
        Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(c.dim))}, {}, adam());
    if (c.dense_pass_first) {
      model->forward({input}, /* use_sparsity= */ false);
    }
    // Taken before the refused call, to prove afterwards that the call changed nothing: 3 for the
    // dense layers and 10 for the sampled one.
    const uint32_t sparse_dim = op->nonzeros({}, true).value();
    expectError<std::invalid_argument>([&] { op->setSparsity(c.refused, false, false); },
                                       "Cannot allocate tensor with 0 nonzeros.");
    // A refusal must leave the op as it was. If the new sparsity stuck, the op and the model's
    // storage would disagree about the number of active neurons.
    EXPECT_FLOAT_EQ(op->sparsity(), c.sparsity);
    EXPECT_EQ(op->nonzeros({}, true), sparse_dim);
    // The model trains and runs sparse as before.
    const TensorPtr label = Tensor::fromArray(&label_id, &one, 1, c.dim, 1, false);
    model->trainOnBatch({input}, {label});
    model->updateParameters(0.01F);
    EXPECT_EQ(model->forward({input}, true).at(0)->getVector(0).len, sparse_dim);

    // Without a live model there is nothing to allocate for.
    model.reset();
    // The same value that was refused is accepted now, because the refusal came from allocating
    // for a model and not from the range check on the sparsity.
    op->setSparsity(c.refused, false, false);
    EXPECT_FLOAT_EQ(op->sparsity(), c.refused);
  }
}

TEST(FullyConnected, ParameterNormsFollowTheOptimisersAndBias) {
  // Each parameter or gradient adds three norms in a row with the L1 norm first, so every third
  // entry names its group. The step of 3 depends on that order.
  auto names = [](const ParameterNorms& norms) {
    std::vector<std::string> result;
    for (size_t i = 0; i < norms.size(); i += 3) {
      result.push_back(norms[i].first);
    }
    return result;
  };
  auto op = denseOp(3, 2);
  EXPECT_EQ(names(op->parameterNorms()),
            (std::vector<std::string>{"weight_l1_norm", "bias_l1_norm"}));
  // Gradient norms are reported only once the op has its optimizers, and each follows the norm of
  // its own parameter.
  op->initOptimizer(adam(), false);
  EXPECT_EQ(names(op->parameterNorms()),
            (std::vector<std::string>{"weight_l1_norm", "weight_grad_l1_norm", "bias_l1_norm",
                                      "bias_grad_l1_norm"}));
  auto no_bias = FullyConnected::make(3, 2, 1.0F, "linear", nullptr, false, 4, 100);
  no_bias->initOptimizer(adam(), false);
  EXPECT_EQ(names(no_bias->parameterNorms()),
            (std::vector<std::string>{"weight_l1_norm", "weight_grad_l1_norm"}));
}

// Six dense features -> a dense hidden layer -> a sparse softmax output of
// 64 trained against sparse labels, single-threaded so that two models
// trained alike stay bit for bit equal.
class FullyConnectedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The OpenMP thread count is process state that outlives a test, so the old value is kept and
    // TearDown puts it back for the tests that follow.
    _threads = omp_get_max_threads();
    omp_set_num_threads(1);
  }
  void TearDown() override { omp_set_num_threads(_threads); }

  // The output computes 64 x 0.25 = 16 neurons per sample. Its short intervals, 2 and 5, let even
  // a few training steps pass through a rebuild.
  static ModelPtr buildModel() {
    auto x = Input::make(6);
    auto hidden = denseOp(16, 6)->apply(x);
    auto output =
        FullyConnected::make(64, 16, 0.25F, "softmax", nullptr, true, 2, 5)->apply(hidden);
    return Model::make({x}, {output}, {CategoricalCrossEntropy::make(output, Input::make(64))}, {},
                       adam());
  }

  static TensorList inputs() {
    // Four samples of six features, row by row.
    static const std::vector<float> values = {1,   -2, 3,  0.5, 0, 1, -1, 2, 0.25, 4,  1, -3,
                                              0.5, 2,  -1, 1,   1, 0, 3,  1, -2,   -1, 0, 2};
    return {Tensor::fromArray(nullptr, values.data(), 4, 6, 6, false)};
  }

  static TensorList labels() {
    // One label per sample with weight 1, so each row of labels sums to 1 as a distribution
    // should.
    static const std::vector<uint32_t> ids = {3, 17, 40, 63};
    static const std::vector<float> values(4, 1.0F);
    return {Tensor::fromArray(ids.data(), values.data(), 4, 64, 1, false)};
  }

  static void train(const ModelPtr& model, int steps) {
    for (int step = 0; step < steps; step++) {
      model->trainOnBatch(inputs(), labels());
      model->updateParameters(0.01F);
    }
  }

  // Every sample's active neurons (none when dense) and activations.
  static std::vector<std::vector<float>> predict(const ModelPtr& model, bool use_sparsity) {
    TensorPtr output = model->forward(inputs(), use_sparsity).at(0);
    std::vector<std::vector<float>> samples;
    for (size_t i = 0; i < output->batchSize(); i++) {
      const VornVector& vector = output->getVector(i);
      std::vector<float> sample(vector.activations, vector.activations + vector.len);
      // Neuron ids are appended after the activations, so comparing two predictions also compares
      // which neurons were chosen. Ids below 64 are exact as floats. A dense vector has no id list
      // to read, so it adds none.
      for (uint32_t j = 0; !vector.isDense() && j < vector.len; j++) {
        sample.push_back(static_cast<float>(vector.active_neurons[j]));
      }
      samples.push_back(sample);
    }
    return samples;
  }

  static bool holdsOptimizerKeys(const ar::ArchivePtr& tree) {
    for (const auto& op : tree->get("ops")->list()) {
      if (op->contains("weight_optimizer") || op->contains("bias_optimizer")) {
        return true;
      }
    }
    return false;
  }

 private:
  int _threads = 1;
};

TEST_F(FullyConnectedModel, RoundTripsThroughTheArchive) {
  auto model = buildModel();
  // Optimizer state comes into being with training, so even a request to store it finds none in a
  // fresh model.
  EXPECT_FALSE(holdsOptimizerKeys(model->toArchive(true)));
  train(model, 3);
  EXPECT_TRUE(holdsOptimizerKeys(model->toArchive(true)));
  EXPECT_FALSE(holdsOptimizerKeys(model->toArchive(false)));

  // With the optimiser state, the next update is the one the model makes
  // (later ones differ: the index schedule starts again).
  auto resumed = Model::fromArchive(*throughBytes(model->toArchive(true)));
  // Equal parameters after one more step on both models show that Adam's momentum, velocity and
  // step count came through, not only the weights.
  train(model, 1);
  train(resumed, 1);
  EXPECT_EQ(resumed->getFlattenedParameters(), model->getFlattenedParameters());

  auto loaded = Model::fromArchive(*throughBytes(model->toArchive(false)));
  EXPECT_EQ(loaded->summary(false), model->summary(false));
  // Sparse predictions match only if both models choose the same neurons, so the index must have
  // been stored along with the weights.
  EXPECT_EQ(predict(loaded, true), predict(model, true));
  EXPECT_EQ(predict(loaded, false), predict(model, false));
}

TEST_F(FullyConnectedModel, NewParametersGetNewHashFunctions) {
  auto model = buildModel();
  auto output = std::dynamic_pointer_cast<FullyConnected>(model->outputs().at(0)->op());
  auto hash_fn = output->getHashTable().first;
  std::vector<float> parameters = model->getFlattenedParameters();
  // The values written are the ones just read, so it is the act of setting parameters, not a
  // change in them, that brings a new hash function.
  model->setFlattenedParameters(parameters.data(), parameters.size());
  EXPECT_NE(output->getHashTable().first, hash_fn);
}

// Four samples over MACH buckets: entity e's buckets are the labels of
// sample e, and the output layer computes the buckets of the entities held.
TEST_F(FullyConnectedModel, AnOutputSampledByMachBucketsTrainsAndRoundTrips) {
  const uint32_t buckets = 50;
  auto mach = std::make_shared<dataset::mach::MachIndex>(buckets, 2, 0);
  // Entities 0 and 1 share bucket 40, so the eight labels fall on seven distinct buckets.
  std::vector<std::vector<uint32_t>> entity_buckets = {{3, 40}, {40, 17}, {8, 21}, {30, 2}};
  std::vector<uint32_t> label_ids;
  for (uint32_t entity = 0; entity < entity_buckets.size(); entity++) {
    mach->insert(entity, entity_buckets[entity]);
    label_ids.insert(label_ids.end(), entity_buckets[entity].begin(), entity_buckets[entity].end());
  }
  auto x = Input::make(6);
  auto hidden = denseOp(16, 6)->apply(x);
  // 50 x 0.2 gives 10 active neurons per sample, room for all seven held buckets with three to
  // spare.
  auto output_op = FullyConnected::make(buckets, 16, 0.2F, "softmax", nullptr, true, 4, 100);
  output_op->kernel()->setNeuronIndex(std::make_shared<MachNeuronIndex>(mach));
  auto output = output_op->apply(hidden);
  auto model = Model::make(
      {x}, {output}, {CategoricalCrossEntropy::make(output, Input::make(buckets))}, {}, adam());
  // Each sample has two labels, so halves make its label weights sum to 1.
  std::vector<float> halves(label_ids.size(), 0.5F);
  TensorList labels = {Tensor::fromArray(label_ids.data(), halves.data(), 4, buckets, 2, false)};

  // The mean probability the model gives each sample's own buckets.
  auto fit = [&](const ModelPtr& trained) {
    // The pass is dense so that a bucket id can index the activations directly; in a sparse output
    // the position would not be the id.
    TensorPtr probabilities = trained->forward(inputs(), false).at(0);
    double sum = 0;
    for (size_t i = 0; i < label_ids.size(); i++) {
      // The labels lie two per sample, so i / 2 is the sample: i = 5 reads bucket 21 of sample 2.
      sum += probabilities->getVector(i / 2).activations[label_ids[i]];
    }
    return sum / static_cast<double>(label_ids.size());
  };
  double before = fit(model);
  for (int step = 0; step < 30; step++) {
    model->trainOnBatch(inputs(), labels);
    model->updateParameters(0.01F);
  }
  // Two buckets of one sample share a total probability of at most 1, so this mean can never
  // exceed 0.5.
  EXPECT_GT(fit(model), 2 * before);
  // Every sample computes the held entities' buckets first.
  TensorPtr sparse = model->forward(inputs(), true).at(0);
  // Sets are compared, so the held buckets may come in any order as long as they fill the first
  // places.
  std::set<uint32_t> first(sparse->getVector(0).active_neurons,
                           sparse->getVector(0).active_neurons + mach->nonemptyBuckets().size());
  EXPECT_EQ(first,
            std::set<uint32_t>(mach->nonemptyBuckets().begin(), mach->nonemptyBuckets().end()));

  std::string file = ::testing::TempDir() + "kestrin_fc_mach_model";
  model->checkpoint(file, /* save_metadata= */ false);
  auto loaded = Model::load(file);
  std::filesystem::remove(file);
  auto loaded_op = std::dynamic_pointer_cast<FullyConnected>(loaded->outputs().at(0)->op());
  // The MACH index is not stored: the layer reads back with a default one,
  // and its owner sets the MACH index again.
  EXPECT_NE(std::dynamic_pointer_cast<LshIndex>(loaded_op->kernel()->neuronIndex()), nullptr);
  // Dense passes choose no neurons, so they agree even before the MACH index is back. The sparse
  // comparison has to wait until it is set.
  EXPECT_EQ(predict(loaded, false), predict(model, false));
  loaded_op->kernel()->setNeuronIndex(std::make_shared<MachNeuronIndex>(mach));
  EXPECT_EQ(predict(loaded, true), predict(model, true));
  // Both models take the same extra step, which ends in equal parameters only if the checkpoint
  // carried the optimizer state as well.
  for (const auto& trained : {model, loaded}) {
    trained->trainOnBatch(inputs(), labels);
    trained->updateParameters(0.01F);
  }
  EXPECT_EQ(loaded->getFlattenedParameters(), model->getFlattenedParameters());
}

// The map of the model's sparse output op, as the op writes it.
ar::ArchivePtr outputOpArchive(const ModelPtr& model) {
  return model->outputs().at(0)->op()->toArchive(true);
}

TEST_F(FullyConnectedModel, ReadsItsArchiveAsStoredOrRefusesIt) {
  auto model = buildModel();
  // One step of training gives the op optimizer state, which the check on the weight optimizer and
  // the case with swapped state both need in the tree.
  train(model, 1);
  auto tree = outputOpArchive(model);
  // Replaces a single entry and sends the result through bytes, so each case reads what a stored
  // archive would hold.
  auto edited = [&](const std::string& key, ar::ArchivePtr value) {
    return throughBytes(withEntry(tree, key, std::move(value)));
  };

  // Activation names are matched without regard to case.
  auto read = FullyConnected::fromArchive(*edited("activation", ar::str("softMAX")));
  EXPECT_EQ(read->name(), model->outputs().at(0)->op()->name());
  EXPECT_EQ(read->kernel()->activation(), ActivationFunction::Softmax);
  EXPECT_EQ(read->schedule().rebuildHashTables(), 2u);
  EXPECT_EQ(read->schedule().reconstructHashFunctions(), 5u);
  EXPECT_NE(read->kernel()->weightOptimizer(), nullptr);

  struct Case {
    std::string name;
    ar::ArchivePtr tree;
    std::string message;
  };
  // The layer has 64 neurons and 16 inputs, so 1024 weights. An input dim of 15 expects 64 x 15 =
  // 960, and storing the weights as biases offers 1024 values where 64 belong.
  std::vector<Case> cases = {
      {"an unknown activation", edited("activation", ar::str("gelu")),
       "'gelu' is not a valid activation function. Supported activation functions: 'relu', "
       "'softmax', 'sigmoid', 'linear', and 'tanh'."},
      {"weights of another shape", edited("input_dim", ar::u64(15)),
       "FullyConnected layer has 1024 weight values but expected 960."},
      {"biases of another shape", edited("biases", tree->get("weights")),
       "FullyConnected layer has 1024 bias values but expected 64."},
      {"a sparsity beyond 1", edited("sparsity", ar::f32(1.5F)),
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"optimiser state of another shape", edited("weight_optimizer", tree->get("bias_optimizer")),
       "Optimizer state of shape 64 x 1 does not match its parameter of shape 64 x 16."},
      {"another op's map", edited("type", ar::str("emb")),
       "Expected op type 'fc' but received type 'emb'."},
  };
  for (const auto& [name, corrupt, message] : cases) {
    // The cases may throw different exception types, so any std::exception is caught and only its
    // message is compared. Reading without an error is itself a failure.
    try {
      FullyConnected::fromArchive(*corrupt);
      ADD_FAILURE() << name << ": read";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), message) << name;
    }
  }
}

TEST_F(FullyConnectedModel, ASparseLayerReadWithoutItsIndexGetsADefaultOne) {
  auto model = buildModel();
  auto tree = outputOpArchive(model);
  auto map = ar::Map::make();
  for (const auto& [key, value] : tree->map()) {
    if (key != "neuron_index") {
      map->set(key, value);
    }
  }
  // Also for an index of a type without a tree form, whatever its word.
  for (const char* type : {"none", "bogus"}) {
    auto index = ar::Map::make();
    index->set("type", ar::str(type));
    auto read = FullyConnected::fromArchive(*throughBytes(withEntry(map, "neuron_index", index)));
    EXPECT_NE(std::dynamic_pointer_cast<LshIndex>(read->kernel()->neuronIndex()), nullptr) << type;
  }

  auto read = FullyConnected::fromArchive(*throughBytes(map));
  // On a layer that is not frozen, asking for the table does not build it, as the checks below
  // show.
  auto [hash_fn, table] = read->getHashTable();
  ASSERT_NE(table, nullptr);
  // Left empty, without even the memory of its buckets, until the schedule
  // rebuilds it...
  EXPECT_EQ(table->maxElement(), 0u);
  EXPECT_FALSE(table->hasStorage());
  read->kernel()->rebuildHashTables();
  EXPECT_GT(table->maxElement(), 0u);

  // ...unless the layer is frozen, and no rebuild ever comes: then its first
  // use builds it.
  auto frozen =
      FullyConnected::fromArchive(*throughBytes(withEntry(map, "index_frozen", ar::boolean(true))));
  // Reached through the index, because getHashTable on a frozen layer counts as its first use and
  // would build the table before it could be seen empty.
  auto frozen_table =
      std::dynamic_pointer_cast<LshIndex>(frozen->kernel()->neuronIndex())->hashTable();
  EXPECT_FALSE(frozen_table->hasStorage());
  EXPECT_GT(frozen->getHashTable().second->maxElement(), 0u);

  // An owner that puts in an index of its own never builds the default one.
  auto replaced =
      FullyConnected::fromArchive(*throughBytes(withEntry(map, "index_frozen", ar::boolean(true))));
  // Taken before the replacement so that the default index's table can still be examined
  // afterwards.
  auto unused = std::dynamic_pointer_cast<LshIndex>(replaced->kernel()->neuronIndex())->hashTable();
  replaced->kernel()->setNeuronIndex(std::make_shared<RandomSampler>(64));
  EXPECT_FALSE(unused->hasStorage());
}

using LegacyLayer = testing::LegacyFullyConnected;

// The op behind its polymorphic header, as the first of its archive.
std::string legacyBytes(const LegacyLayer& layer) {
  std::stringstream stream;
  {
    // The inner block ends the archive before the stream's text is taken.
    ar::BinaryOutputArchive archive(stream);
    archive(uint32_t{0x80000001}, std::string("kestrin::vorn::nn::ops::FullyConnected"),
            uint32_t{0x80000001});
    layer.writeBody(archive, 2);
  }
  return stream.str();
}

// The cast gives null if the bytes hold another kind of op.
std::shared_ptr<FullyConnected> readLegacy(const LegacyLayer& layer) {
  return std::dynamic_pointer_cast<FullyConnected>(
      kestrin::testing::pointerFromBinaryBytes<Op>(legacyBytes(layer)));
}

TEST_F(FullyConnectedModel, AStoredSparsityCannotAskForTablesFarBeyondTheLayer) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not hold under the sanitizers";
  }
  auto tree = outputOpArchive(buildModel());
  auto map = ar::Map::make();
  // Copies the op's map without its index and with a tiny sparsity, so that the reader has to size
  // a default index from the stored number alone.
  for (const auto& [key, value] : tree->map()) {
    if (key != "neuron_index") {
      map->set(key, key == "sparsity" ? ar::f32(1e-6F) : value);
    }
  }
  auto stored = throughBytes(map);
  LegacyLayer legacy;
  legacy.with_optimizer = false;
  legacy.sparsity = 1e-6F;
  legacy.sparse_dim = 0;
  struct Case {
    std::string form;
    std::function<std::shared_ptr<FullyConnected>()> read;
    uint64_t dim;
  };
  const std::vector<Case> cases = {
      {"tree", [&] { return FullyConnected::fromArchive(*stored); }, 64},
      {"legacy body", [&] { return readLegacy(legacy); }, 2},
  };
  // Either layer at sparsity 1e-6 autotunes seventeen tables of 2^24
  // buckets, which no small layer's bytes justify. Reading takes none of
  // their memory; the first build refuses them before it takes any.
  for (const Case& c : cases) {
    // 5704253440 is 17 tables x 2^24 buckets x 20 bytes, and the limit is 2^28 bytes, or 256 MiB.
    const std::string message =
        "A fully connected layer of dim " + std::to_string(c.dim) +
        " and sparsity 1e-06 read without a neuron index would build 5704253440 bytes of hash "
        "tables; its parameters allow at most 268435456.";
    auto build = [&] { c.read()->kernel()->rebuildHashTables(); };
    // Runs in a child limited to 64 MiB, far below what the tables need, so an attempt to allocate
    // them fails there instead of burdening the test process.
    ASSERT_TRUE(kestrin::testing::runsWithinMemory(64 << 20, [&] {
      // The child has no worker threads.
      omp_set_num_threads(1);
      // Reading alone comes first and outside the try block, so a reader that already took the
      // memory would fail the child.
      c.read();
      // Only a runtime_error counts as the refusal. A failed allocation throws std::bad_alloc,
      // which is not one, so it cannot pass for it.
      try {
        build();
      } catch (const std::runtime_error&) {
        return;
      }
      // Reached only if the build went through; the nonzero code reports that to the parent.
      _exit(4);
    })) << c.form;
    // The wording is checked again in the parent, since the child reports only whether it
    // succeeded.
    expectError<std::runtime_error>(build, message);
  }
}

TEST(FullyConnectedLegacy, ReadsTheOlderBodyAndRefusesToWriteIt) {
  // The default record is a layer of 2 neurons and 3 inputs, so 6 weights and 2 biases.
  auto read = readLegacy({});
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "old_fc");
  EXPECT_EQ(read->kernel()->activation(), ActivationFunction::Tanh);
  EXPECT_EQ(*read->parameters()[0], (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(*read->parameters()[1], (std::vector<float>{0.5F, -0.5F}));
  EXPECT_EQ(*read->gradients()[0], std::vector<float>(6, 0.0F));
  // The older body carries the schedule's counters, so they resume at 3 and 57 instead of starting
  // from 0.
  EXPECT_EQ(read->schedule().updatesSinceRebuild(), 3u);
  EXPECT_EQ(read->schedule().updatesSinceReconstruct(), 57u);
  // The optimizer state is inspected through the tree form, which also shows that a layer read
  // from the old body can be written in the new one.
  auto tree = throughBytes(read->toArchive(true));
  EXPECT_EQ(*tree->get("weight_optimizer")->get("velocity")->param().loadedParameter(),
            std::vector<float>(6, 0.2F));
  EXPECT_EQ(*tree->get("bias_optimizer")->get("momentum")->param().loadedParameter(),
            std::vector<float>(2, 0.3F));

  LegacyLayer plain;
  plain.with_optimizer = false;
  EXPECT_EQ(readLegacy(plain)->kernel()->weightOptimizer(), nullptr);

  // A sparse layer stored without an index, frozen, can still choose neurons.
  LegacyLayer sparse = plain;
  // Half of 2 neurons is 1, which agrees with the active count set below.
  sparse.sparsity = 0.5F;
  sparse.sparse_dim = 1;
  // Frozen means no scheduled rebuild will fill the default index, so the call to getHashTable has
  // to provide the table.
  sparse.index_frozen = true;
  auto sparse_read = readLegacy(sparse);
  ASSERT_NE(sparse_read->getHashTable().second, nullptr);

  expectError<std::runtime_error>([&] { kestrin::testing::binaryBytes(OpPtr(read)); },
                                  "This serialize method should only be used for loading old "
                                  "models, not saving new ones.");
}

TEST(FullyConnectedLegacy, RefusesCorruptBodies) {
  std::string bytes = legacyBytes({});
  // Every proper prefix must throw, including the empty one, so no cut-off body can yield a
  // half-read layer. The full length is left out because it reads correctly.
  for (size_t size = 0; size < bytes.size(); size++) {
    EXPECT_ANY_THROW(kestrin::testing::pointerFromBinaryBytes<Op>(bytes.substr(0, size))) << size;
  }

  struct Case {
    std::string name;
    LegacyLayer layer;
    std::string message;
  };
  // Each case starts from a fresh valid layer and applies one edit, so the message can only come
  // from that defect.
  auto with = [](auto edit) {
    LegacyLayer layer;
    edit(layer);
    return layer;
  };
  std::vector<Case> cases = {
      {"weights of another shape", with([](LegacyLayer& l) { l.weights.pop_back(); }),
       "FullyConnected layer has 5 weight values but expected 6."},
      {"an unknown activation", with([](LegacyLayer& l) { l.activation = 9; }),
       "Corrupt archive: unknown activation function 9."},
      {"more active neurons than neurons", with([](LegacyLayer& l) { l.sparse_dim = 3; }),
       "Corrupt archive: a fully connected layer of dim 2 has 3 active neurons."},
      {"a sparsity of 0", with([](LegacyLayer& l) { l.sparsity = 0.0F; }),
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"an absent optimiser record", with([](LegacyLayer& l) { l.bias_record.reset(); }),
       "Corrupt archive: a fully connected layer saved with its optimizer has no optimizer "
       "state."},
      {"an optimiser record of another shape",
       with([](LegacyLayer& l) { l.weight_record->velocity.pop_back(); }),
       "Size of momentum and velocity don't match in adam."},
  };
  for (const auto& [name, layer, message] : cases) {
    try {
      readLegacy(layer);
      ADD_FAILURE() << name << ": read";
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), message) << name;
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn
