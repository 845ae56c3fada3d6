// Repair of an installed title: in place over the intact prepared title and afresh from the
// game data kept from the user's ROM, an interrupted activation undone first, kept data that
// changed, the sweep of damaged prepared titles, and the guards a repair holds.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "installed_title.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/session.hpp"
#include "support/file_times.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace repair_tests {

namespace fs = std::filesystem;
namespace repair = kelvo_core::repair;
namespace txn = kelvo_core::transaction;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonValue;
using kelvo_core_test::InstalledTitle;
using kelvo_core_test::member_text;
using kelvo_core_test::StageReport;

std::vector<std::string> member_names(const JsonValue& value) {
  std::vector<std::string> out;
  for (const auto& member : *value.as_object()) out.push_back(member.first);
  return out;
}

// Writes a file, making its folders first.
void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

const JsonValue& member(const JsonValue& value, std::string_view key) { return *value.as_object()->find(key); }

void expect_kept_data_error(const kelvo_base::KelvoError& e) {
  EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
  EXPECT_EQ(e.stage, std::optional<std::string_view>("verify"));
  EXPECT_EQ(e.operation, ErrorOperation::Repair);
  EXPECT_EQ(e.reason, ErrorReason::MissingRetainedSource);
  EXPECT_FALSE(e.subject.has_value());
  EXPECT_TRUE(e.paths.empty());
  EXPECT_FALSE(e.os_code.has_value());
}

TEST(Repair, InPlaceThenFromKeptRomDataKeepingSaves) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  put_file(t.data / "saves" / "slot1.sav", "save bytes");
  // A record that no longer agrees with its title still names the folder to repair in place.
  const fs::path original_folder = *kelvo_core::active_title::named_directory(t.data / "active-title.json");
  {
    const fs::path record = t.data / "active-title.json";
    auto doc = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(record));
    doc.insert_or_assign("module_sha256", JsonValue(std::string(64, '0')));
    put_file(record, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc)));
    ASSERT_TRUE(t.prepared_title().empty());
  }

  auto in_place = t.repair(t.request());
  ASSERT_TRUE(in_place.has_value()) << in_place.error().message;
  EXPECT_EQ(member_names(*in_place), (std::vector<std::string>{"status", "recipe", "route", "recovered_activation",
                                                               "hud_layout", "config_changes", "build"}));
  EXPECT_EQ(member_text(*in_place, "status"), "repaired");
  EXPECT_EQ(member_text(*in_place, "recipe"), "rev-eur");
  EXPECT_EQ(member_text(*in_place, "route"), "in_place");
  EXPECT_EQ(member(*in_place, "recovered_activation").as_bool(), false);
  EXPECT_EQ(member_text(*in_place, "hud_layout"), "keep");
  EXPECT_TRUE(member(*in_place, "config_changes").as_array());
  // The precompiled installation's own result.
  EXPECT_EQ(member_text(member(*in_place, "build"), "install_model"), "precompiled_title_rom_import_v1")
      << kelvo_base::legacy_json::dumps(*in_place, {});
  ASSERT_GE(t.reports.size(), 4u);
  EXPECT_EQ(t.reports[0], (StageReport{"preflight", "Checking the installation..."}));
  EXPECT_EQ(t.reports[1], (StageReport{"verify", "Checking the game data kept from your ROM..."}));
  EXPECT_EQ(t.reports[2], (StageReport{"activate", "Installing the verified precompiled title again..."}));
  EXPECT_EQ(t.reports.back(), (StageReport{"ready", "The installation is repaired. Your saves and settings were kept."}));

  // The prepared title is lost: the kept data gives it back. Damaged prepared titles go;
  // the staging folder of an install that still runs (it holds the folder's mark) stays.
  const fs::path folder = t.prepared_title();
  ASSERT_EQ(folder, original_folder);
  const fs::path titles = folder.parent_path().parent_path();
  kelvo_test::remove_all(folder);
  put_file(folder.parent_path() / "broken" / "content.tap", "{");
  const fs::path staging = titles / ".rom-import-0123456789abcdef0123456789abcdef";
  put_file(staging / "partial" / "romfs.bin", "half");
  auto running = kelvo_base::leftovers::OwnerMark::take(staging);
  ASSERT_TRUE(running.has_value() && running->has_value());

  repair::RepairRequest standard = t.request();
  standard.hud_layout = kelvo_core::publish::HudLayout::Standard;
  auto kept = t.repair(standard);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(member_text(*kept, "route"), "kept_rom_data");
  EXPECT_EQ(member_text(*kept, "recipe"), "rev-eur");
  EXPECT_EQ(member_text(*kept, "hud_layout"), "standard");
  // The install pipeline's result.
  EXPECT_EQ(member_text(member(*kept, "build"), "status"), "ready");
  EXPECT_TRUE(t.messages_of("activate").size() >= 1u);
  EXPECT_EQ(t.reports.back(), (StageReport{"ready", "The installation is repaired. Your saves and settings were kept."}));
  EXPECT_EQ(t.prepared_title(), folder);
  EXPECT_FALSE(fs::exists(folder.parent_path() / "broken"));
  EXPECT_TRUE(fs::exists(staging / "partial" / "romfs.bin"));
  EXPECT_EQ(kelvo_test::read_file(t.data / "saves" / "slot1.sav"), "save bytes");
}

