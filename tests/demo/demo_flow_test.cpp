// The built-in demo as a user runs it, with the programs of this build: make-demo writes a
// synthetic game image and its package, then ostrelin-kelvo answers what it supports,
// recognises the image through the package's runtime and reports the installation's state;
// the tool built with the demo's settings installs the image, and the installation is ready,
// its settings changeable, backed up, previewed for a restore and diagnosed. On the Windows build all of it runs under
// Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../kelvo_cli/cli_program.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/links.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::ProgramRun;

fs::path make_demo_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_MAKE_DEMO_NAME);
}

// The tool built with the demo's settings, which accepts the demo's interface pack.
fs::path demo_cli_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tests/" + KELVO_DEMO_CLI_NAME);
}

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

JsonObject parse_object(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::load_object(text);
  if (!parsed) {
    ADD_FAILURE() << "not a JSON object (" << parsed.error() << "): " << text;
    return {};
  }
  return std::move(*parsed);
}

std::string text_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string("<missing>");
}

std::string describe(const ProgramRun& run) { return "status " + std::to_string(run.status) + "\nout: " + run.out + "\nerr: " + run.err; }

// Every file and folder below the given names, with its contents and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  const auto record = [&](const fs::path& p) {
    const std::string rel = utf8(p.lexically_relative(root));
    const auto time = fs::last_write_time(p).time_since_epoch().count();
    out[rel] = fs::is_directory(p) ? "folder@" + std::to_string(time)
                                   : "file@" + std::to_string(time) + ":" + kelvo_test::read_file(p);
  };
  for (const std::string& name : names) {
    record(root / name);
    if (!fs::is_directory(root / name)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / name)) record(entry.path());
  }
  return out;
}

// One demo for the whole suite: writing it is the slow part under Wine, where the first
// strong random bytes of a process take seconds to gather.
class Demo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kelvo_test::TempDir();
    made_ = new ProgramRun(kelvo_test::run_program(make_demo_program(), {utf8(folder())}));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dir_;
    made_ = nullptr;
    dir_ = nullptr;
  }
  static fs::path folder() { return dir_->path() / "demo"; }
  static const ProgramRun& made() { return *made_; }

 private:
  static inline kelvo_test::TempDir* dir_ = nullptr;
  static inline ProgramRun* made_ = nullptr;
};

