#pragma once
// Checks that a failure is exactly a kind and a message, with no stage, subject, operation,
// reason, OS code or path set.
#include <gtest/gtest.h>

#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_test {

::testing::AssertionResult is_plain_failure(const kelvo_base::KelvoError& e, kelvo_base::ErrorKind kind,
                                            std::string_view message);

template <class T>
::testing::AssertionResult fails_plainly(const kelvo_base::Result<T>& r, kelvo_base::ErrorKind kind,
                                         std::string_view message) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded, expected \"" << message << "\"";
  return is_plain_failure(r.error(), kind, message);
}

}  // namespace kelvo_test
