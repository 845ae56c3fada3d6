// The support bundle: its plan (members, limits, omissions, crash dumps) and the archive the
// writer makes of it (log tails, redacted records, the manifest, unreadable files, the one
// atomic write).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/bundle_writer.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "support/file_times.hpp"
#include "support/json_print.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_bundle_test {

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;
using core_test::write;
using Members = std::vector<std::pair<std::string, std::string>>;

// Fills Sources by hand, without an inventory. The data root lies inside the package root, so a
// path in it matches both. The optional sources, such as the runtime files, crash dumps and
// Android folder, stay unset until a test assigns them.
struct BundleFixture {
  kelvo_test::TempDir dir;
  kelvo_test::ScopedEnv env;
  dg::Sources s;
  BundleFixture() {
    // User names in paths are replaced in the bundle, so the variables get a word that none of the
    // expected texts contains.
    env.set("USERNAME", "bdl-user-qx").set("USER", "bdl-user-qx");
    s.package_root = dir / "pkg";
    // Package and activation share one folder here; the expected texts of the writer tests then
    // name it <package>, not <activation>.
    s.activation_root = dir / "pkg";
    s.data_root = dir / "pkg" / "data";
    s.game_logs = dir / "pkg" / "logs";
    s.kelvo_logs = dir / "pkg" / "data" / "logs";
    s.platform = "linux_portable";
    fs::create_directories(s.game_logs);
    fs::create_directories(s.kelvo_logs);
  }
};

// Name and size of every planned member, in order.
std::vector<std::pair<std::string, std::uint64_t>> planned(const dg::BundlePlan& plan) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // The source of a member is left out, so plans are compared by name, size and order.
  for (const dg::Member& m : plan.members) out.emplace_back(m.name, m.size);
  return out;
}

// Every member of an archive, read back with the project's reader.
Members unzipped(const fs::path& archive_path) {
  auto file = kelvo_base::os::File::open_read(archive_path);
  EXPECT_TRUE(file.has_value());
  if (!file) return {};
  auto archive = kelvo_base::zip::Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value());
  if (!archive) return {};
  Members out;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i);
    EXPECT_TRUE(reader.has_value());
    // Returns what was read so far; member_named then gives "<missing>" for the rest, and the
    // caller's comparison shows which member is absent.
    if (!reader) return out;
    std::string bytes, chunk(65536, '\0');
    for (;;) {
      auto got = reader->read(chunk.data(), chunk.size());
      EXPECT_TRUE(got.has_value());
      if (!got || *got == 0) break;
      bytes.append(chunk.data(), *got);
    }
    out.emplace_back((*archive->entry(i))->raw_name, std::move(bytes));
  }
  return out;
}

// The result refers into the vector passed in, so that vector has to outlive it: keep the result
// of unzipped in a variable before looking up a member.
const std::string& member_named(const Members& members, const std::string& name) {
  // Static, because the function returns a reference and a local string would be gone by then.
  static const std::string missing = "<missing>";
  for (const auto& [n, bytes] : members)
    if (n == name) return bytes;
  return missing;
}

// Shows the two ways the 2097152 byte limit works. A JSON record is taken whole or omitted: at
// 2097152 bytes it is kept, at 2097153 it is listed as omitted. A log is never too large, since
// its tail is what gets stored: 3 MiB are planned as 2097152.
TEST(DiagnosticsBundlePlan, MembersSizesAndTheMemberLimit) {
  BundleFixture f;
  write(f.s.kelvo_logs / "last-game-run.json", "{}");
  write(f.s.kelvo_logs / "preflight-error.json", "");
  // Growing an empty file with resize_file gives it the wanted size without building the contents
  // in memory.
  fs::resize_file(f.s.kelvo_logs / "preflight-error.json", 2097152);
  write(f.s.game_logs / "last-recovery.json", "");
  fs::resize_file(f.s.game_logs / "last-recovery.json", 2097153);
  write(f.s.game_logs / "dir3o_native_game.log", "");
  fs::resize_file(f.s.game_logs / "dir3o_native_game.log", 3 * 1048576);
  fs::create_directories(f.s.kelvo_logs / "kelvo.log");  // a folder is no candidate
  // A source whose file does not exist is passed over silently: it is in neither the members nor
  // the omissions.
  f.s.runtime_config = f.dir / "absent" / "Ostrelin.json";
  // The member name follows the role and not the file name: state-file.json is planned as
  // state/runtime-state.json.
  f.s.runtime_state = f.dir / "state-file.json";
  write(*f.s.runtime_state, "{\"a\": 1}");
  const dg::BundlePlan plan = dg::plan_bundle(f.s, "report\n");
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"diagnostics.txt", 7},
      {"kelvo-logs/last-game-run.json", 2},
      {"kelvo-logs/preflight-error.json", 2097152},
      {"game-logs/dir3o_native_game.log", 2097152},
      {"state/runtime-state.json", 8},
  };
  EXPECT_EQ(planned(plan), expected);
  EXPECT_EQ(plan.to_value(), kelvo_test::json(R"({"members": [{"name": "diagnostics.txt", "size": 7},
      {"name": "kelvo-logs/last-game-run.json", "size": 2}, {"name": "kelvo-logs/preflight-error.json", "size": 2097152},
      {"name": "game-logs/dir3o_native_game.log", "size": 2097152}, {"name": "state/runtime-state.json", "size": 8}],
      "omitted": [{"name": "game-logs/last-recovery.json", "reason": "larger than 2 MB"}]})"));
}

