// Prints job event lines for the event-line oracle (event_lines.py): one record per event,
// "E", a tab, a JSON description of what the event was made from, a tab, and our line in
// hex (hex keeps the bytes intact through a text-mode console under Wine).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/jobs/abi.hpp"

namespace {

namespace kb = kelvo_base;
namespace lj = kelvo_base::legacy_json;
using kb::ErrorKind;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;
using kb::KelvoError;

// Each byte gives two lowercase digits, high half first, so 0xC3 becomes "c3". The loop variable
// has to be unsigned: as a signed char, 0xC3 would be negative and index before the start of the
// digits.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The description goes out as plain JSON text, whose string escaping keeps a tab or newline in a
// message from splitting the record. Only the event line, whose exact bytes are under test, is
// turned into hex.
void record(const JsonValue& description, const JsonValue& event) {
  std::string line = "E\t" + lj::dumps(description, {}) + "\t" + hex(lj::compact_line_bytes(event)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Takes any optional enumeration that kb::code accepts. An unset one becomes JSON null, so its key
// still appears in the description.
JsonValue or_null(const auto& v) { return v ? JsonValue(kb::code(*v)) : JsonValue(); }

// Describes the error field by field and passes the same object to error_event, so both halves of
// the record come from one source. A field added to the event has to be added here too, or the
// description will not account for it.
void error_case(const KelvoError& e) {
  JsonObject d;
  d.append_new("what", "error");
  d.append_new("kind", kb::code(e.kind));
  d.append_new("message", e.message);
  d.append_new("stage", e.stage ? JsonValue(*e.stage) : JsonValue());
  // Widened with its sign, so the lowest 32-bit code is described as -2147483648.
  d.append_new("os_code", e.os_code ? JsonValue(static_cast<long long>(*e.os_code)) : JsonValue());
  d.append_new("operation", or_null(e.operation));
  d.append_new("subject", or_null(e.subject));
  d.append_new("reason", or_null(e.reason));
  record(d, kelvo_core::abi::error_event(e));
}

// The same value goes into the description and into the event, which lets a reader compare the
// event with its exact input.
void result_case(const JsonValue& result) {
  JsonObject d;
  d.append_new("what", "result");
  d.append_new("result", result);
  record(d, kelvo_core::abi::succeeded_event(result));
}

// Messages with everything the escaping rules name: quotes, backslashes, control
// characters, a slash, characters above U+007F and one above U+FFFF.
const std::vector<std::string> kMessages = {
    "plain",
    "",
    "quote \" backslash \\ slash /",
    "controls \x01\x08\x0c\n\r\t\x1f end",
    "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xEF\xBF\xBF",
    "Cannot read C:\\temp\\game.3ds: The system cannot find the file specified. (os error 2)",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--skip") {
    std::printf("%s\n", argv[2]);
    return 77;
  }
  // Notices redact their details; no text below names this user.
  kb::os::set_environment_variable("USERNAME", std::string("oracle-user"));

  // Kinds are numbered from 1, so the upper bound is inclusive.
  for (int k = 1; k <= kb::kErrorKindCount; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    for (const auto& message : kMessages) error_case(KelvoError::make(kind, message));
    auto full = KelvoError::make(kind, "with facts").with_stage("verify");
    // Odd kinds get the most negative code and even kinds an ordinary small one.
    full.os_code = k % 2 ? std::numeric_limits<std::int32_t>::min() : 32;
    // These three lists are indexed from 0, and the remainder keeps k in range: with 5 entries, k
    // = 7 picks entry 2. A list is covered completely only if there are at least as many kinds as
    // entries.
    full.operation = static_cast<kb::ErrorOperation>(k % kb::kErrorOperationCount);
    full.subject = static_cast<kb::Subject>(k % kb::kSubjectCount);
    full.reason = static_cast<kb::ErrorReason>(k % kb::kErrorReasonCount);
    error_case(full);
    error_case(KelvoError::make(kind, "subject only").with_subject(kb::Subject::Runtime));
    error_case(KelvoError::make(kind, "reason only").with_reason(kb::ErrorReason::TimedOut));
  }
  error_case(kelvo_core::abi::internal_error());

  const char* results[] = {
      R"(null)",
      R"({"status":"ok","n":18446744073709551615,"m":-9223372036854775808,"f":[1.0,1e16,1.5e-05,-0.0]})",
      R"({"build":{"renderer_shader_preparation":{"renderer_shader_preparation":"complete"}}})",
      R"({"build":{"renderer_shader_preparation":{"renderer_shader_preparation":"failed","error":"no caf\u00e9"},
          "device_pipeline_preparation":{"device_pipeline_prewarm":"skipped"}}})",
      R"({"build":{"device_pipeline_preparation":{"error":"timed out"}},"language_error":"runtime said \u2028"})",
      R"({"language_error":"unreadable","z":{"b":[true,false,null],"a":"\u0001"}})",
      R"(["build",{"language_error":"x"}])",
  };
  for (const char* text : results) {
    auto parsed = lj::parse(text);
    // A literal that does not parse yields an X record and the loop goes on. The exit code stays
    // 0, so that record is the only sign of it.
    if (!parsed) {
      std::printf("X\tgenerator case does not parse: %s\n", text);
      continue;
    }
    result_case(parsed->value);
  }
  return 0;
}
