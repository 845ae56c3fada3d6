// A restore that begins while another change of the installation runs and stops half-way,
// with the saves moved aside: the install, which holds no lock a restore waits for until its
// activation, and the jobs that write without the installation's locks, look for it again
// before their next write and refuse with the restore's own error. What the stopped restore
// left stays as it was, so its recovery puts the saves back exactly.
//
// The restore is the journaled restore itself, run at the moment the change is held (a point
// the change reaches, or the install's activation stage given by the test) and stopped by an
// exception at its first move aside, where a killed restore would leave the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installed_title.hpp"
#include "job_runs.hpp"
#include "../kelvo_mods/fake_downloader.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/enhancement_jobs.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "restore_tree.hpp"
#include "support/kill_points.hpp"

namespace restore_meanwhile_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace rs = kelvo_core::restore;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;
using restore_tree::Files;

std::string u8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Thrown from the restore's first move aside: it ends the restore there, its journal saying
// the saves are being exchanged.
struct StoppedHere {};

// The point the change under test is held at, and what runs there, once.
std::string g_hold;
std::function<void()> g_at_hold;

void meanwhile_point(std::string_view point) {
  if (point == "restore.moved_aside.0") throw StoppedHere{};
  if (!g_at_hold || point != g_hold) return;
  const std::function<void()> run = std::move(g_at_hold);
  g_at_hold = nullptr;
  run();
}

class HeldAt {
 public:
  HeldAt(std::string point, std::function<void()> run) {
    g_hold = std::move(point);
    g_at_hold = std::move(run);
    kelvo_base::kill_point::set_hook(&meanwhile_point);
  }
  ~HeldAt() {
    kelvo_base::kill_point::set_hook(nullptr);
    g_at_hold = nullptr;
  }
  HeldAt(const HeldAt&) = delete;
  HeldAt& operator=(const HeldAt&) = delete;
};

// Paths no restore exchanges that every change writes on its way: job logs and lock files.
bool own_bookkeeping(const std::string& path) { return path.starts_with("logs") || path.ends_with(".lock"); }

// A restore of the saves of the data root `<root>/data` from a backup beside it, stopped once
// the saves are moved aside; and the data root as the stop left it.
struct StoppedRestore {
  fs::path saves;
  std::string saves_before;  // their digest before the restore
  std::optional<fs::path> journal;
  Files left;  // the data root right after the stop, less own_bookkeeping()
  bool made = false;

  void stop(const fs::path& root) {
    const fs::path data = restore_tree::data_root(root);
    saves = data / "savedata";
    restore_tree::write_at(saves / "slot1" / "a.sav", "before the restore");
    saves_before = kp::tree_sha256(saves);
    const restore_tree::TreeUnit unit{"save_data",      kelvo_core::inventory::Category::Saves,
                                      kelvo_core::backup::UnitKind::Directory, "savedata",
                                      rs::Mode::Replace, {{"slot1/a.sav", "from the backup"}}};
    kelvo_fixtures::zipfix::ZipMember member;
    member.name = kelvo_core::backup::member_name(unit.name, "slot1/a.sav");
    member.data = "from the backup";
    restore_tree::write_at(restore_tree::backup_zip(root), kelvo_fixtures::zipfix::build_zip({member}).bytes);
    try {
      (void)rs::run_journaled(restore_tree::plan(root, {unit}), restore_tree::start_time(), {}, kelvo_base::CancelToken());
      ADD_FAILURE() << "the restore was not stopped";
    } catch (const StoppedHere&) {
    }
    journal = rs::pending_restore(data);
    EXPECT_TRUE(journal.has_value()) << "the stopped restore left no journal";
    EXPECT_FALSE(fs::exists(saves)) << "the saves were not moved aside";
    left = kp::tree(data, own_bookkeeping);
    made = true;
  }

  std::string refusal() const { return "An interrupted restore must be recovered first (" + u8(journal.value_or("")) + ")"; }

