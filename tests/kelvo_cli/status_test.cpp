// The status subcommand on a whole desktop installation: in process, and as the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../kelvo_core/core_test_helpers.hpp"
#include "../kelvo_core/desktop_installation.hpp"
#include "cli_program.hpp"
#include "cli_test_support.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_cli/entry.hpp"

namespace {

namespace fs = std::filesystem;
using core_test::DesktopInstallation;
using kelvo_base::JsonObject;

std::vector<std::string> status_args(const DesktopInstallation& inst, bool verify_sources) {
  std::vector<std::string> args = {"status", "--package-root", kelvo_base::os::path_to_utf8(inst.package.root),
                                   "--data-root", kelvo_base::os::path_to_utf8(inst.data)};
  if (verify_sources) args.push_back("--verify-sources");
  return args;
}

struct StatusRun {
  int status = -1;
  JsonObject doc;
  std::string err;
};

StatusRun status_in_process(const DesktopInstallation& inst, bool verify_sources = false) {
  kelvo_cli_test::CapturingConsole console;
  StatusRun r;
  r.status = ostrelin_kelvo::main(kelvo_cli_test::argv(status_args(inst, verify_sources)), console);
  auto doc = kelvo_base::legacy_json::load_object(console.out_text());
  EXPECT_TRUE(doc.has_value()) << console.out_text();
  if (doc) r.doc = std::move(*doc);
  r.err = console.err_text();
  return r;
}

std::string text(const JsonObject& doc, std::string_view key) {
  const auto* v = doc.find(key);
  return v && v->as_string() ? *v->as_string() : "<none>";
}

TEST(Status, ReportsAReadyInstallation) {
  DesktopInstallation inst;
  DesktopInstallation::write(inst.data / "config" / "game_language.json", R"({"selected": "it"})");
  const StatusRun r = status_in_process(inst);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(text(r.doc, "status"), "ready") << kelvo_base::legacy_json::dumps(r.doc, {});
  EXPECT_EQ(text(r.doc, "recipe"), "demo-eur");
  EXPECT_EQ(text(r.doc, "language"), "it");
  EXPECT_EQ(r.err, "");
}

TEST(Status, ReportsUpdatesDamageAndChangedGameData) {
  {
    DesktopInstallation inst;
    core_test::change(inst.runtime());
    inst.package.catalog.find("runtime")->as_object()->insert_or_assign("sha256", DesktopInstallation::digest(inst.runtime()));
    inst.package.write_catalog();
    const StatusRun r = status_in_process(inst);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(text(r.doc, "status"), "update_available") << kelvo_base::legacy_json::dumps(r.doc, {});
  }
  {
    DesktopInstallation inst;
    core_test::change(inst.launch_profile());
    const StatusRun r = status_in_process(inst);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(text(r.doc, "status"), "repair_needed");
    EXPECT_EQ(text(r.doc, "details"), "The launch profile changed after activation; run Kelvo again");
  }
  {
    // The same size, another content: found only with --verify-sources.
    DesktopInstallation inst;
    std::string bytes = kelvo_test::read_file(inst.title / "exheader.bin");
    bytes[1] = static_cast<char>(bytes[1] ^ 1);
    kelvo_test::write_file(inst.title / "exheader.bin", bytes);
    EXPECT_EQ(text(status_in_process(inst).doc, "status"), "ready");
    EXPECT_EQ(text(status_in_process(inst, true).doc, "status"), "needs_game_input");
  }
}

TEST(Status, TheProgramReportsAReadyInstallation) {
  DesktopInstallation inst;
  const auto r = kelvo_cli_test::run_cli(status_args(inst, false));
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = kelvo_base::legacy_json::load_object(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  EXPECT_EQ(text(*doc, "status"), "ready") << r.out;
  EXPECT_EQ(*doc->find("can_play"), kelvo_base::JsonValue(true));
}

}  // namespace
