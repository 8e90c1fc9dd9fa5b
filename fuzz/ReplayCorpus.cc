// Replays the regression corpus through the harness bodies, without a
// fuzzing engine, so the ordinary test run guards every input that ever
// crashed: fuzz/corpus/<harness>/<file>. Each harness's valid inputs must
// load as well, or a harness that refuses everything would pass unnoticed.
// A crash or sanitizer report fails the test by itself.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzTarget.h"
#include "Seeds.h"

namespace {

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

}  // namespace

int main(int argc, char** argv) {
  namespace fuzz = kestrin::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (const auto& [name, inputs] : fuzz::validInputs()) {
    if (!fuzz::targets().contains(name)) {
      std::fprintf(stderr, "seeds for unknown harness %s\n", name.c_str());
      failures++;
    }
    for (size_t i = 0; i < inputs.size(); i++) {
      try {
        fuzz::targets().at(name)(inputs[i]);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s refuses its valid input %zu: %s\n", name.c_str(), i, error.what());
        failures++;
      }
    }
  }
  size_t replayed = 0;
  for (const auto& directory : std::filesystem::directory_iterator(argv[1])) {
    const std::string name = directory.path().filename().string();
    if (!fuzz::targets().contains(name)) {
      std::fprintf(stderr, "corpus folder %s names no harness\n", name.c_str());
      failures++;
      continue;
    }
    for (const auto& file : std::filesystem::directory_iterator(directory.path())) {
      fuzz::runTarget(name, contentsOf(file.path()));
      replayed++;
    }
  }
  std::printf("replayed %zu corpus files through %zu harnesses\n", replayed,
              fuzz::targets().size());
  return failures == 0 ? 0 : 1;
}
