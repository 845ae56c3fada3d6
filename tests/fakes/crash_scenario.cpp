// Runs one change to an installation as the child of a crash test (tests/support/kill_points):
// the driver's mode comes first, then the scenario. It prints "result ok", "result true",
// "result false" or "result error <message>" when it was not stopped before its end.
//
//   crash_scenario <mode> activate <root> <commit|fail> <target 0> ... <target 5>
//       an activation whose body writes "after <i>" to targets 0 to 4 and deletes target 5;
//       with "fail" it writes targets 0 to 2 and then fails.
//   crash_scenario <mode> recover <root>
//       the recovery of an interrupted activation, with the root as the only allowed folder.
//   crash_scenario <mode> stage <package root> <prepared title> <data root> <plugin target>
//                  <launch profile target> <active-title target> <recipe id>
//                  <ui atlas sha256> <link animations sha256> <hd font sha256>
//       the whole activation stage of a desktop installation, the package's runtime and tools
//       stood in for by the stage tests' services; the three digests are the single-screen
//       pack's resources.
//   crash_scenario <mode> install <rom or extracted folder> <package root> <data root>
//       a whole install on the desktop target with the package's own runtime; each new stage
//       word the install reports is also the point "stage.<word>".
//   crash_scenario <mode> update <root> <commit|fail>
//       the package update of tests/kelvo_core/update_tree.hpp from its journal on: the swap,
//       the backups, a stood-in rebind and the commit, or with "fail" a refused validation
//       and the rollback.
//   crash_scenario <mode> update-recover <root>
//       the recovery of an interrupted update.
//   crash_scenario <mode> restore <root>
//       the journaled restore of tests/kelvo_core/restore_tree.hpp into <root>/data.
//   crash_scenario <mode> restore-routed <root> [settings] [fallback]
//       ("settings": the single settings file routed beside the saves too; "fallback": every move
//       made as on a volume without the no-replace flag or hard links, exFAT's, with the points
//       "restore.fallback-marked" while a reserved folder holds its mark and
//       "restore.fallback-reserved" between the reservation of the name and the rename onto it;
//       a file is copied into its new name 4 bytes at a time, each part a point of its own)
//       the same with the save folder routed outside <root>/data (restore_tree's routed variant).
//   crash_scenario <mode> restore-settle <root> [renumbered <per-mount|lasting> | fallback]
//       the settlement of every unfinished restore journal of <root>/data; "renumbered" reads
//       file numbers other than those recorded, as a FAT volume gives them after a remount,
//       on a volume taken to hand its numbers out per mount or to keep them; "fallback" makes
//       every move as restore-routed's "fallback" does.
//   crash_scenario <mode> restore-installed <package root> <backup> [unit ...]
//       the restore of the backup into the installed package, as the restore command runs it:
//       the installation's own inventory, plan and journal; only the named units when given.
//   crash_scenario <mode> restore-recover-installed <package root>
//       the recovery of every unfinished restore of the installed package, as `restore --recover`
//       runs it: the places the installation's own inventory finds.
//   crash_scenario <mode> leftovers <data root> texture-import <pack folder>
//       the import of a texture pack for the title 0004000000033500 into the data root.
//   crash_scenario <mode> leftovers <data root> archive-import <file> <sha256> <bytes>
//       the import of a chosen original archive "mod.rar" of that digest and size.
//   crash_scenario <mode> write <target> <text>
//       one atomic write of the text to the target.
//   crash_scenario <mode> helper <proposal>
//       the update helper's transaction on that proposal (tests/kelvo_core/helper_package.hpp),
//       with the real engine runs of the fake tool.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "kelvo_native/desktop.hpp"
#include "support/kill_points.hpp"
#include "../kelvo_core/stage_services.hpp"
#include "../kelvo_core/update_tree.hpp"
#include "kelvo_core/update/helper_transaction.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/rename_seam.hpp"
#include "../kelvo_core/restore_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace txn = kelvo_core::transaction;
using kelvo_base::Status;

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 0; i < wargc; ++i)
    out.push_back(kelvo_base::os::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wargv[i]))));
  LocalFree(wargv);
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