// Leaves an activation of the data root as a killed process would: the targets changed, the
// journal and its backups on disk.
void interrupt_activation(const fs::path& activation_root, const fs::path& data) {
  const fs::path journal_folder = txn::journal_path(activation_root).parent_path();
  const fs::path stash = data.parent_path() / "journal-stash";
  const txn::ActivationTargets targets = {data / "active-title.json",         data / "config" / "topscreen_ui.json",
                                          data / "config" / "extra-1.json",   data / "config" / "extra-2.json",
                                          data / "config" / "extra-3.json",   data / "config" / "extra-4.json"};
  auto committed = txn::activation_transaction(activation_root, targets, [&]() -> kelvo_base::Status {
    put_file(data / "active-title.json", "{}");
    put_file(data / "config" / "extra-1.json", "{}");
    fs::create_directories(stash);
    for (const auto& entry : fs::directory_iterator(journal_folder))
      if (entry.path().extension() != ".lock") fs::copy_file(entry.path(), stash / entry.path().filename());
    return {};
  });
  ASSERT_TRUE(committed) << committed.error().message;
  // The lock files stay where they are: only the journal and its backups are kept aside.
  for (const auto& entry : fs::directory_iterator(stash))
    fs::copy_file(entry.path(), journal_folder / entry.path().filename(), fs::copy_options::overwrite_existing);
  kelvo_test::remove_all(stash);
}

TEST(Repair, UndoesAnInterruptedActivationBeforeChoosingTheRoute) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  ASSERT_NO_FATAL_FAILURE(interrupt_activation(t.activation_root(), t.data));
  const fs::path journal = txn::journal_path(t.activation_root());
  ASSERT_TRUE(fs::exists(journal));

  auto repaired = t.repair(t.request());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_EQ(member(*repaired, "recovered_activation").as_bool(), true);
  // The active-title record the interrupted activation broke was put back before the route
  // was chosen.
  EXPECT_EQ(member_text(*repaired, "route"), "in_place");
  EXPECT_EQ(t.messages_of("preflight"),
            (std::vector<std::string>{"Checking the installation...", "An interrupted activation was undone."}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(t.data / "config" / "extra-1.json"));
}

// The tool's own documents are replaced as files of their own names: a link planted at the name
// of the active-title record or of the launch profile gives way to the repaired document, and
// the file it led to keeps its bytes (an extra member, which a write through the link would
// drop, tells them apart).
TEST(Repair, ReplacesALinkedDocumentAndNeverWritesThroughIt) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  const fs::path profile = *kelvo_core::install::default_runtime_launch_profile_path(t.package.root);
  kelvo_test::TempDir outside;
  for (const fs::path& document : {t.data / "active-title.json", profile}) {
    SCOPED_TRACE(kelvo_base::os::path_to_utf8(document));
    auto doc = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(document));
    doc.insert_or_assign("kept_outside", JsonValue(true));
    const fs::path target = outside / kelvo_base::os::path_to_utf8(document.filename());
    const std::string outside_bytes = kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc));
    kelvo_test::write_file(target, outside_bytes);
    fs::remove(document);
    if (const std::string why = kelvo_test::make_symlink(target, document); !why.empty())
      GTEST_SKIP() << "symbolic links cannot be made here: " << why;

    auto repaired = t.repair(t.request());
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ(member_text(*repaired, "route"), "in_place");
    EXPECT_EQ(kelvo_test::read_file(target), outside_bytes);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(document)));
    EXPECT_EQ(kelvo_test::read_file(document).find("kept_outside"), std::string::npos);
  }
}

