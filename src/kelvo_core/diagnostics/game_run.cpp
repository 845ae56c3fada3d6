/*
 * Turns what a game run leaves on disk into values and text: the run record, the display reset
 * record, the fatal line and the last lines of the logs. A GameRun read by last_game_run goes to
 * game_exit_notice, which builds a Redactor and hands both to game_run_details; that asks
 * fatal_message and run_tail, which pass over files that written_since finds too old and read the
 * others through tail_lines. Files are opened without following links, and one that cannot be read
 * gives an empty optional, not an error. push_tail stands apart: it adds such lines to a report
 * under a size budget. No state is kept between calls.
 */
#include "kelvo_core/diagnostics/game_run.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_core/diagnostics/own_files.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_core::diagnostics {

namespace {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using Clock = std::chrono::system_clock;
namespace os = kelvo_base::os;

constexpr std::string_view kFatalPrefix = "OSTRELIN_FATAL ";
constexpr std::size_t kRunTailLines = 40;
// Deeper than kRunTailLines, so a fatal line that later output has pushed out of the shown tail
// can still be found.
constexpr std::size_t kFatalScanLines = 400;

// Writes the code as an unsigned 64-bit number, at most 16 hex digits, so the 32-character buffer
// is large enough and ec needs no check. std::to_chars gives lowercase digits without padding,
// hence the two steps after it: 3221225477 becomes "c0000005" and then "0xC0000005", while 65536
// becomes "10000" and then "0x00010000".
std::string hex_status(std::int64_t code) {
  std::array<char, 32> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::uint64_t>(code), 16);
  std::string hex(digits.data(), end);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  if (hex.size() < 8) hex.insert(0, 8 - hex.size(), '0');
  return "0x" + hex;
}

std::string crashed(std::string_view name) { return "the game crashed (" + std::string(name) + ")"; }

// The newest bytes of a file, at most `window` of them, and whether earlier bytes were left.
struct TailWindow {
  std::string bytes;
  bool cut = false;
};

// Size and bytes come from the same open file, so replacing the file at that name in between
// cannot mix two files.
std::optional<TailWindow> read_tail_window(const std::filesystem::path& file, std::uint64_t window) {
  auto opened = open_own_file(file);
  if (!opened) return std::nullopt;
  auto size = opened->size();
  if (!size) return std::nullopt;
  // The comparison keeps the unsigned subtraction from wrapping on a short file. With a window of
  // 131072, a file of 200000 bytes is read from offset 68928 and marked cut; one of 1000 bytes is
  // read from 0 and is not.
  const std::uint64_t offset = *size > window ? *size - window : 0;
  TailWindow out;
  out.cut = *size > window;
  out.bytes.resize(static_cast<std::size_t>(*size - offset));
  auto filled = os::read_exactly_at(*opened, offset, out.bytes.data(), out.bytes.size());
  if (!filled) return std::nullopt;
  // A file that shrank after its size was taken fills less than the buffer; without this the rest
  // would stay as zero bytes.
  out.bytes.resize(*filled);
  return out;
}

std::optional<JsonObject> load_record(const std::filesystem::path& file) { return load_own_record(file); }

}  // namespace

// The kind checks come before the values are dereferenced further down, so their order matters.
// The exit code is read as a signed number because a run ended by a signal is recorded as a
// negative one.
std::optional<GameRun> GameRun::from_value(const JsonObject& record) {
  const JsonValue* format = record.find("format");
  if (!format || !format->as_string() || *format->as_string() != kGameRunFormat) return std::nullopt;
  const JsonValue* started = record.find("started_unix");
  const JsonValue* duration = record.find("duration_seconds");
  const JsonValue* exit_code = record.find("exit_code");
  if (!started || !started->is_uint()) return std::nullopt;
  if (!duration || !duration->is_uint()) return std::nullopt;
  if (!exit_code || !exit_code->as_i64()) return std::nullopt;
  const std::uint64_t seconds = *started->as_u64();
  // A start the clock cannot hold is refused rather than shown at a wrong time.
  const auto latest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // Compared as unsigned before the cast to a signed number, so a huge value cannot turn negative
  // and slip through. On a clock that counts nanoseconds in 64 bits the limit is 9223372036
  // seconds.
  if (seconds > static_cast<std::uint64_t>(latest)) return std::nullopt;
  GameRun run;
  run.started = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(seconds))));
  run.duration = *duration->as_u64();
  run.exit_code = *exit_code->as_i64();
  return run;
}

// "started" and "meaning" are worked out anew from the other members; from_value does not read
// them back.
JsonValue GameRun::to_value() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  return JsonValue(JsonObject{{"format", std::string(kGameRunFormat)},
                              {"started", log::timestamp(started)},
                              {"started_unix", static_cast<std::int64_t>(seconds)},
                              {"duration_seconds", duration},
                              {"exit_code", exit_code},
                              {"meaning", exit_meaning(exit_code)}});
}