  // The data root has not changed since the stop, but for what `also_leave_out` names; and the
  // recovery then puts the saves back exactly.
  void expect_untouched_and_recoverable(const fs::path& root, const fs::path& activation_root,
                                        const std::function<bool(const std::string&)>& also_leave_out) const {
    ASSERT_TRUE(made) << "the change was never held";
    const fs::path data = restore_tree::data_root(root);
    const auto leave_out = [&](const std::string& path) { return own_bookkeeping(path) || also_leave_out(path); };
    Files expected;
    for (const auto& [path, bytes] : left)
      if (!leave_out(path)) expected[path] = bytes;
    std::string changed;
    const Files now = kp::tree(data, leave_out);
    for (const auto& [path, bytes] : now)
      if (auto was = expected.find(path); was == expected.end() || was->second != bytes) changed += path + "\n";
    for (const auto& [path, bytes] : expected)
      if (!now.contains(path)) changed += path + " (gone)\n";
    EXPECT_EQ(changed, "") << "written since the restore stopped";

    auto recovered = rs::recover_pending(activation_root, data, kelvo_base::CancelToken());
    ASSERT_TRUE(recovered) << recovered.error().message;
    ASSERT_TRUE(recovered->has_value());
    EXPECT_EQ(kelvo_core_test::member_text(**recovered, "outcome"), "rolled_back");
    EXPECT_EQ(kp::tree_sha256(saves), saves_before);
  }
};

bool none(const std::string&) { return false; }

// A job's answer is the restore's refusal; a row goes on past another answer, so that one
// fault does not hide another row's.
void expect_refused(const kelvo_core_test::JobRun& run, const StoppedRestore& restore) {
  if (run.final_kind() != "failed") {
    ADD_FAILURE() << "answered " << (run.events.empty() ? "nothing" : kelvo_base::legacy_json::dumps(JsonValue(run.final()), {}));
    return;
  }
  EXPECT_EQ(run.error_message(), restore.refusal());
}

// Where the install is held while the restore runs and stops, and what it has done by then.
enum class InstallHold { AfterPublishingItsInputs, BeforeItsActivation, AfterItsActivation };

// An install held anywhere between its first check and its answer refuses the restore that
// began and stopped meanwhile: before the activation stage writes anything into the data
// root, under the activation's lock before a target changes, and before the game language is
// written into the configuration once the title is active. It never answers "ready".
TEST(RestoreMeanwhile, AnInstallHeldUntilARestoreStopsRefusesIt) {
  const struct {
    const char* name;
    InstallHold hold;
    // What the install goes on writing after the hold that no restore exchanges.
    bool (*goes_on_writing)(const std::string& path);
  } rows[] = {
      // The hash cache and the prepared title, in the install's own folders.
      {"after publishing its inputs", InstallHold::AfterPublishingItsInputs,
       [](const std::string& p) { return p.starts_with("titles"); }},
      // The asset steps' caches, each rebuilt by the next install.
      {"between its asset steps and its activation", InstallHold::BeforeItsActivation,
       [](const std::string& p) { return p.starts_with("titles") || p.starts_with("cache") || p.starts_with("interior-sun"); }},
      {"after its activation, before its game language", InstallHold::AfterItsActivation, &none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kelvo_core_test::InstalledTitle t;
    StoppedRestore restore;
    const auto stop = [&] { restore.stop(t.dir.path()); };
    const kelvo_core::install::ActivationStage activate =
        [&](const kelvo_core::install::PrecompiledInstallRequest& request,
            const kelvo_native::services::NativeServices& services, const kelvo_core::install::InstallProgress& progress,
            const kelvo_base::CancelToken& cancel) -> Result<JsonObject> {
      if (row.hold == InstallHold::BeforeItsActivation) stop();
      auto activated = kelvo_core::install::install_precompiled_title(request, services, progress, cancel);
      if (row.hold == InstallHold::AfterItsActivation) stop();
      return activated;
    };
    kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::directory(t.dumps / "extracted"),
                                                t.package.root, t.data, kelvo_core::install::InstallTarget::desktop(),
                                                std::string("de")};
    std::optional<Result<JsonValue>> installed;
    {
      const HeldAt held(row.hold == InstallHold::AfterPublishingItsInputs ? "install.published" : "", stop);
      installed = kelvo_core::install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Keep,
                                                                  t.services, t.progress(), t.cancel, activate);
    }
    // Each row goes on past a wrong answer, so that one fault does not hide another row's.
    if (installed->has_value()) {
      ADD_FAILURE() << "answered " << kelvo_base::legacy_json::dumps(**installed, {});
    } else {
      // Refused once the title is active, the answer says so and what was left undone.
      EXPECT_EQ(installed->error().message,
                row.hold == InstallHold::AfterItsActivation
                    ? "The title is installed and active, but its game language was not saved: " + restore.refusal()
                    : restore.refusal());
      EXPECT_EQ(installed->error().reason, kelvo_base::ErrorReason::InterruptedRestore);
    }
    // Activated only when the restore began after the activation.
    EXPECT_EQ(fs::exists(t.data / "active-title.json"), row.hold == InstallHold::AfterItsActivation);
    EXPECT_FALSE(fs::exists(t.data / "config" / "game_language.json"));
    restore.expect_untouched_and_recoverable(t.dir.path(), t.activation_root(), row.goes_on_writing);
  }
}

