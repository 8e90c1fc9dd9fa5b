// Training throughput of the embedding ops: samples per second of a forward
// pass, back-propagation and the sparse parameter update, for an Embedding
// table and for a RobeZ hashed block, each under gradients supplied from
// outside so that the op's own cost is what is measured.
//
//   bench_embedding_training [--batch-size B] [--tokens T] [--vocabulary V]
//       [--dim D] [--lookups L] [--lookup-size S] [--log-block-size K]
//       [--batches N]
//
// Defaults: batches of 2048 samples of 32 tokens from 100000 ids; an
// Embedding of dim 256; a RobeZ of 8 lookups of 32 floats in 2^22 floats.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "engine/Model.h"
#include "engine/loss/ExternalLoss.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

struct Options {
  uint64_t batch_size = 2048;
  uint64_t tokens = 32;
  uint64_t vocabulary = 100000;
  uint64_t dim = 256;
  uint64_t lookups = 8;
  uint64_t lookup_size = 32;
  uint64_t log_block_size = 22;
  uint64_t batches = 10;
};

// Token batches with Zipf-like ids, so that frequent ids are shared between
// samples as in text.
std::vector<TensorPtr> tokenBatches(const Options& options) {
  std::mt19937 generator(3);
  std::vector<TensorPtr> batches;
  for (uint64_t b = 0; b < options.batches; b++) {
    std::vector<uint32_t> ids(options.batch_size * options.tokens);
    for (uint32_t& id : ids) {
      double u = random::uniformReal<double>(generator, 0.0, 1.0);
      id = static_cast<uint32_t>(std::pow(static_cast<double>(options.vocabulary), u)) - 1;
    }
    std::vector<float> values(ids.size(), 1.0F);
    batches.push_back(Tensor::fromArray(ids.data(), values.data(), options.batch_size,
                                        options.vocabulary, options.tokens, false));
  }
  return batches;
}

TensorPtr gradientBatch(const Options& options, uint32_t dim) {
  std::mt19937 generator(5);
  random::NormalDistribution<float> normal(0.0F, 0.01F);
  std::vector<float> gradients(options.batch_size * dim);
  for (float& gradient : gradients) {
    gradient = normal(generator);
  }
  return Tensor::fromArray(nullptr, gradients.data(), options.batch_size, dim, dim, false);
}

void run(const char* name, const OpPtr& op, const Options& options,
         const std::vector<TensorPtr>& batches) {
  auto tokens = Input::make(options.vocabulary);
  auto output = op->apply({tokens});
  auto supplied = Input::make(op->dim());
  auto model = Model::make({tokens}, {output}, {ExternalLoss::make(output, supplied)}, {},
                           AdamFactory::make(0.9F, 0.999F, 1e-7F));
  TensorPtr gradients = gradientBatch(options, op->dim());
  // One untimed batch allocates the tensors and the optimiser state.
  model->trainOnBatch({batches.front()}, {gradients});
  model->updateParameters(0.001F);

  auto start = std::chrono::steady_clock::now();
  for (const TensorPtr& batch : batches) {
    model->forward({batch}, true);
  }
  double forward = bench::secondsSince(start);

  double backward = 0;
  double update = 0;
  for (const TensorPtr& batch : batches) {
    start = std::chrono::steady_clock::now();
    model->trainOnBatch({batch}, {gradients});
    backward += bench::secondsSince(start);
    start = std::chrono::steady_clock::now();
    model->updateParameters(0.001F);
    update += bench::secondsSince(start);
  }

  double samples = static_cast<double>(options.batches * options.batch_size);
  std::printf(
      "%-9s %9zu params  forward %8.0f samples/s  forward+backward+update %8.0f "
      "samples/s (update %.1f ms per batch)\n",
      name, static_cast<size_t>(model->numParams()), samples / forward,
      samples / (backward + update), 1000 * update / options.batches);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--batch-size", &options.batch_size},
                     {"--tokens", &options.tokens},
                     {"--vocabulary", &options.vocabulary},
                     {"--dim", &options.dim},
                     {"--lookups", &options.lookups},
                     {"--lookup-size", &options.lookup_size},
                     {"--log-block-size", &options.log_block_size},
                     {"--batches", &options.batches}});
  std::printf("%llu batches of %llu samples, %llu tokens each from %llu ids\n",
              static_cast<unsigned long long>(options.batches),
              static_cast<unsigned long long>(options.batch_size),
              static_cast<unsigned long long>(options.tokens),
              static_cast<unsigned long long>(options.vocabulary));
  std::vector<TensorPtr> batches = tokenBatches(options);
  run("Embedding", Embedding::make(options.dim, options.vocabulary, "relu", true), options,
      batches);
  run("RobeZ",
      RobeZ::make(options.lookups, options.lookup_size, options.log_block_size, "sum", std::nullopt,
                  4, 17),
      options, batches);
  return 0;
}
