#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kestrin::bench {

// The number after `name` on the command line, or `fallback`.
inline size_t flag(int argc, char** argv, const char* name, size_t fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) {
      return std::stoul(argv[i + 1]);
    }
  }
  return fallback;
}

}  // namespace kestrin::bench
