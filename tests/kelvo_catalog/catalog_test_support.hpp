#pragma once
// Helpers shared by the catalog tests: JSON from text, and checks of a failure's fields.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "support/json_print.hpp"

namespace catalog_test {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;

// The value of a JSON text; the text must be valid.
kelvo_base::JsonValue json(std::string_view text);
kelvo_base::JsonObject object(std::string_view text);

struct Failure {
  ErrorKind kind;
  std::string message;
  std::optional<ErrorOperation> operation = std::nullopt;
  std::optional<ErrorReason> reason = std::nullopt;
};

// The error has exactly these fields, and no stage, subject, OS code or paths.
::testing::AssertionResult is_failure(const kelvo_base::KelvoError& e, const Failure& want);

template <class T>
::testing::AssertionResult fails_with(const kelvo_base::Result<T>& r, const Failure& want) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded, expected \"" << want.message << "\"";
  return is_failure(r.error(), want);
}

}  // namespace catalog_test
