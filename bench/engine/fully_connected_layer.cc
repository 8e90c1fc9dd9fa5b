// Training throughput of a wide sparse output layer, the case extreme
// classification puts on it: per batch, every sample's forward pass (labels
// among the active neurons), softmax cross-entropy gradients, back-propagation
// into a hidden layer's gradients, then one Adam update; and the time of a
// full rebuild of the neuron index (same and new hash functions). Per sample
// it also reports the neuron index's queries and the forward pass run alone.
//
//   bench_fully_connected_layer [--dim D] [--input_dim I] [--batch B]
//       [--batches N] [--sparsity_per_mille S] [--experimental_autotune 0|1]
//
// Defaults: 100000 outputs over 256 inputs, 2 batches of 1024 after one
// warm-up batch, at sparsities 0.005, 0.01, 0.02 and 0.05, or only at the one
// --sparsity_per_mille gives.

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "engine/Tensor.h"
#include "engine/layers/FullyConnectedLayer.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/ParallelLoop.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

struct Options {
  uint64_t dim = 100000;
  uint64_t input_dim = 256;
  uint64_t batch = 1024;
  uint64_t batches = 2;
  uint64_t sparsity_per_mille = 0;
  uint64_t experimental_autotune = 0;
};

struct Batch {
  TensorPtr inputs;
  TensorPtr labels;
  TensorPtr outputs;
};

// Gaussian hidden activations and one random class per sample.
Batch makeBatch(const Options& options, uint64_t sparse_dim, std::mt19937& generator) {
  std::vector<float> values(options.batch * options.input_dim);
  random::NormalDistribution<float> normal(0.0F, 1.0F);
  for (float& value : values) {
    value = normal(generator);
  }
  std::vector<uint32_t> classes(options.batch);
  for (uint32_t& label : classes) {
    label = random::uniformInt<uint32_t>(generator, 0, static_cast<uint32_t>(options.dim - 1));
  }
  std::vector<float> ones(options.batch, 1.0F);
  Batch batch;
  batch.inputs = Tensor::fromArray(nullptr, values.data(), options.batch, options.input_dim,
                                   options.input_dim, /* with_grad= */ true);
  batch.labels = Tensor::fromArray(classes.data(), ones.data(), options.batch, options.dim, 1,
                                   /* with_grad= */ false);
  batch.outputs = Tensor::sparse(options.batch, options.dim, sparse_dim);
  return batch;
}

// What a categorical cross-entropy loss writes into a softmax output.
void softmaxGradients(VornVector& output, const VornVector& labels, uint64_t batch_size) {
  for (uint32_t i = 0; i < output.len; i++) {
    float label = output.active_neurons[i] == labels.active_neurons[0] ? 1.0F : 0.0F;
    output.gradients[i] = (label - output.activations[i]) / static_cast<float>(batch_size);
  }
}

struct Timings {
  double queries = 0.0;
  double forward = 0.0;
  double steps = 0.0;
  double update = 0.0;
};

template <class Body>
double timeSamples(Batch& batch, const Body& body) {
  auto start = std::chrono::steady_clock::now();
  parallel::forEach(batch.inputs->batchSize(), [&](size_t i) {
    body(batch.inputs->getVector(i), batch.outputs->getVector(i), batch.labels->getVector(i));
  });
  return bench::secondsSince(start);
}

// The neuron index's share is measured on its own, then the whole step.
void trainBatch(FullyConnectedLayer& layer, Batch& batch, uint32_t step, Timings& timings) {
  const NeuronIndex& index = *layer.neuronIndex();
  timings.queries +=
      timeSamples(batch, [&](VornVector& input, VornVector& output, const VornVector& labels) {
        index.query(input, output, &labels);
      });
  timings.forward +=
      timeSamples(batch, [&](VornVector& input, VornVector& output, const VornVector& labels) {
        layer.forward(input, output, &labels);
      });
  uint64_t batch_size = batch.inputs->batchSize();
  timings.steps +=
      timeSamples(batch, [&](VornVector& input, VornVector& output, const VornVector& labels) {
        layer.forward(input, output, &labels);
        output.zeroOutGradients();
        input.zeroOutGradients();
        softmaxGradients(output, labels, batch_size);
        layer.backpropagate(input, output);
      });
  auto start = std::chrono::steady_clock::now();
  layer.updateParameters(0.001F, step);
  timings.update += bench::secondsSince(start);
}

void run(const Options& options, float sparsity) {
  set_seed(7);
  auto sampling = DWTASamplingConfig::autotune(static_cast<uint32_t>(options.dim), sparsity,
                                               options.experimental_autotune != 0);
  auto build_start = std::chrono::steady_clock::now();
  FullyConnectedLayer layer(FullyConnectedLayerConfig(options.dim, sparsity, "softmax", sampling),
                            options.input_dim,
                            /* disable_sparse_parameter_updates= */ false, /* use_bias= */ true);
  double construction = bench::secondsSince(build_start);
  layer.initOptimizer(std::make_shared<AdamFactory>(0.9F, 0.999F, 1e-7F), false);

  std::mt19937 generator(11);
  Batch batch = makeBatch(options, layer.sparseDim(), generator);
  Timings warm_up;
  trainBatch(layer, batch, 1, warm_up);

  Timings timings;
  for (uint64_t b = 0; b < options.batches; b++) {
    batch = makeBatch(options, layer.sparseDim(), generator);
    trainBatch(layer, batch, static_cast<uint32_t>(b + 2), timings);
  }

  auto rebuild_start = std::chrono::steady_clock::now();
  layer.rebuildHashTables();
  double rebuild = bench::secondsSince(rebuild_start);
  auto reconstruct_start = std::chrono::steady_clock::now();
  layer.reconstructHashFunctions();
  double reconstruct = bench::secondsSince(reconstruct_start);

  double samples = static_cast<double>(options.batch * options.batches);
  std::printf(
      "sparsity %.3f (%llu of %llu active): %8.0f samples/s forward+backward+update; per "
      "sample %.1f us (forward alone %.1f us, index query alone %.1f us), update %.1f ms per "
      "batch; rebuild %.3f s, new hash functions %.3f s, construction %.3f s\n",
      sparsity, static_cast<unsigned long long>(layer.sparseDim()),
      static_cast<unsigned long long>(options.dim), samples / (timings.steps + timings.update),
      timings.steps / samples * 1e6, timings.forward / samples * 1e6,
      timings.queries / samples * 1e6, timings.update / static_cast<double>(options.batches) * 1e3,
      rebuild, reconstruct, construction);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--dim", &options.dim},
                     {"--input_dim", &options.input_dim},
                     {"--batch", &options.batch},
                     {"--batches", &options.batches},
                     {"--sparsity_per_mille", &options.sparsity_per_mille},
                     {"--experimental_autotune", &options.experimental_autotune}});
  std::printf("fully connected layer: %llu x %llu, batches of %llu, %d threads\n",
              static_cast<unsigned long long>(options.dim),
              static_cast<unsigned long long>(options.input_dim),
              static_cast<unsigned long long>(options.batch), omp_get_max_threads());
  if (options.sparsity_per_mille != 0) {
    run(options, static_cast<float>(options.sparsity_per_mille) / 1000.0F);
    return 0;
  }
  for (float sparsity : {0.005F, 0.01F, 0.02F, 0.05F}) {
    run(options, sparsity);
  }
  return 0;
}
