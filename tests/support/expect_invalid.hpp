#pragma once
// Checks that a call refuses its input with std::invalid_argument and exactly the expected
// message.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace hand::testing {

/// Expects `fn` to throw std::invalid_argument with exactly `message`; no exception or
/// another kind is a (non-fatal) failure.
inline void expect_invalid(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception kind: " << e.what();
  }
}

}  // namespace hand::testing
