#pragma once
// What the support bundle of an installation would hold: each member with its name inside
// the archive, where its bytes come from and its planned size, and the files left out with
// the reason. Planning reads only metadata and folder listings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"

namespace kelvo_core::diagnostics {

struct Sources;

// A member's limit, and how much of a log's end is kept.
inline constexpr std::uint64_t kMemberLimitBytes = 2097152;
// The limit of all planned sizes together.
inline constexpr std::uint64_t kBundleLimitBytes = 16777216;

// A log of which at most the newest kMemberLimitBytes are stored.
struct LogTail {
  std::filesystem::path path;
};
// A file stored whole.
struct WholeFile {
  std::filesystem::path path;
};
// Bytes diagnostics made themselves, stored as they are.
struct Text {
  std::string text;
};
using MemberSource = std::variant<LogTail, WholeFile, Text>;

struct Member {
  MemberSource source;
  std::string name;  // "/"-separated
  std::uint64_t size = 0;
};

struct BundlePlan {
  std::vector<Member> members;
  std::vector<std::pair<std::string, std::string>> omitted;  // (name, reason)
  Redactor redactor;

  // {"members": [{"name", "size"}...], "omitted": [{"name", "reason"}...]}
  kelvo_base::JsonValue to_value() const;
};

struct CrashDump {
  std::string name;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point written;
};

// A file of the installation the bundle may hold, and that the report may read from: its
// member name, its path, and whether only its end is kept.
struct BundleCandidate {
  std::string name;
  std::filesystem::path path;
  bool tail = false;
};

// The reason a candidate with a link at its name is left out: the link is named, what it leads
// to is never read.
inline constexpr std::string_view kLinkNotFollowed = "a link, not followed";

// Every file the bundle considers, in its order. The one list of the installation's files that
// diagnostics read: the records, the logs and their older copies, the settings file, the launch
// profile, the runtime state and the Android files.
std::vector<BundleCandidate> bundle_candidates(const Sources& sources);

// The ".dmp" files of the crash dump folders, newest first (equal times by name).
std::vector<CrashDump> crash_dumps(const Sources& sources);

// "diagnostics.txt" (the report), "crash-dumps.txt" when there are dumps, then the candidate
// files that are regular files at their names, within the member and bundle limits. A candidate
// with a link at its name is omitted as a link (kLinkNotFollowed).
BundlePlan plan_bundle(const Sources& sources, const std::string& report);

}  // namespace kelvo_core::diagnostics
