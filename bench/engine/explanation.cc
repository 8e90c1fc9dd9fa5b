// Time of one explanation of a row (rca::explainPrediction) on a trained
// model with a wide input layer, between a batch's backward pass and its
// update, beside the former way of keeping that update clean: an ordinary
// training step on the row followed by dropping every gradient, which writes
// the whole gradient array of the wide layer per row.
//
//   bench_explanation [--vocabulary V] [--dim D] [--classes C] [--tokens T]
//       [--rows N]
//
// Defaults: 100000 ids into a layer of 512 (a 100000 x 512 gradient array),
// 100 classes, rows of 16 tokens, 200 rows explained.

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/BenchFlags.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/rca/InputGradients.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

struct Options {
  uint64_t vocabulary = 100000;
  uint64_t dim = 512;
  uint64_t classes = 100;
  uint64_t tokens = 16;
  uint64_t rows = 200;
};

// `batch_size` rows of `per_row` ids below `dim`.
TensorPtr idRows(std::mt19937& generator, uint64_t batch_size, uint64_t dim, uint64_t per_row) {
  std::vector<uint32_t> ids(batch_size * per_row);
  for (uint32_t& id : ids) {
    id = random::uniformInt<uint32_t>(generator, 0, static_cast<uint32_t>(dim - 1));
  }
  std::vector<float> ones(ids.size(), 1.0F);
  return Tensor::fromArray(ids.data(), ones.data(), batch_size, dim, per_row, false);
}

// The former explanation: a training step on the row with its predicted
// class as the label, then every gradient dropped and the count put back.
void explainThenClear(const ModelPtr& model, const TensorPtr& row) {
  TensorPtr input = rca::copyInputWithGradients({row}, model->inputDims().front());
  uint32_t neuron = model->forward({input}, false).front()->getVector(0).getHighestActivationId();
  TensorPtr label = Tensor::sparse(1, model->labelDims().front(), 1);
  label->getVector(0).active_neurons[0] = neuron;
  label->getVector(0).activations[0] = 1.0F;
  uint64_t samples = model->totalTrainingSamples();
  model->trainOnBatch({input}, {label});
  model->clearGradients();
  model->setTotalTrainingSamples(samples);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--vocabulary", &options.vocabulary},
                     {"--dim", &options.dim},
                     {"--classes", &options.classes},
                     {"--tokens", &options.tokens},
                     {"--rows", &options.rows}});
  auto ids = Input::make(static_cast<uint32_t>(options.vocabulary));
  auto hidden = FullyConnected::make(static_cast<uint32_t>(options.dim),
                                     static_cast<uint32_t>(options.vocabulary), 1.0F, "relu",
                                     nullptr, true, 4, 100)
                    ->apply(ids);
  auto output = FullyConnected::make(static_cast<uint32_t>(options.classes),
                                     static_cast<uint32_t>(options.dim), 1.0F, "softmax", nullptr,
                                     true, 4, 100)
                    ->apply(hidden);
  auto model = Model::make(
      {ids}, {output},
      {CategoricalCrossEntropy::make(output, Input::make(static_cast<uint32_t>(options.classes)))},
      {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));

  std::mt19937 generator(11);
  for (int step = 0; step < 3; step++) {
    model->trainOnBatch({idRows(generator, 256, options.vocabulary, options.tokens)},
                        {idRows(generator, 256, options.classes, 1)});
    model->updateParameters(0.001F);
  }
  std::vector<TensorPtr> rows;
  for (uint64_t r = 0; r < options.rows; r++) {
    rows.push_back(idRows(generator, 1, options.vocabulary, options.tokens));
  }

  std::printf("%llu ids -> %llu -> %llu classes, %llu tokens a row, %llu rows\n",
              static_cast<unsigned long long>(options.vocabulary),
              static_cast<unsigned long long>(options.dim),
              static_cast<unsigned long long>(options.classes),
              static_cast<unsigned long long>(options.tokens),
              static_cast<unsigned long long>(options.rows));
  std::printf("%-34s %12s\n", "explanation", "ms per row");
  // A batch's backward pass has run; its update comes after the rows.
  model->trainOnBatch({idRows(generator, 256, options.vocabulary, options.tokens)},
                      {idRows(generator, 256, options.classes, 1)});
  auto start = std::chrono::steady_clock::now();
  for (const TensorPtr& row : rows) {
    rca::explainPrediction(model, {row});
  }
  std::printf("%-34s %12.3f\n", "held (explainPrediction)",
              1000 * bench::secondsSince(start) / static_cast<double>(options.rows));
  start = std::chrono::steady_clock::now();
  for (const TensorPtr& row : rows) {
    explainThenClear(model, row);
  }
  std::printf("%-34s %12.3f\n", "training step, then clear",
              1000 * bench::secondsSince(start) / static_cast<double>(options.rows));
  std::printf("peak resident %.0f MB\n", bench::peakResidentMegabytes());
  return 0;
}
