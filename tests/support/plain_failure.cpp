/*
 * Compares an error with an expected kind and message, and requires every optional detail to be
 * unset and the path list empty. A mismatch is described in one line, with both sides shown.
 */
#include "support/plain_failure.hpp"

namespace kelvo_test {

::testing::AssertionResult is_plain_failure(const kelvo_base::KelvoError& e, kelvo_base::ErrorKind kind,
                                            std::string_view message) {
  if (e.kind == kind && e.message == message && !e.operation && !e.reason && !e.stage && !e.subject && !e.os_code &&
      e.paths.empty())
    return ::testing::AssertionSuccess();
  // Extra details are named but their values are not printed. An error with the right message but
  // a stage set reads as the same kind and message on both sides, plus ", a stage".
  return ::testing::AssertionFailure() << "got {" << kelvo_base::code(e.kind) << ", \"" << e.message << "\""
                                       << (e.operation ? ", an operation" : "") << (e.reason ? ", a reason" : "")
                                       << (e.stage ? ", a stage" : "") << (e.subject ? ", a subject" : "")
                                       << (e.os_code ? ", an OS code" : "") << (e.paths.empty() ? "" : ", paths")
                                       << "} want {" << kelvo_base::code(kind) << ", \"" << message << "\"}";
}

}  // namespace kelvo_test