// A settings change writes each of its files without the installation's locks, but for the
// runtime's settings, which it writes under them: held once its first file is written while a
// restore begins and stops, it writes no further file.
TEST(RestoreMeanwhile, ASettingsChangeHeldAfterItsFirstFileRefusesTheRest) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  const struct {
    const char* name;
    const char* change;  // after the HD pack's choice, which is written first
  } rows[] = {
      {"a mod", R"("mod": {"id": "vanilla_plus_link", "enabled": true})"},
      {"the custom RomFS folder", R"("custom_romfs": true)"},
      {"the custom textures, under the locks", R"("custom_textures": true, "use_managed_texture_folder": true)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StoppedRestore restore;
    kelvo_core_test::JobRun run;
    {
      // Every settings file is written by an atomic rename; the first one's ends the hold.
      const HeldAt held("renamed-before-folder-flush", [&] { restore.stop(t.dir.path()); });
      run = kelvo_core_test::run_request(
          t.job_request("enhancement_settings", std::string(R"(, "hd_interface_pack": false, )") + row.change));
    }
    expect_refused(run, restore);
    restore.expect_untouched_and_recoverable(t.dir.path(), t.activation_root(), &none);
  }
}

// Copies and downloads of an original archive run without a lock a restore waits for, and
// the large ones take a while: a restore that begins and stops meanwhile refuses the copy or
// download before it stores the archive, or before the next source's part file is made; the
// refusal is the answer as it is, not one source's failure nor a download left to do by hand.
TEST(RestoreMeanwhile, ArchiveCopiesAndDownloadsRefuseBeforeTheyStore) {
  const std::string archive = "the original HUD archive";
  kelvo_mods::catalog::UiTexturePack pack = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
  pack.downloads_ = {"https://first.test/hud.zip", "https://second.test/hud.zip"};
  const kelvo_mods::archive::ArchiveContract contract{pack.archive_kind(), "hud.zip",
                                                      kelvo_base::hashing::sha256_hex(archive), archive.size()};
  const auto with_contract = [&](JsonObject& recipe) {
    recipe.insert_or_assign(
        "optional_inputs",
        JsonObject{{pack.archive_kind(), JsonValue(JsonObject{{"name", JsonValue(contract.name)},
                                                              {"bytes", JsonValue(static_cast<unsigned long long>(contract.bytes))},
                                                              {"sha256", JsonValue(contract.sha256)}})}});
  };
  // The part file and its mark the refused step had made before the hold; gone afterwards.
  const auto part_files = [](const std::string& p) { return p.starts_with("downloads/."); };

  enum class Way { ImportJob, Download, DownloadAfterAFailedSource, InstallJobDownload };
  const struct {
    const char* name;
    Way way;
    const char* point;  // where the copy or download is held, if at a point
  } rows[] = {
      {"ui_pack_import, once the copy is checked", Way::ImportJob, "archive.copied"},
      {"ui_pack_download, once the body is checked", Way::Download, "download.received"},
      {"ui_pack_download, while its first source fails", Way::DownloadAfterAFailedSource, ""},
      {"install with the HD textures, once their body is checked", Way::InstallJobDownload, "download.received"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kelvo_core_test::InstalledTitle t(with_contract);
    kelvo_test::write_file(t.dir / "hud.zip", archive);
    StoppedRestore restore;
    const auto stop = [&] { restore.stop(t.dir.path()); };
    // Every address serves the archive, but the first fails after stopping a restore where the
    // row asks for it.
    auto downloader = std::make_shared<kelvo_mods_test::FakeDownloader>();
    for (const std::string& address : pack.downloads_) downloader->sources[address] = kelvo_mods_test::serving(archive);
    if (row.way == Way::DownloadAfterAFailedSource) {
      kelvo_mods_test::FakeSource& first = downloader->sources[pack.downloads_.front()];
      first = kelvo_mods_test::failing(kelvo_mods::download::HttpTransportError{"connection reset"});
      first.on_open = stop;
    }
    kelvo_core_test::JobRun run;
    {
      const HeldAt held(row.point, stop);
      switch (row.way) {
        case Way::ImportJob:
          run = kelvo_core_test::run_request(t.job_request(
              "ui_pack_import", R"(, "source": {"path": )" + quoted(u8(t.dir / "hud.zip")) + "}"));
          break;
        case Way::Download:
        case Way::DownloadAfterAFailedSource:
          run = kelvo_core_test::run_job(kelvo_core::abi::Job::spawn_logged(
              std::nullopt, [&](const kelvo_core::abi::EventSink& sink, const kelvo_base::CancelToken& cancel)
                                -> Result<JsonValue> {
                KELVO_TRY(kelvo_core::jobs::ui_pack::download(t.data, pack, contract, *downloader, sink, cancel));
                return JsonValue(JsonObject{});
              }));
          break;
        case Way::InstallJobDownload: {
          auto job = kelvo_core::jobs::InstallJob::parse(*kelvo_base::legacy_json::load_object(t.job_request(
              "install", R"(, "source": {"path": )" + quoted(u8(t.dumps / "extracted")) +
                             R"(}, "source_kind": "extracted_directory", "download_hd_textures": true)")));
          ASSERT_TRUE(job.has_value()) << job.error().message;
          job->hd_source = kelvo_core::jobs::HdArchiveSource{
              std::make_shared<const kelvo_mods::catalog::UiTexturePack>(pack), downloader};
          run = kelvo_core_test::run_job(kelvo_core::abi::Job::spawn_logged(
              std::nullopt, [job = std::move(*job)](const kelvo_core::abi::EventSink& sink,
                                                    const kelvo_base::CancelToken& cancel) mutable {
                return kelvo_core::jobs::InstallJob::run(std::move(job), sink, cancel);
              }));
          break;
        }
      }
    }
    expect_refused(run, restore);
    for (const JsonObject& event : run.events)
      EXPECT_EQ(member_text(event, "message").find("download failed"), std::string::npos) << member_text(event, "message");
    if (row.way == Way::DownloadAfterAFailedSource) {
      std::vector<std::string> asked;
      for (const auto& request : downloader->requests) asked.push_back(request.url);
      EXPECT_EQ(asked, std::vector<std::string>{pack.downloads_.front()});
    }
    EXPECT_FALSE(fs::exists(t.data / "downloads" / "hud.zip"));
    std::vector<std::string> left_in_downloads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(t.data / "downloads", ec)) left_in_downloads.push_back(u8(entry.path().filename()));
    EXPECT_EQ(left_in_downloads, std::vector<std::string>{});
    restore.expect_untouched_and_recoverable(t.dir.path(), t.activation_root(), part_files);
  }
}

}  // namespace restore_meanwhile_test