fs::path path_of(const std::string& text) { return kelvo_base::os::path_from_utf8(text); }

Status write_after(const fs::path& target, std::size_t i) {
  return kelvo_base::fsutil::atomic_write_bytes(target, "after " + std::to_string(i) + "\n");
}

int report(const Status& s) {
  if (s) {
    std::cout << "result ok" << std::endl;
  } else {
    std::cout << "result error " << s.error().message << std::endl;
  }
  return 0;
}

int run_stage(const std::vector<std::string>& args) {
  kelvo_core::install::PrecompiledInstallRequest request;
  request.package_root = path_of(args[3]);
  request.prepared_title = path_of(args[4]);
  request.data_root = path_of(args[5]);
  request.plugin_target = path_of(args[6]);
  request.launch_profile_target = path_of(args[7]);
  request.active_title_target = path_of(args[8]);
  auto recipe = kelvo_catalog::recipes::load_recipe(request.package_root / "recipes" / "dir3o.json", args[9]);
  if (!recipe) return report(kelvo_base::fail(recipe.error()));
  request.recipe = kelvo_base::JsonValue(std::move(*recipe));
  const kelvo_assets::topscreen::PackConstants constants{.ui_atlas_sha256 = args[10],
                                                         .link_animations_sha256 = args[11],
                                                         .hd_font_sha256 = args[12],
                                                         .attribution = "Test textures",
                                                         .source_url = "https://example.invalid/stage",
                                                         .ui_atlas_hd_attribution = "Test HD atlas"};
  const core_test::StageServices services;
  auto installed = kelvo_core::install::install_precompiled_title_with(
      request, services, [](std::string_view, std::string_view) {}, kelvo_base::CancelToken(), constants);
  if (!installed) return report(kelvo_base::fail(installed.error()));
  return report({});
}

int run_install(const std::vector<std::string>& args) {
  kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::from_path(path_of(args[3])),
                                              path_of(args[4]), path_of(args[5]),
                                              kelvo_core::install::InstallTarget::desktop(), std::nullopt};
  const kelvo_native::desktop::DesktopServices services;
  std::string last_stage;
  const auto progress = [&last_stage](std::string_view stage, std::string_view) {
    if (stage == last_stage) return;
    last_stage = stage;
    kelvo_base::kill_point::reach("stage." + last_stage);
  };
  auto installed = kelvo_core::install::install_private_title_with(
      std::move(request), kelvo_core::publish::HudLayout::Keep, services, progress, kelvo_base::CancelToken());
  if (!installed) return report(kelvo_base::fail(installed.error()));
  return report({});
}

// The catalogued archive of the "archive-import" scenario: a RomFS mod entry of the test's own.
kelvo_mods::catalog::RomFsMod chosen_archive() {
  kelvo_mods::catalog::RomFsMod entry;
  entry.archive_kind_ = "mod_archive";
  entry.title_ = "Test mod";
  entry.version_ = "1.0";
  return entry;
}

int run_leftovers(const std::vector<std::string>& args) {
  const fs::path data = path_of(args[3]);
  const kelvo_base::CancelToken cancel;
  if (args[4] == "texture-import" && args.size() == 6) {
    auto source = kelvo_mods::user_textures::Source::open(path_of(args[5]), cancel);
    if (!source) return report(kelvo_base::fail(source.error()));
    auto imported = kelvo_mods::user_textures::import(*source, data / "textures" / "load" / "0004000000033500",
                                                      "0004000000033500", false, cancel);
    return report(imported ? Status() : kelvo_base::fail(imported.error()));
  }
  if (args[4] == "archive-import" && args.size() == 8) {
    const kelvo_mods::archive::ArchiveContract contract{"mod_archive", "mod.rar", args[6], std::stoull(args[7])};
    auto stored = kelvo_mods::archive::import_archive(path_of(args[5]), data, chosen_archive(), contract, cancel);
    return report(stored ? Status() : kelvo_base::fail(stored.error()));
  }
  return 2;
}

