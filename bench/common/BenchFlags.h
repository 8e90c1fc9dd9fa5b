#pragma once

// Flag parsing and timing shared by the benchmark programs.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrin::bench {

using Flag = std::pair<std::string_view, uint64_t*>;

// Reads "--name value" pairs into the named fields, which keep their
// defaults when absent; any other argument prints the usage and exits.
inline void parseFlags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; i += 2) {
    bool known = false;
    for (const auto& [name, value] : flags) {
      if (i + 1 < argc && argv[i] == name) {
        *value = std::strtoull(argv[i + 1], nullptr, 10);
        known = true;
      }
    }
    if (!known) {
      std::string usage;
      for (const auto& flag : flags) {
        usage += " [" + std::string(flag.first) + " N]";
      }
      std::fprintf(stderr, "usage: %s%s\n", argv[0], usage.c_str());
      std::exit(2);
    }
  }
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kestrin::bench
