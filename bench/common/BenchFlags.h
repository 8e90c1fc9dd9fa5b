#pragma once

// Flag parsing, timing and the memory high-water mark shared by the
// benchmark programs.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrin::bench {

// A flag's field: a count, a real number or a text such as a path.
using Flag = std::pair<std::string_view, std::variant<uint64_t*, double*, std::string*>>;

// Reads "--name value" pairs into the named fields, which keep their
// defaults when absent; any other argument prints the usage and exits.
inline void parseFlags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; i += 2) {
    bool known = false;
    for (const auto& [name, field] : flags) {
      if (i + 1 < argc && argv[i] == name) {
        const char* text = argv[i + 1];
        if (auto* count = std::get_if<uint64_t*>(&field)) {
          **count = std::strtoull(text, nullptr, 10);
        } else if (auto* real = std::get_if<double*>(&field)) {
          **real = std::strtod(text, nullptr);
        } else {
          *std::get<std::string*>(field) = text;
        }
        known = true;
      }
    }
    if (!known) {
      std::string usage;
      for (const auto& [name, field] : flags) {
        const char* placeholder = std::holds_alternative<uint64_t*>(field) ? "N"
                                  : std::holds_alternative<double*>(field) ? "X"
                                                                           : "TEXT";
        usage += " [" + std::string(name) + " " + placeholder + "]";
      }
      std::fprintf(stderr, "usage: %s%s\n", argv[0], usage.c_str());
      std::exit(2);
    }
  }
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's resident high-water mark so far.
inline double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace kestrin::bench
