#include "catalog_test_support.hpp"

#include <stdexcept>

#include "kelvo_base/legacy_json.hpp"

namespace catalog_test {

::testing::AssertionResult is_failure(const kelvo_base::KelvoError& e, const Failure& want) {
  auto out = ::testing::AssertionSuccess();
  bool ok = true;
  auto describe = [](auto v) { return v ? std::string(kelvo_base::code(*v)) : std::string("-"); };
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
