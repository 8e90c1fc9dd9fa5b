/*
 * Checks that throw before a bad parameter reaches arithmetic or an allocation. The scalar checks
 * return nothing, while the size helpers return the number they computed. Array sizes go through
 * an overflow-checked product with a fixed ceiling, and the stricter variant then compares large
 * results with the machine's memory. The saturating helpers never throw and leave the refusal to a
 * later check.
 */
#include "utils/parsing/Validation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/Exceptions.h"
#include "utils/MachineMemory.h"

namespace kestrin::util {

void validateProbability(float value, const std::string& name) {
  // Negating the accepted range also refuses NaN, which fails every comparison; `value < 0 ||
  // value > 1` would let it through.
  if (!(value >= 0 && value <= 1)) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be between 0 and 1.0.");
  }
}

void validateGreaterThanZero(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be greater than 0.");
  }
}

void validatePositive(double value, const std::string& name) {
  // Negated for NaN's sake here too.
  if (!(value > 0)) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be greater than 0.");
  }
}

namespace {

constexpr uint64_t kAlwaysAvailableBytes = uint64_t{64} << 20;

// 0/0 is negative NaN on this platform; the sign says nothing to a caller.
std::string written(float value) { return std::isnan(value) ? "nan" : std::to_string(value); }

}  // namespace

void validateFinite(float value, const std::string& name) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be a finite number, found " +
                                written(value) + ".");
  }
}

void validateLearningRate(float learning_rate, uint32_t epochs) {
  if (epochs > 0) {
    validateFinite(learning_rate, "learning_rate");
  }
}

uint64_t arrayBytes(std::initializer_list<uint64_t> factors, uint64_t element_bytes,
                    const std::string& name) {
  // An empty array is empty however large its other factors are.
  if (element_bytes == 0 || std::find(factors.begin(), factors.end(), 0) != factors.end()) {
    return 0;
  }
  // No factor is 0, so the product only grows and the first step past the
  // limit decides.
  uint64_t bytes = 1;
  auto grow = [&](uint64_t factor) {
    // Overflow is tested first because the builtin stores the wrapped product, which could fall
    // below the limit. The limit itself is allowed: 4-byte elements with factors 2^20 and 2^18
    // make exactly 2^40 and pass, and doubling a factor throws.
    if (__builtin_mul_overflow(bytes, factor, &bytes) || bytes > kMaxArrayBytes) {
      throw std::invalid_argument("Invalid parameter: " + name + " asks for more than 2^40 bytes.");
    }
  };
  grow(element_bytes);
  for (uint64_t factor : factors) {
    grow(factor);
  }
  return bytes;
}

uint64_t checkedArrayBytes(std::initializer_list<uint64_t> factors, uint64_t element_bytes,
                           const std::string& name) {
  // Sizes past the fixed ceiling throw std::invalid_argument here, so the out-of-memory error
  // below concerns only sizes up to 2^40 bytes.
  const uint64_t bytes = arrayBytes(factors, element_bytes, name);
  // Reading the machine's memory costs system calls and a file; arrays this
  // small fit anywhere this runs.
  if (bytes > kAlwaysAvailableBytes) {
    const uint64_t available = machineMemoryBytes();
    if (bytes > available) {
      throw exceptions::OutOfMemory("Invalid parameter: " + name + " asks for " +
                                    std::to_string(bytes) + " bytes, more than the " +
                                    std::to_string(available) +
                                    " bytes of memory this machine can give.");
    }
  }
  return bytes;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // On overflow `sum` holds the wrapped value, which is discarded for the maximum.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint32_t checkedNarrow(uint64_t value, const std::string& name) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be less than 2^32.");
  }
  return static_cast<uint32_t>(value);
}

uint32_t checkedProduct(uint32_t a, uint32_t b, const std::string& name) {
  // Widened before multiplying, since two 32-bit factors always fit in 64 bits: 65536 * 65536
  // arrives as 2^32 and is refused, where a 32-bit product would wrap to 0.
  return checkedNarrow(uint64_t(a) * b, name);
}

}  // namespace kestrin::util
