// The diagnostics subcommand: the answer printed as a command document, the bundle saved on
// request, and exit status 0 only for an "ok" answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/temp_dir.hpp"

namespace diagnostics_command_test {

namespace fs = std::filesystem;

// Unlike the helper of the same name in cli_files.hpp, this one tells a missing member from an
// empty text and gives other values as JSON, so a failed comparison shows what was really there.
std::string member_text(const kelvo_base::JsonObject& doc, std::string_view key) {
  const kelvo_base::JsonValue* v = doc.find(key);
  if (!v) return "<missing>";
  return v->as_string() ? *v->as_string() : kelvo_base::legacy_json::dumps(*v, {});
}

// Both roots are empty folders, and that alone must not make the answer a failure.
TEST(DiagnosticsCommand, ExitStatusFollowsTheAnswer) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir / "pkg");
  fs::create_directories(dir / "data");
  const std::string pkg = kelvo_base::os::path_to_utf8(dir / "pkg");
  const std::string data = kelvo_base::os::path_to_utf8(dir / "data");
  // The "saved" folder is not created here, so the program has to make it before it can write the
  // bundle.
  const std::string bundle = kelvo_base::os::path_to_utf8(dir / "saved" / "bundle.zip");
  kelvo_test::write_file(dir / "blocker", "a file");
  // A path below a regular file cannot be created whatever the user's rights, which makes this
  // failure dependable.
  const std::string blocked = kelvo_base::os::path_to_utf8(dir / "blocker" / "b.zip");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string answer_status;
  };
  const std::vector<Case> cases = {
      {{"diagnostics", "--package-root", pkg, "--data-root", data}, 0, "ok"},
      {{"diagnostics", "--package-root", pkg, "--data-root", data, "--bundle", bundle}, 0, "ok"},
      {{"diagnostics", "--package-root", pkg, "--data-root", data, "--bundle", blocked}, 1, "failed"},
  };
  for (const Case& c : cases) {
    const auto run = kelvo_cli_test::run_in_process(c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    // The blocked bundle is reported in the document and by status 1, with nothing on standard
    // error.
    EXPECT_EQ(run.err, "");
    // The command document form: indented, in the answer's own (sorted) order.
    auto doc = kelvo_base::legacy_json::load_object(run.out);
    ASSERT_TRUE(doc) << run.out;
    EXPECT_TRUE(run.out.starts_with("{\n  \"")) << run.out;
    EXPECT_EQ(member_text(*doc, "status"), c.answer_status) << run.out;
    EXPECT_EQ(member_text(*doc, "format"), "ostrelin_diagnostics_v1");
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "saved" / "bundle.zip"));
  // Runs the second case again, now with its bundle already in place from the loop.
  const auto with_bundle = kelvo_cli_test::run_in_process(cases[1].args);
  auto doc = kelvo_base::legacy_json::load_object(with_bundle.out);
  ASSERT_TRUE(doc);
  // Members are sorted, so "bundle" comes ahead of "format" and "status".
  EXPECT_EQ(doc->begin()->first, "bundle");
  EXPECT_EQ(member_text(*doc->find("bundle")->as_object(), "path"), bundle);
}

}  // namespace diagnostics_command_test
