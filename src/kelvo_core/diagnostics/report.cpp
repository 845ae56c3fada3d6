/*
 * Builds the plain-text report on one installation. report_text writes the summary lines first,
 * then adds log sections with push_tail, which measures the report as it stands, so the order of
 * the sections decides who gets the remaining space. Log lines are redacted before they are
 * measured, since a label changes their length. Records and logs that cannot be read shorten the
 * report or leave a fixed phrase, but do not stop it, and cap_report is the last step.
 */
#include "kelvo_core/diagnostics/report.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/own_files.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/state.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_core/jobs/unicode_case.hpp"
#include "kelvo_native/pyplatform.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_core::diagnostics {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

constexpr std::size_t kDeviceScanBytes = 524288;
constexpr std::string_view kDeviceMarker = "DIR3O Vulkan device [";
constexpr std::size_t kJobLogLinesRead = 200;
constexpr std::size_t kJobLinesKept = 15;
// Held back from the job section for the logs after it: with a budget of 16384 bytes, the job
// lines may fill the report up to 8192.
constexpr std::size_t kJobSectionReserve = 8192;
constexpr std::size_t kGameLogLines = 40;
// Held back from the game log when error outputs follow, so it stops at 12288 of the 16384 bytes.
constexpr std::size_t kGameLogReserveWithErrorOutputs = 4096;
constexpr std::size_t kNamedCrashDumps = 3;

std::string report_path_text(const std::filesystem::path& p) { return kelvo_native::utf8::lossy(os::path_to_utf8(p)); }

// At most the first `limit` bytes of a file; none when it cannot be opened or read.
std::optional<std::string> read_head(const std::filesystem::path& file, std::size_t limit) {
  auto opened = open_own_file(file);
  if (!opened) return std::nullopt;
  std::string bytes(limit, '\0');
  auto filled = os::read_exactly(*opened, bytes.data(), limit);
  if (!filled) return std::nullopt;
  bytes.resize(*filled);
  return bytes;
}

// The second white-space separated word of a line, or none.
std::optional<std::string_view> second_word(std::string_view line) {
  // Decoding first lets white space outside ASCII separate words too, and the byte offsets make
  // the cut fall between characters. "12:00 job7 start" gives "job7". The result points into the
  // given line, which must outlive it.
  const auto chars = unicode_case::decode(line);
  std::size_t word = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && unicode_case::is_white_space(chars[i].cp)) ++i;
    if (i == chars.size()) break;
    const std::size_t start = i;
    while (i < chars.size() && !unicode_case::is_white_space(chars[i].cp)) ++i;
    if (++word == 2) {
      const std::size_t from = chars[start].offset;
      const std::size_t to = i < chars.size() ? chars[i].offset : line.size();
      return line.substr(from, to - from);
    }
  }
  return std::nullopt;
}

// Takes the second word of the newest line as the job's mark and walks back while lines carry the
// same one. The first line with another mark, or without a second word, ends the block, so earlier
// lines of the same job beyond it are not picked up.
std::vector<std::string> last_job_lines(const std::filesystem::path& job_log, const Redactor& redactor) {
  auto lines = tail_lines(job_log, kJobLogLinesRead);
  if (!lines || lines->empty()) return {};
  const auto job = second_word(lines->back());
  if (!job) return {};
  const std::string wanted(*job);
  std::vector<std::string> taken;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    const auto word = second_word(*it);
    if (!word || *word != wanted) break;
    taken.push_back(*it);
  }
  // The lines are still newest first here, so cutting the end drops the oldest. Doing this after
  // the reversal would keep the wrong 15.
  if (taken.size() > kJobLinesKept) taken.resize(kJobLinesKept);
  std::reverse(taken.begin(), taken.end());
  for (std::string& line : taken) line = redactor.text(line);
  return taken;
}

