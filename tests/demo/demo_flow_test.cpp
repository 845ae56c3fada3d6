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
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../kelvo_cli/cli_program.hpp"
#include "demo_package.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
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
enum class Damage { Huge, Garbage, Fifo, LinkToDevice, Folder, Missing };

const char* damage_name(Damage d) {
  switch (d) {
    case Damage::Huge: return "a sparse file of 256 MiB";
    case Damage::Garbage: return "one byte that is no document";
    case Damage::Fifo: return "a FIFO without a writer";
    case Damage::LinkToDevice: return "a link to a device without end";
    case Damage::Folder: return "a folder";
    case Damage::Missing: return "nothing";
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
    case Damage::LinkToDevice:
      fs::remove(file);
#ifdef _WIN32
      return "Windows has no /dev/zero";
#else
      return kelvo_test::make_symlink("/dev/zero", file);
#endif
    case Damage::Folder:
      fs::remove(file);
      fs::create_directory(file);
      kelvo_test::write_file(file / "inside.bin", "put there");
      return {};
    case Damage::Missing:
      fs::remove(file);
      return {};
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

// A file the tool derived from the game or the package (a catalog, a receipt, a state, the
// single-screen pack's animations and font) is stale when it cannot be read or is not there:
// status and the commands that mend an installation treat it as missing and write it again,
// where a file of the user's own (the runtime settings, the game language choice) keeps its
// refusal, which status, repair and install give alike, and a restore of a backup mends. Each
// run ends at once (a FIFO is never waited on) and never takes a planted file into memory.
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
  const fs::path backup = demo / "backup.zip";
  const ProgramRun backed_up = run({"backup", utf8(backup)});
  ASSERT_EQ(backed_up.status, 0) << describe(backed_up);
  // The sanitizer's shadow memory and Wine's own inflate a program's figure: the runs may hold
  // a little more than the intact install did, a run that read a planted file half of it more.
  const std::uint64_t memory_limit = installed.peak_memory + kHugeFile / 2;

  enum class Mend { Repair, Install, RebuildJob, Restore };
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
  const std::vector<std::string> language = {"config/game_language.json"};
  // What the runtime reads of the single-screen pack beside its texture overrides.
  const std::vector<std::string> pack_files = {"mods/topscreen/*/zelda_link_ext.zar",
                                               "mods/topscreen/*/font_coverage.zip"};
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
      {"the user's game language choice", language, Damage::Huge, Mend::Repair, "repair_needed", false},
      {"the user's game language choice", language, Damage::Fifo, Mend::Repair, "repair_needed", false},
      {"the user's game language choice", language, Damage::LinkToDevice, Mend::Repair, "repair_needed", false},
      {"the user's game language choice", language, Damage::Fifo, Mend::Install, "repair_needed", false},
      {"the user's game language choice", language, Damage::LinkToDevice, Mend::RebuildJob, "repair_needed", false},
      {"the user's game language choice", language, Damage::Fifo, Mend::Restore, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::Missing, Mend::Repair, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::Folder, Mend::Repair, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::Folder, Mend::Install, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::Folder, Mend::RebuildJob, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::Fifo, Mend::Repair, "repair_needed", true},
      {"the pack's animations and font", pack_files, Damage::LinkToDevice, Mend::Repair, "repair_needed", true},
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
        kelvo_test::remove_all(file);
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
    ASSERT_FALSE(status.timed_out) << "status stood still for " << kHangGuard.count() << " ms";
    EXPECT_EQ(text_of(parse_object(status.out), "status"), row.status) << describe(status);
    const ProgramRun mended = row.mend == Mend::RebuildJob ? rebuild_job()
                              : row.mend == Mend::Install  ? run({"install", "--rom", utf8(demo / "game.3ds")})
                              : row.mend == Mend::Restore  ? run({"restore", utf8(backup)})
                                                           : run({"repair"});
    ASSERT_FALSE(mended.timed_out) << "stood still for " << kHangGuard.count() << " ms";
    for (const ProgramRun* r : {&status, &mended}) {
      if (row.damage == Damage::Huge && r->peak_memory != 0 && installed.peak_memory != 0) {
        EXPECT_LT(r->peak_memory, memory_limit) << "a planted file was read by " << (r == &status ? "status" : "the mend");
      }
    }
    if (row.mended) {
      EXPECT_EQ(mended.status, 0) << describe(mended);
      // Written again as they were: the installation is the intact one once more.
      for (const auto& [file, kept] : intact) {
        EXPECT_TRUE(regular(file) && !fs::is_symlink(fs::symlink_status(file))) << utf8(file);
        if (regular(file)) {
          EXPECT_EQ(shown_bytes(file), kept.shown) << utf8(file);
        }
      }
      const ProgramRun again = run({"status"});
      EXPECT_EQ(text_of(parse_object(again.out), "status"), "ready") << describe(again);
    } else {
      EXPECT_EQ(mended.status, 1) << describe(mended);
      // The job's answer is its event lines; the error names the file in each form.
      const std::string said = row.mend == Mend::RebuildJob ? mended.out : text_of(parse_object(mended.out), "error");
      for (const auto& [file, kept] : intact) {
        EXPECT_NE(said.find(utf8(file)), std::string::npos) << describe(mended);
        const auto now = kelvo_base::os::status_follow(file);
        ASSERT_TRUE(now.has_value()) << utf8(file);
        const bool file_left = row.damage == Damage::Huge || row.damage == Damage::Garbage;
        EXPECT_EQ(now->type, file_left ? kelvo_base::os::FileType::Regular : kelvo_base::os::FileType::Other);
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

// Data the tool keeps for itself and checks before use, damaged: the game data kept from the
// ROM (a changed byte, a file cut to half) and the title module in the private module cache (a
// changed byte, cut to half, a FIFO, a link or a folder in its place). Status names the state, and the
// remedy it names ends "ready" with the file as the install wrote it: the image given again
// for the kept game data (which repair cannot rebuild from), repair or the install for a module
// entry. Nothing outside the installation changes: a link's target keeps its bytes.
TEST_F(Demo, DamagedKeptGameDataAndModuleEntriesAreNamedByStatusAndMendedByItsRemedy) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const fs::path demo = folder().parent_path() / "kept";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const fs::path data = demo / "data";
  constexpr std::chrono::milliseconds kHangGuard{120000};
  const auto run = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(demo / "package"), std::string("--data-root"),
                                 utf8(data)})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args, "", kHangGuard);
  };
  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);

  enum class Harm { OneByte, Half, Fifo, Link, Folder };
  enum class Remedy { Image, Repair };
  struct Row {
    const char* what;
    std::string pattern;
    Harm harm;
    std::string status;  // what status reports with the damage in place
    Remedy remedy;
  };
  const std::string module = "titles/demo-eur/*/modules/*.ovm";
  const std::vector<Row> rows = {
      {"kept code, one byte", "sources/*/code.bin", Harm::OneByte, "needs_game_input", Remedy::Image},
      {"kept RomFS, one byte", "sources/*/romfs.bin", Harm::OneByte, "needs_game_input", Remedy::Image},
      {"kept ExHeader, half", "sources/*/exheader.bin", Harm::Half, "needs_game_input", Remedy::Image},
      {"kept RomFS, half", "sources/*/romfs.bin", Harm::Half, "needs_game_input", Remedy::Image},
      {"module entry, one byte", module, Harm::OneByte, "repair_needed", Remedy::Repair},
      {"module entry, one byte (install)", module, Harm::OneByte, "repair_needed", Remedy::Image},
      {"module entry, half", module, Harm::Half, "repair_needed", Remedy::Repair},
      {"module entry, FIFO", module, Harm::Fifo, "repair_needed", Remedy::Repair},
      {"module entry, link to an exact copy", module, Harm::Link, "repair_needed", Remedy::Repair},
      {"module entry, link (install)", module, Harm::Link, "repair_needed", Remedy::Image},
      {"module entry, folder holding a link", module, Harm::Folder, "repair_needed", Remedy::Repair},
      // The prepared title's own files: the image given again prepares it anew.
      {"prepared state, half (install)", "titles/demo-eur/*/kelvo-state.json", Harm::Half, "repair_needed",
       Remedy::Image},
  };
  // Outside the installation: the image, and the copy a planted link leads to.
  const fs::path outside = demo / "outside";
  fs::create_directories(outside);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = one_file(data, row.pattern);
    const std::string intact = kelvo_test::read_file(file);
    const fs::path copy = outside / utf8(file.filename());
    if (!fs::exists(copy)) kelvo_test::write_file(copy, intact);
    const auto outside_before = snapshot(demo, {"game.3ds", "outside"});

    std::string why_not;
    switch (row.harm) {
      case Harm::OneByte: {
        std::string bytes = intact;
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
        kelvo_test::write_file(file, bytes);
        break;
      }
      case Harm::Half:
        kelvo_test::write_file(file, intact.substr(0, intact.size() / 2));
        break;
      case Harm::Fifo:
        fs::remove(file);
        why_not = kelvo_test::make_fifo(file);
        break;
      case Harm::Link:
        fs::remove(file);
        why_not = kelvo_test::make_symlink(copy, file);
        break;
      case Harm::Folder:
        fs::remove(file);
        fs::create_directories(file);
        why_not = kelvo_test::make_symlink(copy, file / "inside");
        break;
    }
    if (!why_not.empty()) {
      std::cout << "[ SKIPPED  ] " << row.what << ": " << why_not << "\n";
      kelvo_test::remove_all(file);
      kelvo_test::write_file(file, intact);
      continue;
    }

    const ProgramRun status = run({"status"});
    ASSERT_FALSE(status.timed_out) << "status stood still for " << kHangGuard.count() << " ms";
    EXPECT_EQ(text_of(parse_object(status.out), "status"), row.status) << describe(status);
    if (row.remedy == Remedy::Image) {
      // Repair has nothing to rebuild the kept game data from: it says so, and asks for the
      // image, which is the remedy that works.
      if (row.status == "needs_game_input") {
        const ProgramRun repair = run({"repair"});
        EXPECT_EQ(repair.status, 1) << describe(repair);
        EXPECT_TRUE(text_of(parse_object(repair.out), "error").starts_with("The game data kept from your ROM is missing or changed"))
            << describe(repair);
      }
    }
    const ProgramRun mended = row.remedy == Remedy::Image ? run({"install", "--rom", utf8(demo / "game.3ds")})
                                                          : run({"repair"});
    ASSERT_FALSE(mended.timed_out) << "stood still for " << kHangGuard.count() << " ms";
    EXPECT_EQ(mended.status, 0) << describe(mended);
    const ProgramRun after = run({"status"});
    EXPECT_EQ(text_of(parse_object(after.out), "status"), "ready") << describe(after);
    // The file is the one the install wrote, as itself, and nothing outside changed.
    EXPECT_TRUE(regular(file) && !fs::is_symlink(file)) << utf8(file);
    if (regular(file)) {
      EXPECT_EQ(shown_bytes(file), intact.size() <= 4096 ? intact : shown_bytes(copy));
    }
    EXPECT_TRUE(outside_before == snapshot(demo, {"game.3ds", "outside"})) << "something outside changed";
    for (const auto& entry : fs::directory_iterator(data / "titles"))
      EXPECT_FALSE(utf8(entry.path().filename()).starts_with(".rom-import-")) << utf8(entry.path());
    if (!regular(file) || fs::is_symlink(file)) {
      kelvo_test::remove_all(file);
      kelvo_test::write_file(file, intact);
    }
  }
}

