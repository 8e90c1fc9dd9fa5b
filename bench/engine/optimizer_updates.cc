// Time of the optimiser updates that end a batch: a dense update of a whole
// rows x cols weight array, and a row update that touches only the rows a
// sparse layer marked, for Adam and SGD.
//
//   bench_optimizer_updates [--rows R] [--cols C] [--marked-percent P] [--repeats N]
//
// Defaults: 100000 x 128 weights, 1 percent of the rows marked, 20 repeats.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/BitVector.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/SGDFactory.h"
#include "utils/random/Random.h"

using namespace kestrin;
using namespace kestrin::vorn;

namespace {

// Times optimiser updates on plain float arrays, with no model around them. For each optimiser,
// run measures dense updates, then the gradient refill alone, then row updates, and prints one
// line. The weights, gradients and optimiser state left by the dense loop carry over into the row
// loop, while the step numbers start again at 1.
struct Options {
  size_t rows = 100000;
  size_t cols = 128;
  double marked_percent = 1.0;
  int repeats = 20;
};

// Reads the arguments as pairs of flag and value, so a last argument without a partner is not
// looked at. An unknown flag prints the usage and exits with 2; text that is no number is read as
// 0.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--rows") {
      options.rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--cols") {
      options.cols = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--marked-percent") {
      options.marked_percent = std::strtod(argv[i + 1], nullptr);
    } else if (flag == "--repeats") {
      options.repeats = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rows R] [--cols C] [--marked-percent P] "
                   "[--repeats N]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return options;
}

// Reads the clock once around the whole loop and divides, so that its resolution matters little
// even for short updates; repeats must be above 0. Steps count from 1 because Adam's usual bias
// correction divides by 1 - beta^step, which is zero at step 0.
template <class Update>
double averageMilliseconds(int repeats, Update&& update) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; i++) {
    update(static_cast<uint32_t>(i + 1));
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / repeats;
}

void run(const char* name, const OptimizerFactory& factory, const Options& options) {
  size_t elements = options.rows * options.cols;
  std::vector<float> params(elements, 0.0F);
  std::vector<float> grads(elements, 0.0F);
  // A fixed seed, local to each call, gives both optimisers the same sequence of marked rows.
  std::mt19937 generator(17);
  auto optimizer = factory.makeOptimizer(options.rows, options.cols);

  double dense = averageMilliseconds(options.repeats, [&](uint32_t step) {
    // Each update starts from the same gradients, whatever the one before left in the array. The
    // cost of this fill is measured separately below and subtracted from the dense time.
    std::fill(grads.begin(), grads.end(), 0.01F);
    optimizer->updateDense(params, grads, step, 0.001F);
  });
  double fill = averageMilliseconds(
      options.repeats, [&](uint32_t) { std::fill(grads.begin(), grads.end(), 0.01F); });

  // The cast rounds down: 1 percent of 100000 rows is 1000, and of 50 rows it is 0.
  size_t marked = static_cast<size_t>(options.rows * options.marked_percent / 100);
  BitVector rows(options.rows);
  double sparse = averageMilliseconds(options.repeats, [&](uint32_t step) {
    // Rows are drawn with replacement, so one drawn twice is marked once and the distinct rows can
    // be slightly fewer than `marked`. The drawing is part of the row time.
    for (size_t i = 0; i < marked; i++) {
      rows.set(random::uniformInt<size_t>(generator, 0, options.rows - 1));
    }
    optimizer->updateSparseRows(params, grads, rows, step, true, 0.001F);
  });

  // Elements per millisecond divided by 1e6 are Gfloat/s: 12800000 elements in 3.2 ms give 4.00.
  std::printf("%-5s dense %8.3f ms (%.2f Gfloat/s)   rows %8.3f ms (%zu of %zu rows marked)\n",
              name, dense - fill, elements / (dense - fill) / 1e6, sparse, marked, options.rows);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  std::printf("%zu x %zu parameters\n", options.rows, options.cols);
  run("Adam", AdamFactory(0.9F, 0.999F, 1e-7F), options);
  run("SGD", SGDFactory(1.0F), options);
  return 0;
}