// Unlike run_tail this has no time check, so the lines may come from any run. An unreadable file
// gives an empty list, for which push_tail writes no heading either.
std::vector<std::string> redacted_tail(const std::filesystem::path& file, const Redactor& redactor) {
  auto lines = tail_lines(file, kGameLogLines);
  if (!lines) return {};
  for (std::string& line : *lines) line = redactor.text(line);
  return std::move(*lines);
}

// Works on the state's JSON form, so a member that is missing or not a string is left out and the
// line becomes shorter. With all of them present it ends in the style of ", recipe a,
// package_version b, language c (title)".
std::string installation_line(const state::InstallationState& state) {
  std::string line = "Installation: " + std::string(state.status());
  const JsonValue document = state.to_value(state::standard_explainer());
  const JsonObject* object = document.as_object();
  if (!object) return line;
  for (const char* key : {"recipe", "package_version", "language"})
    if (const JsonValue* value = object->find(key))
      if (const std::string* text = value->as_string()) line += ", " + std::string(key) + " " + *text;
  if (const JsonValue* explanation = object->find("explanation"))
    if (const JsonObject* e = explanation->as_object())
      if (const JsonValue* title = e->find("title"))
        if (const std::string* text = title->as_string()) line += " (" + *text + ")";
  return line;
}

// No readable record gives none; a record without a usable member gives the fixed phrase;
// otherwise the members are joined in the order listed, as in "error: x; exit_code: 3". The text
// is raw, and report_text redacts it.
std::optional<std::string> preflight_summary(const std::filesystem::path& data_root) {
  auto loaded = load_own_record(log::preflight_error_path(data_root));
  if (!loaded) return std::nullopt;
  std::vector<std::string> parts;
  for (const char* key : {"generated_at", "error", "message", "reason", "exit_code", "returncode"}) {
    const JsonValue* value = loaded->find(key);
    if (!value) continue;
    if (const std::string* text = value->as_string()) {
      parts.push_back(std::string(key) + ": " + *text);
    } else if (value->is_number()) {
      parts.push_back(std::string(key) + ": " + kelvo_base::legacy_json::dumps(*value, {}));
    }
  }
  if (parts.empty()) return std::string("present (see the support bundle)");
  std::string summary;
  for (const std::string& part : parts) {
    if (!summary.empty()) summary += "; ";
    summary += part;
  }
  return summary;
}

}  // namespace

// The first line with the marker wins, and only the first 524288 bytes are searched, so a device
// logged later than that is reported as not recorded.
std::string graphics_device(const std::filesystem::path& game_log,
                            const std::function<std::string(std::string_view)>& redact) {
  auto head = read_head(game_log, kDeviceScanBytes);
  if (!head) return "not recorded";
  for (const std::string& line : split_log_lines(kelvo_native::utf8::lossy(*head))) {
    const std::size_t at = line.find(kDeviceMarker);
    if (at == std::string::npos) continue;
    const std::size_t from = at + kDeviceMarker.size();
    const std::size_t next = line.find(kDeviceMarker, from);
    // Two messages can share a line; the text then ends where the next marker begins. The marker's
    // own "[" was skipped with it, so the return puts it back.
    const std::string device = line.substr(from, next == std::string::npos ? std::string::npos : next - from);
    return "[" + redact(device);
  }
  return "not recorded";
}

std::string cap_report(std::string report) {
  if (report.size() <= kReportBudget) return report;
  // The loop below reads the byte at this position, so the cut point must lie inside the report,
  // which is longer than kReportBudget here. If it falls on the second byte of a two-byte
  // character, it moves back by one and the whole character goes.
  std::size_t cut = kReportCutPoint;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(report[cut]) & 0xC0) == 0x80) --cut;
  report.resize(cut);
  report += kTruncationMarker;
  return report;
}

