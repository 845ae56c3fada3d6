/*
 * Runs the command line inside the test process and checks its exit status and the exact text on
 * each stream. run() turns texts into an argument list, hands them with the given standard input
 * to cli::main, and returns what a capturing console kept; the other helpers build requests and
 * expected error documents or split a job's output into events. Usage errors end with 2 and a
 * message on standard error, refused or failed work with 1. Some tests change process-wide state,
 * the environment or the switch that fails final events, and have to put it back for the tests
 * after them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_cli/grammar.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_cli_test::argv;
using kelvo_cli_test::CapturingConsole;
namespace cli = ostrelin_kelvo;

// "both" holds the two streams in writing order with each write marked "O:" or "E:", for tests
// that care which came first.
struct Run {
  int status;
  std::string out, err, both;
};

Run run(const std::vector<std::string>& args, const std::string& stdin_bytes = "") {
  CapturingConsole console(stdin_bytes);
  const int status = cli::main(argv(args), console);
  return {status, console.out_text(), console.err_text(), console.both()};
}

// Loads each line of a job's output as one JSON object. A line that is none fails the expectation
// and is left out, so the events after it move up by one.
std::vector<JsonObject> event_lines(const std::string& out) {
  std::vector<JsonObject> events;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    auto parsed = kelvo_base::legacy_json::load_object(out.substr(start, end - start));
    EXPECT_TRUE(parsed.has_value()) << out;
    if (parsed) events.push_back(*parsed);
    start = end + 1;
  }
  return events;
}

// Expects an object with a text member "event", as the lines of run-job have.
std::string event_kind(const JsonObject& e) { return *e.find("event")->as_string(); }

// The message goes through the JSON writer, so that quotes and the backslashes of Windows paths
// are escaped as in the program's output. Comparing all of standard output with this also proves
// that nothing else was printed.
std::string error_document(const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"error\": " + kelvo_base::legacy_json::dumps(JsonValue(message), {}) + "\n}\n";
}

TEST(Entry, HelpAndUsageErrorsGoToTheirStreams) {
  // No arguments at all count as a usage error: the same help text as for --help, but on standard
  // error and with status 2.
  auto empty = run({});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, ostrelin_kelvo::grammar::top_help());
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, ostrelin_kelvo::grammar::top_help());
  EXPECT_EQ(help.err, "");
  auto bad = run({"install"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: "));
}

TEST(Entry, InstallWorkerOnlyAsTheFirstArgument) {
  // An owner that cannot be watched ends the worker before anything is installed.
  auto worker = run({"--install-worker", "--rom", "r.3ds", "--data-root", "d", "--owner-pid", "0"});
  EXPECT_EQ(worker.status, 1);
  EXPECT_EQ(worker.out, "{\"kelvo_worker_event\": \"error\", \"payload\": \"Invalid worker owner PID\"}\n");
  EXPECT_EQ(worker.err, "");
  // A worker call with options missing, or with an owner that is no number, fails while the
  // arguments are read and gives 2. The 0 above is a number, so it gets past that and is refused
  // by the worker itself with 1.
  EXPECT_EQ(run({"--install-worker", "--rom", "r.3ds"}).status, 2);
  EXPECT_EQ(run({"--install-worker", "--rom", "r", "--data-root", "d", "--owner-pid", "x"}).status, 2);
  // After a subcommand the flag is just an unknown argument.
  auto late = run({"status", "--install-worker"});
  EXPECT_EQ(late.status, 2);
  EXPECT_EQ(late.out, "");
}

TEST(Entry, CapabilitiesPrintsTheDocument) {
  auto caps = run({"capabilities"});
  EXPECT_EQ(caps.status, 0);
  // Start and end are compared byte for byte, so a new ABI version, another query or a changed
  // indentation has to be followed here.
  EXPECT_TRUE(caps.out.starts_with("{\n  \"format\": \"ostrelin_kelvo_capabilities_v1\",\n  \"abi_version\": 4,\n"));
  EXPECT_TRUE(caps.out.ends_with("  \"queries\": [\n    \"inspect\",\n    \"explain\"\n  ]\n}\n"));
}

TEST(Entry, AllowDowngradeBelongsToRefresh) {
  // The flag is accepted by the argument reader for repair too and refused afterwards, hence
  // status 1 with an error document and not a usage error with 2.
  auto downgrade = run({"repair", "--allow-downgrade"});
  EXPECT_EQ(downgrade.status, 1);
  EXPECT_EQ(downgrade.out, error_document("--allow-downgrade belongs to refresh"));
  EXPECT_EQ(downgrade.err, "");
}

TEST(Entry, RunJobRefusalPrintsOneErrorDocumentAndNoEvent) {
  // The job name is a known one, so only the old format name can be the cause of the refusal.
  auto r = run({"run-job", "-"}, R"({"format": "ostrelin_kelvo_request_v0", "job": "spool_copy"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, error_document("Kelvo request format must be ostrelin_kelvo_request_v1"));
  EXPECT_EQ(r.err, "");
  auto unknown = run({"run-job", "-"}, R"({"format": "ostrelin_kelvo_request_v1", "job": "Install"})");
  EXPECT_EQ(unknown.out, error_document("Unknown Kelvo job: Install"));
  auto not_json = run({"run-job", "-"}, "{");
  EXPECT_EQ(not_json.status, 1);
  // The rest of this message comes from the JSON reader, so only its fixed part is looked for.
  EXPECT_TRUE(not_json.out.find("Invalid Kelvo request: ") != std::string::npos);
}

TEST(Entry, RunJobReadFailures) {
  kelvo_test::TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  auto r = run({"run-job", missing});
  EXPECT_EQ(r.status, 1);
  auto doc = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  // Only the part before the system's own reason is compared, as that text differs between
  // platforms.
  EXPECT_TRUE(doc->find("error")->as_string()->starts_with("Cannot read " + missing + ": ")) << r.out;
  // A request is never read without bound.
  auto big = run({"run-job", "-"}, std::string(cli::kMaxInputBytes + 1, ' '));
  // The input is one byte over the limit and all blanks. Parsing it would give an invalid request
  // instead, so the size message shows that the limit is checked first.
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, error_document("Cannot read the request: it is larger than 16 MiB"));
  const auto huge = dir / "huge.json";
  kelvo_test::write_file(huge, std::string(cli::kMaxInputBytes + 1, ' '));
  auto big_file = run({"run-job", huge.string()});
  EXPECT_EQ(big_file.out, error_document("Cannot read " + huge.string() + ": it is larger than 16 MiB"));
  // The same limit holds for explain, whose message speaks of the input where run-job speaks of
  // the request.
  auto explain_big = run({"explain", "-"}, std::string(cli::kMaxInputBytes + 1, ' '));
  EXPECT_EQ(explain_big.out, error_document("Cannot read the input: it is larger than 16 MiB"));
}

// The paths are written as JSON texts with their escapes, while max_bytes goes in as it stands and
// so must be a JSON number already.
std::string spool_request(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const std::string& max_bytes) {
  return R"({"format": "ostrelin_kelvo_request_v1", "job": "spool_copy", "source": {"path": )" +
         kelvo_base::legacy_json::dumps(JsonValue(source.string()), {}) + R"(}, "destination": )" +
         kelvo_base::legacy_json::dumps(JsonValue(destination.string()), {}) + R"(, "max_bytes": )" + max_bytes + "}";
}

TEST(Entry, RunJobStreamsOneLinePerEventAndSucceeds) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in.bin", "hello");
  // The five bytes of "hello" are well under the limit of 100, so the copy goes through with a
  // single progress event.
  auto r = run({"run-job", "-"}, spool_request(dir / "in.bin", dir / "out.bin", "100"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto events = event_lines(r.out);
  // The lines below index the events, so a wrong count has to end the test here.
  ASSERT_EQ(events.size(), 3u) << r.out;
  EXPECT_EQ(event_kind(events[0]), "stage");
  EXPECT_EQ(event_kind(events[1]), "progress");
  EXPECT_EQ(event_kind(events[2]), "succeeded");
  // The line form: sorted keys, no blanks.
  EXPECT_TRUE(r.out.starts_with("{\"event\":\"stage\",\"message\":\"Copying the selected file\",\"stage\":\"spool\"}\n"));
  EXPECT_EQ(kelvo_test::read_file(dir / "out.bin"), "hello");
}

TEST(Entry, FailedJobExplainsBeforeItsFailedLine) {
  kelvo_test::ScopedEnv env;
  // The explanation's language can come from these variables, so the test does not depend on the
  // machine's settings.
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in.bin", "too long");
  // The file has eight bytes and the request allows three, so the job starts and then fails.
  auto r = run({"run-job", "-"}, spool_request(dir / "in.bin", dir / "out.bin", "3"));
  EXPECT_EQ(r.status, 1);
  auto events = event_lines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(event_kind(events.back()), "failed");
  EXPECT_NE(r.err, "");
  const auto explanation_at = r.both.find("E:");
  // Keys are sorted, so a failed event begins with "error", while the stage event begins with
  // "event". This finds the failed line and not an earlier one.
  const auto failed_at = r.both.find("O:{\"error\"");
  ASSERT_NE(failed_at, std::string::npos) << r.both;
  EXPECT_LT(explanation_at, failed_at);
  // The first line feed must be the last character: in a text of 40 characters it has to stand at
  // index 39.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// Out of memory even for the internal failure event: the job's stream closes without a final
// event, and run-job ends with the internal failure and status 1 instead of waiting forever.
TEST(Entry, RunJobEndsAStreamWithoutAFinalEventAsTheInternalFailure) {
  kelvo_test::ScopedEnv env;
  env.unset("OSTRELIN_KELVO_LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").unset("LANG");
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in.bin", "hello");
  // The switch covers only this one run and is turned off before the first assertion, as a failed
  // ASSERT leaves the test at once.
  kelvo_core::abi::test_seam::fail_final_events(true);
  auto r = run({"run-job", "-"}, spool_request(dir / "in.bin", dir / "out.bin", "100"));
  kelvo_core::abi::test_seam::fail_final_events(false);
  EXPECT_EQ(r.status, 1);
  auto events = event_lines(r.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(event_kind(events.front()), "stage");
  // The job sent no final event, so this line is written by run-job itself. Its exact bytes are
  // compared because a reader of the stream relies on the same form as for other failures.
  EXPECT_EQ(kelvo_base::legacy_json::compact_line_bytes(events.back()),
            R"({"error":{"code":"internal","message":"Kelvo stopped on an internal error","os_code":null,)"
            R"("retryable":false,"stage":null},"event":"failed"})"
            "\n");
  EXPECT_NE(r.err, "") << "explained like any failure";
}

// Every argument that names a path, with a NUL character in the middle, is a usage error that
// names the argument; nothing is read or written, and no job starts.
TEST(Entry, APathArgumentWithANulIsAUsageError) {
  kelvo_test::TempDir dir;
  // The text before the NUL is the path of a file that exists. Code that stopped at the NUL would
  // open it instead of refusing the argument.
  const std::string bad = (dir / "in.bin").string() + std::string(1, '\0') + ".3ds";
  // That file is a valid request, so a shortened path given to run-job would start a copy and
  // leave out.bin behind, which the last check would notice.
  kelvo_test::write_file(dir / "in.bin", spool_request(dir / "in.bin", dir / "out.bin", "100"));
  struct Case {
    std::vector<std::string> args;
    std::string argument;
  };
  // Options are tried with the value as its own argument and, for some, joined by "=". The path
  // after --update-target is reported under --package-root, the name the program has for it.
  const std::vector<Case> cases = {
      {{"run-job", bad}, "<REQUEST>"},
      {{"explain", bad}, "<INPUT>"},
      {{"install", "--rom", bad}, "--rom <ROM>"},
      {{"install", "--rom=" + bad}, "--rom <ROM>"},
      {{"install", "--extracted", bad}, "--extracted <EXTRACTED>"},
      {{"install", "--rom", "a.3ds", "--data-root", bad}, "--data-root <DATA_ROOT>"},
      {{"install", "--rom", "a.3ds", "--package-root", bad}, "--package-root <PACKAGE_ROOT>"},
      {{"status", "--package-root", bad}, "--package-root <PACKAGE_ROOT>"},
      {{"status", "--data-root=" + bad}, "--data-root <DATA_ROOT>"},
      {{"inventory", "--data-root", bad}, "--data-root <DATA_ROOT>"},
      {{"diagnostics", "--bundle", bad}, "--bundle <BUNDLE>"},
      {{"backup", bad}, "<DESTINATION>"},
      {{"restore", bad}, "<BACKUP>"},
      {{"refresh", "--package-root", bad}, "--package-root <PACKAGE_ROOT>"},
      {{"repair", "--data-root", bad}, "--data-root <DATA_ROOT>"},
      {{"update", bad}, "<SOURCE>"},
      {{"update", "--update-target", bad}, "--package-root <PACKAGE_ROOT>"},
      {{"--install-worker", "--rom", bad, "--data-root", "d"}, "--rom <ROM>"},
      {{"--install-worker", "--rom", "r.3ds", "--data-root", bad}, "--data-root <DATA_ROOT>"},
      {{"--install-worker", "--rom", "r.3ds", "--data-root", "d", "--package-root", bad}, "--package-root <PACKAGE_ROOT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid value for '" + c.argument + "': a path must not contain a NUL character"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
}

TEST(Entry, ExplainPrintsTheDocumentOrNull) {
  // An object with no failure in it has no explanation: the output is a bare null, and status 1
  // lets a script tell the two apart.
  auto empty = run({"explain", "-"}, "{}");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "null\n");
  auto explained = run({"explain", "-"},
                       R"({"event": "failed", "error": {"code": "busy", "message": "In use", "language": "x"}})");
  EXPECT_EQ(explained.status, 0);
  EXPECT_TRUE(explained.out.starts_with("{\n")) << explained.out;
  EXPECT_NE(explained.out.find("\"format\": \"ostrelin_explanation_v1\""), std::string::npos);
  // Members in the order of the explanation line: sorted.
  EXPECT_LT(explained.out.find("\"cause\""), explained.out.find("\"format\""));
}

TEST(Entry, PackageRootOptionIsTakenUnchanged) {
  // A relative path stays relative; it is not resolved against the working folder.
  EXPECT_EQ(cli::package_root(std::filesystem::path("rel/pkg")), std::filesystem::path("rel/pkg"));
  // Without the option the program works out a root of its own, which has to be absolute.
  auto own = cli::package_root(std::nullopt);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_TRUE(own->is_absolute());
}

}  // namespace

namespace {

// The subcommands that change an installation refuse a package root that is not a folder
// before they write anything: no log, no lock, no data folder appear.
TEST(Entry, ChangingSubcommandsRefuseAPackageRootThatIsNotAFolder) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "a-file", "not a package");
  const auto text = [](const std::filesystem::path& p) { return kelvo_base::os::path_to_utf8(p); };
  const struct {
    std::string root, message;
  } roots[] = {
      {text(dir / "missing"), "The package folder does not exist: " + text(dir / "missing")},
      {text(dir / "a-file"), "The package folder is not a folder: " + text(dir / "a-file")},
  };
  // The ROM and the backup named here do not exist either. The error expected is still the one
  // about the package folder, so that has to be checked first.
  const std::vector<std::vector<std::string>> commands = {
      {"install", "--rom", text(dir / "game.3ds")},
      {"repair"},
      {"refresh"},
      {"backup", text(dir / "backup.zip")},
      {"restore", text(dir / "backup.zip")},
  };
  // Lists the paths of all entries below the temporary folder, so a log, lock or data folder left
  // there by a refused command shows as an extra name.
  const auto listing = [&dir] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      names.push_back(kelvo_base::os::path_to_utf8(e.path()));
    return names;
  };
  const auto before = listing();
  for (const auto& root : roots) {
    // Taken by value, because the package root is appended to this copy and the list is used again
    // for the second root.
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(args[0] + " " + root.root);
      args.insert(args.end(), {"--package-root", root.root});
      const auto r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, error_document(root.message));
      EXPECT_EQ(listing(), before);
    }
  }
}

TEST(Entry, StatusPrintsTheStateDocument) {
  kelvo_test::TempDir dir;
  // Neither folder exists. Unlike the changing subcommands, status answers with a state instead of
  // refusing.
  auto r = run({"status", "--package-root", (dir / "empty-package").string(), "--data-root", (dir / "data").string()});
  EXPECT_EQ(r.status, 0);  // incompatible is a state, not a failure
  auto doc = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  // begin() gives the member printed first, so this checks the order of the document and not only
  // that "format" is there.
  EXPECT_EQ(doc->begin()->first, "format");
  EXPECT_EQ(*doc->find("status")->as_string(), "incompatible");
  EXPECT_EQ(r.err, "");
}

}  // namespace