TEST_F(Demo, WrittenDemoIsRecognisedAndReportedNotInstalled) {
  const fs::path demo = folder();
  ASSERT_EQ(made().status, 0) << describe(made());
  // Its standard output is in text mode: lines end in CR LF on Windows.
  std::string printed = made().out;
  std::erase(printed, '\r');
  EXPECT_EQ(printed, utf8(demo / "game.3ds") + "\n" + utf8(demo / "package") + "\n");
  ASSERT_TRUE(fs::is_regular_file(demo / "game.3ds"));
  ASSERT_TRUE(fs::is_directory(demo / "package"));
  // The single-screen pack's resources, at the sizes a package holds them.
  const fs::path topscreen = demo / "package" / "resources" / "topscreen";
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.0" / "custom_ui01.ctxb"), 131144u);
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.0" / "zelda_link_ext.zar"), 186404u);
  EXPECT_EQ(fs::file_size(topscreen / "rorerureruvi-3.1" / "ltn16.qbf"), 427592u);
  fs::create_directories(demo / "data");

  const ProgramRun capabilities = kelvo_cli_test::run_cli({"capabilities"});
  ASSERT_EQ(capabilities.status, 0) << describe(capabilities);
  const JsonObject document = parse_object(capabilities.out);
  EXPECT_EQ(text_of(document, "format"), "ostrelin_kelvo_capabilities_v1");
  const JsonValue* jobs = document.find("jobs");
  ASSERT_TRUE(jobs && jobs->as_array());
  bool recognises = false;
  for (const JsonValue& job : *jobs->as_array()) recognises |= job.as_string() && *job.as_string() == "rom_recognize";
  EXPECT_TRUE(recognises);

  // The request names its paths as this build spells them (backslashes on Windows), written
  // with the JSON writer so that every character is escaped as JSON wants.
  JsonObject request;
  request.append_new("format", JsonValue("ostrelin_kelvo_request_v1"));
  request.append_new("job", JsonValue("rom_recognize"));
  request.append_new("source", JsonValue(JsonObject{{"path", JsonValue(utf8(demo / "game.3ds"))}}));
  request.append_new("package_root", JsonValue(utf8(demo / "package")));
  request.append_new("data_root", JsonValue(utf8(demo / "data")));
  kelvo_test::write_file(demo / "recognize.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));

  const auto before = snapshot(demo, {"game.3ds", "package"});
  const ProgramRun recognised = kelvo_cli_test::run_cli({"run-job", utf8(demo / "recognize.json")});
  ASSERT_EQ(recognised.status, 0) << describe(recognised);
  std::vector<JsonObject> events;
  for (std::size_t at = 0; at < recognised.out.size();) {
    const std::size_t end = recognised.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an event line lacks its line feed: " << recognised.out;
    events.push_back(parse_object(recognised.out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_FALSE(events.empty());
  std::vector<std::string> stages;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) stages.push_back(text_of(events[i], "stage"));
  EXPECT_EQ(stages, (std::vector<std::string>{"identify", "verify", "languages"}));
  ASSERT_EQ(text_of(events.back(), "event"), "succeeded") << recognised.out;
  const JsonValue* result = events.back().find("result");
  ASSERT_TRUE(result && result->as_object());
  EXPECT_EQ(text_of(*result->as_object(), "recipe"), "demo-eur");
  // The languages come from the package's runtime: a runtime that could not answer would
  // leave them null and say why in "language_error".
  const JsonValue* language_error = result->as_object()->find("language_error");
  ASSERT_TRUE(language_error);
  EXPECT_TRUE(language_error->is_null()) << recognised.out;
  const JsonValue* languages = result->as_object()->find("languages");
  ASSERT_TRUE(languages && languages->as_object()) << recognised.out;
  const JsonValue* available = languages->as_object()->find("available");
  ASSERT_TRUE(available && available->as_array());
  std::vector<std::string> codes;
  for (const JsonValue& l : *available->as_array())
    if (l.as_object()) codes.push_back(text_of(*l.as_object(), "code"));
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "fr", "de"}));
  EXPECT_TRUE(before == snapshot(demo, {"game.3ds", "package"})) << "the recognition changed the image or the package";

  const ProgramRun status =
      kelvo_cli_test::run_cli({"status", "--package-root", utf8(demo / "package"), "--data-root", utf8(demo / "data")});
  ASSERT_EQ(status.status, 0) << describe(status);
  const JsonObject state = parse_object(status.out);
  EXPECT_EQ(text_of(state, "format"), "ostrelin_installation_state_v1");
  EXPECT_EQ(text_of(state, "status"), "not_installed") << status.out;
}

TEST_F(Demo, FolderThatHoldsADemoIsRefusedAndKept) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const auto before = snapshot(folder(), {"game.3ds", "package"});
  const ProgramRun again = kelvo_test::run_program(make_demo_program(), {utf8(folder())});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(before == snapshot(folder(), {"game.3ds", "package"}));
}