// Every file number other than the one the OS gives, as after the remount of a volume whose
// numbers do not last; the crash tests read them the same way.
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> renumbered_identity(const fs::path& path) {
  auto identity = kelvo_base::os::identity_nofollow(path);
  if (identity) identity->index ^= 0x5a5a0000u;
  return identity;
}

#ifndef _WIN32
// Every move made as on a volume without the no-replace flag or hard links (exFAT's), with the
// points "restore.fallback-marked" while a reserved folder holds its mark and
// "restore.fallback-reserved" between the reservation of the name and the rename onto it; a
// file is copied into its new name 4 bytes at a time, each part a point of its own.
void fallback_moves(std::optional<kelvo_test::RenameSeam>& seam) {
  seam.emplace(kelvo_test::RenameSeam::Flag::Refused, true,
               [](kelvo_base::os::RenameSyscall call, const fs::path&, const fs::path& to) {
                 static std::size_t reserved = 0, marked = 0;
                 if (call == kelvo_base::os::RenameSyscall::Plain)
                   kelvo_base::kill_point::reach("restore.fallback-reserved", reserved++);
                 if (call == kelvo_base::os::RenameSyscall::Unlink &&
                     to.filename() == fs::path(kelvo_base::os::kReservationMark))
                   kelvo_base::kill_point::reach("restore.fallback-marked", marked++);
               });
  // A file is copied into its new name in parts small enough that a stop can leave the first
  // part of it there.
  kelvo_base::os::set_fill_chunk(4);
}
#endif

