/*
 * Checks that validateGreaterThanZero accepts both ends of the positive 64-bit range, 1 and
 * UINT64_MAX, and refuses 0 with a message that names the parameter it was given.
 */
#include "utils/Validation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrin::util {
namespace {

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

}  // namespace
}  // namespace kestrin::util