std::optional<GameRun> last_game_run(const Sources& sources) {
  auto record = load_record(sources.kelvo_logs / "last-game-run.json");
  if (!record) return std::nullopt;
  return GameRun::from_value(*record);
}

// Only a wrong or missing format refuses the record. A missing time, reason or field list leaves
// that member empty, and list elements that are not strings are skipped.
std::optional<Recovery> last_recovery(const Sources& sources) {
  auto record = load_record(sources.game_logs / "last-recovery.json");
  if (!record) return std::nullopt;
  const JsonValue* format = record->find("format");
  if (!format || !format->as_string() || *format->as_string() != kRecoveryFormat) return std::nullopt;
  Recovery out;
  if (const JsonValue* fields = record->find("fields"))
    if (const auto* array = fields->as_array())
      for (const JsonValue& field : *array)
        if (const std::string* text = field.as_string()) out.fields.push_back(*text);
  if (const JsonValue* time = record->find("time"))
    if (const std::string* text = time->as_string()) out.time = *text;
  if (const JsonValue* reason = record->find("reason"))
    if (const std::string* text = reason->as_string()) out.reason = *text;
  return out;
}

// Windows statuses are matched as positive 64-bit values (0xC0000005 is 3221225477) and signals as
// negated Linux numbers (SIGSEGV is -11), so the two groups cannot collide.
std::string exit_meaning(std::int64_t code) {
  switch (code) {
    case 0: return "normal exit";
    case 1: return "the game stopped with an error";
    case 2: return "the game was started with invalid arguments";
    case 3:
    case 0x40000015: return "the game aborted";
    case 0xC0000005: return crashed("access violation");
    case 0xC000001D: return crashed("illegal instruction");
    case 0xC000007B:
    case 0xC0000135: return "Windows could not load a library the game needs";
    case 0xC00000FD: return crashed("stack overflow");
    case 0xC0000374: return crashed("heap corruption");
    case 0xC0000409: return crashed("fail-fast exit, often an uncaught error");
    case -15: return "the game was asked to stop (SIGTERM)";
    case -11: return crashed("SIGSEGV");
    case -9: return "the game was killed (SIGKILL)";
    case -8: return crashed("SIGFPE");
    case -7: return crashed("SIGBUS");
    case -6: return crashed("SIGABRT");
    case -4: return crashed("SIGILL");
    default: break;
  }
  // Codes without wording of their own end here: 65536 reads "status 0x00010000", 65535 reads
  // "code 65535", and an unlisted negative code stays decimal.
  if (code > 65535) return "the game ended with status " + hex_status(code);
  return "the game ended with code " + std::to_string(code);
}

// Uses the same threshold as exit_meaning, so a code without its own wording looks alike in both
// halves of the details line. Change the two together.
std::string code_text(std::int64_t code) { return code > 65535 ? hex_status(code) : std::to_string(code); }

JsonValue recovery_notice(const Recovery& recovery) {
  std::string reset;
  for (const std::string& field : recovery.fields) {
    if (!reset.empty()) reset += ", ";
    reset += field;
  }
  // The list decides, not the joined text: a single field holding an empty string does not give
  // "none".
  if (recovery.fields.empty()) reset = "none";
  return JsonValue(JsonObject{{"outcome", "display_settings_reset"},
                              {"details", "When: " + recovery.time + "\nWhy: " + recovery.reason + "\nReset: " + reset}});
}

// A normal exit returns before the redactor is built or a log is read.
std::optional<JsonValue> game_exit_notice(const Sources& sources, const GameRun& run) {
  if (run.exit_code == 0) return std::nullopt;
  const Redactor redactor = Redactor::standard(sources);
  return JsonValue(
      JsonObject{{"outcome", "game_exited_with_error"}, {"details", game_run_details(sources, run, redactor)}});
}

// Joins the exit line, the start and duration, the fatal message and the log tails, the game's own
// log first. fatal_message returns raw text, so it is redacted here; run_tail redacts its lines
// itself and they must not be taken for raw.
std::string game_run_details(const Sources& sources, const GameRun& run, const Redactor& redactor) {
  std::string out = "Exit code: " + code_text(run.exit_code) + " (" + exit_meaning(run.exit_code) + ")";
  out += "\nStarted: " + log::timestamp(run.started) + ", ran for " + std::to_string(run.duration) + " s";
  if (auto message = fatal_message(sources, run.started))
    out += "\nError reported by the game: " + redactor.text(*message);
  // Without lines to show, the heading is left out too, so a log untouched by this run leaves no
  // trace in the details.
  auto add_tail = [&](const std::filesystem::path& file, std::string_view name) {
    auto lines = run_tail(file, run.started, redactor);
    if (!lines) return;
    out += "\n\nLast lines of " + std::string(name) + ":";
    for (const std::string& line : *lines) out += "\n" + line;
  };
  add_tail(sources.game_logs / std::string(kGameLogName), kGameLogName);
  for (const std::filesystem::path& file : sources.error_outputs())
    add_tail(file, kelvo_native::utf8::lossy(os::path_to_utf8(file.filename())));
  return out;
}