// Names in the data folder that are the tool's own and that a user's or another program's
// action may take: the prepared games' folder, the kept game data's folder and the kept copy's
// own name, a module cache entry, the RomFS mod settings and a stored archive's name. Whatever
// stands there (a file, a link to the folder moved elsewhere, a dangling link, a link to itself,
// a link through a file, settings of another shape, a folder) is named by status with its
// remedy, and that remedy ends "ready": the image given again, repair, or a restore of the
// settings. A link there is removed as itself: what it led to outside keeps every byte.
TEST_F(Demo, WhatStandsAtTheToolsOwnNamesIsNamedByStatusAndRemovedByItsRemedy) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const kelvo_test::kill_points::ScratchDir scratch_dir;
  const fs::path scratch = scratch_dir.path();
  const fs::path demo = scratch / "demo";
  const fs::path outside = scratch / "outside";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  fs::create_directories(outside);
  kelvo_test::write_file(outside / "file.txt", "the user's own file");
  const fs::path package = demo / "package";
  const fs::path data = demo / "data";
  constexpr std::chrono::milliseconds kHangGuard{120000};
  const auto run = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(package), std::string("--data-root"), utf8(data)})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args, "", kHangGuard);
  };
  // The interface pack's archive as the package's recipe names it, so that its import is one a
  // user can make.
  const std::string archive = "an interface pack archive as the recipe names it";
  kelvo_test::write_file(scratch / "hud.zip", archive);
  ASSERT_NO_FATAL_FAILURE(demo_test::name_interface_pack_archive(package, archive));
  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  const fs::path backup = scratch / "backup.zip";
  const ProgramRun backed_up = run({"backup", utf8(backup)});
  ASSERT_EQ(backed_up.status, 0) << describe(backed_up);
  // A row whose remedy fails does not fail the rows after it: each starts from this copy.
  const fs::path intact = scratch / "intact";
  fs::copy(data, intact, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  enum class Plant { File, LinkToMovedFolder, DanglingLink, LinkToItself, LinkThroughAFile, EmptySettings };
  const auto plant = [&](Plant how, const fs::path& at) -> std::string {
    if (how == Plant::LinkToMovedFolder) {
      fs::rename(at, outside / "moved");
      return kelvo_test::make_symlink(outside / "moved", at);
    }
    kelvo_test::remove_all(at);
    switch (how) {
      case Plant::File:
        kelvo_test::write_file(at, "not the tool's");
        return {};
      case Plant::DanglingLink: return kelvo_test::make_symlink(outside / "missing", at);
      case Plant::LinkToItself: return kelvo_test::make_symlink(at, at);
      case Plant::LinkThroughAFile: return kelvo_test::make_symlink(outside / "file.txt" / "inside", at);
      case Plant::EmptySettings:
        kelvo_test::write_file(at, "{}");
        return {};
      case Plant::LinkToMovedFolder: break;
    }
    return "?";
  };
  enum class Remedy { Image, Repair, Restore };
  struct Row {
    const char* what;
    std::string name;  // below the data folder; "*" stands for the one name that is there
    Plant plant;
    std::string status;
    std::string action;  // the remedy status names
    Remedy remedy;
  };
  const std::string kept = "sources/*";
  const std::string module = "titles/demo-eur/*/modules/*.ovm";
  const std::vector<Row> rows = {
      {"the kept copy's name: a file", kept, Plant::File, "needs_game_input", "select_rom", Remedy::Image},
      {"the kept copy's name: a link to it moved outside", kept, Plant::LinkToMovedFolder, "needs_game_input",
       "select_rom", Remedy::Image},
      {"the kept copy's name: a dangling link", kept, Plant::DanglingLink, "needs_game_input", "select_rom",
       Remedy::Image},
      {"the kept copy's name: a link to itself", kept, Plant::LinkToItself, "needs_game_input", "select_rom",
       Remedy::Image},
      {"the kept data's folder: a file", "sources", Plant::File, "needs_game_input", "select_rom", Remedy::Image},
      {"the kept data's folder: a link to it moved outside", "sources", Plant::LinkToMovedFolder, "needs_game_input",
       "select_rom", Remedy::Image},
      {"the kept data's folder: a dangling link", "sources", Plant::DanglingLink, "needs_game_input", "select_rom",
       Remedy::Image},
      {"the kept data's folder: a link to itself", "sources", Plant::LinkToItself, "needs_game_input", "select_rom",
       Remedy::Image},
      {"the prepared games' folder: a file", "titles", Plant::File, "repair_needed", "check_installation",
       Remedy::Repair},
      {"the prepared games' folder: a link to it moved outside", "titles", Plant::LinkToMovedFolder, "repair_needed",
       "check_installation", Remedy::Repair},
      {"the prepared games' folder: a dangling link", "titles", Plant::DanglingLink, "repair_needed",
       "check_installation", Remedy::Repair},
      {"the prepared games' folder: a link to itself", "titles", Plant::LinkToItself, "repair_needed",
       "check_installation", Remedy::Repair},
      {"a module cache entry: a dangling link", module, Plant::DanglingLink, "repair_needed", "check_installation",
       Remedy::Repair},
      {"a module cache entry: a link to itself", module, Plant::LinkToItself, "repair_needed", "check_installation",
       Remedy::Repair},
      {"a module cache entry: a link through a file", module, Plant::LinkThroughAFile, "repair_needed",
       "check_installation", Remedy::Repair},
      {"the RomFS mod settings: {}", "config/romfs_mods.json", Plant::EmptySettings, "repair_needed",
       "restore_settings", Remedy::Restore},
      // What the activation's reading passes over as no settings, and status names all the same.
      {"the RomFS mod settings: a dangling link", "config/romfs_mods.json", Plant::DanglingLink, "repair_needed",
       "restore_settings", Remedy::Restore},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path at = one_file(data, row.name);
    const bool folder = row.name.find('.') == std::string::npos;
    if (const std::string why = plant(row.plant, at); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << row.what << ": " << why << "\n";
      kelvo_test::remove_all(outside / "moved");
      kelvo_test::remove_all(data);
      fs::copy(intact, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      continue;
    }
    const auto outside_before = snapshot(scratch, {"outside"});

    const ProgramRun status = run({"status"});
    ASSERT_FALSE(status.timed_out) << "status stood still for " << kHangGuard.count() << " ms";
    const JsonObject state = parse_object(status.out);
    EXPECT_EQ(text_of(state, "status"), row.status) << describe(status);
    const JsonValue* explanation = state.find("explanation");
    EXPECT_EQ(explanation && explanation->as_object() ? text_of(*explanation->as_object(), "primary_action") : "",
              row.action)
        << describe(status);
    if (row.remedy == Remedy::Restore) {
      // Status and repair agree: the repair refuses the settings status named, naming them.
      const ProgramRun repair = run({"repair"});
      EXPECT_EQ(repair.status, 1) << describe(repair);
      EXPECT_NE(text_of(parse_object(repair.out), "error").find(utf8(at)), std::string::npos) << describe(repair);
    }
    const ProgramRun mended = row.remedy == Remedy::Image    ? run({"install", "--rom", utf8(demo / "game.3ds")})
                              : row.remedy == Remedy::Repair ? run({"repair"})
                                                             : run({"restore", utf8(backup)});
    ASSERT_FALSE(mended.timed_out) << "stood still for " << kHangGuard.count() << " ms";
    EXPECT_EQ(mended.status, 0) << describe(mended);
    const ProgramRun after = run({"status"});
    const bool ready = text_of(parse_object(after.out), "status") == "ready";
    EXPECT_TRUE(ready) << describe(after);
    // The name holds what the tool made there, as itself; what stood there is gone, and nothing
    // outside changed.
    if (row.remedy != Remedy::Restore) {
      const auto now = fs::symlink_status(at);
      EXPECT_TRUE(folder ? fs::is_directory(now) : fs::is_regular_file(now)) << utf8(at);
    }
    EXPECT_TRUE(outside_before == snapshot(scratch, {"outside"})) << "something outside changed";
    kelvo_test::remove_all(outside / "moved");
    if (!ready) {
      kelvo_test::remove_all(data);
      fs::copy(intact, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  // A folder at the stored interface pack archive's name, which made every download and import
  // of it fail, is removed as itself by the import the refusal recommended.
  const fs::path stored = data / "downloads" / "hud.zip";
  fs::create_directories(stored);
  kelvo_test::write_file(stored / "inside.bin", "put there");
  JsonObject request{{"format", JsonValue("ostrelin_kelvo_request_v1")},
                     {"job", JsonValue("ui_pack_import")},
                     {"package_root", JsonValue(utf8(package))},
                     {"data_root", JsonValue(utf8(data))},
                     {"source", JsonValue(JsonObject{{"path", JsonValue(utf8(scratch / "hud.zip"))}})}};
  kelvo_test::write_file(scratch / "import.json", kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));
  const ProgramRun imported = kelvo_test::run_program(demo_cli_program(), {"run-job", utf8(scratch / "import.json")},
                                                      "", kHangGuard);
  EXPECT_EQ(imported.status, 0) << describe(imported);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
  if (fs::is_regular_file(fs::symlink_status(stored))) {
    EXPECT_EQ(kelvo_test::read_file(stored), archive);
  }
}

// What the tool finds at a name it writes, locks or claims may have been put there by anyone
// who can write the data folder: a link to a file elsewhere (existing or not, or a device), a
// device, a FIFO or a folder. Each file the install, repair and the apply job write there, and
// each writer lock, is replaced (a folder removed as itself), never written through; each lock of
// the installation's state folder is refused with a message naming it; a stopped run's mark
// that a sweep would claim is left as it is, unread, with its item; and nothing outside the
// installation is changed or created, nor does any run wait on a FIFO.
TEST_F(Demo, NothingPlantedAtANameItWritesIsWrittenThroughOrWaitedOn) {
  ASSERT_EQ(made().status, 0) << describe(made());
  // In memory where the host allows: the runs flush what they write.
  const kelvo_test::kill_points::ScratchDir scratch_dir;
  const fs::path scratch = scratch_dir.path();
  const fs::path demo = scratch / "demo";
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside);
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const fs::path package = demo / "package";
  const fs::path data = demo / "data";
  const fs::path existing = outside / "existing.bin";
  const fs::path missing = outside / "missing.bin";
  kelvo_test::write_file(existing, "the user's own file");
  auto outside_before = snapshot(scratch, {"outside"});

  // A guard that is missing makes a FIFO's open wait for ever: the run is killed instead.
  const auto with_roots = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(package), std::string("--data-root"), utf8(data)})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args, "", std::chrono::seconds(60));
  };
  const auto install = [&] { return with_roots({"install", "--rom", utf8(demo / "game.3ds")}); };
  const auto repair = [&] { return with_roots({"repair"}); };
  // A texture pack import, whose start settles stopped imports as install and repair do.
  const fs::path texture_pack = scratch / "texture-pack";
  fs::create_directories(texture_pack / "textures");
  kelvo_test::write_file(texture_pack / "textures" / "tex1_4x4_00ff_0.png",
                         std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x04", 24) + "rest");
  // A job of the front end's, run through run-job on this installation.
  const auto run_job = [&](const std::string& job, const JsonObject& members) {
    JsonObject request{{"format", JsonValue("ostrelin_kelvo_request_v1")},
                       {"job", JsonValue(job)},
                       {"package_root", JsonValue(utf8(package))},
                       {"data_root", JsonValue(utf8(data))}};
    for (const auto& [key, value] : members) request.append_new(key, value);
    const fs::path file = scratch / (job + ".json");
    kelvo_test::write_file(file, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(request)));
    return kelvo_test::run_program(demo_cli_program(), {"run-job", utf8(file)}, "", std::chrono::seconds(60));
  };
  const auto import_textures = [&] {
    return run_job("texture_import", JsonObject{{"source", JsonValue(JsonObject{{"path", JsonValue(utf8(texture_pack))}})},
                                                {"flat_confirmed", JsonValue(true)}});
  };
  const auto apply = [&] { return run_job("apply_enhancements", JsonObject{}); };
  const ProgramRun installed = install();
  ASSERT_EQ(installed.status, 0) << describe(installed);
  std::vector<fs::path> packs;
  for (const auto& entry : fs::directory_iterator(data / "mods" / "topscreen"))
    if (entry.is_directory()) packs.push_back(entry.path());
  ASSERT_EQ(packs.size(), 1u);
  const fs::path pack = packs.front();
  const fs::path animations = pack / "zelda_link_ext.zar";
  const fs::path partial = pack / "font_coverage.zip.partial";
  const std::string packaged_animations =
      kelvo_test::read_file(package / "resources" / "topscreen" / "rorerureruvi-3.0" / "zelda_link_ext.zar");
  fs::path pack_lock = pack;
  pack_lock += ".lock";
  const fs::path state = package / "data" / ".kelvo-activation";

  // How a node is planted; empty on success, else why this host cannot make it.
  struct Kind {
    std::string name;
    std::function<std::string(const fs::path&)> plant;
  };
  const std::vector<Kind> kinds = {
      {"a link to an outside file", [&](const fs::path& p) { return kelvo_test::make_symlink(existing, p); }},
      {"a link to a missing outside path", [&](const fs::path& p) { return kelvo_test::make_symlink(missing, p); }},
#ifndef _WIN32
      {"a link to /dev/zero", [&](const fs::path& p) { return kelvo_test::make_symlink("/dev/zero", p); }},
#endif
      {"a FIFO", [&](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"a device", [&](const fs::path& p) { return kelvo_test::make_device(p); }},
      {"a folder", [&](const fs::path& p) { return fs::create_directory(p) ? std::string() : "not made"; }},
      // Only where a folder of the tool's own is expected.
      {"a link to an outside folder", [&](const fs::path& p) { return kelvo_test::make_symlink(outside, p); }},
      {"a file", [&](const fs::path& p) {
         kelvo_test::write_file(p, "not a folder");
         return std::string();
       }},
  };
  const std::size_t kFileKinds = kinds.size() - 2;
  using Held = std::shared_ptr<void>;
  const auto drop = [](const fs::path& p) {
    return [p] {
      fs::remove(p);
      return Held();
    };
  };
  // Another writer of the pack holds its lock meanwhile, so the run cannot first sweep away
  // what was planted at a temporary's name.
  const auto drop_font_receipt_beside_a_writer = [&]() -> Held {
    fs::remove(pack / "fonts_import.json");
    auto writer = kelvo_base::leftovers::WriterLock::enter(pack_lock, {});
    EXPECT_TRUE(writer.has_value());
    return writer ? std::make_shared<kelvo_base::leftovers::WriterLock>(std::move(*writer)) : nullptr;
  };
  const auto drop_receipts = [&] {
    fs::remove(pack / "import.json");
    return drop_font_receipt_beside_a_writer();
  };
  const auto nothing = [] { return Held(); };
  // A stopped run's item whose mark is what gets planted: a texture import's previous pack and
  // its staging folder, both swept at an import's start and before every install and repair.
  const fs::path load = data / "textures" / "load";
  const fs::path previous = load / ".previous-1-100";
  const fs::path staging = load / ".import-abc123";
  const auto stopped_item = [](const fs::path& item) {
    return [item]() -> Held {
      fs::create_directories(item);
      kelvo_test::write_file(item / "old.png", "a stopped run's");
      return nullptr;
    };
  };
  // Each row: the names planted, the run that writes them, what it needs undone first so that
  // it writes there at all, whether the names are replaced (files, locks, the state folder) or
  // left (marks), and the kinds planted (by their place in `kinds`). The pack's two copied
  // files and the marks meet every kind; the locks share one open, which the lock tests meet
  // with every kind, so here each lock meets a kind or two.
  enum class Outcome { Replaced, LockReplaced, FolderReplaced, Left };
  struct Row {
    std::string name;
    std::vector<fs::path> targets;
    std::function<ProgramRun()> run;
    std::function<Held()> prepare;
    Outcome outcome;
    std::vector<std::size_t> kind_numbers;
  };
  const std::size_t kLinkToFile = 0, kLinkToMissing = 1;
  const std::size_t kFifo = kFileKinds - 3, kDevice = kFileKinds - 2, kFolder = kFileKinds - 1;
  const std::size_t kLinkToDevice = kFileKinds == 6 ? 2 : kLinkToFile;
  const std::size_t kLinkToFolder = kFileKinds, kFile = kFileKinds + 1;
  std::vector<std::size_t> every_kind;
  for (std::size_t i = 0; i < kFileKinds; ++i) every_kind.push_back(i);
  std::vector<std::size_t> all_but_folder = every_kind;
  all_but_folder.pop_back();
  const fs::path font_pack = pack / "font_coverage.zip";
  const std::string font_bytes = kelvo_test::read_file(font_pack);
  const auto scene_lights_lock = [&] {
    for (const auto& entry : fs::directory_iterator(data / "cache" / "scene-lights"))
      if (entry.is_directory()) return entry.path() / ".lock";
    return fs::path();
  }();
  const std::vector<Row> rows = {
      {"pack files by repair", {animations, partial}, repair, drop_receipts, Outcome::Replaced, all_but_folder},
      {"animations by repair", {animations}, repair, nothing, Outcome::Replaced, {kFolder}},
      {"font pack's partial file by repair", {partial}, repair, drop_font_receipt_beside_a_writer, Outcome::Replaced,
       {kFolder}},
      {"font pack by repair", {font_pack}, repair, nothing, Outcome::Replaced, {kFolder, kFifo}},
      {"font pack by apply_enhancements", {font_pack}, apply, nothing, Outcome::Replaced, {kFolder}},
      {"animations by install", {animations}, install, nothing, Outcome::Replaced, {kLinkToFile, kFolder}},
      {"animations by apply_enhancements", {animations}, apply, nothing, Outcome::Replaced, {kLinkToFile, kFolder}},
      {"pack writer lock", {pack_lock}, repair, drop(pack / "import.json"), Outcome::LockReplaced,
       {kLinkToMissing, kFifo, kFolder}},
      {"hash cache writer lock", {data / "titles" / ".hash-cache.json.lock"}, install, nothing, Outcome::LockReplaced,
       {kLinkToMissing, kDevice}},
      {"scene-lights cache lock", {scene_lights_lock}, repair, drop(scene_lights_lock.parent_path() / "receipt.json"),
       Outcome::LockReplaced, {kLinkToFile, kFolder}},
      {"texture swap mark by import", {previous.string() + ".lock"}, import_textures, stopped_item(previous),
       Outcome::Left, every_kind},
      {"texture swap mark by install", {previous.string() + ".lock"}, install, stopped_item(previous), Outcome::Left,
       {kFifo, kDevice}},
      {"texture swap mark by repair", {previous.string() + ".lock"}, repair, stopped_item(previous), Outcome::Left,
       {kFifo, kFolder}},
      {"staging mark by import", {staging.string() + ".lock"}, import_textures, stopped_item(staging), Outcome::Left,
       every_kind},
      {"staging mark by install", {staging.string() + ".lock"}, install, stopped_item(staging), Outcome::Left,
       {kFifo, kDevice}},
      {"staging mark by repair", {staging.string() + ".lock"}, repair, stopped_item(staging), Outcome::Left,
       {kLinkToFile, kFolder}},
      {"update gate", {state / "update-gate.lock"}, repair, nothing, Outcome::LockReplaced, {kLinkToFile}},
      {"instance marker", {state / "kelvo-instance.lock"}, repair, nothing, Outcome::LockReplaced, {kLinkToDevice}},
      {"game session lock", {state / "game-session.lock"}, repair, nothing, Outcome::LockReplaced, {kFifo}},
      {"installation lock", {package / "data" / ".kelvo-activation.lock"}, install, nothing, Outcome::LockReplaced,
       {kFolder, kDevice}},
      {"state folder by repair", {state}, repair, nothing, Outcome::FolderReplaced, {kLinkToFolder, kFile, kFifo}},
      {"state folder by install", {state}, install, nothing, Outcome::FolderReplaced, {kLinkToFolder, kLinkToMissing}},
  };
  const auto node_of = [](const fs::path& p) {
    const auto status = fs::symlink_status(p);
    return std::to_string(static_cast<int>(status.type())) + (fs::is_symlink(status) ? " -> " + utf8(fs::read_symlink(p)) : "");
  };
  for (const Row& row : rows) {
    for (const std::size_t kind_number : row.kind_numbers) {
      const Kind& kind = kinds[kind_number];
      SCOPED_TRACE(row.name + ": " + kind.name);
      const Held held = row.prepare();
      std::string why;
      std::vector<std::string> nodes;
      for (const fs::path& target : row.targets) {
        kelvo_test::remove_all(target);
        if (why.empty()) why = kind.plant(target);
        nodes.push_back(node_of(target));
      }
      if (!why.empty()) {
        for (const fs::path& target : row.targets) fs::remove(target);
        std::cout << "[  SKIPPED ] " << row.name << " with " << kind.name << ": " << why << "\n";
        continue;
      }

      const ProgramRun run = row.run();
      EXPECT_FALSE(run.timed_out) << "the run waited on " << kind.name;
      EXPECT_TRUE(snapshot(scratch, {"outside"}) == outside_before) << "a file outside the installation changed";
      EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "the missing outside path was created";
      if (row.outcome == Outcome::Left) {
        EXPECT_EQ(run.status, 0) << describe(run);
        // Nothing a stopped run's owner took: never read, and the item beside it stays.
        EXPECT_EQ(node_of(row.targets.front()), nodes.front());
        fs::path item = row.targets.front();
        item.replace_extension();
        EXPECT_EQ(kelvo_test::read_file(item / "old.png"), "a stopped run's");
        kelvo_test::remove_all(item);
      } else if (row.outcome == Outcome::LockReplaced || row.outcome == Outcome::FolderReplaced) {
        EXPECT_EQ(run.status, 0) << describe(run);
        const auto made = fs::symlink_status(row.targets.front());
        EXPECT_TRUE(row.outcome == Outcome::LockReplaced ? fs::is_regular_file(made) : fs::is_directory(made))
            << utf8(row.targets.front());
        // Nothing was left for status to name: the name is the tool's own and every run makes it
        // anew, so the installation is ready as the run said.
        const ProgramRun status = with_roots({"status"});
        EXPECT_EQ(text_of(parse_object(status.out), "status"), "ready") << describe(status);
      } else {
        EXPECT_EQ(run.status, 0) << describe(run);
        for (const fs::path& target : row.targets) {
          if (target == partial) {
            // Published under its final name, a file of its own.
            EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pack / "font_coverage.zip")));
          } else if (fs::is_regular_file(fs::symlink_status(target))) {
            EXPECT_EQ(kelvo_test::read_file(target), target == font_pack ? font_bytes : packaged_animations);
          } else {
            // Never read: a device or FIFO left at the name would be read without end.
            ADD_FAILURE() << utf8(target) << " is not a file of its own";
          }
        }
      }
      for (const fs::path& target : row.targets) kelvo_test::remove_all(target);
      // A row that wrote outside does not fail the rows after it.
      if (snapshot(scratch, {"outside"}) != outside_before) {
        kelvo_test::remove_all(outside);
        fs::create_directories(outside);
        kelvo_test::write_file(existing, "the user's own file");
        outside_before = snapshot(scratch, {"outside"});
      }
    }
  }
}

}  // namespace

