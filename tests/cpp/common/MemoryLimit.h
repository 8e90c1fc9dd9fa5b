#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "utils/Exceptions.h"

namespace kestrin::testing {

// Address-space limits cannot hold a sanitizer's shadow memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryLimitsWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryLimitsWork = false;
#else
constexpr bool kMemoryLimitsWork = true;
#endif
#else
constexpr bool kMemoryLimitsWork = true;
#endif

// Runs `body` in a forked child whose address space may grow by at most
// `extra_bytes`. Succeeds when the body returns or throws anything but
// std::bad_alloc; fails when it runs out of memory or dies. Only the forking
// thread lives on in the child, so the body must not start parallel work.
inline ::testing::AssertionResult runsWithinMemory(size_t extra_bytes,
                                                   const std::function<void()>& body) {
  pid_t child = fork();
  if (child == 0) {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extra_bytes;
    rlimit bounds{limit, limit};
    setrlimit(RLIMIT_AS, &bounds);
    try {
      body();
    } catch (const std::bad_alloc&) {
      _exit(3);
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "ran out of memory" : "died");
}

// As runsWithinMemory, for a body the memory check must refuse: succeeds
// only when it throws exceptions::OutOfMemory whose message starts with
// `message_start`, before the limit is reached.
inline ::testing::AssertionResult refusedWithinMemory(size_t extra_bytes,
                                                      const std::function<void()>& body,
                                                      const std::string& message_start) {
  return runsWithinMemory(extra_bytes, [&] {
    try {
      body();
    } catch (const exceptions::OutOfMemory& error) {
      if (std::string_view(error.what()).starts_with(message_start)) {
        return;
      }
    } catch (...) {
      // Any other failure is not the refusal asked for; runsWithinMemory
      // would count it as a success.
    }
    std::abort();
  });
}

}  // namespace kestrin::testing
