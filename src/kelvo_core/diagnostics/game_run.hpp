#pragma once
// The records other programs of the package leave after a game run ("last-game-run.json" in
// the tool's logs, "last-recovery.json" in the game's logs), the wording of the game's exit
// code, the two notices built from them, and the last lines of the logs a run wrote.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_core::diagnostics {

struct Sources;
class Redactor;

inline constexpr std::string_view kGameRunFormat = "ostrelin_game_run_v1";
inline constexpr std::string_view kRecoveryFormat = "ostrelin_display_recovery_v1";
inline constexpr std::string_view kGameLogName = "dir3o_native_game.log";
// The most bytes read from the end of a log for its last lines.
inline constexpr std::uint64_t kTailWindowBytes = 131072;
// The report's size limit, also the budget of push_tail.
inline constexpr std::size_t kReportBudget = 16384;

struct GameRun {
  std::chrono::system_clock::time_point started;
  std::int64_t exit_code = 0;
  std::uint64_t duration = 0;  // whole seconds

  // Any member missing, of the wrong kind or out of range gives none; so does a start that the
  // platform's clock cannot hold.
  static std::optional<GameRun> from_value(const kelvo_base::JsonObject& record);
  kelvo_base::JsonValue to_value() const;
};

struct Recovery {
  std::string time;
  std::string reason;
  std::vector<std::string> fields;
};

std::optional<GameRun> last_game_run(const Sources& sources);
std::optional<Recovery> last_recovery(const Sources& sources);

// The exit code in words ("normal exit", "the game crashed (access violation)", ...).
std::string exit_meaning(std::int64_t code);
// Above 65535 "0x" and at least 8 uppercase hex digits, else decimal.
std::string code_text(std::int64_t code);

// {"outcome": "display_settings_reset", "details": "When: ...\nWhy: ...\nReset: ..."}.
kelvo_base::JsonValue recovery_notice(const Recovery& recovery);
// {"outcome": "game_exited_with_error", "details": ...} when the exit code is not 0.
std::optional<kelvo_base::JsonValue> game_exit_notice(const Sources& sources, const GameRun& run);
std::string game_run_details(const Sources& sources, const GameRun& run, const Redactor& redactor);

using OptionalInstant = std::optional<std::chrono::system_clock::time_point>;

// The text after "OSTRELIN_FATAL " on the newest such line of the first error output (written
// since the start, when one is given) that holds one.
std::optional<std::string> fatal_message(const Sources& sources, const OptionalInstant& started);
// With no start: yes. Otherwise whether the file was last written no earlier than 2 seconds
// before the start; a file that cannot be looked at, or that is no regular file at its name
// (a link there is not followed): no.
bool written_since(const std::filesystem::path& file, const OptionalInstant& started);
// The last `count` lines of the newest 131072 bytes of the file (its first line dropped when
// the file is longer); none when the file cannot be read.
std::optional<std::vector<std::string>> tail_lines(const std::filesystem::path& file, std::size_t count);
// The last 40 lines of a log written since the start, redacted; none when there are none.
std::optional<std::vector<std::string>> run_tail(const std::filesystem::path& file, const OptionalInstant& started,
                                                 const Redactor& redactor);
// Appends a blank line, the heading and the newest of `lines` that keep the report within its
// budget less `reserve`, each indented by two spaces; nothing when not even the last fits.
void push_tail(std::string& report, std::string_view heading, const std::vector<std::string>& lines,
               std::size_t reserve);

// The lines of a decoded text: a CR before an LF dropped, a last line without an LF counted,
// no empty line after a final LF.
std::vector<std::string> split_log_lines(std::string_view text);

}  // namespace kelvo_core::diagnostics