int usage() {
  std::cerr << "usage: crash_scenario <mode> activate <root> <commit|fail> <6 targets> | recover <root> | stage <10 arguments> | update <root> <commit|fail> | update-recover <root> | restore <root> | restore-routed <root> [settings] [fallback] | restore-settle <root> [renumbered <per-mount|lasting> | fallback] | restore-installed <package root> <backup> [unit ...] | restore-recover-installed <package root> | write <target> <text> | helper <proposal> | install <rom> <package root> <data root> | leftovers <data root> <step> <arguments>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = utf8_arguments(argc, argv);
  if (args.size() < 4 || !kelvo_test::kill_points::arm(args[1])) return usage();
  const std::string& scenario = args[2];
  const fs::path root = path_of(args[3]);
  if (scenario == "stage" && args.size() == 13) return run_stage(args);
  if (scenario == "write" && args.size() == 5) return report(kelvo_base::fsutil::atomic_write_bytes(root, args[4]));
  if (scenario == "leftovers" && args.size() >= 5) return run_leftovers(args);
  if (scenario == "install" && args.size() == 6) return run_install(args);
  if (scenario == "update" && args.size() == 5) return report(update_tree::run_update(root, args[4] == "fail"));
  if ((scenario == "restore" && args.size() == 4) || (scenario == "restore-routed" && args.size() <= 6)) {
    bool settings = false, fallback = false;
    for (std::size_t i = 4; i < args.size(); ++i) {
      if (args[i] == "settings") settings = true;
      else if (args[i] == "fallback") fallback = true;
      else return usage();
    }
#ifndef _WIN32
    std::optional<kelvo_test::RenameSeam> seam;
    if (fallback) fallback_moves(seam);
#else
    if (fallback) return usage();
#endif
    auto restored = kelvo_core::restore::run_journaled(
        restore_tree::plan(root, restore_tree::units(), scenario == "restore-routed", settings),
        restore_tree::start_time(), {}, kelvo_base::CancelToken());
    return report(restored ? Status() : kelvo_base::fail(restored.error()));
  }
  if (scenario == "restore-installed" && args.size() >= 5) {
    auto inventory = kelvo_core::inventory::inventory_of(
        {root, std::nullopt, kelvo_core::install::InstallTarget::desktop(), std::nullopt, false});
    if (!inventory) return report(kelvo_base::fail(inventory.error()));
    kelvo_core::restore::RestoreOptions options;
    if (args.size() > 5) options.units = std::vector<std::string>(args.begin() + 5, args.end());
    auto restored = kelvo_core::restore::restore(*inventory, path_of(args[4]), options, {}, kelvo_base::CancelToken());
    return report(restored ? Status() : kelvo_base::fail(restored.error()));
  }
  if (scenario == "restore-recover-installed" && args.size() == 4) {
    auto inventory = kelvo_core::inventory::inventory_of(
        {root, std::nullopt, kelvo_core::install::InstallTarget::desktop(), std::nullopt, false});
    if (!inventory) return report(kelvo_base::fail(inventory.error()));
    const auto bounds = kelvo_core::restore::settle_bounds(*inventory);
    auto recovered = kelvo_core::restore::recover_pending(inventory->roots.activation, inventory->roots.data,
                                                          kelvo_base::CancelToken(), bounds.locations);
    return report(recovered ? Status() : kelvo_base::fail(recovered.error()));
  }
  const bool renumbered = args.size() == 6 && args[4] == "renumbered" && (args[5] == "per-mount" || args[5] == "lasting");
  const bool settle_fallback = args.size() == 5 && args[4] == "fallback";
  if (scenario == "restore-settle" && (args.size() == 4 || renumbered || settle_fallback)) {
#ifndef _WIN32
    std::optional<kelvo_test::RenameSeam> seam;
    if (settle_fallback) fallback_moves(seam);
#else
    if (settle_fallback) return usage();
#endif
    if (renumbered)
      kelvo_core::restore::set_identity_reader({&renumbered_identity, args[5] == "lasting"
                                                                          ? kelvo_base::os::FileNumbers::Lasting
                                                                          : kelvo_base::os::FileNumbers::PerMount});
    while (auto journal = kelvo_core::restore::pending_restore(restore_tree::data_root(root))) {
      // The routed variant's save folder is one of the installation's locations.
      kelvo_core::restore::SettleBounds bounds = restore_tree::bounds(root);
      bounds.locations.push_back(restore_tree::routed_saves(root));
      bounds.locations.push_back(restore_tree::routed_settings(root));
      auto settled = kelvo_core::restore::settle(*journal, kelvo_base::CancelToken(), bounds);
      if (!settled) return report(kelvo_base::fail(settled.error()));
    }
    return report({});
  }
  if (scenario == "helper" && args.size() == 4) {
    // The helper's transaction on the proposal at the given path, its engines real programs.
    auto proposal = kelvo_base::fsutil::load_json_object(root);
    if (!proposal) return report(kelvo_base::fail(proposal.error()));
    const auto outcome = kelvo_core::update_helper::run_update(*proposal);
    std::cout << "outcome " << outcome.value.index() << std::endl;
    return 0;
  }
  if (scenario == "update-recover" && args.size() == 4) {
    auto recovered = kelvo_core::update_journal::recover(root);
    if (!recovered) return report(kelvo_base::fail(recovered.error()));
    std::cout << "result " << (recovered->has_value() ? "true" : "false") << std::endl;
    return 0;
  }

  if (scenario == "recover" && args.size() == 4) {
    const fs::path roots[] = {root};
    auto recovered = txn::recover_interrupted(root, roots);
    if (!recovered) return report(kelvo_base::fail(recovered.error()));
    std::cout << "result " << (*recovered ? "true" : "false") << std::endl;
    return 0;
  }
  if (scenario != "activate" || args.size() != 5 + txn::kActivationTargetCount) return usage();
  const bool commit = args[4] == "commit";
  txn::ActivationTargets targets;
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = path_of(args[5 + i]);
  return report(txn::activation_transaction(root, targets, [&]() -> Status {
    const std::size_t written = commit ? 5 : 3;
    for (std::size_t i = 0; i < written; ++i) KELVO_TRY(write_after(targets[i], i));
    if (!commit) return kelvo_base::fail(kelvo_base::KelvoError::invalid("the body failed"));
    if (auto removed = kelvo_base::fsutil::remove(targets[5], true); !removed)
      return kelvo_base::fail(kelvo_base::KelvoError::io("Cannot remove", removed.error()));
    kelvo_base::kill_point::reach("body.removed");
    return {};
  }));
}