// Files are tried in the order of error_outputs, and the first with a matching line wins, even
// when a later file holds a newer one. Within a file the search runs backwards. The prefix must
// stand at the very start of the line: "OSTRELIN_FATAL disk full" gives "disk full".
std::optional<std::string> fatal_message(const Sources& sources, const OptionalInstant& started) {
  for (const std::filesystem::path& file : sources.error_outputs()) {
    if (!written_since(file, started)) continue;
    auto lines = tail_lines(file, kFatalScanLines);
    if (!lines) continue;
    for (auto it = lines->rbegin(); it != lines->rend(); ++it)
      if (it->starts_with(kFatalPrefix)) return it->substr(kFatalPrefix.size());
  }
  return std::nullopt;
}

bool written_since(const std::filesystem::path& file, const OptionalInstant& started) {
  if (!started) return true;
  const OwnFile status = own_file(file);
  if (status.kind != OwnFileKind::Regular) return false;
  // Compared as whole seconds and nanoseconds, so that no time overflows a clock's range.
  const auto threshold = std::chrono::floor<std::chrono::nanoseconds>(*started - std::chrono::seconds(2));
  const auto since_epoch = threshold.time_since_epoch();
  // Rounding down, not towards zero, keeps the nanosecond part between 0 and 999999999 for times
  // before 1970 as well: -0.5 s becomes -1 s and 500000000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t threshold_seconds = whole.count();
  const auto threshold_nanos = static_cast<std::uint32_t>((since_epoch - whole).count());
  const os::FileTime& written = status.last_write;
  // Nanoseconds count only when the seconds are equal. For a start at 1000.25 s the threshold is
  // 998.25 s: a file written at 998.25 s passes, one written at 998.20 s does not.
  if (written.seconds != threshold_seconds) return written.seconds > threshold_seconds;
  return written.nanoseconds >= threshold_nanos;
}

// "a\r\nb" gives "a" and "b", "a\n" gives only "a", "\n" gives one empty line, and an empty text
// gives no lines.
std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR on an unterminated last line is kept, as it is not part of a CR LF pair.
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = terminated ? end + 1 : text.size();
  }
  return lines;
}

std::optional<std::vector<std::string>> tail_lines(const std::filesystem::path& file, std::size_t count) {
  auto window = read_tail_window(file, kTailWindowBytes);
  if (!window) return std::nullopt;
  std::vector<std::string> lines = split_log_lines(kelvo_native::utf8::lossy(window->bytes));
  // The window may start in the middle of a line or even of a character, so its first line cannot
  // be relied on and is dropped, also when it happens to be whole. If one long line fills the
  // window, the result is an empty list, not none.
  if (window->cut && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

// The time check looks at the file, not at its lines, so a log that is appended to can still show
// lines from before the start. An empty tail becomes none, which lets the caller leave out the
// heading.
std::optional<std::vector<std::string>> run_tail(const std::filesystem::path& file, const OptionalInstant& started,
                                                 const Redactor& redactor) {
  if (!written_since(file, started)) return std::nullopt;
  auto lines = tail_lines(file, kRunTailLines);
  if (!lines || lines->empty()) return std::nullopt;
  for (std::string& line : *lines) line = redactor.text(line);
  return lines;
}

void push_tail(std::string& report, std::string_view heading, const std::vector<std::string>& lines,
               std::size_t reserve) {
  if (lines.empty()) return;
  // The two extra bytes are the line feeds before and after the heading. They and the 3 bytes per
  // line below must match what is appended at the end, or the report could pass its limit.
  const std::size_t heading_block = heading.size() + 2;
  // Guards the unsigned subtraction; a reserve as large as the budget leaves no room at all. A
  // reserve of 8192 gives a limit of 8192.
  const std::size_t limit = kReportBudget > reserve ? kReportBudget - reserve : 0;
  // Walk from the newest line back while the lines still fit: the first line kept is the
  // oldest one that leaves the newest ones within the limit.
  std::size_t cost = report.size() + heading_block;
  std::size_t first = lines.size();
  // The 3 bytes are the two-space indent and the line feed. With a report of 100 bytes, a heading
  // of 28 and a limit of 8192, the cost starts at 130, and lines of 77 bytes cost 80 each, so the
  // newest 100 fit. The walk stops at the first line that does not fit, even if older ones are
  // shorter, which keeps the block free of gaps.
  while (first > 0 && cost + lines[first - 1].size() + 3 <= limit) {
    cost += lines[first - 1].size() + 3;
    --first;
  }
  if (first == lines.size()) return;
  report += '\n';
  report += heading;
  report += '\n';
  for (std::size_t i = first; i < lines.size(); ++i) {
    report += "  ";
    report += lines[i];
    report += '\n';
  }
}

}  // namespace kelvo_core::diagnostics
