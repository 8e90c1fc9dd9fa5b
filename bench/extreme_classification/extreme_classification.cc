// Sparse training of a wide softmax output, the engine's side of the
// extreme-classification comparison (run.py runs it beside the PyTorch
// peer): Input(dim) -> FullyConnected(hidden, relu) -> FullyConnected(classes,
// softmax) at the given sparsity with the autotuned DWTA sampling, trained
// with Adam by the trainer over the files generate.py writes. After every
// epoch, outside the epoch's clock, it measures precision@1 on the test split
// with every output neuron computed; with --stop-at it ends after the first
// epoch reaching that precision. Prints one JSON line: each epoch's seconds
// and precision@1, their mean samples per second, and the resident
// high-water mark after the first epoch's training (before any evaluation,
// whose all-class outputs are not training's).
//
//   bench_extreme_classification --data DIR --classes N [--dim D]
//       [--hidden H] [--epochs E] [--batch-size B] [--learning-rate X]
//       [--sparsity X] [--threads T] [--rebuild-hash-tables R]
//       [--reconstruct-hash-functions C] [--seed S] [--stop-at P]
//       [--save-model PATH] [--phase-timers 1]
//
// Threads 0 uses every core. By default the hash tables are rebuilt every
// 25 updates and get new hash functions every 100; an interval of 0 turns
// that refresh off, and 0 for both leaves the schedule to the trainer's
// autotuning from the epoch's size, which for an epoch of a few hundred
// batches rebuilds every batch or two. The seed (default 0) starts the
// library's generator and the initial weights. --save-model writes the
// trained model and its metadata file, for Python to load. --phase-timers 1
// adds each epoch's seconds per phase of training (the batch loop, the
// update and its steps, index rebuilds) to the JSON line as
// "phase_seconds", one list of [phase, seconds] per epoch; the timers read
// the clock a few times per batch.

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/BenchFlags.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/metrics/PrecisionAtK.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/train/Trainer.h"
#include "utils/PhaseTimers.h"
#include "utils/SafeFileIO.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

struct Options {
  std::string data;
  uint64_t classes = 0;
  uint64_t dim = 100000;
  uint64_t hidden = 128;
  uint64_t epochs = 2;
  uint64_t batch_size = 1024;
  double learning_rate = 0.003;
  double sparsity = 0.005;
  uint64_t threads = 0;
  uint64_t rebuild_hash_tables = 25;
  uint64_t reconstruct_hash_functions = 100;
  uint64_t seed = 0;
  double stop_at = 2.0;
  std::string save_model;
  uint64_t phase_timers = 0;
};

// One split as read: a label and the feature ids of every sample.
struct Split {
  std::vector<uint32_t> labels;
  std::vector<size_t> lengths;
  std::vector<uint32_t> features;
};

// Reads the id at the start of `text` below `bound` and advances past it
// and the spaces after it.
uint32_t readId(std::string_view& text, uint64_t bound, const char* what,
                const std::string& where) {
  uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || id >= bound) {
    throw std::runtime_error(where + ": expected a " + what + " below " + std::to_string(bound) +
                             ".");
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  return id;
}

Split readSplit(const std::string& path, const Options& options) {
  std::ifstream file = util::openInputFile(path);
  Split split;
  std::string line;
  for (uint64_t number = 1; std::getline(file, line); number++) {
    const std::string where = path + ":" + std::to_string(number);
    std::string_view text(line);
    split.labels.push_back(readId(text, options.classes, "label", where));
    size_t length = 0;
    for (; !text.empty(); length++) {
      split.features.push_back(readId(text, options.dim, "feature", where));
    }
    split.lengths.push_back(length);
  }
  if (split.labels.empty()) {
    throw std::runtime_error(path + " holds no samples.");
  }
  return split;
}

// The samples in file order, in batches of `batch_size` (the last may be
// smaller): bag-of-features inputs and one-hot labels, all of value 1.
LabeledDataset toBatches(const Split& split, const Options& options, uint64_t batch_size) {
  LabeledDataset batches;
  size_t feature_start = 0;
  for (size_t start = 0; start < split.labels.size(); start += batch_size) {
    const size_t end = std::min(split.labels.size(), start + batch_size);
    const std::vector<size_t> lengths(split.lengths.begin() + start, split.lengths.begin() + end);
    const size_t count = std::accumulate(lengths.begin(), lengths.end(), size_t{0});
    std::vector<uint32_t> features(split.features.begin() + feature_start,
                                   split.features.begin() + feature_start + count);
    feature_start += count;
    batches.first.push_back({Tensor::ragged(std::move(features), std::vector<float>(count, 1.0F),
                                            lengths, options.dim)});
    const size_t samples = end - start;
    std::vector<uint32_t> labels(split.labels.begin() + start, split.labels.begin() + end);
    batches.second.push_back({Tensor::ragged(std::move(labels), std::vector<float>(samples, 1.0F),
                                             std::vector<size_t>(samples, 1), options.classes)});
  }
  return batches;
}

// Weights and biases uniform in +-1/sqrt(input_dim), as the peer's layers
// start: the engine's own N(0, 0.01) output rows learn a class from a few
// samples far more slowly, in dense training as in sparse, and the
// comparison is about sparse training, not initialisation.
void initialiseLikePeer(FullyConnected& op, std::mt19937& generator) {
  const float bound = 1.0F / std::sqrt(static_cast<float>(op.inputDim()));
  auto draw = [&](size_t count) {
    std::vector<float> values(count);
    for (float& value : values) {
      value = random::uniformReal<float>(generator, -bound, bound);
    }
    return values;
  };
  op.setWeights(draw(static_cast<size_t>(op.dim()) * op.inputDim()).data());
  op.setBiases(draw(op.dim()).data());
}