TEST(Repair, ChangedKeptRomfsIsReportedWithoutFallingBackToAFreshInstall) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  const auto kept = kelvo_core::data_actions::retained_source(t.data);
  ASSERT_TRUE(kept.has_value());
  const fs::path romfs = *kept / "romfs.bin";
  std::string bytes = kelvo_test::read_file(romfs);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  put_file(romfs, bytes);
  const fs::path folder = t.prepared_title();

  auto repaired = t.repair(t.request());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_TRUE(repaired.error().message.starts_with("The game data kept from your ROM is missing or changed ("))
      << repaired.error().message;
  EXPECT_TRUE(repaired.error().message.ends_with(")")) << repaired.error().message;
  expect_kept_data_error(repaired.error());
  EXPECT_TRUE(t.messages_of("activate").empty());
  EXPECT_TRUE(fs::exists(folder));
}

// A title installed through a revision adaptation keeps the adapted inputs (their RomFS a bare
// Level-3 image) with the adaptation's receipt. Repair and rebuild install them again as they
// stand, without adapting them a second time; kept inputs that changed since are refused.
TEST(Repair, AnAdaptedTitleIsRepairedAndRebuiltFromItsKeptData) {
  InstalledTitle t{kelvo_test::InstallableSetup::SecondRegion{}};
  ASSERT_NO_FATAL_FAILURE(t.install());
  const auto kept = kelvo_core::data_actions::retained_source(t.data);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(fs::exists(*kept / "input-adaptation.json"));
  const auto kept_before = kelvo_test::kill_points::tree(*kept);
  const auto rebuild = [&t]() {
    t.reports.clear();
    return kelvo_core::data_actions::rebuild_prepared_assets(t.package.root, kelvo_base::os::path_to_utf8(t.data),
                                                             std::nullopt, t.services, t.progress(), t.cancel);
  };
  struct Way {
    const char* name;
    std::function<kelvo_base::Result<JsonValue>()> run;
  };
  const std::vector<Way> ways = {{"repair", [&t] { return t.repair(t.request()); }}, {"rebuild", rebuild}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path folder = t.prepared_title();
    ASSERT_FALSE(folder.empty());
    fs::remove(folder / "content.tap");
    auto repaired = way.run();
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ(member_text(*repaired, "route"), "kept_rom_data");
    EXPECT_EQ(member_text(*repaired, "recipe"), "rev-eur");
    EXPECT_EQ(member_text(member(*repaired, "build"), "status"), "ready");
    // Nothing was adapted again, and the kept data is as it was, receipt included.
    EXPECT_TRUE(member(member(*repaired, "build"), "adaptation").is_null());
    EXPECT_TRUE(t.messages_of("adapt").empty());
    EXPECT_EQ(t.prepared_title(), folder);
    EXPECT_EQ(kelvo_test::kill_points::tree(*kept), kept_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.data / "sources"), fs::directory_iterator()), 1);
  }

  // Kept inputs that are no longer what the adaptation gave are not installed.
  const fs::path code = *kept / "code.bin";
  std::string bytes = kelvo_test::read_file(code);
  bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
  put_file(code, bytes);
  fs::remove(t.prepared_title() / "content.tap");
  auto refused = t.repair(t.request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Incompatible execution data: code; no title was activated");
  expect_kept_data_error(refused.error());
  EXPECT_EQ(std::distance(fs::directory_iterator(t.data / "sources"), fs::directory_iterator()), 1);
}

TEST(Repair, NothingToRepairFromNeedsTheGameAgain) {
  InstalledTitle t;  // nothing installed, nothing kept
  auto repaired = t.repair(t.request());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().message, "The game data kept from your ROM is missing");
  expect_kept_data_error(repaired.error());
  const auto made = repair::needs_game_input();
  EXPECT_EQ(made.message, repaired.error().message);
  expect_kept_data_error(made);
  // The recovery ran first: it took the installation lock.
  EXPECT_TRUE(fs::exists(kelvo_core::session::installation_lock_path(t.activation_root())));
  EXPECT_EQ(t.reports.back(), (StageReport{"verify", "Checking the game data kept from your ROM..."}));
}

TEST(Repair, HeldGameSessionMakesRepairAndRefreshBusy) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  auto game = kelvo_core::session::hold_game_session(t.activation_root(), ErrorOperation::Launch);
  ASSERT_TRUE(game.has_value()) << game.error().message;
  auto repaired = t.repair(t.request());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind, ErrorKind::Busy) << repaired.error().message;
  EXPECT_EQ(repaired.error().operation, ErrorOperation::Repair);
  auto refreshed = t.refresh(t.request());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind, ErrorKind::Busy) << refreshed.error().message;
  EXPECT_EQ(refreshed.error().operation, ErrorOperation::Update);
  EXPECT_TRUE(t.reports.empty());
}

