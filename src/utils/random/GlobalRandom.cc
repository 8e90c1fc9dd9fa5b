/*
 * Keeps one MT19937 for the whole process behind a mutex, so reseeding and drawing from several
 * threads never see a half-written state.
 */
#include "utils/random/GlobalRandom.h"

#include <ctime>
#include <mutex>
#include <random>

namespace kestrin {

namespace {

std::mutex generator_mutex;
std::mt19937 generator(static_cast<uint32_t>(std::time(nullptr)));

}  // namespace

void set_seed(uint32_t seed) {
  std::lock_guard lock(generator_mutex);
  generator = std::mt19937(seed);
}

namespace global_random {

uint32_t nextSeed() {
  std::lock_guard lock(generator_mutex);
  return generator();
}

}  // namespace global_random
}  // namespace kestrin