ModelPtr buildModel(const Options& options) {
  const auto dim = static_cast<uint32_t>(options.dim);
  const auto hidden_dim = static_cast<uint32_t>(options.hidden);
  const auto classes = static_cast<uint32_t>(options.classes);
  const auto rebuild = static_cast<uint32_t>(options.rebuild_hash_tables);
  const auto reconstruct = static_cast<uint32_t>(options.reconstruct_hash_functions);

  auto hidden_op =
      FullyConnected::make(hidden_dim, dim, 1.0F, "relu", nullptr, true, rebuild, reconstruct);
  auto output_op = FullyConnected::make(classes, hidden_dim, static_cast<float>(options.sparsity),
                                        "softmax", nullptr, true, rebuild, reconstruct);
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  initialiseLikePeer(*hidden_op, generator);
  initialiseLikePeer(*output_op, generator);

  auto input = Input::make(dim);
  auto hidden = hidden_op->apply(input);
  auto output = output_op->apply(hidden);
  auto labels = Input::make(classes);
  return Model::make({input}, {output}, {CategoricalCrossEntropy::make(output, labels)}, {},
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--data", &options.data},
                     {"--classes", &options.classes},
                     {"--dim", &options.dim},
                     {"--hidden", &options.hidden},
                     {"--epochs", &options.epochs},
                     {"--batch-size", &options.batch_size},
                     {"--learning-rate", &options.learning_rate},
                     {"--sparsity", &options.sparsity},
                     {"--threads", &options.threads},
                     {"--rebuild-hash-tables", &options.rebuild_hash_tables},
                     {"--reconstruct-hash-functions", &options.reconstruct_hash_functions},
                     {"--seed", &options.seed},
                     {"--stop-at", &options.stop_at},
                     {"--save-model", &options.save_model},
                     {"--phase-timers", &options.phase_timers}});
  if (options.data.empty() || options.classes == 0 || options.epochs == 0 ||
      options.batch_size == 0) {
    std::fprintf(stderr, "%s needs --data, and --classes, --epochs and --batch-size above 0\n",
                 argv[0]);
    return 2;
  }
  if (options.threads > 0) {
    omp_set_num_threads(static_cast<int>(options.threads));
  }

  try {
    const LabeledDataset train =
        toBatches(readSplit(options.data + "/train.txt", options), options, options.batch_size);
    const LabeledDataset test =
        toBatches(readSplit(options.data + "/test.txt", options), options, options.batch_size);
    set_seed(static_cast<uint32_t>(options.seed));
    ModelPtr model = buildModel(options);

    const bool autotune =
        options.rebuild_hash_tables == 0 && options.reconstruct_hash_functions == 0;
    const metrics::MetricMap precision{
        {"precision_at_1",
         metrics::PrecisionAtK::make(model->outputs().at(0), model->labels().at(0), 1)}};
    Trainer trainer(model, std::nullopt, /* gradient_update_interval= */ 1, nullptr);
    std::vector<double> epoch_seconds;
    std::vector<double> precisions;
    nlohmann::json phase_seconds = nlohmann::json::array();
    phase_timers::enable(options.phase_timers != 0);
    double peak_rss_mb = 0.0;
    while (epoch_seconds.size() < options.epochs &&
           (precisions.empty() || precisions.back() < options.stop_at)) {
      History history = trainer.train(train, static_cast<float>(options.learning_rate), 1, {},
                                      std::nullopt, {}, std::nullopt, false, {}, autotune,
                                      /* verbose= */ false, std::nullopt, nullptr);
      epoch_seconds.push_back(history.at("epoch_times").back());
      if (options.phase_timers != 0) {
        phase_seconds.push_back(phase_timers::takeTotals());
      }
      if (precisions.empty()) {
        peak_rss_mb = bench::peakResidentMegabytes();
      }
      phase_timers::enable(false);
      history = trainer.validate(test, precision, /* use_sparsity_in_validation= */ false, false);
      phase_timers::enable(options.phase_timers != 0);
      precisions.push_back(history.at("precision_at_1").back());
    }

    const double mean_epoch_seconds =
        std::accumulate(epoch_seconds.begin(), epoch_seconds.end(), 0.0) /
        static_cast<double>(epoch_seconds.size());
    size_t samples = 0;
    for (const TensorList& batch : train.first) {
      samples += batch.at(0)->batchSize();
    }
    nlohmann::json result = {
        {"side", "kestrin"},
        {"threads", omp_get_max_threads()},
        {"seed", options.seed},
        {"sparsity", options.sparsity},
        {"epoch_seconds", epoch_seconds},
        {"precision_at_1", precisions},
        {"samples_per_second", static_cast<double>(samples) / mean_epoch_seconds},
        {"peak_rss_mb", peak_rss_mb},
    };
    if (options.phase_timers != 0) {
      result["phase_seconds"] = phase_seconds;
    }
    if (!options.save_model.empty()) {
      model->save(options.save_model, /* save_metadata= */ true);
    }
    std::printf("%s\n", result.dump().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
