// The classification head of the older MACH backend against the model's
// dense forward pass, which it replaces while documents are introduced:
// rows per second for batches of cold-start rows at 4000 and 50000 outputs
// (the bucket counts of 100000 labels and of the quorra preset). The head
// turns the per-row matrix-vector products of the output layer into one
// matrix-matrix product per batch. The model is untrained (its weights do
// not change the work).
//
//   bench_classification_head [--embedding D] [--hash_range R] [--batch N]
//                             [--batches K] [--ids I] [--seed X]
//
// Threads come from OMP_NUM_THREADS.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "automl/pax/ClassificationHead.h"
#include "automl/pax/ModelConstruction.h"
#include "common/BenchFlags.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::automl::pax;

namespace {

struct Settings {
  uint64_t embedding = 512;
  uint64_t hash_range = 100000;
  uint64_t batch = 2048;
  uint64_t batches = 4;
  uint64_t ids = 30;
  uint64_t seed = 7;
};

// Rows of `ids` hashed features, value 1 each, as text rows featurize.
vorn::TensorList rows(std::mt19937& generator, const Settings& settings) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<size_t> lens(settings.batch, settings.ids);
  for (uint64_t i = 0; i < settings.batch * settings.ids; i++) {
    ids.push_back(random::uniformInt<uint32_t>(generator, 0, settings.hash_range - 1));
    values.push_back(1.0F);
  }
  return {vorn::Tensor::ragged(std::move(ids), std::move(values), lens, settings.hash_range)};
}

template <class Score>
double rowsPerSecond(const std::vector<vorn::TensorList>& batches, const Settings& settings,
                     Score score) {
  score(batches.front());
  auto start = std::chrono::steady_clock::now();
  for (const auto& batch : batches) {
    score(batch);
  }
  return static_cast<double>(settings.batch * batches.size()) / bench::secondsSince(start);
}

float largestDifference(const vorn::Tensor& a, const vorn::Tensor& b) {
  float largest = 0;
  for (size_t row = 0; row < a.batchSize(); row++) {
    const VornVector& x = a.getVector(row);
    const VornVector& y = b.getVector(row);
    for (uint32_t j = 0; j < x.len; j++) {
      largest = std::max(largest, std::abs(x.activations[j] - y.activations[j]));
    }
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bench::parseFlags(argc, argv,
                    {{"--embedding", &settings.embedding},
                     {"--hash_range", &settings.hash_range},
                     {"--batch", &settings.batch},
                     {"--batches", &settings.batches},
                     {"--ids", &settings.ids},
                     {"--seed", &settings.seed}});
  std::mt19937 generator(static_cast<uint32_t>(settings.seed));
  std::vector<vorn::TensorList> batches;
  for (uint64_t b = 0; b < settings.batches; b++) {
    batches.push_back(rows(generator, settings));
  }

  std::printf("embedding %llu (tanh), %llu ids per row, batches of %llu rows, %d threads\n\n",
              static_cast<unsigned long long>(settings.embedding),
              static_cast<unsigned long long>(settings.ids),
              static_cast<unsigned long long>(settings.batch), omp_get_max_threads());
  std::printf("| outputs | forward pass rows/s | head rows/s | speed-up | largest difference |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  for (uint32_t outputs : {4000U, 50000U}) {
    auto model = utils::defaultModel(
        static_cast<uint32_t>(settings.hash_range), static_cast<uint32_t>(settings.embedding),
        outputs, /* use_sigmoid_bce= */ true, /* use_tanh= */ true, /* hidden_bias= */ true,
        /* output_bias= */ true, /* extra_label= */ true, /* normalize_embeddings= */ false);
    auto head = ClassificationHead::fromModel(model);
    if (!head) {
      std::fprintf(stderr, "the default model got no head\n");
      return 1;
    }
    const double forward = rowsPerSecond(batches, settings, [&](const vorn::TensorList& inputs) {
      model->forward(inputs, /* use_sparsity= */ false);
    });
    const double headed = rowsPerSecond(
        batches, settings, [&](const vorn::TensorList& inputs) { head->forward(inputs); });
    const float difference = largestDifference(*model->forward(batches.front(), false).at(0),
                                               *head->forward(batches.front()));
    std::printf("| %u | %.0f | %.0f | %.1fx | %.1e |\n", outputs, forward, headed, headed / forward,
                static_cast<double>(difference));
  }
  return 0;
}