// The demo as scripts/demo runs it, on a copy of the written demo: installed from its image,
// ready to play, backed up, the backup previewed for a restore, and diagnosed.
TEST_F(Demo, InstalledDemoIsReadyAndIsBackedUpPreviewedAndDiagnosed) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const fs::path demo = folder().parent_path() / "installed";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const auto run = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(demo / "package"), std::string("--data-root"),
                                 utf8(demo / "data")})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args);
  };

  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_EQ(text_of(parse_object(installed.out), "status"), "ready") << installed.out;

  const ProgramRun status = run({"status"});
  ASSERT_EQ(status.status, 0) << describe(status);
  const JsonObject state = parse_object(status.out);
  EXPECT_EQ(text_of(state, "status"), "ready") << status.out;
  const JsonValue* can_play = state.find("can_play");
  EXPECT_TRUE(can_play && can_play->is_bool() && *can_play->as_bool()) << status.out;

  // The settings the install wrote from the runtime's defaults are ones the settings job can
  // change: they carry a graphics schema version the tool accepts.
  JsonObject request;
  request.append_new("format", JsonValue("ostrelin_kelvo_request_v1"));
  request.append_new("job", JsonValue("enhancement_settings"));
  request.append_new("package_root", JsonValue(utf8(demo / "package")));
  request.append_new("data_root", JsonValue(utf8(demo / "data")));
  request.append_new("custom_textures", JsonValue(true));
  kelvo_test::write_file(demo / "settings.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));
  const ProgramRun changed = kelvo_test::run_program(demo_cli_program(), {"run-job", utf8(demo / "settings.json")});
  ASSERT_EQ(changed.status, 0) << describe(changed);
  const JsonObject settings = parse_object(kelvo_test::read_file(demo / "data" / "config" / "Ostrelin.json"));
  const JsonValue* graphics = settings.find("Graphics");
  const JsonValue* packs = graphics && graphics->as_object() ? graphics->as_object()->find("TexturePacks") : nullptr;
  const JsonValue* azahar = packs && packs->as_object() ? packs->as_object()->find("Azahar") : nullptr;
  ASSERT_TRUE(azahar && azahar->as_object()) << kelvo_test::read_file(demo / "data" / "config" / "Ostrelin.json");
  EXPECT_EQ(*azahar->as_object()->find("LoadCustomTextures"), JsonValue(true));

  const fs::path zip = demo / "backup.zip";
  const ProgramRun backup = run({"backup", utf8(zip)});
  ASSERT_EQ(backup.status, 0) << describe(backup);
  EXPECT_EQ(text_of(parse_object(backup.out), "format"), "ostrelin_backup_result_v1") << backup.out;
  ASSERT_TRUE(fs::is_regular_file(zip));

  const auto data_before = snapshot(demo, {"data"});
  const ProgramRun preview = run({"restore", utf8(zip), "--preview"});
  ASSERT_EQ(preview.status, 0) << describe(preview);
  EXPECT_EQ(text_of(parse_object(preview.out), "format"), "ostrelin_restore_preview_v1") << preview.out;
  EXPECT_TRUE(data_before == snapshot(demo, {"data"})) << "the preview changed the data folder";

  const ProgramRun diagnostics = run({"diagnostics"});
  ASSERT_EQ(diagnostics.status, 0) << describe(diagnostics);
  const JsonObject report = parse_object(diagnostics.out);
  EXPECT_EQ(text_of(report, "format"), "ostrelin_diagnostics_v1") << diagnostics.out;
}

// What stands at the name of a file the tool wrote instead of what it wrote.
enum class Damage { Huge, Garbage, Fifo };

const char* damage_name(Damage d) {
  switch (d) {
    case Damage::Huge: return "a sparse file of 256 MiB";
    case Damage::Garbage: return "one byte that is no document";
    case Damage::Fifo: return "a FIFO without a writer";
  }
  return "?";
}

// Above every limit of the bounded reader (64 MiB at most), and far above what a run holds:
// whatever reads it whole shows in its peak memory. Status hashes the catalogs it checks, so
// the size is kept to a few times the largest limit.
constexpr std::uint64_t kHugeFile = std::uint64_t{256} << 20;

// Puts the damage at the name; the reason when this system cannot make it.
std::string damage(Damage d, const fs::path& file) {
  switch (d) {
    case Damage::Huge:
      fs::resize_file(file, kHugeFile);  // sparse: costs no disk
      return {};
    case Damage::Garbage:
      kelvo_test::write_file(file, "x");
      return {};
    case Damage::Fifo:
      fs::remove(file);
      return kelvo_test::make_fifo(file);
  }
  return "?";
}

// The one file below the data folder that the pattern names, where "*" stands for the one
// folder or file-name stem (a content identity) that is there.
fs::path one_file(const fs::path& data, const std::string& pattern) {
  fs::path at = data;
  for (const auto& part : fs::path(pattern)) {
    const std::string name = part.string();
    if (name.find('*') == std::string::npos) {
      at /= part;
      continue;
    }
    const std::string suffix = name.substr(name.find('*') + 1);
    fs::path found;
    for (const auto& entry : fs::directory_iterator(at)) {
      const std::string entry_name = utf8(entry.path().filename());
      if (entry_name.ends_with(suffix) && entry_name.find(".lock") == std::string::npos) {
        EXPECT_TRUE(found.empty()) << "two matches for " << pattern;
        found = entry.path();
      }
    }
    EXPECT_FALSE(found.empty()) << "nothing matches " << pattern;
    at = found;
  }
  return at;
}