TEST(RepairSweep, RemovesDamagedTitlesButNeverStagingFoldersLinksOrWhatLinksLeadTo) {
  kelvo_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path titles = data / "titles";
  kelvo_base::CancelToken cancel;
  put_file(titles / "rev" / "damaged" / "content.tap", "{");
  put_file(titles / "rev" / ".hidden" / "content.tap", "{");
  put_file(titles / "rev" / "notes.txt", "plain file");
  put_file(titles / ".rom-import-00112233445566778899aabbccddeeff" / "inner" / "code.bin", "staged");
  put_file(titles / ".hash-cache.json", "{}");
  auto swept = repair::remove_damaged_titles(data, cancel);
  ASSERT_TRUE(swept.has_value()) << swept.error().message;
  EXPECT_FALSE(fs::exists(titles / "rev" / "damaged"));
  for (const fs::path& kept : {titles / "rev" / ".hidden" / "content.tap", titles / "rev" / "notes.txt",
                               titles / ".rom-import-00112233445566778899aabbccddeeff" / "inner" / "code.bin",
                               titles / ".hash-cache.json"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  // Nothing left to sweep, or no titles folder at all: no error.
  EXPECT_TRUE(repair::remove_damaged_titles(data, cancel).has_value());
  EXPECT_TRUE(repair::remove_damaged_titles(dir / "nowhere", cancel).has_value());

  // Links at both levels, and one inside a folder that is removed: what they lead to stays.
  const fs::path outside = dir / "outside";
  put_file(outside / "victim" / "keep.txt", "outside");
  put_file(outside / "recipe" / "title" / "keep.txt", "outside");
  put_file(outside / "file.txt", "outside");
  fs::create_directories(titles / "rev" / "damaged-with-link");
  const std::vector<std::pair<fs::path, fs::path>> links = {
      {outside / "victim", titles / "rev" / "linked-title"},
      {outside / "recipe", titles / "linked-recipe"},
      {outside / "file.txt", titles / "rev" / "linked-file"},
      {outside / "file.txt", titles / "linked-file"},
      {outside / "victim", titles / "rev" / "damaged-with-link" / "escape"},
  };
  for (const auto& [target, link] : links)
    if (const std::string why = kelvo_test::make_symlink(target, link); !why.empty())
      GTEST_SKIP() << "links cannot be made here: " << why;
  swept = repair::remove_damaged_titles(data, cancel);
  ASSERT_TRUE(swept.has_value()) << swept.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(titles / "rev" / "damaged-with-link")));
  for (const fs::path& kept :
       {outside / "victim" / "keep.txt", outside / "recipe" / "title" / "keep.txt", outside / "file.txt"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  for (const auto& [target, link] : links) {
    if (link.parent_path().filename() == "damaged-with-link") continue;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
  }
}

TEST(RepairSweep, StopsBeforeTheNextTitleOnceCancelled) {
  kelvo_test::TempDir dir;
  put_file(dir / "titles" / "rev" / "damaged" / "content.tap", "{");
  kelvo_base::CancelToken cancel;
  cancel.cancel();
  auto swept = repair::remove_damaged_titles(dir.path(), cancel);
  ASSERT_FALSE(swept.has_value());
  EXPECT_EQ(swept.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(swept.error().message, "The operation was cancelled");
  EXPECT_TRUE(fs::exists(dir / "titles" / "rev" / "damaged" / "content.tap"));
}

TEST(RetainedSource, ChoosesTheNewestCompleteFolderOfSources) {
  kelvo_test::TempDir dir;
  const fs::path sources = dir / "sources";
  struct Folder {
    const char* name;
    std::vector<const char*> files;
    std::int64_t seconds;
  };
  const std::vector<Folder> folders = {
      {"older", {"code.bin", "exheader.bin", "romfs.bin"}, 1'600'000'000},
      {"newer", {"code.bin", "exheader.bin", "romfs.bin"}, 1'700'000'000},
      {"newest-incomplete", {"code.bin", "exheader.bin"}, 1'800'000'000},
  };
  EXPECT_FALSE(kelvo_core::data_actions::retained_source(dir.path()).has_value());
  for (const Folder& f : folders) {
    for (const char* file : f.files) put_file(sources / f.name / file, file);
    ASSERT_EQ(kelvo_test::set_last_write_time(sources / f.name, f.seconds, 0), "");
  }
  put_file(sources / "stray.bin", "not a folder");
  EXPECT_EQ(kelvo_core::data_actions::retained_source(dir.path()), sources / "newer");
  // An active-title record that names no loadable title leaves the choice to the sources.
  put_file(dir / "active-title.json", R"({"directory": "titles/rev/none"})");
  EXPECT_EQ(kelvo_core::data_actions::retained_source(dir.path()), sources / "newer");
}

}  // namespace repair_tests
