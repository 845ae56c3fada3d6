/*
 * Turns messages and job events into single text lines and appends them to a log file that is
 * rotated by size. An event or error is first reduced to a short text, or to nothing for kinds
 * that are not logged, and then takes the same path as a plain message: redaction, line breaks
 * replaced, stamp and job name put in front, append. The append holds one process-wide lock while
 * it makes the folder, rotates if needed and writes. A failure there drops the line and is not
 * reported to the caller.
 */
#include "kelvo_core/jobs/log.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/append.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/redact.hpp"

namespace kelvo_core::log {

std::mutex WRITER;

namespace {

namespace fs = std::filesystem;

// One physical line per entry, whatever the message holds.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // CR and LF are replaced one by one, so a CRLF pair gives two separators: "a\r\nb" becomes "a
    // |  | b".
    if (c == '\r' || c == '\n')
      out += " | ";
    else
      out += c;
  }
  return out;
}

// A copy counts as present when its metadata can be read.
bool present(const fs::path& p) { return kelvo_base::os::attributes_nofollow(p).has_value(); }

// Shifts the older copies up by one and makes the log the first copy. False when a rename
// fails; the caller then drops its line and the next append starts over.
bool rotate(const fs::path& log) {
  namespace os = kelvo_base::os;
  (void)os::remove_file(rotated(log, kKeptCopies));
  // Runs from the oldest copy down, so each target name is already free: 3 becomes 4, then 2
  // becomes 3, then 1 becomes 2. The other direction would overwrite copies not yet moved.
  for (unsigned n = kKeptCopies - 1; n >= 1; --n) {
    fs::path from = rotated(log, n);
    if (!present(from)) continue;
    if (!os::rename_replace(from, rotated(log, n + 1))) return false;
  }
  return os::rename_replace(log, rotated(log, 1)).has_value();
}

void append_line(const fs::path& log, const std::string& line) {
  std::scoped_lock lock(WRITER);
  if (log.has_parent_path() && !kelvo_base::os::create_directories(log.parent_path())) return;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(log, ec);
  // The error test comes first because a failed size query, as for a log not yet created, returns
  // the largest integer and the sum would wrap. An empty log is not rotated, so a line longer than
  // the limit is still written whole. At 1,048,500 bytes a 76-byte line still fits; a 77-byte line
  // rotates first.
  if (!ec && size != 0 && size + line.size() > kRotateBytes) {
    if (!rotate(log)) return;
  }
  (void)kelvo_base::os::append_to_file(log, line);
}

}  // namespace

// Only builds the path; the folder is created by the first append.
KelvoLog::KelvoLog(const std::filesystem::path& data_root, std::string job)
    : path_(logs_directory(data_root) / "kelvo.log"), job_(std::move(job)) {}

void KelvoLog::line(std::string_view message) const {
  // Everything but the append happens before the lock is taken.
  std::string text = one_line(redact::redact(message));
  // The stamp is taken before waiting for the lock, so lines from different threads can stand
  // slightly out of time order.
  std::string line = timestamp(std::chrono::system_clock::now());
  line += " [";
  line += job_;
  line += "] ";
  line += text;
  line += '\n';
  append_line(path_, line);
}

namespace {

// The view points into the object's own string and must not outlive it. A missing or non-text
// member reads as empty.
std::string_view text_member(const kelvo_base::JsonObject& object, std::string_view key) {
  const kelvo_base::JsonValue* v = object.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

std::optional<std::string> event_line(const kelvo_base::JsonValue& event) {
  const kelvo_base::JsonObject* object = event.as_object();
  if (!object) return std::nullopt;
  const kelvo_base::JsonValue* kind_value = object->find("event");
  const std::string* kind = kind_value ? kind_value->as_string() : nullptr;
  if (!kind) return std::nullopt;

  if (*kind == "stage" || *kind == "report") {
    std::string line = *kind;
    line += ' ';
    line += text_member(*object, "stage");
    line += ": ";
    line += text_member(*object, "message");
    return line;
  }
  if (*kind == "succeeded") {
    std::string outcomes;
    const kelvo_base::JsonValue* notices = object->find("notices");
    // Notices without a text outcome are skipped; if none has one, the line is the plain
    // "succeeded".
    if (const kelvo_base::JsonArray* list = notices ? notices->as_array() : nullptr) {
      for (const auto& notice : *list) {
        const kelvo_base::JsonObject* n = notice.as_object();
        const kelvo_base::JsonValue* outcome = n ? n->find("outcome") : nullptr;
        const std::string* text = outcome ? outcome->as_string() : nullptr;
        if (!text) continue;
        if (!outcomes.empty()) outcomes += ", ";
        outcomes += *text;
      }
    }
    if (outcomes.empty()) return std::string("succeeded");
    return "succeeded with notices: " + outcomes;
  }
  if (*kind == "failed") {
    // Stands in for a missing or malformed error, which then logs as "failed: " with no fields.
    static const kelvo_base::JsonObject kEmpty;
    const kelvo_base::JsonValue* error_value = object->find("error");
    const kelvo_base::JsonObject* error =
        error_value && error_value->as_object() ? error_value->as_object() : &kEmpty;
    std::string line = "failed";
    // Absent and null fields are left out, and values that are not text are written as JSON, so a
    // numeric os_code of 5 adds " os_code=5".
    for (std::string_view key : {"code", "stage", "operation", "subject", "reason", "os_code"}) {
      const kelvo_base::JsonValue* v = error->find(key);
      if (!v || v->is_null()) continue;
      line += ' ';
      line += key;
      line += '=';
      if (const std::string* s = v->as_string())
        line += *s;
      else
        line += kelvo_base::legacy_json::dumps(*v, {});
    }
    line += ": ";
    line += text_member(*error, "message");
    return line;
  }
  if (*kind == "cancelled") return std::string("cancelled");
  return std::nullopt;
}

}  // namespace

void KelvoLog::event(const kelvo_base::JsonValue& event) const {
  if (auto text = event_line(event)) line(*text);
}

void KelvoLog::error(const kelvo_base::KelvoError& error) const { event(abi::error_event(error)); }

std::filesystem::path logs_directory(const std::filesystem::path& data_root) { return data_root / "logs"; }

std::filesystem::path preflight_error_path(const std::filesystem::path& data_root) {
  return logs_directory(data_root) / "preflight-error.json";
}

std::filesystem::path rotated(const std::filesystem::path& log, unsigned n) {
  fs::path::string_type name = log.filename().native();
  std::string number = std::to_string(n);
  // The native name may be made of wide characters, so the digits are appended one by one through
  // iterators, which converts each.
  name.push_back('.');
  name.append(number.begin(), number.end());
  return log.parent_path() / name;
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = duration_cast<seconds>(time.time_since_epoch()).count();
  // duration_cast truncates toward zero, which for times after 1970 drops the fraction.
  std::int64_t secs = time.time_since_epoch() < system_clock::duration::zero() ? 0 : since;
  std::int64_t days = secs / 86'400;
  std::int64_t rem = secs % 86'400;
  // Civil date from a day count (400-year eras of 146,097 days).
  std::int64_t z = days + 719'468;
  // Years here begin on 1 March, which puts the leap day last. Day 0 gives z = 719,468, era 4, doe
  // 135,080, yoe 369, doy 306, mp 10, day 1 and month 1, and the year moves from 1969 to 1970.
  std::int64_t era = z / 146'097;
  std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term keeps the era's final day,
  // 146,096, in year 399 instead of 400.
  std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days, which gives the month without a table; 0 is March and
  // 11 is February.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3'600),
                static_cast<long long>(rem % 3'600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace kelvo_core::log
