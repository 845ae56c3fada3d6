// The diagnostics request and answer end to end: refusals become "failed" answers, the "ok"
// answer is one sorted line, the bundle is written on request, and nothing of the
// installation's folders or the user's name reaches the report or the bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_core/diagnostics/diagnostics.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/json_print.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_answer_test {

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;
using core_test::member;
using core_test::write;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Requests are JSON and the answers are compared as UTF-8, so paths are converted here and not
// with path::string(), whose encoding depends on the system.
std::string text_of(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// A JSON text of a string, quoted and escaped.
std::string quoted(const std::string& text) { return kelvo_base::legacy_json::dumps(JsonValue(text), {}); }

// Handed to diagnostics_bytes as the callback that supplies one report line. It ignores the path,
// so the report holds a known text whatever folder is passed; OkAnswerWithRecordsAndNotices looks
// for that text on a line of its own.
std::string stand_in_line(const fs::path&) { return "Enhancements: test line"; }

// Runs one request and checks the form of the returned bytes before a test looks at single
// members. A line that does not parse gives an empty object, so the caller's comparisons fail
// without reading a missing value.
JsonObject answer_of(const std::string& request) {
  const std::string line = dg::diagnostics_bytes(request, stand_in_line);
  EXPECT_TRUE(line.ends_with("\n"));
  // Together with the ends_with check, a count of one means that the line feed is the last byte.
  // Line feeds inside the report text therefore have to be escaped in the JSON.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto parsed = kelvo_base::legacy_json::load_object(line);
  EXPECT_TRUE(parsed) << line;
  // EXPECT_TRUE does not leave the function, and the ASSERT macros cannot be used in one that
  // returns a value, so this return guards the dereferences below.
  if (!parsed) return {};
  // The line form: sorted keys, compact, ASCII.
  EXPECT_EQ(kelvo_base::legacy_json::compact_line_bytes(JsonValue(*parsed)), line);
  return std::move(*parsed);
}

// Two sibling folders, with the data root outside the package root. The member dir has to stay
// declared before the paths, because members are initialized in declaration order and both paths
// are built from it.
struct Installation {
  kelvo_test::TempDir dir;
  fs::path package, data;
  Installation() : package(dir / "pkg"), data(dir / "user-data") {
    fs::create_directories(package);
    fs::create_directories(data);
  }
  // Builds a request with the format and both roots. The extra text goes in unescaped before the
  // closing brace, so it must start with a comma and hold valid JSON members, such as: , "sizes":
  // true
  std::string request(const std::string& extra = "") const {
    return R"({"format": "ostrelin_kelvo_diagnostics_v1", "package_root": )" + quoted(text_of(package)) +
           R"(, "data_root": )" + quoted(text_of(data)) + extra + "}";
  }
};

// Each case breaks one rule of the request, and the refusal still has to come back as a
// well-formed answer line, which answer_of checks as it does for a good one.
TEST(DiagnosticsAnswer, RefusedRequestsAreFailedAnswers) {
  Installation inst;
  const std::string pkg = quoted(text_of(inst.package));
  struct Case {
    std::string request;
    std::string message;
  };
  // The bundle cases carry no package_root and still expect the bundle message, so that message
  // has to win over whatever the absent root would lead to. The sizes and android cases do give
  // the root, so that nothing else stands in the way of their message.
  const std::vector<Case> cases = {
      {"[1]", "Invalid diagnostics request: JSON document is not an object"},
      {"{", "Invalid diagnostics request: "},
      {"{}", "Diagnostics request format must be ostrelin_kelvo_diagnostics_v1"},
      {R"({"format": "ostrelin_kelvo_inventory_v1", "package_root": )" + pkg + "}",
       "Diagnostics request format must be ostrelin_kelvo_diagnostics_v1"},
      {R"({"format": "ostrelin_kelvo_diagnostics_v1", "bundle": ""})", "bundle must be a path"},
      {R"({"format": "ostrelin_kelvo_diagnostics_v1", "bundle": 3})", "bundle must be a path"},
      {R"({"format": "ostrelin_kelvo_diagnostics_v1", "bundle": "a\u0000b"})", "bundle must not contain a NUL"},
      {R"({"format": "ostrelin_kelvo_diagnostics_v1", "package_root": )" + pkg + R"(, "sizes": 3})",
       "sizes must be a boolean"},
      {R"({"format": "ostrelin_kelvo_diagnostics_v1", "package_root": )" + pkg + R"(, "android": "x"})",
       "android must be an object"},
  };
  for (const Case& c : cases) {
    const JsonObject answer = answer_of(c.request);
    EXPECT_EQ(member(answer, "format"), "ostrelin_diagnostics_v1") << c.request;
    EXPECT_EQ(member(answer, "status"), "failed") << c.request;
    // The three members are format, status and explanation, so a refused request brings no report
    // text, log folders or bundle plan with it.
    EXPECT_EQ(answer.size(), 3u) << c.request;
    // Compared by prefix, because for the request "{" the words after "Invalid diagnostics
    // request: " come from the JSON parser and are left open here.
    EXPECT_TRUE(member(answer, "explanation.details").starts_with(c.message))
        << c.request << " gave " << member(answer, "explanation.details");
    EXPECT_EQ(member(answer, "explanation.error.operation"), "request_validation") << c.request;
  }
}

// Sends three requests to one installation and changes its record files in between: first no
// records, then a normal exit, then a crash together with a display reset. Each answer has to
// reflect the files as they are at that moment.
TEST(DiagnosticsAnswer, OkAnswerWithRecordsAndNotices) {
  Installation inst;
  // A null bundle counts as no bundle: the key list below has bundle_plan but no bundle.
  const JsonObject plain = answer_of(inst.request(R"(, "bundle": null, "sizes": true)"));
  ASSERT_EQ(member(plain, "status"), "ok") << member(plain, "explanation.details");
  // The keys are collected in the order the parsed object yields them, so the comparison covers
  // order as well as presence. Records that do not exist stay in the answer as null and are not
  // left out.
  std::vector<std::string> keys;
  for (const auto& [key, value] : plain) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle_plan", "format", "game_exit", "last_game_run", "logs", "recovery",
                                            "status", "text"}));
  EXPECT_EQ(member(plain, "last_game_run"), "null");
  EXPECT_EQ(member(plain, "game_exit"), "null");
  EXPECT_EQ(member(plain, "recovery"), "null");
  // preferred_separator is a wide character on Windows, hence the cast. The label replaces the
  // root, and the rest keeps the system's separator: <data>/logs on Linux, <data>\logs on Windows.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(member(plain, "logs.kelvo"), "<data>" + sep + "logs");
  EXPECT_EQ(member(plain, "logs.game"), "<package>" + sep + "logs");
  EXPECT_TRUE(member(plain, "text").starts_with("Ostrelin diagnostics, "));
  EXPECT_NE(member(plain, "text").find("\nEnhancements: test line\n"), std::string::npos);
  // The plan is part of the answer even when no bundle is asked for. With no logs or records on
  // disk it has the report as its single member, whose size is the length of the report text in
  // bytes.
  EXPECT_EQ(member(plain, "bundle_plan"),
            R"({"members":[{"name":"diagnostics.txt","size":)" + std::to_string(member(plain, "text").size()) +
                R"(}],"omitted":[]})");

  // Exit code 0 fills last_game_run but raises no notice, so game_exit stays null.
  write(inst.data / "logs" / "last-game-run.json",
        R"({"format": "ostrelin_game_run_v1", "started_unix": 1700000000, "duration_seconds": 3, "exit_code": 0})");
  const JsonObject clean = answer_of(inst.request());
  EXPECT_EQ(member(clean, "last_game_run.meaning"), "normal exit");
  EXPECT_EQ(member(clean, "game_exit"), "null");

  // Replaces the record of the clean run. A negative exit code stands for a signal, here 11, and
  // this time the answer carries a notice.
  write(inst.data / "logs" / "last-game-run.json",
        R"({"format": "ostrelin_game_run_v1", "started_unix": 1700000000, "duration_seconds": 3, "exit_code": -11})");
  write(inst.package / "logs" / "last-recovery.json",
        R"({"format": "ostrelin_display_recovery_v1", "fields": ["width"], "time": "T", "reason": "bad"})");
  const JsonObject failed = answer_of(inst.request());
  EXPECT_EQ(member(failed, "game_exit.id"), "outcome.game_exited_with_error");
  // A prefix is enough here, since the start time and duration follow the exit code;
  // GameExitNoticeOnlyForFailedRuns checks the whole text.
  EXPECT_TRUE(member(failed, "game_exit.details").starts_with("Exit code: -11 (the game crashed (SIGSEGV))"));
  // recovery_notice itself calls the outcome display_settings_reset; in the answer it has become
  // an id with "outcome." in front.
  EXPECT_EQ(member(failed, "recovery.id"), "outcome.display_settings_reset");
  EXPECT_EQ(member(failed, "recovery.details"), "When: T\nWhy: bad\nReset: width");
}

