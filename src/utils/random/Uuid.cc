/*
 * Builds hexadecimal strings from a generator of its own, apart from the global one, so set_seed
 * does not make identifiers repeat.
 */
#include "utils/random/Uuid.h"

#include <mutex>
#include <random>

#include "utils/random/Random.h"

namespace kestrin::uuid {

std::string getRandomHexString(uint32_t n) {
  static constexpr char alphabet[] = "0123456789ABCDEF";
  static std::mt19937 generator(std::random_device{}());
  static std::mutex generator_mutex;

  std::lock_guard lock(generator_mutex);
  std::string hex;
  // Widened before doubling, so a large n cannot wrap in 32 bits.
  hex.reserve(2 * size_t{n});
  for (size_t i = 0; i < 2 * size_t{n}; i++) {
    hex.push_back(alphabet[random::uniformInt<int>(generator, 0, 15)]);
  }
  return hex;
}

const std::string instanceUuid = getRandomHexString(16);

}  // namespace kestrin::uuid