namespace {

// Every name below `root` but its logs, with a file's bytes and a link's stored text; a link is
// never followed.
std::map<std::string, std::string> names_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = utf8(it->path().lexically_relative(root));
    if (rel == "logs") {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      out[rel] = "link:" + utf8(fs::read_symlink(it->path()));
    else if (fs::is_regular_file(status))
      out[rel] = "file:" + kelvo_test::read_file(it->path());
    else
      out[rel] = "folder";
  }
  return out;
}

}  // namespace

// A folder the user moved to another drive and linked in (the settings, the mods, the saves),
// with that drive not plugged in: status names the link and where it leads, and repair and
// install refuse naming it, keep the link and change nothing in the data folder, also while the
// game runs. With the drive back the installation is ready, the user's settings in place.
TEST_F(Demo, ALinkedFolderOnADriveThatIsAwayIsNamedAndKept) {
  ASSERT_EQ(made().status, 0) << describe(made());
  const kelvo_test::kill_points::ScratchDir scratch_dir;
  const fs::path scratch = scratch_dir.path();
  const fs::path demo = scratch / "demo";
  fs::copy(folder(), demo, fs::copy_options::recursive);
  const fs::path package = demo / "package";
  const fs::path data = demo / "data";
  constexpr std::chrono::milliseconds kHangGuard{120000};
  const auto run = [&](std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(package), std::string("--data-root"), utf8(data)})
      args.push_back(a);
    return kelvo_test::run_program(demo_cli_program(), args, "", kHangGuard);
  };
  const ProgramRun installed = run({"install", "--rom", utf8(demo / "game.3ds")});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  const std::string language = kelvo_test::read_file(data / "config" / "game_language.json");
  const fs::path drive = scratch / "drive";
  const fs::path unplugged = scratch / "drive-unplugged";
  for (const char* name : {"config", "mods", "savedata"}) {
    for (const bool game : {false, true}) {
      SCOPED_TRACE(std::string(name) + (game ? ", the game running" : ""));
      fs::create_directories(drive);
      fs::rename(data / name, drive / name);
      const std::string why = kelvo_test::make_symlink(drive / name, data / name);
      if (!why.empty()) {
        fs::rename(drive / name, data / name);
        GTEST_SKIP() << why;
      }
      fs::rename(drive, unplugged);
      const auto before = names_below(data);
      std::optional<kelvo_test::ChildProcess> holder;
      if (game) {
        holder.emplace(kelvo_test::ChildProcess::start(kelvo_test::fake_program("lock_holder"), {"game", utf8(package)}));
        ASSERT_EQ(holder->read_line(), "locked");
      }
      const std::string named = utf8(data / name) + " is a link to " + utf8(drive / name) + ", which is missing";
      const ProgramRun status = run({"status"});
      ASSERT_FALSE(status.timed_out);
      const JsonObject state = parse_object(status.out);
      EXPECT_EQ(text_of(state, "status"), "failed") << describe(status);
      const JsonValue* explanation = state.find("explanation");
      EXPECT_TRUE(explanation && explanation->as_object() &&
                  text_of(*explanation->as_object(), "details").starts_with(named))
          << describe(status);
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"repair"}, std::vector<std::string>{"install", "--rom", utf8(demo / "game.3ds")}}) {
        SCOPED_TRACE(command.front());
        const ProgramRun refused = run(command);
        ASSERT_FALSE(refused.timed_out);
        EXPECT_EQ(refused.status, 1) << describe(refused);
        const std::string error = text_of(parse_object(refused.out), "error");
        // Without the game the drive is named; with it, the game may be named first.
        if (!game) {
          EXPECT_TRUE(error.starts_with(named)) << describe(refused);
        } else {
          EXPECT_TRUE(error.starts_with(named) || error.starts_with("Ostrelin is running")) << describe(refused);
        }
        EXPECT_EQ(names_below(data), before);
      }
      holder.reset();
      // The drive plugged in again: the link leads to the user's folder, as it did.
      fs::rename(unplugged, drive);
      const ProgramRun back = run({"status"});
      EXPECT_EQ(text_of(parse_object(back.out), "status"), "ready") << describe(back);
      EXPECT_EQ(kelvo_test::read_file(data / "config" / "game_language.json"), language);
      fs::remove(data / name);
      fs::rename(drive / name, data / name);
      kelvo_test::remove_all(drive);
    }
  }
}