bool regular(const fs::path& p) {
  const auto status = kelvo_base::os::status_follow(p);
  return status && status->type == kelvo_base::os::FileType::Regular;
}

// A file's bytes as a failed comparison may show them: a large one (a damaged one may be huge)
// by its size and digest.
std::string shown_bytes(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return "<unreadable>";
  if (size <= 4096) return kelvo_test::read_file(p);
  const auto digest = kelvo_base::hashing::sha256_file(p, kelvo_base::CancelToken());
  return std::to_string(size) + " bytes, SHA-256 " + (digest ? kelvo_base::hashing::hex(digest->digest) : "<unreadable>");
}

// A file the tool derived from the game or the package (a catalog, a receipt, a state) is stale
// when it cannot be read: status and the commands that mend an installation treat it as missing
// and write it again, where a file of the user's own keeps its refusal. Each run ends at once
// (a FIFO is never waited on) and never takes a planted file into memory.
TEST_F(Demo, UnreadableDerivedFilesAreRebuiltAndTheUsersSettingsKeepTheirRefusal) {
  ASSERT_EQ(made().status, 0) << describe(made());
  // Under the sanitizer freed memory is kept aside for a while; without that the peak figure
  // follows what the program holds.
  kelvo_test::ScopedEnv env;
#if defined(__SANITIZE_ADDRESS__)
  const char* given = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=0");
#endif
  const fs::path demo = folder().parent_path() / "derived";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const fs::path data = demo / "data";
  // Only a guard against a run that waits for ever; the runs take a few seconds.
  constexpr std::chrono::milliseconds kHangGuard{120000};
  const std::vector<std::string> roots = {"--package-root", utf8(demo / "package"), "--data-root", utf8(data)};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), roots.begin(), roots.end());
    return kelvo_test::run_program(demo_cli_program(), args, "", kHangGuard);
  };
  const auto rebuild_job = [&] {
    JsonObject request;
    request.append_new("format", JsonValue("ostrelin_kelvo_request_v1"));
    request.append_new("job", JsonValue("rebuild_prepared_assets"));
    request.append_new("package_root", JsonValue(utf8(demo / "package")));
    request.append_new("data_root", JsonValue(utf8(data)));
    kelvo_test::write_file(demo / "rebuild.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));
    return kelvo_test::run_program(demo_cli_program(), {"run-job", utf8(demo / "rebuild.json")}, "", kHangGuard);
  };
  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  // The sanitizer's shadow memory and Wine's own inflate a program's figure: the runs may hold
  // a little more than the intact install did, a run that read a planted file half of it more.
  const std::uint64_t memory_limit = installed.peak_memory + kHugeFile / 2;

  enum class Mend { Repair, Install, RebuildJob };
  struct Row {
    const char* what;
    std::vector<std::string> files;
    Damage damage;
    Mend mend;
    std::string status;  // what status reports with the damage in place
    bool mended;         // false: the mending command refuses and the file stays as it is
  };
  // The catalogs are checked by status against the runtime's receipt; the receipts of the
  // caches and of the top-screen pack and the interior-sun state are not, since the game does
  // not read them. Files that share a status expectation are damaged together; each damage is
  // mended by repair, or by the install or the rebuild job, which end in the same activation.
  const std::vector<std::string> catalogs = {"cache/scene-lights/*/scene_lights.json",
                                             "cache/water/*/water_textures.txt"};
  const std::vector<std::string> receipts = {"cache/scene-lights/*/receipt.json", "cache/water/*/receipt.json",
                                             "mods/topscreen/*/import.json", "mods/topscreen/*/fonts_import.json",
                                             "interior-sun/*.json"};
  const std::vector<std::string> settings = {"config/Ostrelin.json"};
  const std::vector<Row> rows = {
      {"the catalogs", catalogs, Damage::Huge, Mend::Repair, "repair_needed", true},
      {"the catalogs", catalogs, Damage::Garbage, Mend::Install, "repair_needed", true},
      {"the catalogs", catalogs, Damage::Fifo, Mend::RebuildJob, "repair_needed", true},
      {"the receipts and the interior-sun state", receipts, Damage::Huge, Mend::Repair, "ready", true},
      {"the receipts and the interior-sun state", receipts, Damage::Garbage, Mend::Repair, "ready", true},
      {"the receipts and the interior-sun state", receipts, Damage::Fifo, Mend::RebuildJob, "ready", true},
      {"the user's runtime settings", settings, Damage::Huge, Mend::Repair, "repair_needed", false},
      {"the user's runtime settings", settings, Damage::Garbage, Mend::Repair, "repair_needed", false},
      {"the user's runtime settings", settings, Damage::Fifo, Mend::Repair, "repair_needed", false},
  };
  struct Intact {
    std::string bytes;
    std::string shown;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + " as " + damage_name(row.damage));
    std::map<fs::path, Intact> intact;
    for (const std::string& pattern : row.files) {
      const fs::path file = one_file(data, pattern);
      intact[file] = Intact{kelvo_test::read_file(file), shown_bytes(file)};
    }
    // Each row starts from the intact installation, whatever the one before left.
    const auto restore = [&] {
      for (const auto& [file, kept] : intact) {
        if (regular(file) && shown_bytes(file) == kept.shown) continue;
        fs::remove(file);
        kelvo_test::write_file(file, kept.bytes);
      }
    };
    std::string why_not;
    for (const auto& [file, kept] : intact)
      if (why_not.empty()) why_not = damage(row.damage, file);
    if (!why_not.empty()) {
      std::cout << "[ SKIPPED  ] " << row.what << " as " << damage_name(row.damage) << ": " << why_not << "\n";
      restore();
      continue;
    }

    const ProgramRun status = run({"status"});
    ASSERT_FALSE(status.timed_out) << "status still running after " << kHangGuard.count() << " ms";
    EXPECT_EQ(text_of(parse_object(status.out), "status"), row.status) << describe(status);
    const ProgramRun mended = row.mend == Mend::RebuildJob ? rebuild_job()
                              : row.mend == Mend::Install  ? run({"install", "--rom", utf8(demo / "game.3ds")})
                                                           : run({"repair"});
    ASSERT_FALSE(mended.timed_out) << "still running after " << kHangGuard.count() << " ms";
    for (const ProgramRun* r : {&status, &mended}) {
      if (row.damage == Damage::Huge && r->peak_memory != 0 && installed.peak_memory != 0) {
        EXPECT_LT(r->peak_memory, memory_limit) << "a planted file was read by " << (r == &status ? "status" : "the mend");
      }
    }
    if (row.mended) {
      EXPECT_EQ(mended.status, 0) << describe(mended);
      // Written again as they were: the installation is the intact one once more.
      for (const auto& [file, kept] : intact) {
        EXPECT_TRUE(regular(file)) << utf8(file);
        if (regular(file)) {
          EXPECT_EQ(shown_bytes(file), kept.shown) << utf8(file);
        }
      }
    } else {
      EXPECT_EQ(mended.status, 1) << describe(mended);
      for (const auto& [file, kept] : intact) {
        EXPECT_NE(text_of(parse_object(mended.out), "error").find(utf8(file)), std::string::npos) << describe(mended);
        const auto now = kelvo_base::os::status_follow(file);
        ASSERT_TRUE(now.has_value()) << utf8(file);
        EXPECT_EQ(now->type, row.damage == Damage::Fifo ? kelvo_base::os::FileType::Other
                                                        : kelvo_base::os::FileType::Regular);
        if (row.damage == Damage::Garbage) {
          EXPECT_EQ(shown_bytes(file), "x");
        }
      }
    }
    restore();
  }
  const ProgramRun after = run({"status"});
  EXPECT_EQ(text_of(parse_object(after.out), "status"), "ready") << describe(after);
}

}  // namespace
