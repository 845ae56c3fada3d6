#pragma once
// The plain-text diagnostics report of one installation: a short summary for support in a
// fixed order (header, tool and package, system, installation, whether the game runs,
// enhancements, folders, graphics device, last game run, preflight error, crash dumps, then
// the tails of the job log and the game's logs), never longer than 16384 bytes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo_core::state {
class InstallationState;
}

namespace kelvo_core::diagnostics {

struct Sources;

// The one-line summary of the installation's enhancements for a data root, without a line feed.
using EnhancementLine = std::function<std::string(const std::filesystem::path& data_root)>;

// An oversize report keeps at most this many bytes before the truncation marker.
inline constexpr std::size_t kReportCutPoint = 16371;
inline constexpr std::string_view kTruncationMarker = "\n[truncated]\n";

std::string report_text(const Sources& sources, const state::InstallationState& state,
                        std::chrono::system_clock::time_point generated, bool game_running,
                        const EnhancementLine& enhancements);

// The report cut to its budget: unchanged when it fits, else cut at the last character
// boundary not beyond the cut point and ended with the marker.
std::string cap_report(std::string report);

// The device text of the game log's first line naming the graphics device, or "not recorded".
std::string graphics_device(const std::filesystem::path& game_log, const std::function<std::string(std::string_view)>& redact);

}  // namespace kelvo_core::diagnostics
