/*
 * Turns literal JSON texts into values for the catalog tests and compares a returned error with
 * the fields a test expects. A text that does not parse, or that is not an object where one is
 * needed, throws std::invalid_argument, so a mistake in the test data stops the test before it is
 * taken for a result.
 */
#include "catalog_test_support.hpp"

#include <stdexcept>

#include "kelvo_base/legacy_json.hpp"

namespace catalog_test {

kelvo_base::JsonValue json(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  if (!parsed) throw std::invalid_argument("test JSON does not parse: " + std::string(text));
  return std::move(parsed->value);
}

kelvo_base::JsonObject object(std::string_view text) {
  auto value = json(text);
  if (!value.is_object()) throw std::invalid_argument("test JSON is not an object: " + std::string(text));
  return std::move(*value.as_object());
}

::testing::AssertionResult is_failure(const kelvo_base::KelvoError& e, const Failure& want) {
  auto out = ::testing::AssertionSuccess();
  bool ok = true;
  // An empty optional prints as "-", so a missing operation or reason can be told from a set one.
  auto describe = [](auto v) { return v ? std::string(kelvo_base::code(*v)) : std::string("-"); };
  // Failure has no members for stage, subject, OS code or paths, so these must be empty in the
  // error, and the text below reports just that they were present.
  if (e.kind != want.kind || e.message != want.message || e.operation != want.operation ||
      e.reason != want.reason || e.stage || e.subject || e.os_code || !e.paths.empty())
    ok = false;
  if (ok) return out;
  return ::testing::AssertionFailure() << "got {" << kelvo_base::code(e.kind) << ", \"" << e.message << "\", "
                                       << describe(e.operation) << ", " << describe(e.reason)
                                       << (e.stage ? ", a stage" : "") << (e.subject ? ", a subject" : "")
                                       << (e.os_code ? ", an OS code" : "") << (e.paths.empty() ? "" : ", paths")
                                       << "} want {" << kelvo_base::code(want.kind) << ", \"" << want.message
                                       << "\", " << describe(want.operation) << ", " << describe(want.reason) << "}";
}

}  // namespace catalog_test
