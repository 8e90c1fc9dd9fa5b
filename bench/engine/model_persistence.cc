// Save, checkpoint and load of a model: seconds, file size and throughput,
// for a model of one Embedding of input_dim x dim weights (with optimiser
// state after one training step, which a checkpoint writes too).
//
//   bench_model_persistence [--input-dim N] [--dim D] [--repeats R]
//
// Defaults: 100000 x 128 weights, each measurement the best of 3 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/BenchFlags.h"
#include "engine/Model.h"
#include "engine/loss/ExternalLoss.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/optimizers/AdamFactory.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

// Builds one trained model in memory, then times writing it to a temporary file and reading it
// back, first as a plain save and then as a checkpoint. Each timing goes through bestOf, and
// report turns it into a printed line. Both rounds share one path, so a load reads the file that
// its own round has just written, and the file must exist before its size is taken.
struct Options {
  uint64_t input_dim = 100000;
  uint64_t dim = 128;
  uint64_t repeats = 3;
};

// Trains on a single sample whose three active tokens are ids 0, 1 and 2, each of value 1, so
// input_dim has to be at least 3.
ModelPtr trainedModel(const Options& options) {
  auto tokens = Input::make(options.input_dim);
  auto output = Embedding::make(options.dim, options.input_dim, "linear", true)->apply({tokens});
  auto model =
      Model::make({tokens}, {output}, {ExternalLoss::make(output, Input::make(options.dim))}, {},
                  AdamFactory::make(0.9F, 0.999F, 1e-7F));
  std::vector<uint32_t> ids = {0, 1, 2};
  std::vector<float> values = {1, 1, 1};
  // These go in where labels would: the loss is given the output's gradient directly, 0.01 in
  // every dimension.
  std::vector<float> gradients(options.dim, 0.01F);
  model->trainOnBatch(
      {Tensor::fromArray(ids.data(), values.data(), 1, options.input_dim, 3, false)},
      {Tensor::fromArray(nullptr, gradients.data(), 1, options.dim, options.dim, false)});
  model->updateParameters(0.001F);
  return model;
}

// Takes the minimum, not the mean, since disturbance from the rest of the system only adds time.
// With zero repeats the starting 1e30 comes back.
double bestOf(uint64_t repeats, const std::function<void()>& run) {
  double best = 1e30;
  for (uint64_t i = 0; i < repeats; i++) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, bench::secondsSince(start));
  }
  return best;
}

// MB means 10^6 bytes: 51200000 bytes in 0.1 s print as 51.2 MB and 512 MB/s.
void report(const char* what, double seconds, uintmax_t bytes) {
  std::printf("%-20s %8.3f s  %8.1f MB  %7.0f MB/s\n", what, seconds, bytes / 1e6,
              bytes / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--input-dim", &options.input_dim},
                     {"--dim", &options.dim},
                     {"--repeats", &options.repeats}});
  ModelPtr model = trainedModel(options);
  std::printf("model of %llu parameters\n", static_cast<unsigned long long>(model->numParams()));

  // The process id in the name keeps benchmarks running at the same time from overwriting each
  // other's file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kestrin_bench_model_" + std::to_string(::getpid())))
                         .string();
  for (bool with_optimizer : {false, true}) {
    double save = bestOf(options.repeats, [&] {
      with_optimizer ? model->checkpoint(path, false) : model->save(path, false);
    });
    uintmax_t bytes = std::filesystem::file_size(path);
    // The loaded model is a temporary dropped within the lambda, so letting go of it counts
    // towards the load time.
    double load = bestOf(options.repeats, [&] { Model::load(path); });
    report(with_optimizer ? "checkpoint" : "save", save, bytes);
    report(with_optimizer ? "load of checkpoint" : "load of save", load, bytes);
  }
  std::filesystem::remove(path);
  return 0;
}