// The limit is 16777216 bytes. The report (100), the crash text (5) and seven logs of 2097152 make
// 14680169. The eighth log would bring 16777321, which is 105 too many, so it is omitted. Planning
// goes on, and kelvo.log.2 with its 100 bytes still fits.
TEST(DiagnosticsBundlePlan, TheBundleLimitSkipsLargeFilesButNotLaterSmallOnes) {
  BundleFixture f;
  f.s.android_diagnostics = f.dir / "android";
  const std::vector<fs::path> big = {f.s.kelvo_logs / "game-stderr.log",        f.s.game_logs / "native-stderr.log",
                                     f.s.game_logs / "dir3o_native_game.log",   f.s.game_logs / "early-errors.log",
                                     f.s.kelvo_logs / "kelvo.log",              f.s.game_logs / "dir3o_native_game.1.log",
                                     f.s.game_logs / "dir3o_native_game.2.log", f.s.kelvo_logs / "kelvo.log.1"};
  for (const fs::path& p : big) {
    write(p, "");
    fs::resize_file(p, 2097152);
  }
  write(f.s.kelvo_logs / "kelvo.log.2", std::string(100, 'x'));
  write(*f.s.android_diagnostics / "native-crash.txt", "crash");
  const dg::BundlePlan plan = dg::plan_bundle(f.s, std::string(100, 'r'));
  std::uint64_t total = 0;
  for (const dg::Member& m : plan.members) total += m.size;
  EXPECT_LE(total, 16777216u);
  EXPECT_EQ(plan.members.back().name, "kelvo-logs/kelvo.log.2");
  EXPECT_EQ(plan.members[plan.members.size() - 2].name, "game-logs/dir3o_native_game.2.log");
  // Index 6 comes after the report and the five current logs, so the Android record is placed
  // before the older, numbered logs and is not the one to lose its place when space runs out.
  EXPECT_EQ(plan.members[6].name, "android/native-crash.txt");
  const std::vector<std::pair<std::string, std::string>> omitted = {
      {"kelvo-logs/kelvo.log.1", "the bundle reached 16 MB"}};
  EXPECT_EQ(plan.omitted, omitted);
}