TEST(DiagnosticsAnswer, BundleOnRequestAndItsFailure) {
  Installation inst;
  // The folder "out" does not exist yet, so writing the bundle has to create it.
  const fs::path bundle = inst.dir / "out" / "support.zip";
  const JsonObject answer = answer_of(inst.request(R"(, "bundle": )" + quoted(text_of(bundle))));
  ASSERT_EQ(member(answer, "status"), "ok") << member(answer, "explanation.details");
  // Keys are sorted, and "bundle" is a prefix of "bundle_plan", so it comes first.
  EXPECT_EQ(answer.begin()->first, "bundle");
  EXPECT_EQ(member(answer, "bundle.path"), text_of(bundle));
  // The size is read from the finished file, so the answer has to report the bytes of the complete
  // archive.
  EXPECT_EQ(member(answer, "bundle.bytes"), std::to_string(fs::file_size(bundle)));
  // manifest.json comes from the writer and is not a planned member, which is why it shows up here
  // but not in bundle_plan.
  EXPECT_EQ(member(answer, "bundle.members"), R"(["diagnostics.txt","manifest.json"])");

  // A plain file takes the place of the bundle's parent folder, so that folder cannot be created
  // on any system and the write has to fail.
  write(inst.dir / "blocker", "x");
  const JsonObject refused = answer_of(inst.request(R"(, "bundle": )" + quoted(text_of(inst.dir / "blocker" / "b.zip"))));
  EXPECT_EQ(member(refused, "status"), "failed");
  EXPECT_EQ(member(refused, "explanation.error.operation"), "backup");
  // A bundle that cannot be written fails the whole answer: the report text is not returned beside
  // the error. The operation "backup" tells this case from a refused request, which has
  // "request_validation".
  EXPECT_EQ(refused.find("text"), nullptr);
}

