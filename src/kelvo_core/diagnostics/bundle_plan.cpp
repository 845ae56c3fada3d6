/*
 * Chooses what a support bundle would hold, before any file is packed. A fixed list of candidate
 * files is walked in order, and each is planned, omitted with a reason or passed over without an
 * entry, by its kind and size. The report and the dump listing come first and count toward the
 * total, so the order of the list decides which files still find room near the bundle limit. The
 * sizes are those seen while planning; the files are opened later, when the bundle is written.
 */
#include "kelvo_core/diagnostics/bundle_plan.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/own_files.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_core::diagnostics {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Lossy, so that a file name that is not valid UTF-8 still gives text fit for a member name or a
// listing; the untouched path is kept apart for opening the file.
std::string plan_name_text(const fs::path& p) { return kelvo_native::utf8::lossy(os::path_to_utf8(p)); }

// Only ASCII letters are folded, whatever the locale: "GAME.DMP" matches, and so does a file named
// just ".dmp".
bool ends_with_dmp(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".dmp";
}

// The two parts are converted separately because the clock's tick may be coarser than a
// nanosecond; the cast then drops what does not fit a tick.
std::chrono::system_clock::time_point time_of(const os::FileTime& t) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t.seconds)) +
                                  duration_cast<system_clock::duration>(nanoseconds(t.nanoseconds)));
}

}  // namespace

std::vector<BundleCandidate> bundle_candidates(const Sources& s) {
  constexpr bool kWhole = false;
  constexpr bool kTail = true;
  const std::string game_log(kGameLogName);
  std::vector<BundleCandidate> out = {
      {"kelvo-logs/last-game-run.json", s.kelvo_logs / "last-game-run.json", kWhole},
      {"kelvo-logs/preflight-error.json", s.kelvo_logs / "preflight-error.json", kWhole},
      {"game-logs/last-recovery.json", s.game_logs / "last-recovery.json", kWhole},
      {"kelvo-logs/game-stderr.log", s.kelvo_logs / "game-stderr.log", kTail},
      {"game-logs/native-stderr.log", s.game_logs / "native-stderr.log", kTail},
      {"game-logs/" + game_log, s.game_logs / game_log, kTail},
      {"game-logs/early-errors.log", s.game_logs / "early-errors.log", kTail},
      {"kelvo-logs/kelvo.log", s.kelvo_logs / "kelvo.log", kTail},
  };
  if (s.runtime_config)
    out.push_back({"settings/" + plan_name_text(s.runtime_config->filename()), *s.runtime_config, kWhole});
  if (s.launch_profile)
    out.push_back({"state/" + plan_name_text(s.launch_profile->filename()), *s.launch_profile, kWhole});
  if (s.runtime_state) out.push_back({"state/runtime-state.json", *s.runtime_state, kWhole});
  if (s.android_diagnostics)
    for (const char* name : {"game-stages.txt", "game-stages.txt.previous", "java-failure-game.txt",
                             "java-failure-kelvo.txt", "native-crash.txt"})
      out.push_back({std::string("android/") + name, *s.android_diagnostics / name, kTail});
  // Older copies of the logs stand at the end, so the current files claim their share of the
  // bundle limit before them.
  for (int n : {1, 2}) {
    const std::string name = "dir3o_native_game." + std::to_string(n) + ".log";
    out.push_back({"game-logs/" + name, s.game_logs / name, kTail});
  }
  for (int n : {1, 2, 3, 4}) {
    const std::string name = "kelvo.log." + std::to_string(n);
    out.push_back({"kelvo-logs/" + name, s.kelvo_logs / name, kTail});
  }
  return out;
}