// Both dump folders feed one list, newest first, with equal times ordered by name. The bundle gets
// this list as a text and not the dumps themselves.
TEST(DiagnosticsBundlePlan, CrashDumpsAreMergedAndListedByTime) {
  BundleFixture f;
  f.s.crash_dumps = f.dir / "dumps";
  f.s.crash_dumps_legacy = f.dir / "legacy";
  struct Dump {
    fs::path path;
    std::int64_t time;
  };
  // a.DMP and b.dmp share a time to test the ordering by name. The extension counts in any of
  // these letter cases but has to come last, so x.dmp.bak stays out although it is the newest
  // file.
  const std::vector<Dump> dumps = {{*f.s.crash_dumps / "b.dmp", 2000},
                                   {*f.s.crash_dumps / "a.DMP", 2000},
                                   {*f.s.crash_dumps_legacy / "old.dmp", 1000},
                                   {*f.s.crash_dumps_legacy / "new.Dmp", 3000},
                                   {*f.s.crash_dumps / "x.dmp.bak", 5000}};
  for (const Dump& d : dumps) {
    write(d.path, "dump");
    // set_last_write_time returns an error text, and an empty one means success. A time that was
    // not set would make the expected order meaningless.
    ASSERT_EQ(kelvo_test::set_last_write_time(d.path, d.time, 0), "");
  }
  // A folder with a matching name must not be listed as a dump.
  fs::create_directories(*f.s.crash_dumps / "dir.dmp");
  std::vector<std::string> names;
  for (const dg::CrashDump& d : dg::crash_dumps(f.s)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new.Dmp", "a.DMP", "b.dmp", "old.dmp"}));
  const dg::BundlePlan plan = dg::plan_bundle(f.s, "r");
  ASSERT_GE(plan.members.size(), 2u);
  // The source of a member is a variant. The listing is held as Text, made at planning time, so
  // get_if would give null if it were planned as a file.
  const auto* listing = std::get_if<dg::Text>(&plan.members[1].source);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(plan.members[1].name, "crash-dumps.txt");
  // The times are the seconds set above, written in UTC: 3000 s is 00:50:00, 2000 s is 00:33:20
  // and 1000 s is 00:16:40.
  EXPECT_EQ(listing->text,
            "Crash dumps (names only; the dump files are not included):\n"
            "new.Dmp\t4 bytes\t1970-01-01T00:50:00Z\na.DMP\t4 bytes\t1970-01-01T00:33:20Z\n"
            "b.dmp\t4 bytes\t1970-01-01T00:33:20Z\nold.dmp\t4 bytes\t1970-01-01T00:16:40Z\n");
  EXPECT_EQ(plan.members[1].size, listing->text.size());
}

// Plans and writes a bundle for one log of varying contents and compares the stored bytes. A log
// over the limit loses its beginning, a note with the number of bytes takes that place, and the
// rest starts at a whole line.
TEST(DiagnosticsBundleWriter, LogTailsAreCutRedactedAndLineEnded) {
  BundleFixture f;
  const std::string window(2097152 - 2, 'w');
  struct Case {
    const char* what;
    std::string bytes;
    std::string stored;
  };
  // In the second case 3 + 2097150 bytes are one over the limit. The window starts at "y", the
  // rest of a cut line, so that line is dropped, while the note counts just the 1 byte before the
  // window. Without a line feed in the window nothing but the note is left. An empty log is stored
  // as a single line feed.
  const std::vector<Case> cases = {
      {"exactly the limit is whole", window + "\r\n", window + "\n"},
      {"one byte more drops the cut line", "xy\n" + std::string(2097152 - 2, 'v'),
       "[1 earlier bytes left out]\n" + std::string(2097152 - 2, 'v') + "\n"},
      {"no line feed in the window", std::string(2097152 + 10, 'n'), "[10 earlier bytes left out]\n"},
      {"carriage returns", "a\r\nb\r\n", "a\nb\n"},
      {"empty log", "", "\n"},
  };
  const fs::path log = f.s.kelvo_logs / "kelvo.log";
  for (const Case& c : cases) {
    kelvo_test::write_file(log, c.bytes);
    const dg::BundlePlan plan = dg::plan_bundle(f.s, "r");
    // Each round writes to the same path, so from the second case on the writer has to replace an
    // existing bundle.
    auto summary = dg::write_bundle(plan, f.dir / "out" / "b.zip");
    ASSERT_TRUE(summary) << summary.error().message;
    const Members members = unzipped(f.dir / "out" / "b.zip");
    const std::string& stored = member_named(members, "kelvo-logs/kelvo.log");
    // The size is compared first and the contents through EXPECT_TRUE, so a mismatch prints two
    // numbers and not two megabytes of text.
    EXPECT_EQ(stored.size(), c.stored.size()) << c.what;
    EXPECT_TRUE(stored == c.stored) << c.what;
  }
}

// Mixes a valid record, a broken one, logs and a file that disappears, and expects one archive in
// which the lost file is reported in the manifest and does not stop the others.
TEST(DiagnosticsBundleWriter, RecordsManifestAndUnreadableFiles) {
  BundleFixture f;
  const std::string root_text = kelvo_base::os::path_to_utf8(f.s.package_root);
  // On Windows the root holds backslashes, which have to be doubled before the path can stand
  // inside a JSON string.
  std::string doubled;
  for (char c : root_text) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  // Valid JSON is parsed and written anew: keys sorted, two spaces of indent, and the root
  // replaced in the key as well as in the value.
  write(f.s.kelvo_logs / "last-game-run.json",
        "{\"z\": 1, \"" + doubled + "/k\": [\"" + doubled + "/logs\", 2.5, null]}");
  // Text that does not parse is still stored, with the root replaced as in a log, but neither
  // reformatted nor given a final line feed.
  write(f.s.kelvo_logs / "preflight-error.json", "{broken " + root_text + "/x");
  write(f.s.game_logs / "last-recovery.json", "{}");
  write(f.s.kelvo_logs / "game-stderr.log", "line\n");
  write(f.s.game_logs / "early-errors.log", "");
  fs::resize_file(f.s.game_logs / "early-errors.log", 3 * 1048576);
  dg::BundlePlan plan = dg::plan_bundle(f.s, "the report\n");
  // Added by hand after planning; the writer has to copy the plan's omissions to the manifest and
  // not work them out again.
  plan.omitted.emplace_back("game-logs/x.log", "larger than 2 MB");
  fs::remove(f.s.game_logs / "last-recovery.json");  // gone between planning and writing

  const fs::path out = f.dir / "new-folder" / "sub" / "bundle.zip";
  auto summary = dg::write_bundle(plan, out);
  ASSERT_TRUE(summary) << summary.error().message;
  // last-recovery.json was planned but is gone, so it is missing here. The manifest is written
  // last and, as the comparison below shows, does not list itself.
  const std::vector<std::string> names = {"diagnostics.txt", "kelvo-logs/last-game-run.json",
                                          "kelvo-logs/preflight-error.json", "kelvo-logs/game-stderr.log",
                                          "game-logs/early-errors.log", "manifest.json"};
  EXPECT_EQ(summary->members, names);
  EXPECT_EQ(summary->path, out);
  EXPECT_EQ(summary->bytes, fs::file_size(out));

  const Members members = unzipped(out);
  std::vector<std::string> stored_names;
  for (const auto& m : members) stored_names.push_back(m.first);
  EXPECT_EQ(stored_names, names);
  EXPECT_EQ(member_named(members, "diagnostics.txt"), "the report\n");
  EXPECT_EQ(member_named(members, "kelvo-logs/last-game-run.json"),
            "{\n  \"<package>/k\": [\n    \"<package>/logs\",\n    2.5,\n    null\n  ],\n  \"z\": 1\n}\n");
  EXPECT_EQ(member_named(members, "kelvo-logs/preflight-error.json"), "{broken <package>/x");
  // 3 MiB without a line feed in its newest 2 MiB.
  EXPECT_EQ(member_named(members, "game-logs/early-errors.log"), "[1048576 earlier bytes left out]\n");

  auto manifest = kelvo_base::legacy_json::load_object(member_named(members, "manifest.json"));
  ASSERT_TRUE(manifest) << member_named(members, "manifest.json");
  // Writing the parsed manifest again has to give the stored bytes, which pins its layout without
  // spelling it out.
  EXPECT_EQ(kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(*manifest)),
            member_named(members, "manifest.json"));
  const kelvo_base::JsonValue* unreadable = manifest->find("unreadable");
  ASSERT_TRUE(unreadable && unreadable->as_array() && unreadable->as_array()->size() == 1);
  const auto& entry = *(*unreadable->as_array())[0].as_object();
  EXPECT_EQ(*entry.find("name"), kelvo_base::JsonValue("game-logs/last-recovery.json"));
  // The reason describes a failed file access and could quote the file's full path, so the package
  // root must not appear in it.
  EXPECT_EQ(entry.find("reason")->as_string()->find(root_text), std::string::npos);
  // The reason for an unreadable file is not fixed by the test, so that member is checked above
  // and taken out before the exact comparison.
  kelvo_base::JsonObject rest = *manifest;
  rest.erase("unreadable");
  EXPECT_EQ(kelvo_base::JsonValue(rest), kelvo_test::json(R"({"format": "ostrelin_support_bundle_v1",
      "members": ["diagnostics.txt", "kelvo-logs/last-game-run.json", "kelvo-logs/preflight-error.json",
                  "kelvo-logs/game-stderr.log", "game-logs/early-errors.log"],
      "omitted": [{"name": "game-logs/x.log", "reason": "larger than 2 MB"}],
      "redaction": "Installation folders are <package>, <activation> and <data>; user names in paths are <user>."})"));
  // The answer's bundle_plan and the manifest describe omissions in the same form, so the two can
  // be compared directly.
  EXPECT_EQ(kelvo_base::JsonValue(*manifest->find("omitted")), *plan.to_value().as_object()->find("omitted"));
}

