// The demo's installation with its data root on an exFAT volume mounted through FUSE, which
// refuses the no-replace rename flag and hard links: every step a user takes there succeeds,
// with the programs of this build. Linux only; skipped where the machine has no FUSE or loop
// devices (tests/support/exfat_volume).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../kelvo_cli/cli_program.hpp"
#include "demo_package.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/exfat_volume.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace exfat_flow_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::ProgramRun;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }
std::string quoted(const fs::path& p) { return kelvo_base::legacy_json::dumps(JsonValue(utf8(p)), {}); }
std::string describe(const ProgramRun& run) { return "status " + std::to_string(run.status) + "\nout: " + run.out + "\nerr: " + run.err; }

// A command's document, or a job's final event (its last line).
JsonObject last_document(const std::string& out) {
  if (auto whole = kelvo_base::legacy_json::load_object(out)) return std::move(*whole);
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  auto parsed = kelvo_base::legacy_json::load_object(cut == std::string::npos ? text : text.substr(cut + 1));
  if (!parsed) {
    ADD_FAILURE() << "not a JSON object: " << out;
    return {};
  }
  return std::move(*parsed);
}

std::string text_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string("<missing>");
}

class ExfatFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kelvo_test::ExfatVolume::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The install asks for half a gigabyte of room beyond the game; the image is sparse.
    volume_.emplace(dir_.path(), std::uint64_t{768} << 20);
    ASSERT_TRUE(volume_->mounted());
  }

  kelvo_test::TempDir dir_;
  std::optional<kelvo_test::ExfatVolume> volume_;  // unmounted before the folder goes
};

// Install, repair, a texture pack and the interface pack imported, a backup written onto the
// volume and restored: each moves folders and files into place on the volume without replacing.
TEST_F(ExfatFlow, EveryStepSucceedsWithTheDataRootOnTheVolume) {
  const fs::path demo = dir_ / "demo";
  const ProgramRun made = kelvo_test::run_program(
      kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_MAKE_DEMO_NAME), {utf8(demo)});
  ASSERT_EQ(made.status, 0) << describe(made);
  const fs::path package = demo / "package";
  const fs::path data = volume_->root() / "data";

  // The interface pack's archive as the package's recipe names it, so that its import is one
  // a user can make.
  const std::string archive = "an interface pack archive as the recipe names it";
  kelvo_test::write_file(dir_ / "hud.zip", archive);
  ASSERT_NO_FATAL_FAILURE(demo_test::name_interface_pack_archive(package, archive));
  const fs::path textures = dir_ / "pack" / "load" / "textures" / "0004000000033500";
  fs::create_directories(textures);
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x04", 24);
  kelvo_test::write_file(textures / "tex1_4x4_1faf9b5b2adf6038_13.png", png + "pixels");

  const fs::path cli = kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tests/" + KELVO_DEMO_CLI_NAME);
  const auto command = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(package), std::string("--data-root"), utf8(data)})
      args.push_back(a);
    return kelvo_test::run_program(cli, args);
  };
  const auto job = [&](const std::string& name, const std::string& members) {
    const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": ")" + name +
                                R"(", "package_root": )" + quoted(package) + R"(, "data_root": )" + quoted(data) +
                                members + "}";
    return kelvo_test::run_program(cli, {"run-job", "-"}, request);
  };

  const ProgramRun installed = command({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_EQ(text_of(last_document(installed.out), "status"), "ready") << installed.out;
  EXPECT_TRUE(fs::is_directory(data / "sources"));

  const ProgramRun repaired = command({"repair"});
  EXPECT_EQ(repaired.status, 0) << describe(repaired);

  for (int round = 0; round < 2; ++round) {  // the second replaces the first pack
    const ProgramRun imported = job("texture_import", R"(, "source": {"path": )" + quoted(dir_ / "pack") + "}");
    ASSERT_EQ(imported.status, 0) << describe(imported);
    const JsonObject answer = last_document(imported.out);
    const JsonValue* result = answer.find("result");
    const JsonValue* summary = result && result->as_object() ? result->as_object()->find("import") : nullptr;
    ASSERT_TRUE(summary && summary->as_object()) << imported.out;
    const fs::path destination = kelvo_base::os::path_from_utf8(text_of(*summary->as_object(), "destination"));
    EXPECT_EQ(destination.parent_path(), data / "textures" / "load") << imported.out;
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(destination))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tex1_4x4_1faf9b5b2adf6038_13.png"}) << imported.out;
  }

  const ProgramRun pack = job("ui_pack_import", R"(, "source": {"path": )" + quoted(dir_ / "hud.zip") + "}");
  EXPECT_EQ(pack.status, 0) << describe(pack);
  EXPECT_EQ(text_of(last_document(pack.out), "event"), "succeeded") << pack.out;

  const fs::path zip = volume_->root() / "backup.zip";
  const ProgramRun backup = command({"backup", utf8(zip)});
  ASSERT_EQ(backup.status, 0) << describe(backup);
  EXPECT_EQ(text_of(last_document(backup.out), "format"), "ostrelin_backup_result_v1") << backup.out;

  // The restore exchanges every folder the backup holds, each by two moves on the volume.
  kelvo_test::write_file(data / "config" / "Ostrelin.json", "{}");
  const ProgramRun restored = command({"restore", utf8(zip)});
  ASSERT_EQ(restored.status, 0) << describe(restored);
  EXPECT_EQ(text_of(last_document(restored.out), "format"), "ostrelin_restore_result_v1") << restored.out;
  EXPECT_NE(kelvo_test::read_file(data / "config" / "Ostrelin.json"), "{}");

  const ProgramRun status = command({"status"});
  ASSERT_EQ(status.status, 0) << describe(status);
  EXPECT_EQ(text_of(last_document(status.out), "status"), "ready") << status.out;
}

}  // namespace exfat_flow_test

#endif