// Every spelling of a path inside the roots that logs and JSON documents hold: as the system
// writes it, with the other separator, in upper and lower case, and as JSON text.
std::vector<std::string> spellings(const fs::path& p) {
  const std::string native = text_of(p);
  std::string forward = native, backward = native, upper = native, lower = native;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::replace(backward.begin(), backward.end(), '/', '\\');
  // The cast to unsigned char is needed because toupper and tolower are undefined for negative
  // values, which the bytes of non-ASCII UTF-8 text are where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without a backslash in the path, forward equals native and the list holds a duplicate; the
  // caller copes with that.
  std::vector<std::string> out = {native, forward, upper, lower};
  // A backslash form is what Windows paths look like; on POSIX hosts the roots never carry one.
  if (native.find('\\') != std::string::npos) out.push_back(backward);
  return out;
}

// Plants one marker in the folder above both roots and another as the user name, writes paths
// holding them into logs, records and state files, and then searches the answer, the member names,
// the unpacked members and the raw archive for either marker.
TEST(DiagnosticsAnswer, NoFolderOrUserNameLeaksIntoReportOrBundle) {
  kelvo_test::TempDir base;
  const std::string token = "LeakTokQv7x";
  const std::string user = "zorbleuser";
  kelvo_test::ScopedEnv env;
  // Which variable holds the user name differs between systems, so three are set, and before the
  // inventory or the answer is made.
  env.set("USERNAME", user).set("USER", user).set("LOGNAME", user);
  const fs::path top = base / ("diag-" + token + "-root");
  const fs::path package = top / "pkg";
  const fs::path data = top / "user-data";
  fs::create_directories(package);
  fs::create_directories(data);

  // The inventory is asked for the same roots as the request below, so the test files land where
  // diagnostics look for them and not at paths spelled out a second time here.
  kelvo_core::inventory::InventoryRequest inventory_request;
  inventory_request.package_root = package;
  inventory_request.data_root = data;
  inventory_request.sizes = false;
  auto inventory = kelvo_core::inventory::inventory_of(inventory_request);
  ASSERT_TRUE(inventory) << inventory.error().message;
  const dg::Sources sources = dg::Sources::from_inventory(*inventory);

  std::vector<std::string> paths;
  for (const fs::path& root : {sources.package_root, sources.data_root, sources.activation_root})
    for (const std::string& s : spellings(root / "sub" / "file.txt")) paths.push_back(s);
  // These three paths lie outside the roots, so no folder label covers them and the user name has
  // to be replaced on its own. The last has it as a plain folder under /srv, where a rule limited
  // to home folders would miss it.
  paths.push_back("/home/" + user + "/ostrelin/x.log");
  paths.push_back("C:\\Users\\" + user + "\\AppData\\x.log");
  paths.push_back("/srv/" + user + "/y");

  std::string log_text = "2026-01-01T00:00:00Z [install] started\n";
  // The format and the three numbers make this a valid run record, and additional members do not
  // spoil it. Exit code 1 means a failed run, and the start in 2023 lies before the log files
  // written below, so their tails count as belonging to the run.
  JsonObject doc{{"format", "ostrelin_game_run_v1"}, {"started_unix", 1700000000}, {"duration_seconds", 1},
                 {"exit_code", 1}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const JsonValue entry(JsonObject{{"path", paths[i]}});
    // Each path appears twice in a log line: plain with a colon directly after it, and inside JSON
    // text, where a backslash is doubled, so C:\Users becomes C:\\Users.
    log_text += "2026-01-01T00:00:00Z [install] opened " + paths[i] + ": done " +
                kelvo_base::legacy_json::dumps(entry, {}) + "\n";
    doc.insert_or_assign("p" + std::to_string(i), paths[i]);
    // Here the path is a key as well as a nested value, since redacting values alone would leave
    // it in the key. insert_or_assign accepts the duplicates that spellings can produce.
    doc.insert_or_assign(paths[i], JsonValue(JsonArray{paths[i]}));
  }
  const std::string doc_text = kelvo_base::legacy_json::dumps(JsonValue(doc), {.layout = kelvo_base::legacy_json::DumpLayout::Indented});
  write(sources.kelvo_logs / "kelvo.log", log_text);
  write(sources.kelvo_logs / "kelvo.log.1", log_text);
  // paths[0] is the native spelling of a file in the package root. After redaction the fatal
  // message starts with a label, which is why the report is searched below for "Last error
  // reported by the game: <".
  write(sources.kelvo_logs / "game-stderr.log", log_text + "OSTRELIN_FATAL " + paths[0] + "\n");
  write(sources.game_logs / "dir3o_native_game.log", "DIR3O Vulkan device [GPU at " + paths[1] + "]\n" + log_text);
  write(sources.game_logs / "native-stderr.log", log_text);
  write(sources.game_logs / "early-errors.log", log_text);
  write(sources.kelvo_logs / "last-game-run.json", doc_text);
  write(sources.kelvo_logs / "preflight-error.json", doc_text);
  write(sources.game_logs / "last-recovery.json",
        R"({"format": "ostrelin_display_recovery_v1", "fields": ["width"], "time": "T", "reason": )" +
            quoted("bad value in " + paths[2]) + "}");
  // An entry the inventory does not have is skipped, so the loop does not depend on all three
  // names existing.
  for (const char* name : {"runtime_config", "launch_profile", "runtime_state"})
    if (const auto* entry = inventory->entry(name)) write(entry->path, doc_text);
  if (sources.crash_dumps) write(*sources.crash_dumps / "crash.dmp", "dump");

  const fs::path bundle = base / "bundle.zip";  // outside the token folder
  const std::string line = dg::diagnostics_bytes(
      R"({"format": "ostrelin_kelvo_diagnostics_v1", "package_root": )" + quoted(text_of(package)) +
          R"(, "data_root": )" + quoted(text_of(data)) + R"(, "bundle": )" + quoted(text_of(bundle)) + "}",
      stand_in_line);
  auto answer = kelvo_base::legacy_json::load_object(line);
  ASSERT_TRUE(answer);
  // Stops on a failed answer, which would hold little text and could pass the search for markers
  // without having been tested.
  ASSERT_EQ(member(*answer, "status"), "ok") << line;
  // Everything written must have been found: the report holds the game's fatal message and the
  // bundle every planned file.
  EXPECT_NE(member(*answer, "text").find("Last error reported by the game: <"), std::string::npos);
  const std::string members = member(*answer, "bundle.members");
  for (const char* name : {"kelvo-logs/last-game-run.json", "kelvo-logs/preflight-error.json",
                           "game-logs/last-recovery.json", "kelvo-logs/kelvo.log.1", "game-logs/early-errors.log"})
    EXPECT_NE(members.find(name), std::string::npos) << name;

  // The planted paths include upper and lower case spellings, so both the text and the markers are
  // folded before they are compared.
  auto lowered = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string needle_token = lowered(token), needle_user = lowered(user);
  auto expect_clean = [&](const std::string& bytes, const std::string& where) {
    const std::string l = lowered(bytes);
    EXPECT_EQ(l.find(needle_token), std::string::npos) << where << ":\n" << bytes;
    EXPECT_EQ(l.find(needle_user), std::string::npos) << where << ":\n" << bytes;
  };
  // bundle.path gives back the path the caller asked for, unredacted, so it is removed from a copy
  // before the search.
  JsonObject scanned = *answer;
  scanned.find("bundle")->as_object()->erase("path");
  expect_clean(kelvo_base::legacy_json::dumps(JsonValue(scanned), {.ensure_ascii = false}), "answer");

  auto file = kelvo_base::os::File::open_read(bundle);
  ASSERT_TRUE(file);
  auto archive = kelvo_base::zip::Archive::open(std::move(*file));
  ASSERT_TRUE(archive);
  // Makes sure that the loop has real members to search; a nearly empty archive would pass
  // unnoticed.
  ASSERT_GT(archive->size(), 8u);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const std::string name = (*archive->entry(i))->raw_name;
    expect_clean(name, "member name");
    auto reader = archive->open_entry(i);
    ASSERT_TRUE(reader);
    std::string bytes, chunk(65536, '\0');
    for (;;) {
      auto got = reader->read(chunk.data(), chunk.size());
      ASSERT_TRUE(got);
      // Zero bytes mark the end of the entry; a read that fills less than the chunk does not.
      if (*got == 0) break;
      bytes.append(chunk.data(), *got);
    }
    expect_clean(bytes, name);
  }
  // Covers what lies outside the members' contents, such as the archive's headers. A marker inside
  // compressed data would not show here, which is why the members were unpacked and searched
  // first.
  expect_clean(kelvo_test::read_file(bundle), "archive bytes");
}

}  // namespace diagnostics_answer_test
