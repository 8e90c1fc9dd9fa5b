#include "utils/MachineMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace kestrin::util {

namespace {

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// MemAvailable (what the kernel can hand out without swapping, caches it may
// drop included) plus SwapFree, from /proc/meminfo in kB.
uint64_t availableMemoryBytes() {
  std::ifstream meminfo("/proc/meminfo");
  uint64_t available_kb = 0;
  uint64_t swap_kb = 0;
  bool found = false;
  // A line at a time: some lines (the HugePages counts) carry no unit.
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t value = 0;
    if (!(fields >> key >> value)) {
      continue;
    }
    if (key == "MemAvailable:") {
      available_kb = value;
      found = true;
    } else if (key == "SwapFree:") {
      swap_kb = value;
    }
  }
  if (!found) {
    return std::numeric_limits<uint64_t>::max();
  }
  return (available_kb + swap_kb) * 1024;
}

// What the address-space limit leaves beside what the process already maps.
uint64_t addressSpaceLeftBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  uint64_t mapped_pages = 0;
  std::ifstream("/proc/self/statm") >> mapped_pages;
  const uint64_t mapped = mapped_pages * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  const auto allowed = static_cast<uint64_t>(limit.rlim_cur);
  return allowed > mapped ? allowed - mapped : 0;
}

}  // namespace

uint64_t machineMemoryBytes() {
  return std::min({physicalMemoryBytes(), availableMemoryBytes(), addressSpaceLeftBytes()});
}

}  // namespace kestrin::util
