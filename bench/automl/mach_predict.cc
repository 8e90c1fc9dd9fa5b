// Prediction of the auto-model's MACH backend at a fixed bucket count for a
// growing number of labels: batch prediction in rows per second, the
// latency of one-row predictions (p50, p99), and, apart from the forward
// pass, the decoding of a batch's output per row with the candidate labels
// it scores. The model is untrained (its weights do not change the work)
// and every label is indexed up front. Decoding reads only the labels of
// each row's num_buckets_to_eval best buckets, never the whole label set:
// the label count enters only through the labels per bucket.
//
//   bench_mach_predict [--buckets B] [--hashes H] [--embedding D]
//                      [--hash_range R] [--batch N] [--batches K]
//                      [--single S] [--max_labels L] [--seed X]
//
// Label counts are 10^4, 10^5 and 10^6 (up to --max_labels). Threads come
// from OMP_NUM_THREADS.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "automl/pax/mach/MachDecoding.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/types/DataTypes.h"
#include "common/BenchFlags.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::automl;
using namespace kestrin::automl::pax;

namespace {

struct Settings {
  uint64_t buckets = 20000;
  uint64_t hashes = 7;
  uint64_t embedding = 256;
  uint64_t hash_range = 100000;
  uint64_t batch = 256;
  uint64_t batches = 8;
  uint64_t single = 300;
  uint64_t max_labels = 1000000;
  uint64_t seed = 7;
};

std::unique_ptr<PAXMach> backendWith(const Settings& settings, uint64_t labels) {
  auto target = std::make_shared<CategoricalDataType>(labels, "int", std::nullopt, nullptr);
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>("words", "none", true)},
                           {"id", target}};
  TabularOptions tabular;
  tabular.feature_hash_range = settings.hash_range;
  ArgumentMap options;
  options.set("extreme_output_dim", static_cast<uint32_t>(settings.buckets));
  options.set("extreme_num_hashes", static_cast<uint32_t>(settings.hashes));
  options.set("embedding_dimension", static_cast<uint32_t>(settings.embedding));
  auto backend = std::make_unique<PAXMach>(types, UserTemporalRelationships{}, "id", target,
                                           tabular, std::nullopt, options);
  std::unordered_set<uint32_t> ids;
  ids.reserve(labels);
  for (uint32_t id = 0; id < labels; id++) {
    ids.insert(id);
  }
  backend->machIndex()->insertNewEntities(ids);
  return backend;
}

// Queries of eight words from a vocabulary of 5000.
MapInputBatch queries(std::mt19937& generator, uint64_t rows) {
  MapInputBatch batch;
  for (uint64_t row = 0; row < rows; row++) {
    std::string text;
    for (int word = 0; word < 8; word++) {
      text += "w" + std::to_string(random::uniformInt<uint32_t>(generator, 0, 4999)) + " ";
    }
    batch.push_back({{"text", text}});
  }
  return batch;
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto position = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[position];
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bench::parseFlags(argc, argv,
                    {{"--buckets", &settings.buckets},
                     {"--hashes", &settings.hashes},
                     {"--embedding", &settings.embedding},
                     {"--hash_range", &settings.hash_range},
                     {"--batch", &settings.batch},
                     {"--batches", &settings.batches},
                     {"--single", &settings.single},
                     {"--max_labels", &settings.max_labels},
                     {"--seed", &settings.seed}});
  std::mt19937 generator(static_cast<uint32_t>(settings.seed));
  const std::vector<MapInputBatch> batches = [&] {
    std::vector<MapInputBatch> all;
    for (uint64_t b = 0; b < settings.batches; b++) {
      all.push_back(queries(generator, settings.batch));
    }
    return all;
  }();
  const MapInputBatch singles = queries(generator, settings.single);

  std::printf(
      "buckets %llu, hashes %llu, embedding %llu, num_buckets_to_eval 25, top_k 5, dense "
      "output, %d threads\n\n",
      static_cast<unsigned long long>(settings.buckets),
      static_cast<unsigned long long>(settings.hashes),
      static_cast<unsigned long long>(settings.embedding), omp_get_max_threads());
  std::printf(
      "| labels | labels per bucket | candidates per row | decoding us per row | predictBatch "
      "rows/s | predict p50 ms | predict p99 ms |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (uint64_t labels = 10000; labels <= settings.max_labels; labels *= 10) {
    auto backend = backendWith(settings, labels);
    backend->predictBatch(batches.front(), false, false, std::nullopt, {});

    auto start = std::chrono::steady_clock::now();
    for (const auto& batch : batches) {
      backend->predictBatch(batch, false, false, std::nullopt, {});
    }
    const double rows_per_second =
        static_cast<double>(settings.batch * settings.batches) / bench::secondsSince(start);

    const dataset::mach::MachIndex& index = *backend->machIndex();
    vorn::TensorPtr output =
        backend->model()
            ->forward(backend->featurizer()->featurizeInputBatch(batches.front()), false)
            .front();
    start = std::chrono::steady_clock::now();
    decodeRows(*output, index, 5, 25);
    const double decode_us = bench::secondsSince(start) * 1e6 / static_cast<double>(settings.batch);
    size_t candidates = 0;
    for (size_t row = 0; row < output->batchSize(); row++) {
      candidates += index.candidateEntities(output->getVector(row), 25).size();
    }

    std::vector<double> milliseconds;
    for (const auto& row : singles) {
      start = std::chrono::steady_clock::now();
      backend->predict(row, false, false, std::nullopt, {});
      milliseconds.push_back(bench::secondsSince(start) * 1000.0);
    }
    std::printf(
        "| %llu | %.1f | %.0f | %.1f | %.0f | %.3f | %.3f |\n",
        static_cast<unsigned long long>(labels),
        static_cast<double>(labels * settings.hashes) / static_cast<double>(settings.buckets),
        static_cast<double>(candidates) / static_cast<double>(output->batchSize()), decode_us,
        rows_per_second, percentile(milliseconds, 0.5), percentile(milliseconds, 0.99));
  }
  return 0;
}
