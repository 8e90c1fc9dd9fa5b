#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrin::util {

// Refuses a probability below 0, above 1 or NaN with
// "Invalid parameter: <name> must be between 0 and 1.0.".
void validateProbability(float value, const std::string& name);

// Refuses a count, size or width of 0 where it enters, with
// "Invalid parameter: <name> must be greater than 0.".
void validateGreaterThanZero(uint64_t value, const std::string& name);

// Refuses a real or signed size that is not above 0, NaN included, with the
// same message.
void validatePositive(double value, const std::string& name);

// Refuses NaN, an infinity or a negative value (a learning rate that cannot
// train) with "Invalid parameter: <name> must be a finite number >= 0, found
// <value>.", the value written as std::to_string writes it ("-1.000000",
// "inf", "-inf"), except that NaN reads "nan" whatever its sign bit.
void validateFiniteNonNegative(float value, const std::string& name);

// The product of two sizes that must fit in 32 bits (a count of bins, the
// length of a table indexed in 32-bit arithmetic), or throws
// "Invalid parameter: <name> must be less than 2^32.".
uint32_t checkedProduct(uint32_t a, uint32_t b, const std::string& name);

// `value` as a 32-bit size (a modulus or dimension that 32-bit arithmetic
// uses), or throws "Invalid parameter: <name> must be less than 2^32.".
uint32_t checkedNarrow(uint64_t value, const std::string& name);

// The pointer itself, or std::invalid_argument `message` when it is null: for
// members an object cannot work without, refused where they enter (a
// constructor argument or a stored pointer being read).
template <class T>
std::shared_ptr<T> requireNonNull(std::shared_ptr<T> pointer, const char* message) {
  if (!pointer) {
    throw std::invalid_argument(message);
  }
  return pointer;
}

}  // namespace kestrin::util
