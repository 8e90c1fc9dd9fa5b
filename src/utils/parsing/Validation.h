#pragma once

#include <cstdint>
#include <initializer_list>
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

// Refuses NaN or an infinity (a bound, width or learning rate that no
// arithmetic can use) with "Invalid parameter: <name> must be a finite
// number, found <value>.", the value written as std::to_string writes it
// ("inf", "-inf"), except that NaN reads "nan" whatever its sign bit.
void validateFinite(float value, const std::string& name);

// validateFinite for the "learning_rate" of a call that trains `epochs`
// epochs. Without an epoch no step reads the rate, so it is not refused and
// the call's other work (ids given their buckets, samples stored) goes ahead.
void validateLearningRate(float learning_rate, uint32_t epochs);

// The most bytes one array sized by a stored or configured number may take.
// No machine this runs on holds more, so a larger count is a damaged file or
// a slip in a configuration, and refusing it beats an allocation failure
// (which a sanitizer or an overcommitting kernel turns into an abort).
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 40;

// The bytes of one array of (the product of `factors`) elements of
// `element_bytes` each, or std::invalid_argument "Invalid parameter: <name>
// asks for more than 2^40 bytes." when that exceeds kMaxArrayBytes or
// overflows 64 bits: for tallying arrays that are not allocated yet.
uint64_t arrayBytes(std::initializer_list<uint64_t> factors, uint64_t element_bytes,
                    const std::string& name);

// arrayBytes, checked before the array is allocated for a size that a
// caller's option or a stored count sets: also exceptions::OutOfMemory
// (MemoryError in Python) "Invalid parameter: <name> asks for <n> bytes, more
// than the <m> bytes of memory this machine can give." when it exceeds
// util::machineMemoryBytes(), which an overcommitting kernel would otherwise
// answer by killing the process once the array is filled.
uint64_t checkedArrayBytes(std::initializer_list<uint64_t> factors, uint64_t element_bytes,
                           const std::string& name);

// Byte tallies of work not done yet, added and multiplied without wrapping:
// past 64 bits they stay at the largest count, which every memory check
// refuses as past 2^40 bytes.
uint64_t saturatingAdd(uint64_t a, uint64_t b);
uint64_t saturatingMultiply(uint64_t a, uint64_t b);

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