std::vector<CrashDump> crash_dumps(const Sources& sources) {
  std::vector<CrashDump> dumps;
  for (const auto& folder : {sources.crash_dumps, sources.crash_dumps_legacy}) {
    if (!folder) continue;
    std::error_code ec;
    // The error code overload keeps a missing or unreadable folder from throwing: it adds no
    // dumps, and the other folder is still listed.
    fs::directory_iterator it(*folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Looks at the entry itself, so a link named like a dump is dropped here and its target's
      // size and time do not reach the listing.
      const fs::file_status type = it->symlink_status(type_ec);
      if (type_ec || fs::is_directory(type) || fs::is_symlink(type)) continue;
      const std::string name = plan_name_text(it->path().filename());
      if (!ends_with_dmp(name)) continue;
      auto status = os::status_follow(it->path());
      if (!status) continue;
      dumps.push_back(CrashDump{name, status->size, time_of(status->last_write)});
    }
  }
  // The sort is stable, so dumps equal in both time and name keep the folder order, crash_dumps
  // before crash_dumps_legacy.
  std::stable_sort(dumps.begin(), dumps.end(), [](const CrashDump& a, const CrashDump& b) {
    if (a.written != b.written) return a.written > b.written;
    return a.name < b.name;
  });
  return dumps;
}

BundlePlan plan_bundle(const Sources& sources, const std::string& report) {
  // The redactor travels with the plan, so the writer replaces the same folders without needing
  // the sources.
  BundlePlan plan{{}, {}, Redactor::standard(sources)};
  plan.members.push_back(Member{Text{report}, "diagnostics.txt", report.size()});
  const std::vector<CrashDump> dumps = crash_dumps(sources);
  if (!dumps.empty()) {
    std::string listing = "Crash dumps (names only; the dump files are not included):\n";
    for (const CrashDump& dump : dumps)
      listing += dump.name + "\t" + std::to_string(dump.size) + " bytes\t" + log::timestamp(dump.written) + "\n";
    // Taken before the text is moved: braces evaluate left to right, so reading the size inside
    // them would find a moved-from string.
    const std::uint64_t size = listing.size();
    plan.members.push_back(Member{Text{std::move(listing)}, "crash-dumps.txt", size});
  }
  std::uint64_t total = 0;
  for (const Member& m : plan.members) total += m.size;

  for (BundleCandidate& candidate : bundle_candidates(sources)) {
    const OwnFile found = own_file(candidate.path);
    // A link at the name is listed, never followed: what it leads to may lie anywhere, and the
    // bundle is sent to someone else. Only regular files are read: a folder has nothing to
    // store, and a device or a pipe could block the writer.
    if (found.kind == OwnFileKind::Link) {
      plan.omitted.emplace_back(candidate.name, std::string(kLinkNotFollowed));
      continue;
    }
    if (found.kind != OwnFileKind::Regular) continue;
    // Exactly 2097152 bytes still fits either way. Above that the two kinds part: a log of 5000000
    // bytes is planned at 2097152, while a settings file of that size is omitted, since a cut
    // settings file would no longer be whole.
    std::uint64_t planned = found.size;
    if (candidate.tail) {
      planned = std::min(planned, kMemberLimitBytes);
    } else if (planned > kMemberLimitBytes) {
      plan.omitted.emplace_back(candidate.name, "larger than 2 MB");
      continue;
    }
    // Goes on instead of stopping, so a smaller file later in the list may still fit. With
    // 15728640 bytes planned, a tail of 2097152 is omitted, but a later file of 500000 brings the
    // total to 16228640 and is kept.
    if (total + planned > kBundleLimitBytes) {
      plan.omitted.emplace_back(candidate.name, "the bundle reached 16 MB");
      continue;
    }
    total += planned;
    MemberSource source = candidate.tail ? MemberSource(LogTail{std::move(candidate.path)})
                                         : MemberSource(WholeFile{std::move(candidate.path)});
    plan.members.push_back(Member{std::move(source), std::move(candidate.name), planned});
  }
  return plan;
}

// Shows names, sizes and reasons only; the paths held in the member sources stay out of the
// answer.
JsonValue BundlePlan::to_value() const {
  JsonArray member_values;
  for (const Member& m : members) member_values.push_back(JsonValue(JsonObject{{"name", m.name}, {"size", m.size}}));
  JsonArray omitted_values;
  for (const auto& [name, reason] : omitted)
    omitted_values.push_back(JsonValue(JsonObject{{"name", name}, {"reason", reason}}));
  return JsonValue(JsonObject{{"members", std::move(member_values)}, {"omitted", std::move(omitted_values)}});
}

}  // namespace kelvo_core::diagnostics