// The summary lines are added without a size check; the sections after them take only what is left
// of the budget.
std::string report_text(const Sources& sources, const state::InstallationState& state,
                        std::chrono::system_clock::time_point generated, bool game_running,
                        const EnhancementLine& enhancements) {
  const Redactor redactor = Redactor::standard(sources);
  const auto redact = [&redactor](std::string_view text) { return redactor.text(text); };
  std::string report;
  auto line = [&report](std::string_view text) {
    report += text;
    report += '\n';
  };

  line("Ostrelin diagnostics, " + log::timestamp(generated));
  line("Kelvo " + std::string(jobs::kEngineVersion) + " | package " +
       state::package_version(sources.package_root).value_or("unknown") + " | " + sources.platform);
  line("System: " + kelvo_native::pyplatform::platform() + " (x86_64)");
  line(installation_line(state));
  line(std::string("Game running now: ") + (game_running ? "yes" : "no"));
  // The line comes from the caller's function, so it is redacted here like other outside text.
  line(redactor.text(enhancements(sources.data_root)));
  line("Folders: package " + redactor.text(report_path_text(sources.package_root)) + ", data " +
       redactor.text(report_path_text(sources.data_root)) + ", game logs " +
       redactor.text(report_path_text(sources.game_logs)));
  const std::filesystem::path game_log = sources.game_logs / std::string(kGameLogName);
  line("Graphics device (game log): " + graphics_device(game_log, redact));

  if (auto run = last_game_run(sources)) {
    line("Last game run: " + log::timestamp(run->started) + ", " + std::to_string(run->duration) + " s, exit code " +
         code_text(run->exit_code) + " (" + exit_meaning(run->exit_code) + ")");
  } else {
    line("Last game run: none recorded by this Kelvo");
  }
  // Without a start time the error outputs are searched whatever their age, so this message may be
  // older than the run named above.
  if (auto message = fatal_message(sources, std::nullopt))
    line("Last error reported by the game: " + redactor.text(*message));
  if (auto recovery = last_recovery(sources)) {
    std::string fields;
    for (const std::string& field : recovery->fields) {
      if (!fields.empty()) fields += ", ";
      fields += field;
    }
    line("Display recovery: " + recovery->time + " reset " + fields + " (" + redactor.text(recovery->reason) + ")");
  }
  // The whole line is redacted at once, since the record's values may hold paths.
  if (auto summary = preflight_summary(sources.data_root))
    line(redactor.text("Runtime preflight error: " + *summary));
  const std::vector<CrashDump> dumps = crash_dumps(sources);
  if (!dumps.empty()) {
    std::string names;
    // Relies on crash_dumps returning the newest first, because the first three are named as the
    // newest. The count in the line covers all dumps.
    for (std::size_t i = 0; i < dumps.size() && i < kNamedCrashDumps; ++i) {
      if (i > 0) names += ", ";
      names += dumps[i].name;
    }
    line("Crash dumps: " + std::to_string(dumps.size()) + " (newest: " + names + ")");
  }

  push_tail(report, "Last Kelvo job (kelvo.log):", last_job_lines(sources.kelvo_logs / "kelvo.log", redactor),
            kJobSectionReserve);
  // Fetched once, so the space held back for these files and the loop that fills it go by the same
  // list.
  const std::vector<std::filesystem::path> error_outputs = sources.error_outputs();
  push_tail(report, "Game log (" + std::string(kGameLogName) + ", last lines):", redacted_tail(game_log, redactor),
            error_outputs.empty() ? 0 : kGameLogReserveWithErrorOutputs);
  // Nothing is held back between these files: an early one may use up the space, and later ones
  // then show fewer lines or do not appear.
  for (const std::filesystem::path& file : error_outputs) {
    push_tail(report, "Game error output (" + report_path_text(file.filename()) + ", last lines):",
              redacted_tail(file, redactor), 0);
  }
  // push_tail keeps within the budget, so this cuts only when the summary lines alone are longer
  // than it.
  return cap_report(std::move(report));
}

}  // namespace kelvo_core::diagnostics
