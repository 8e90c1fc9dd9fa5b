// Writes every harness's valid inputs as fuzzing seeds:
// fuzz_seeds DIR makes DIR/<harness>/seed_<n>.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const auto& [name, inputs] : kestrin::fuzz::validInputs()) {
    std::filesystem::path directory = std::filesystem::path(argv[1]) / name;
    // Makes DIR too if needed; on a rerun, old seeds numbered past the new count stay.
    std::filesystem::create_directories(directory);
    for (size_t i = 0; i < inputs.size(); i++) {
      // Binary mode keeps newline bytes as they are, and the temporary stream closes its file when
      // the statement ends.
      std::ofstream(directory / ("seed_" + std::to_string(i)), std::ios::binary) << inputs[i];
    }
  }
  return 0;
}
