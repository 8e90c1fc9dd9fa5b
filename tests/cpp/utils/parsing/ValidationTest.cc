/*
 * Tests the checks that guard numeric parameters and array sizes before they are used. Values at
 * the edge of the accepted range must pass, and values just outside must throw with a message that
 * names the parameter. The range checks throw std::invalid_argument; a size within the fixed cap
 * but beyond what the machine can give throws OutOfMemory instead, which is tried under an
 * address-space limit.
 */
#include "utils/parsing/Validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/MemoryLimit.h"
#include "utils/Exceptions.h"

namespace kestrin::util {
namespace {

TEST(ValidateProbability, AcceptsTheClosedUnitInterval) {
  for (float probability : {0.0F, 0.5F, 1.0F}) {
    EXPECT_NO_THROW(validateProbability(probability, "p"));
  }
  for (float probability : {-0.001F, 1.001F}) {
    try {
      validateProbability(probability, "drop_rate");
      FAIL() << "expected std::invalid_argument for " << probability;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid parameter: drop_rate must be between 0 and 1.0.");
    }
  }
}

TEST(ValidateGreaterThanZero, RefusesOnlyZero) {
  EXPECT_NO_THROW(validateGreaterThanZero(1, "batch_size"));
  EXPECT_NO_THROW(validateGreaterThanZero(UINT64_MAX, "batch_size"));
  try {
    validateGreaterThanZero(0, "batch_size");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid parameter: batch_size must be greater than 0.");
  }
}

TEST(ValidatePositive, RefusesZeroNegativesAndNaN) {
  for (double value : {1e-30, 0.5, 1e30}) {
    EXPECT_NO_THROW(validatePositive(value, "binsize"));
  }
  // Negative zero compares equal to zero. NaN fails every ordered comparison, so a check written
  // as "value <= 0" would let it through.
  for (double value : {0.0, -0.0, -1.0, std::nan("")}) {
    try {
      validatePositive(value, "binsize");
      FAIL() << "expected std::invalid_argument for " << value;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid parameter: binsize must be greater than 0.");
    }
  }
}

TEST(ValidateFinite, RefusesNaNAndInfinitiesOnly) {
  // 1e-45F rounds to the smallest subnormal float and 3.4e38F lies just below the largest finite
  // one; both are finite.
  for (float value : {-3.4e38F, -1.0F, 0.0F, 1e-45F, 3.4e38F}) {
    EXPECT_NO_THROW(validateFinite(value, "min"));
  }
  // A NaN with its sign bit set must still be written "nan", though some C libraries print it as
  // "-nan". The sign of an infinity is kept.
  const std::pair<float, const char*> refused[] = {
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "nan"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, written] : refused) {
    try {
      validateFinite(value, "min");
      FAIL() << "expected std::invalid_argument for " << value;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(
          std::string(error.what()),
          std::string("Invalid parameter: min must be a finite number, found ") + written + ".");
    }
  }
}

TEST(CheckedArrayBytes, RefusesArraysPast2To40BytesOrPast64Bits) {
  // The result is the product of the factors times the element size: 2^20 * 16 * 4 = 2^26.
  EXPECT_EQ(checkedArrayBytes({uint64_t{1} << 20, 16}, 4, "block"), uint64_t{1} << 26);
  EXPECT_EQ(checkedArrayBytes({3, 5}, 4, "block"), 60u);
  // Nothing to allocate, however large the other factors.
  EXPECT_EQ(checkedArrayBytes({UINT64_MAX, 0, UINT64_MAX}, 4, "block"), 0u);
  // Without factors the product is 1, which leaves the size of one element.
  EXPECT_EQ(checkedArrayBytes({}, 8, "block"), 8u);
  // With 4-byte elements the first entry comes to 2^40 + 4 bytes, just past the cap, and the last
  // to 2^43. The entries that overflow 64 bits must be caught before the wrapped product is
  // compared with the cap.
  const std::initializer_list<uint64_t> refused[] = {
      {(uint64_t{1} << 38) + 1},
      {uint64_t{1} << 32, uint64_t{1} << 32},  // wraps to 0 in 64 bits
      {UINT64_MAX},
      {uint64_t{1} << 20, uint64_t{1} << 20, 2},
  };
  for (const auto& factors : refused) {
    try {
      checkedArrayBytes(factors, 4, "log_embedding_block_size");
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "Invalid parameter: log_embedding_block_size asks for more than 2^40 bytes.");
    }
  }
}

// An array the machine cannot give, within 2^40 bytes, is refused as out of
// memory before anything is allocated; an address-space limit counts too.
TEST(CheckedArrayBytes, RefusesArraysLargerThanTheMachineCanGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // 256 MiB, written in bytes.
  constexpr uint64_t kLimit = uint64_t{256} << 20;
  EXPECT_TRUE(kestrin::testing::runsWithinMemory(kLimit, [] {
    // Within the limit, 64 MiB above it, and 2^40 bytes.
    if (checkedArrayBytes({uint64_t{16} << 20}, 4, "block") != uint64_t{64} << 20) {
      std::abort();
    }
    // The first count is 2^26 + 2^24 floats, or 320 MiB. The second is 2^38 floats, exactly 2^40
    // bytes, so the fixed cap lets it pass and the memory check has to refuse it.
    for (uint64_t floats : {(kLimit >> 2) + (uint64_t{16} << 20), uint64_t{1} << 38}) {
      try {
        checkedArrayBytes({floats}, 4, "history_len");
        // The test sees only the bool that runsWithinMemory returns, so the body signals a failure
        // by aborting.
        std::abort();
      } catch (const exceptions::OutOfMemory& error) {
        const std::string expected = "Invalid parameter: history_len asks for " +
                                     std::to_string(floats * 4) + " bytes, more than the ";
        const std::string message = error.what();
        // The amount the machine can give varies, so only the text before and after it is
        // compared; rfind from position 0 tests for a prefix.
        if (message.rfind(expected, 0) != 0 ||
            message.find(" bytes of memory this machine can give.") == std::string::npos) {
          std::abort();
        }
      }
    }
  }));
}

TEST(CheckedNarrow, RefusesValuesPast32Bits) {
  EXPECT_EQ(checkedNarrow(4294967295u, "dim"), 4294967295u);
  try {
    checkedNarrow(4294967296u, "dim");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid parameter: dim must be less than 2^32.");
  }
}

TEST(CheckedProduct, RefusesProductsPast32Bits) {
  // (2^16 - 1) * (2^16 + 1) = 2^32 - 1, the largest product that fits.
  EXPECT_EQ(checkedProduct(65535, 65537, "a * b"), 4294967295u);
  EXPECT_EQ(checkedProduct(0, 4294967295u, "a * b"), 0u);
  try {
    // The product is exactly 2^32, which 32-bit arithmetic would wrap to 0.
    checkedProduct(65536, 65536, "a * b");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid parameter: a * b must be less than 2^32.");
  }
}

}  // namespace
}  // namespace kestrin::util
