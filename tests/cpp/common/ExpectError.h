#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestrin::testing {

// Expects `call` to throw `Exception` with exactly `message`.
template <class Exception>
void expectError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown; expected: " << message;
  } catch (const Exception& error) {
    EXPECT_EQ(error.what(), message);
  }
}

}  // namespace kestrin::testing