// Two different failures: the target's folder cannot be created, and the archive cannot be built
// from the plan. In the second case a file already exists at the target and has to survive.
TEST(DiagnosticsBundleWriter, AFailedWriteLeavesThePathAlone) {
  BundleFixture f;
  write(f.dir / "blocker", "a file where a folder should be");
  const dg::BundlePlan plan = dg::plan_bundle(f.s, "r");
  auto refused = dg::write_bundle(plan, f.dir / "blocker" / "b.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().operation, kelvo_base::ErrorOperation::Backup);
  EXPECT_TRUE(refused.error().message.starts_with("Cannot create ")) << refused.error().message;

  write(f.dir / "earlier.zip", "earlier bundle");
  dg::BundlePlan twice = plan;
  // The planner is not asked for this; the copy of the plan is changed by hand to make the archive
  // itself fail. Such a mistake lies in the plan and not in the file system, so its kind is
  // Internal.
  twice.members.push_back(twice.members.front());  // a name used twice
  auto duplicate = dg::write_bundle(twice, f.dir / "earlier.zip");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, kelvo_base::ErrorKind::Internal);
  EXPECT_TRUE(duplicate.error().message.starts_with("Cannot build the support bundle: ")) << duplicate.error().message;
  // The old contents are still there, so the target may not be opened for writing or replaced
  // before the new archive is complete.
  EXPECT_EQ(kelvo_test::read_file(f.dir / "earlier.zip"), "earlier bundle");
}

}  // namespace diagnostics_bundle_test
