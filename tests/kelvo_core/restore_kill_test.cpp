// Crash tests of a restore: the journaled apply runs in a child stopped at every kill point it
// reaches, from the first journal to the final write; the recovery afterwards must leave the
// data root exactly as before the restore or exactly as a completed restore leaves it, never a
// mix, and a second recovery finds nothing left to do. The settlement itself is also stopped at
// each of its points and then run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/data_jobs.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "restore_tree.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"

namespace restore_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace rs = kelvo_core::restore;
using restore_tree::Files;

std::size_t restore_kill_index(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

// The data root without the restore folders, which stay after every outcome.
Files restore_kill_installation(const fs::path& root) {
  Files out;
  for (const auto& [path, bytes] : kp::tree(restore_tree::data_root(root)))
    if (path != "backups" && !path.starts_with("backups/")) out[path] = bytes;
  return out;
}

std::string restore_kill_describe(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + ": " + bytes + "\n";
  return out;
}

class RestoreCrash : public ::testing::Test {
 protected:
  kp::ScratchDir dir;
  fs::path root = dir / "inst";
  const fs::path program = kelvo_test::fake_program("crash_scenario");

  // Recovery as the tool runs it, then a second one that must find nothing.
  void recover_and_check(const Files& expected) const {
    auto recovered = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken());
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(restore_kill_describe(restore_kill_installation(root)),
              restore_kill_describe(restore_tree::with_folders(expected)));
    EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
    const Files settled = kp::tree(root);
    auto again = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(kp::tree(root), settled);
  }
};

TEST_F(RestoreCrash, RecoveryLeavesTheDataBeforeOrAfterNeverAMix) {
  const std::size_t every = kelvo_test::running_under_wine() ? 3 : 1;
  // Between each durability barrier and the journal write it guards the child is always
  // stopped, even when the matrix is thinned.
  const auto matrix = kp::run_matrix_at(
      program, {"restore", kelvo_base::os::path_to_utf8(root)}, [&] { restore_tree::prepare(root); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i] + " (" + std::to_string(i) + ")");
        // The journal says "committed" once the rename of that write is done, before the
        // folder holding it is flushed.
        std::size_t commit = restore_kill_index(points, "restore.committed");
        ASSERT_LT(commit, points.size());
        if (commit > 0 && points[commit - 1] == "renamed-before-folder-flush") --commit;
        const bool committed = i >= commit;
        recover_and_check(committed ? restore_tree::after() : restore_tree::before());
      },
      [&](std::size_t i, const std::string& name) { return i % every == 0 || name.ends_with("-flushed"); });
  // Every exchanged category takes part, so each has its swap points.
  EXPECT_NE(std::find(matrix.points.begin(), matrix.points.end(), "restore.journal"), matrix.points.end());
  for (const char* barrier : {"restore.snapshot-flushed", "restore.staged-flushed", "restore.swap-flushed"})
    EXPECT_NE(std::find(matrix.points.begin(), matrix.points.end(), barrier), matrix.points.end()) << barrier;
  EXPECT_NE(std::find(matrix.points.begin(), matrix.points.end(), "restore.category.4"), matrix.points.end());
  EXPECT_EQ(matrix.points.back(), "restore.complete");
  std::cout << "[ kill points ] restore: " << matrix.points.size() << " points, stopped at " << matrix.stopped << ", "
            << matrix.runs << " child runs\n";
}

// A save folder routed outside the data root is exchanged like any other, and its journal
// proves what the exchange moved: stopped at each step of that folder's exchange, the recovery
// puts exactly the old folder back, whatever the destination's place.
TEST_F(RestoreCrash, ARoutedSaveFolderStoppedInItsExchangeIsPutBackExactly) {
  const fs::path routed = restore_tree::routed_saves(root);
  Files routed_before, data_before;
  for (const auto& [path, bytes] : restore_tree::before()) {
    if (path.starts_with("saves/")) {
      routed_before[path.substr(6)] = bytes;
    } else {
      data_before[path] = bytes;
    }
  }
  const std::vector<fs::path> locations = {routed};
  const auto recover = [&] {
    return rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(), locations);
  };
  const auto expect_as_before = [&] {
    EXPECT_EQ(restore_kill_describe(kp::tree(routed)), restore_kill_describe(restore_tree::with_folders(routed_before)));
    EXPECT_EQ(restore_kill_describe(restore_kill_installation(root)),
              restore_kill_describe(restore_tree::with_folders(data_before)));
  };
  const auto matrix = kp::run_matrix_at(
      program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, [&] { restore_tree::prepare(root, true); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        auto recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"), kelvo_base::JsonValue("rolled_back"));
        expect_as_before();
        // Nothing of the exchange is left beside the routed folder.
        EXPECT_EQ(kp::tree(routed.parent_path()).size(), kp::tree(routed).size() + 1);
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      [](std::size_t, const std::string& name) {
        for (const char* step : {"restore.swapping.0", "restore.moved_aside.0", "restore.moved_in.0", "restore.swapped.0"})
          if (name == step) return true;
        return false;
      });
  EXPECT_EQ(matrix.stopped, 4u);

  // A settlement stopped once it has put the routed folder back is finished by the next, which
  // finds the folder already what it was.
  const std::vector<std::string> restore_args = {"restore-routed", kelvo_base::os::path_to_utf8(root)};
  const std::size_t moved_in = restore_kill_index(matrix.points, "restore.moved_in.0");
  ASSERT_LT(moved_in, matrix.points.size());
  const auto settlement = kp::run_matrix_at(
      program, {"restore-settle", kelvo_base::os::path_to_utf8(root)},
      [&] {
        restore_tree::prepare(root, true);
        ASSERT_EQ(kp::run_child(program, restore_args, moved_in).exit_code, kp::kStoppedExit);
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        auto recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().message;
        expect_as_before();
      },
      [](std::size_t, const std::string& name) { return name == "settle.undone.0"; });
  EXPECT_EQ(settlement.stopped, 1u);
}

// File numbers as a volume whose numbers do not last (FAT, exFAT) gives them after a remount:
// none of what the stopped restore recorded matches any more.
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> restore_kill_renumbered(const fs::path& path) {
  auto identity = kelvo_base::os::identity_nofollow(path);
  if (identity) identity->index ^= 0x5a5a0000u;
  return identity;
}

// A real restore into a routed save folder, stopped at each step of that folder's exchange and
// at its commit, after which nothing the journal recorded matches any more: the file numbers
// changed (as FAT's and exFAT's after a remount), or the destination was replaced by a copy.
// On a volume that hands its numbers out per mount the numbers prove nothing, and the
// restore's own marks prove everything: the saves are exactly the old or exactly the new at
// their path, and nothing of the exchange is left beside them. On a volume whose numbers last,
// an identity that does not match says the journal is not this restore's: the recovery
// refuses and renames nothing.
TEST_F(RestoreCrash, ARoutedSaveFolderWhoseFileNumbersChangedAfterTheStopIsSettledWithoutLoss) {
  namespace os = kelvo_base::os;
  const fs::path routed = restore_tree::routed_saves(root);
  const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
  Files routed_before, routed_after, data_before, data_after;
  for (const auto& [path, bytes] : restore_tree::before())
    (path.starts_with("saves/") ? routed_before[path.substr(6)] : data_before[path]) = bytes;
  for (const auto& [path, bytes] : restore_tree::after())
    (path.starts_with("saves/") ? routed_after[path.substr(6)] : data_after[path]) = bytes;
  const std::vector<fs::path> locations = {routed};
  const auto recover = [&] {
    return rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(), locations);
  };
  // What lies beside the routed folder, each folder's files below its own name.
  const auto beside = [&] {
    std::map<std::string, Files> out;
    for (const auto& [path, bytes] : kp::tree(routed.parent_path())) {
      const auto slash = path.find('/');
      if (slash == std::string::npos) {
        out[path];
      } else {
        out[path.substr(0, slash)][path.substr(slash + 1)] = bytes;
      }
    }
    return out;
  };
  struct Volume {
    const char* label;
    bool renumbered;  // the numbers changed; otherwise the destination is replaced by a copy
    os::FileNumbers numbers;
  };
  const Volume volumes[] = {
      {"file numbers changed, the volume hands them out per mount", true, os::FileNumbers::PerMount},
      {"file numbers changed, the volume keeps them", true, os::FileNumbers::Lasting},
      {"destination replaced by a copy, the volume hands numbers out per mount", false, os::FileNumbers::PerMount},
      {"destination replaced by a copy, the volume keeps its numbers", false, os::FileNumbers::Lasting},
  };
  // A copy put in the destination's place matters only where the exchange moved it in.
  const auto stopped_at = [](bool renumbered) {
    return [renumbered](std::size_t, const std::string& name) {
      if (!renumbered) return name == "restore.moved_in.0";
      for (const char* step : {"restore.swapping.0", "restore.moved_aside.0", "restore.moved_in.0",
                               "restore.swapped.0", "restore.committed"})
        if (name == step) return true;
      return false;
    };
  };
  std::vector<std::string> points;
  for (const Volume& volume : volumes) {
    SCOPED_TRACE(volume.label);
    const bool settles = volume.numbers == os::FileNumbers::PerMount;
    const auto matrix = kp::run_matrix_at(
        program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, [&] { restore_tree::prepare(root, true); },
        [&](std::size_t i, const std::vector<std::string>& points) {
          SCOPED_TRACE(points[i]);
          if (!volume.renumbered) {
            const fs::path copy = routed.parent_path() / "copy";
            fs::copy(routed, copy, fs::copy_options::recursive);
            kelvo_test::remove_all(routed);
            fs::rename(copy, routed);
          }
          // The recovery's locks aside, the tree as the stop left it.
          const Files stopped_outside = kp::tree(routed.parent_path());
          const Files stopped_data = kp::tree(restore_tree::data_root(root));
          const auto previous =
              rs::set_identity_reader({volume.renumbered ? &restore_kill_renumbered : nullptr, volume.numbers});
          auto recovered = recover();
          rs::set_identity_reader(previous);
          if (!settles) {
            ASSERT_FALSE(recovered);
            EXPECT_EQ(recovered.error().message,
                      "The restore journal names paths that its restore did not write (" +
                          kelvo_base::os::path_to_utf8(routed) + ")");
            EXPECT_EQ(kp::tree(routed.parent_path()), stopped_outside);
            EXPECT_TRUE(kp::tree(restore_tree::data_root(root)) == stopped_data);
            EXPECT_TRUE(rs::pending_restore(restore_tree::data_root(root)));
            return;
          }
          ASSERT_TRUE(recovered) << recovered.error().message;
          ASSERT_TRUE(recovered->has_value());
          const kelvo_base::JsonObject& answer = *recovered->value().as_object();
          const bool committed = i >= restore_kill_index(points, "restore.committed");
          EXPECT_EQ(*answer.find("outcome"), kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
          EXPECT_EQ(restore_kill_describe(kp::tree(routed)),
                    restore_kill_describe(restore_tree::with_folders(committed ? routed_after : routed_before)));
          EXPECT_EQ(restore_kill_describe(restore_kill_installation(root)),
                    restore_kill_describe(restore_tree::with_folders(committed ? data_after : data_before)));
          // The marks prove what the exchange made and moved: nothing of it is left beside the
          // routed folder, and nothing is named.
          std::vector<std::string> kept_names;
          if (const kelvo_base::JsonValue* kept = answer.find("kept"))
            for (const kelvo_base::JsonValue& path : *kept->as_array())
              kept_names.push_back(kelvo_base::os::path_from_utf8(*path.as_string()).filename().string());
          std::vector<std::string> left;
          for (const auto& [name, files] : beside()) {
            if (name == routed.filename()) continue;
            left.push_back(name);
            EXPECT_EQ(restore_kill_describe(files),
                      restore_kill_describe(restore_tree::with_folders(committed ? routed_before : routed_after)))
                << name;
          }
          EXPECT_EQ(left, std::vector<std::string>{});
          EXPECT_EQ(kept_names, left);
          EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
        },
        stopped_at(volume.renumbered));
    EXPECT_EQ(matrix.stopped, volume.renumbered ? 5u : 1u);
    points = matrix.points;
  }

  // A settlement on such a volume, stopped once it has put the routed folder back, is finished
  // by the next one, with nothing left beside the folder.
  const std::size_t moved_in = restore_kill_index(points, "restore.moved_in.0");
  ASSERT_LT(moved_in, points.size());
  const auto settlement = kp::run_matrix_at(
      program, {"restore-settle", kelvo_base::os::path_to_utf8(root), "renumbered", "per-mount"},
      [&] {
        restore_tree::prepare(root, true);
        ASSERT_EQ(kp::run_child(program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, moved_in).exit_code,
                  kp::kStoppedExit);
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        const auto previous = rs::set_identity_reader({&restore_kill_renumbered, kelvo_base::os::FileNumbers::PerMount});
        auto recovered = recover();
        rs::set_identity_reader(previous);
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(restore_kill_describe(kp::tree(routed)), restore_kill_describe(restore_tree::with_folders(routed_before)));
        EXPECT_EQ(beside().size(), 1u);
        EXPECT_EQ(recovered->value().as_object()->find("kept"), nullptr);
      },
      [](std::size_t, const std::string& name) { return name == "settle.undone.0"; });
  EXPECT_EQ(settlement.stopped, 1u);
}

// The routed variant's files split by place: the save folder outside the data root, and the
// data root's own files.
struct RestoreKillRouted {
  Files saves_before, saves_after, data_before, data_after;
  RestoreKillRouted() {
    for (const auto& [path, bytes] : restore_tree::before())
      (path.starts_with("saves/") ? saves_before[path.substr(6)] : data_before[path]) = bytes;
    for (const auto& [path, bytes] : restore_tree::after())
      (path.starts_with("saves/") ? saves_after[path.substr(6)] : data_after[path]) = bytes;
  }
};

// The same volume seen through the recovery job of the front end, with a folder another program
// put at the save folder's name while it was moved aside: the recovery keeps that folder whole
// under a name of its own, puts the saves back, and the job's answer names the kept folder, so
// that the user is told where it lies. The installation routes its saves to the folder outside
// its data root through the launch profile, as a user's does.
TEST_F(RestoreCrash, TheRecoveryJobNamesTheFolderItKeptAsideOnAVolumeWhoseFileNumbersChanged) {
  const fs::path package = dir / "pkg";
  const fs::path routed = restore_tree::routed_saves(root);
  const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "restore_recover", "package_root": )" +
                              kelvo_core_test::quoted(kelvo_base::os::path_to_utf8(package)) + R"(, "data_root": )" +
                              kelvo_core_test::quoted(kelvo_base::os::path_to_utf8(restore_tree::data_root(root))) + "}";
  const auto inventory = [&] {
    auto parsed = kelvo_core::data_actions::inventory_request(*kelvo_base::legacy_json::load_object(request), false);
    EXPECT_TRUE(parsed) << parsed.error().message;
    auto resolved = kelvo_core::inventory::inventory_of(*parsed);
    EXPECT_TRUE(resolved) << resolved.error().message;
    return *resolved;
  };
  // The installation's own savedata leads to the folder the profile names, so status accepts the
  // route (one it refuses is not the installation's, and no restore goes there).
  fs::create_directories(dir / "probe");
  if (const std::string refused = kelvo_test::make_symlink(dir / "probe", dir / "probe-link"); !refused.empty())
    GTEST_SKIP() << "no symbolic links here: " << refused;
  const auto prepare = [&] {
    restore_tree::prepare(root, true);
    fs::create_directories(package);
    ASSERT_EQ(kelvo_test::make_symlink(routed, restore_tree::data_root(root) / "savedata"), "");
    const kelvo_core::inventory::Inventory before = inventory();
    const kelvo_core::inventory::Entry* profile = before.entry("launch_profile");
    ASSERT_NE(profile, nullptr);
    fs::create_directories(profile->path.parent_path());
    kelvo_test::write_file(profile->path,
                           R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--save-data", )" +
                               kelvo_core_test::quoted(kelvo_base::os::path_to_utf8(routed)) + "]}");
    const kelvo_core::inventory::Inventory after = inventory();
    ASSERT_NE(after.entry("save_data"), nullptr);
    ASSERT_EQ(after.entry("save_data")->path, routed);
  };
  const auto matrix = kp::run_matrix_at(
      program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        ASSERT_FALSE(fs::exists(routed));
        restore_tree::write_at(routed / "theirs.txt", "someone else's");
        // The volume's file numbers after the remount; the recovery runs on the job's own thread.
        const auto previous = rs::set_identity_reader({&restore_kill_renumbered, kelvo_base::os::FileNumbers::PerMount});
        const auto run = kelvo_core_test::run_request(request);
        rs::set_identity_reader(previous);
        ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(run.final()), {});
        const kelvo_base::JsonValue* recovered = run.result().find("recovered");
        ASSERT_TRUE(recovered != nullptr && recovered->as_object() != nullptr)
            << kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(run.result()), {});
        EXPECT_EQ(kelvo_core_test::member_text(*recovered, "outcome"), "rolled_back");
        const fs::path kept = rs::sibling(routed, id, "kept");
        const kelvo_base::JsonValue* named = recovered->as_object()->find("kept");
        EXPECT_TRUE(named != nullptr &&
                    *named == kelvo_base::JsonValue(kelvo_base::JsonArray{kelvo_base::os::path_to_utf8(kept)}))
            << "the job's answer does not name the kept folder " << kelvo_base::os::path_to_utf8(kept) << ": "
            << kelvo_base::legacy_json::dumps(*recovered, {});
        EXPECT_EQ(kp::tree(kept), (Files{{"theirs.txt", "someone else's"}}));
        EXPECT_EQ(restore_kill_describe(kp::tree(routed)),
                  restore_kill_describe(restore_tree::with_folders(RestoreKillRouted().saves_before)));
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      [](std::size_t, const std::string& name) { return name == "restore.moved_aside.0"; });
  EXPECT_EQ(matrix.stopped, 1u);
}


// The exchange of the routed save folder, step by step, and the commit after it.
bool restore_kill_exchange_step(std::size_t, const std::string& name) {
  for (const char* step : {"restore.swapping.0", "restore.moved_aside.0", "restore.moved_in.0", "restore.swapped.0",
                           "restore.committed"})
    if (name == step) return true;
  return false;
}

// A restore into a save folder on a drive (routed outside the data root, as a link or the
// launch profile routes it), stopped at each step of that folder's exchange, before it and at
// its commit; then the drive goes away: its folder is gone, or an empty mount point stands in
// its place. The recovery refuses, naming what is missing and what to do, changes nothing and
// writes nothing where the drive should be, and the restore stays pending. With the drive back
// the recovery ends it exactly old or exactly new.
TEST_F(RestoreCrash, ARecoveryWhileTheSaveFolderDriveIsAwayRefusesAndEndsOnceItIsBack) {
  const fs::path drive = restore_tree::routed_saves(root).parent_path();
  const fs::path routed = restore_tree::routed_saves(root);
  const fs::path away = root / "away";
  const RestoreKillRouted files;
  const std::vector<fs::path> locations = {routed};
  const auto recover = [&] {
    return rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(), locations);
  };
  const auto matrix = kp::run_matrix_at(
      program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, [&] { restore_tree::prepare(root, true); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        const bool committed = i >= restore_kill_index(points, "restore.committed");
        const Files data_stopped = kp::tree(restore_tree::data_root(root));
        const Files drive_stopped = kp::tree(drive);
        fs::rename(drive, away);
        struct Away {
          const char* label;
          fs::path missing;  // what the refusal names
          bool mount_point;  // an empty folder where the drive's was
        };
        for (const Away& gone : {Away{"the drive's folder gone", drive, false},
                                 Away{"an empty mount point in the drive's place", routed, true}}) {
          SCOPED_TRACE(gone.label);
          if (gone.mount_point) fs::create_directories(drive);
          auto refused = recover();
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::RecoveryRequired);
          EXPECT_EQ(refused.error().message,
                    "The interrupted restore cannot reach " + kelvo_base::os::path_to_utf8(routed) + ": " +
                        kelvo_base::os::path_to_utf8(gone.missing) +
                        " is missing. Connect the drive that holds it and run the recovery again; nothing was "
                        "changed, and the restore stays pending until then");
          EXPECT_EQ(refused.error().paths, std::vector<fs::path>{gone.missing});
          EXPECT_TRUE(rs::pending_restore(restore_tree::data_root(root)));
          EXPECT_EQ(restore_kill_describe(kp::tree(restore_tree::data_root(root))), restore_kill_describe(data_stopped));
          // Nothing written where the drive should be.
          EXPECT_EQ(fs::exists(drive), gone.mount_point);
          if (gone.mount_point) {
            EXPECT_TRUE(fs::is_empty(drive));
            fs::remove(drive);
          }
        }
        // The drive is back, as it was.
        fs::rename(away, drive);
        EXPECT_EQ(kp::tree(drive), drive_stopped);
        auto recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
                  kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
        EXPECT_EQ(recovered->value().as_object()->find("kept"), nullptr);
        EXPECT_EQ(restore_kill_describe(kp::tree(routed)),
                  restore_kill_describe(restore_tree::with_folders(committed ? files.saves_after : files.saves_before)));
        // Nothing of the exchange is left on the drive.
        EXPECT_EQ(kp::tree(drive).size(), kp::tree(routed).size() + 1);
        EXPECT_EQ(restore_kill_describe(restore_kill_installation(root)),
                  restore_kill_describe(restore_tree::with_folders(committed ? files.data_after : files.data_before)));
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      [](std::size_t i, const std::string& name) {
        return name == "restore.staging" || restore_kill_exchange_step(i, name);
      });
  EXPECT_EQ(matrix.stopped, 6u);
}

// File numbers as a volume whose numbers last gives them once it is mounted again under
// another device number (a drive plugged in again, a loop image attached again, an NFS,
// overlay or btrfs mount made anew): every volume number has changed, every file number is the
// same.
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> restore_kill_remounted(const fs::path& path) {
  auto identity = kelvo_base::os::identity_nofollow(path);
  if (identity) identity->volume ^= 0x3c00u;
  return identity;
}

// The same volume with every file number changed as well: what a journal naming other things
// than its restore moved shows there.
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> restore_kill_remounted_renumbered(const fs::path& path) {
  auto identity = restore_kill_remounted(path);
  if (identity) identity->index ^= 0x5a5a0000u;
  return identity;
}

// A real restore into a routed save folder, stopped at each step of its exchange and at its
// commit, recovered after the volume was mounted again under another device number, its file
// numbers kept: the journal is still its restore's, and the recovery ends it exactly old or
// exactly new with nothing kept aside. File numbers that do not match on that volume still
// say the journal is not this restore's: the recovery refuses and renames nothing.
TEST_F(RestoreCrash, ARestoreStoppedOnAVolumeMountedAgainUnderAnotherDeviceNumberEnds) {
  namespace os = kelvo_base::os;
  const fs::path routed = restore_tree::routed_saves(root);
  const RestoreKillRouted files;
  const std::vector<fs::path> locations = {routed};
  const auto recover = [&](kelvo_core::restore::IdentityReader reader) {
    const auto previous = rs::set_identity_reader({reader, os::FileNumbers::Lasting});
    auto recovered =
        rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(), locations);
    rs::set_identity_reader(previous);
    return recovered;
  };
  const auto matrix = kp::run_matrix_at(
      program, {"restore-routed", kelvo_base::os::path_to_utf8(root)}, [&] { restore_tree::prepare(root, true); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        const bool committed = i >= restore_kill_index(points, "restore.committed");
        const Files stopped_outside = kp::tree(routed.parent_path());
        const Files stopped_data = kp::tree(restore_tree::data_root(root));
        auto refused = recover(&restore_kill_remounted_renumbered);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "The restore journal names paths that its restore did not write (" +
                                               kelvo_base::os::path_to_utf8(routed) + ")");
        EXPECT_EQ(kp::tree(routed.parent_path()), stopped_outside);
        EXPECT_TRUE(kp::tree(restore_tree::data_root(root)) == stopped_data);

        auto recovered = recover(&restore_kill_remounted);
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
                  kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
        EXPECT_EQ(recovered->value().as_object()->find("kept"), nullptr);
        EXPECT_EQ(restore_kill_describe(kp::tree(routed)),
                  restore_kill_describe(restore_tree::with_folders(committed ? files.saves_after : files.saves_before)));
        EXPECT_EQ(kp::tree(routed.parent_path()).size(), kp::tree(routed).size() + 1);
        EXPECT_EQ(restore_kill_describe(restore_kill_installation(root)),
                  restore_kill_describe(restore_tree::with_folders(committed ? files.data_after : files.data_before)));
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      &restore_kill_exchange_step);
  EXPECT_EQ(matrix.stopped, 5u);
}

// Identities as the recovery reads them while another drive, made the same way, stands at the
// first one's place: what lies on it carries the numbers the first drive's things at the same
// names had (two volumes formatted alike hand out the same numbers), or, where numbers are
// handed out per mount, numbers that mean nothing.
fs::path g_restore_kill_other_drive;
fs::path g_restore_kill_first_drive;
kelvo_base::os::OsResult<kelvo_base::os::FileIdentity> restore_kill_same_numbers(const fs::path& path) {
  const auto relative = rs::posix_relative(path, g_restore_kill_other_drive);
  if (relative) {
    if (auto on_first = rs::join_relative(g_restore_kill_first_drive, *relative))
      if (auto identity = kelvo_base::os::identity_nofollow(*on_first)) return identity;
  }
  return kelvo_base::os::identity_nofollow(path);
}

// A restore into a save folder and a settings file on a drive (both routed beside each other
// outside the data root), every move made as on a volume without the no-replace flag or hard
// links (exFAT's: the name is reserved, then renamed onto), stopped at every step of both
// exchanges, inside every move between the reservation and the rename, and at the commit. After
// each stop: another drive made the same way stands at the drive's place, with the first one's
// file numbers or with numbers handed out per mount: the recovery refuses, naming the drive's
// folder, and changes nothing on it; then no drive at all: refused; then the first drive back,
// its numbers handed out anew: the recovery ends the restore exactly old or exactly new, with
// nothing of the exchange left on the drive or named. The one exception is a move into a live
// name stopped right before its rename (its mark taken away) or right after it created its
// file: the empty folder or file it left there is what another program may have made as well,
// so it is kept aside, empty, and named, never removed on a guess.
TEST_F(RestoreCrash, AStopAnywhereOnAVolumeWithoutTheFlagEndsExactlyOnceItsOwnDriveIsBack) {
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
    GTEST_SKIP() << "the reservation fallback is the POSIX layer's; Windows moves without replacing by itself";
  namespace os = kelvo_base::os;
  const fs::path drive = restore_tree::routed_saves(root).parent_path();
  const fs::path away = root / "away";
  const fs::path routed = restore_tree::routed_saves(root);
  const fs::path settings = restore_tree::routed_settings(root);
  const std::vector<fs::path> locations = {routed, settings};
  Files drive_before, drive_after, data_before, data_after;
  const auto split = [](const Files& all, Files& on_drive, Files& in_data) {
    for (const auto& [path, bytes] : all) {
      if (path.starts_with("saves/")) on_drive[path] = bytes;
      else if (path == "language.json") on_drive[path] = bytes;
      else in_data[path] = bytes;
    }
  };
  split(restore_tree::before(), drive_before, data_before);
  split(restore_tree::after(), drive_after, data_after);
  const auto recover = [&](kelvo_core::restore::IdentityReader reader, os::FileNumbers numbers) {
    const auto previous = rs::set_identity_reader({reader, numbers});
    auto recovered =
        rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(), locations);
    rs::set_identity_reader(previous);
    return recovered;
  };
  g_restore_kill_other_drive = drive;
  g_restore_kill_first_drive = away;
  const auto matrix = kp::run_matrix_at(
      program, {"restore-routed", os::path_to_utf8(root), "settings", "fallback"},
      [&] { restore_tree::prepare(root, true, true); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        const bool committed = i >= restore_kill_index(points, "restore.committed");
        const Files data_stopped = kp::tree(restore_tree::data_root(root));
        const Files drive_stopped = kp::tree(drive);
        fs::rename(drive, away);
        restore_tree::write_files(drive, drive_before);
        const Files other = kp::tree(drive);
        for (const auto& [label, reader, numbers] :
             {std::tuple{"another drive, the same numbers", &restore_kill_same_numbers, os::FileNumbers::Lasting},
              std::tuple{"another drive, numbers per mount", &restore_kill_renumbered, os::FileNumbers::PerMount}}) {
          SCOPED_TRACE(label);
          auto refused = recover(reader, numbers);
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::RecoveryRequired);
          EXPECT_NE(refused.error().message.find("holds none of the marks"), std::string::npos)
              << refused.error().message;
          EXPECT_EQ(refused.error().paths, std::vector<fs::path>{drive});
          EXPECT_EQ(kp::tree(drive), other);
          EXPECT_EQ(kp::tree(restore_tree::data_root(root)), data_stopped);
          EXPECT_TRUE(rs::pending_restore(restore_tree::data_root(root)));
        }
        kelvo_test::remove_all(drive);
        {
          SCOPED_TRACE("no drive");
          auto refused = recover(&restore_kill_renumbered, os::FileNumbers::PerMount);
          ASSERT_FALSE(refused);
          EXPECT_NE(refused.error().message.find("is missing"), std::string::npos) << refused.error().message;
          EXPECT_FALSE(fs::exists(drive));
        }
        fs::rename(away, drive);
        ASSERT_EQ(kp::tree(drive), drive_stopped);
        auto recovered = recover(&restore_kill_renumbered, os::FileNumbers::PerMount);
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
                  kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
        Files on_drive = kp::tree(drive), in_data = restore_kill_installation(root);
        if (const kelvo_base::JsonValue* kept = recovered->value().as_object()->find("kept")) {
          const bool empty_left = points[i].starts_with("restore.fallback-reserved.") || points[i] == "rename.fill-created";
          ASSERT_TRUE(empty_left) << "something is kept aside after a stop that left nothing unproven";
          ASSERT_NE(kept->as_array(), nullptr);
          ASSERT_EQ(kept->as_array()->size(), 1u);
          const fs::path path = os::path_from_utf8(*(*kept->as_array())[0].as_string());
          EXPECT_TRUE(os::path_to_utf8(path.filename()).ends_with(".kept")) << path;
          const bool outside = kelvo_core::backup::is_within(path, drive);
          Files& tree = outside ? on_drive : in_data;
          const std::string key =
              path.lexically_relative(outside ? drive : restore_tree::data_root(root)).generic_string();
          const auto found = tree.find(key);
          ASSERT_NE(found, tree.end()) << key;
          EXPECT_TRUE(found->second == "<folder>" || found->second.empty()) << key << ": " << found->second;
          tree.erase(found);
        }
        EXPECT_EQ(restore_kill_describe(on_drive),
                  restore_kill_describe(restore_tree::with_folders(committed ? drive_after : drive_before)));
        EXPECT_EQ(restore_kill_describe(in_data),
                  restore_kill_describe(restore_tree::with_folders(committed ? data_after : data_before)));
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      [](std::size_t, const std::string& name) {
        if (name.starts_with("restore.fallback-") || name.starts_with("rename.fill-") || name == "restore.committed")
          return true;
        for (const char* step : {"restore.swapping.", "restore.moved_aside.", "restore.moved_in.", "restore.swapped."})
          if (name == std::string(step) + "0" || name == std::string(step) + "3") return true;
        return false;
      });
  EXPECT_GE(matrix.stopped, 10u);
  std::size_t reserved = 0;
  for (const std::string& point : matrix.points) reserved += point.starts_with("restore.fallback-reserved.");
  EXPECT_GE(reserved, 4u) << "every move of a folder goes through the reservation";
  // Every move of a file is a copy filled in place: stopped after its creation, part-way,
  // and once flushed with the source still there.
  for (const char* point : {"rename.fill-created", "rename.fill-part", "rename.fill-flushed"})
    EXPECT_GE(std::count(matrix.points.begin(), matrix.points.end(), point), 2) << point;
}

// A settlement stopped part-way is finished by the next one: first a restore stopped as a
// group's exchange began, before its move aside, and one stopped in the middle of its swaps
// (both rolled back), and one stopped after its commit (completed).
TEST_F(RestoreCrash, AStoppedSettlementIsFinishedByTheNext) {
  const std::vector<std::string> restore_args = {"restore", kelvo_base::os::path_to_utf8(root)};
  restore_tree::prepare(root);
  const auto learned = kp::run_child(program, restore_args, std::nullopt);
  ASSERT_EQ(learned.exit_code, 0);
  ASSERT_FALSE(learned.lines.empty());
  EXPECT_EQ(learned.lines.back(), "result ok");
  for (const std::string stop : {"restore.swapping.2", "restore.moved_aside.2", "restore.old_removed.1"}) {
    SCOPED_TRACE(stop);
    const std::size_t at = restore_kill_index(learned.points, stop);
    ASSERT_LT(at, learned.points.size());
    const Files expected = stop == "restore.old_removed.1" ? restore_tree::after() : restore_tree::before();
    const auto matrix = kp::run_matrix(
        program, {"restore-settle", kelvo_base::os::path_to_utf8(root)},
        [&] {
          restore_tree::prepare(root);
          const auto stopped = kp::run_child(program, restore_args, at);
          ASSERT_EQ(stopped.exit_code, kp::kStoppedExit);
        },
        [&](std::size_t i, const std::vector<std::string>& points) {
          SCOPED_TRACE(points[i]);
          recover_and_check(expected);
        });
    std::cout << "[ kill points ] settlement after " << stop << ": " << matrix.points.size() << " points, "
              << matrix.runs << " child runs\n";
  }
}

Files restore_kill_shapes(const fs::path& root, const std::function<bool(const std::string&)>& leave_out);

// The same for a stop before a group's move aside took anything away, on a volume without the
// no-replace rename (every move as restore-routed's "fallback" makes it): the exchange begun,
// then stopped right after the "old" name was reserved for the first folder (and, its mark
// still in it, for each folder), and taken by the copy's first step for the first file. The
// settlement removes that reservation and the staged "new" sibling; stopped at any of its
// points and settled again, the restore ends exactly before, with nothing of it left beside the
// places outside the data root.
TEST_F(RestoreCrash, AStoppedSettlementOfAMoveAsideThatNeverMovedIsFinishedByTheNext) {
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
    GTEST_SKIP() << "the reservation fallback is the POSIX layer's; Windows moves without replacing by itself";
  const std::vector<std::string> restore_args = {"restore-routed", kelvo_base::os::path_to_utf8(root), "settings",
                                                 "fallback"};
  restore_tree::prepare(root, true, true);
  const auto learned = kp::run_child(program, restore_args, std::nullopt);
  ASSERT_EQ(learned.exit_code, 0);
  const std::size_t swapping = restore_kill_index(learned.points, "restore.swapping.0");
  std::size_t stops = 0;
  // The marked reservation of every group's move aside too (the first such point after each
  // group's "swapping"), with the groups before it already exchanged: a file moved aside by a
  // copy is a new file at the "old" name, proven by its digest where the volume's numbers last.
  std::vector<std::pair<std::string, std::size_t>> firsts = {{"restore.fallback-reserved.", swapping},
                                                             {"rename.fill-created", swapping}};
  for (std::size_t i = swapping; i < learned.points.size(); ++i)
    if (learned.points[i].starts_with("restore.swapping.")) firsts.emplace_back("restore.fallback-marked.", i);
  for (const auto& [first, from] : firsts) {
    const auto prepare = [&] { restore_tree::prepare(root, true, true); };
    prepare();
    // Folders, empty ones too, and every file, the reservation's mark among them.
    const auto drive = [&] { return restore_kill_shapes(restore_tree::routed_saves(root).parent_path(), {}); };
    const Files before = drive();
    std::size_t at = from;
    while (at < learned.points.size() && !learned.points[at].starts_with(first)) ++at;
    if (at == learned.points.size() && first == "restore.fallback-marked.") continue;  // no folder moved after it
    ASSERT_LT(at, learned.points.size()) << first;
    SCOPED_TRACE("the restore stopped at " + learned.points[at]);
    const auto matrix = kp::run_matrix_at(
        program, {"restore-settle", kelvo_base::os::path_to_utf8(root), "fallback"},
        [&] {
          prepare();
          ASSERT_EQ(kp::run_child(program, restore_args, at).exit_code, kp::kStoppedExit);
        },
        [&](std::size_t i, const std::vector<std::string>& points) {
          SCOPED_TRACE("settlement stopped at " + points[i]);
          const fs::path locations[] = {restore_tree::routed_saves(root), restore_tree::routed_settings(root)};
          auto recovered = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(),
                                               locations);
          ASSERT_TRUE(recovered) << recovered.error().message;
          EXPECT_EQ(drive(), before);
          EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
        },
        [](std::size_t, const std::string& name) { return name.starts_with("settle."); });
    stops += matrix.stopped;
  }
  EXPECT_GE(stops, 4u);
}

}  // namespace restore_kill_test

namespace restore_kill_test {

// What lies below `root` with links as themselves: a file's bytes, "<folder>" for a folder and
// "<link> " with the text a link stores, never followed. `leave_out` names what is not listed.
Files restore_kill_shapes(const fs::path& root, const std::function<bool(const std::string&)>& leave_out = {}) {
  Files out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (leave_out && leave_out(name)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[name] = "<link> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = kelvo_test::read_file(it->path());
    }
  }
  return out;
}

// The scenario's data root holding, besides its files, links and empty folders in what the
// restore replaces: the save folder a link to a file outside the data root at the name where
// the backup brings a save, a link to a folder by a relative text, an empty folder and a nested
// one; the save states an empty folder where the backup brings a state; the settings folder
// its environments folder as a link to a folder outside that holds a file of the backup's
// name. The restore moves all of them aside with the previous contents.
class RestoreCrashShapes : public RestoreCrash {
 protected:
  fs::path outside = root / "outside";

  // False (and the test skipped) where no links can be made.
  bool prepare_shapes() const {
    restore_tree::prepare(root);
    const fs::path data = restore_tree::data_root(root);
    restore_tree::write_at(outside / "user.sav", "the user's save");
    restore_tree::write_at(outside / "folder" / "theirs.sav", "theirs");
    restore_tree::write_at(outside / "envs" / "e.json", "the user's environment");
    fs::create_directories(data / "saves" / "empty");
    fs::create_directories(data / "saves" / "deep" / "er");
    fs::create_directories(data / "states" / "s2.st");
    kelvo_test::remove_all(data / "config" / "environments");
    for (const auto& [link, target] : {std::pair<fs::path, fs::path>{data / "saves" / "slot1" / "b.sav", outside / "user.sav"},
                                       {data / "saves" / "to-folder", fs::path("..") / ".." / "outside" / "folder"},
                                       {data / "config" / "environments", outside / "envs"}})
      if (!kelvo_test::make_symlink(target, link).empty()) return false;
    return true;
  }

  Files installation() const {
    return restore_kill_shapes(restore_tree::data_root(root),
                               [](const std::string& path) { return path == "backups" || path.starts_with("backups/"); });
  }

  Files before_with_shapes() const {
    Files files = restore_tree::with_folders(restore_tree::before());
    files.erase("config/environments");
    files["saves/slot1/b.sav"] = "<link> " + (outside / "user.sav").string();
    files["saves/to-folder"] = "<link> " + (fs::path("..") / ".." / "outside" / "folder").string();
    files["saves/empty"] = "<folder>";
    files["saves/deep"] = "<folder>";
    files["saves/deep/er"] = "<folder>";
    files["states/s2.st"] = "<folder>";
    files["config/environments"] = "<link> " + (outside / "envs").string();
    return files;
  }

  // The recovery ends the restore exactly as it was before, links and empty folders as they
  // were and nothing outside changed; a second recovery finds nothing to do.
  void recover_to_before(const Files& outside_before) const {
    auto recovered = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken());
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(restore_kill_describe(installation()), restore_kill_describe(before_with_shapes()));
    EXPECT_EQ(restore_kill_describe(restore_kill_shapes(outside)), restore_kill_describe(outside_before));
    EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
    auto again = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(restore_kill_describe(installation()), restore_kill_describe(before_with_shapes()));
  }

  // Removes the "old" sibling of every group whose destination holds what the exchange moved
  // in: the previous contents are then only in the snapshot.
  void lose_old_siblings() const {
    const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
    for (const restore_tree::TreeUnit& unit : restore_tree::units()) {
      const fs::path destination = restore_tree::at(restore_tree::data_root(root), unit.destination);
      if (fs::exists(fs::symlink_status(rs::sibling(destination, id, "new")))) continue;
      if (!fs::exists(fs::symlink_status(destination))) continue;
      kelvo_test::remove_all(rs::sibling(destination, id, "old"));
    }
  }
};

// A restore stopped anywhere in its exchange, settled by a recovery that itself was stopped
// after putting some groups back: the next recovery rebuilds those from the snapshot over what
// they hold, which are the previous contents with their links and empty folders. What the
// backup adds at a link's or an empty folder's name is not taken for the restore's, and nothing
// is removed through a link. And where the previous contents were lost after the stop (only
// the snapshot holds them), the rebuild from what the restore moved in puts back the links,
// each with the text it stored, and the empty folders, stopped anywhere or not.
TEST_F(RestoreCrashShapes, ARebuildFromTheSnapshotPutsBackTheLinksAndEmptyFoldersExactly) {
  if (!prepare_shapes()) GTEST_SKIP() << "links cannot be made here";
  const Files outside_before = restore_kill_shapes(outside);
  ASSERT_EQ(restore_kill_describe(installation()), restore_kill_describe(before_with_shapes()));
  const std::vector<std::string> restore_args = {"restore", kelvo_base::os::path_to_utf8(root)};
  const auto learned = kp::run_child(program, restore_args, std::nullopt);
  ASSERT_EQ(learned.exit_code, 0);
  EXPECT_EQ(restore_kill_describe(restore_kill_shapes(outside)), restore_kill_describe(outside_before));
  const std::size_t first = restore_kill_index(learned.points, "restore.moved_in.0");
  std::size_t commit = restore_kill_index(learned.points, "restore.committed");
  ASSERT_LT(commit, learned.points.size());
  if (learned.points[commit - 1] == "renamed-before-folder-flush") --commit;

  // Each step of the exchange of the groups that hold links and empty folders, and the last
  // point before the commit, the previous contents lost after the stop.
  const auto exchanged = [&](std::size_t i, const std::string& name) {
    if (i == commit - 1) return true;
    for (const char* step : {"restore.moved_in.", "restore.swapped."})
      for (const char* group : {"0", "1", "2"})
        if (name == std::string(step) + group) return true;
    return false;
  };
  const auto lost = kp::run_matrix_at(
      program, restore_args, [&] { ASSERT_TRUE(prepare_shapes()); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE("previous contents lost after " + points[i]);
        ASSERT_GE(i, first);
        lose_old_siblings();
        recover_to_before(outside_before);
      },
      exchanged);
  EXPECT_EQ(lost.stopped, 7u);

  // Every group exchanged, the settlement stopped at each group it settled and inside its
  // rebuild, over the previous contents it put back or over what the restore moved in.
  for (const bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "the previous contents lost" : "the previous contents in place");
    const auto settlement = kp::run_matrix_at(
        program, {"restore-settle", kelvo_base::os::path_to_utf8(root)},
        [&] {
          ASSERT_TRUE(prepare_shapes());
          ASSERT_EQ(kp::run_child(program, restore_args, commit - 1).exit_code, kp::kStoppedExit);
          if (lose) lose_old_siblings();
        },
        [&](std::size_t i, const std::vector<std::string>& points) {
          SCOPED_TRACE("settlement stopped at " + points[i]);
          recover_to_before(outside_before);
        },
        [](std::size_t, const std::string& name) { return name.starts_with("settle."); });
    EXPECT_GE(settlement.stopped, 6u);
    EXPECT_EQ(std::find(settlement.points.begin(), settlement.points.end(), "settle.rebuilt-files") !=
                  settlement.points.end(),
              lose);
  }
}

}  // namespace restore_kill_test

namespace restore_kill_test {

// A restore of the settings whose environments folder holds a document the user linked in
// from a folder of theirs takes that folder's documents one by one, the linked one into the
// file its link names. Stopped at every point from its journal on and recovered as the tool
// recovers (the inventory's places), it ends exactly before or exactly after: the link as it
// was, the user's file with its old or its new document, nothing else of theirs changed.
TEST_F(RestoreCrash, ARestoreIntoALinkedDocumentOfTheSettingsFolderEndsBeforeOrAfter) {
  const fs::path package = dir / "pkg";
  const fs::path data = package / "data";
  const fs::path user = dir / "user";
  const fs::path link = data / "config" / "environments" / "e.json";
  const Files old_documents = {{"Ostrelin.json", "{\"old\": 1}"}, {"environments/own.json", "{\"own\": 1}"}};
  const Files new_documents = {{"Ostrelin.json", "{\"new\": 1}"},
                               {"environments/e.json", "{\"new\": \"e\"}"},
                               {"environments/own.json", "{\"own\": 2}"}};
  const auto inventory = [&] {
    auto taken = kelvo_core::inventory::inventory_of(
        {package, std::nullopt, kelvo_core::install::InstallTarget::desktop(), std::nullopt, false});
    EXPECT_TRUE(taken) << taken.error().message;
    return *taken;
  };
  const auto prepare = [&] {
    kelvo_test::remove_all(package);
    kelvo_test::remove_all(user);
    restore_tree::write_recipes(package);
    restore_tree::write_files(data / "config", old_documents);
    restore_tree::write_files(user, {{"e.json", "{\"old\": \"e\"}"}, {"notes.txt", "the user's"}});
    ASSERT_EQ(kelvo_test::make_symlink(user / "e.json", link), "");
    restore_tree::write_backup(dir / "settings.zip", "config", "settings", new_documents, inventory().roots.platform);
  };
  fs::create_directories(dir / "probe");
  if (const std::string refused = kelvo_test::make_symlink(dir / "probe", dir / "probe-link"); !refused.empty())
    GTEST_SKIP() << "no symbolic links here: " << refused;
  const auto installed = [&] {
    // The restore folders and the installation's locks aside.
    return restore_kill_shapes(data, [](const std::string& path) {
      return path == "backups" || path.starts_with("backups/") || path.starts_with(".kelvo-activation");
    });
  };
  Files before = restore_tree::with_folders(old_documents);
  before["environments/e.json"] = "<link> " + (user / "e.json").string();
  Files after = restore_tree::with_folders(new_documents);
  after["environments/e.json"] = before["environments/e.json"];
  for (Files* files : {&before, &after}) {
    Files placed;
    for (const auto& [path, bytes] : *files) placed["config/" + path] = bytes;
    placed["config"] = "<folder>";
    *files = std::move(placed);
  }

  const auto matrix = kp::run_matrix(
      program,
      {"restore-installed", kelvo_base::os::path_to_utf8(package), kelvo_base::os::path_to_utf8(dir / "settings.zip")},
      prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        std::size_t commit = restore_kill_index(points, "restore.committed");
        ASSERT_LT(commit, points.size());
        if (commit > 0 && points[commit - 1] == "renamed-before-folder-flush") --commit;
        const bool committed = i >= commit;
        const kelvo_core::inventory::Inventory found = inventory();
        auto recovered = rs::recover_pending(found.roots.activation, found.roots.data, kelvo_base::CancelToken(),
                                             rs::settle_bounds(found).locations);
        ASSERT_TRUE(recovered) << recovered.error().message;
        EXPECT_EQ(restore_kill_describe(installed()), restore_kill_describe(committed ? after : before));
        EXPECT_EQ(restore_kill_describe(restore_kill_shapes(user)),
                  restore_kill_describe(
                      {{"e.json", committed ? "{\"new\": \"e\"}" : "{\"old\": \"e\"}"}, {"notes.txt", "the user's"}}));
        EXPECT_FALSE(rs::pending_restore(data));
      },
      "restore.journal");
  EXPECT_EQ(matrix.points.back(), "restore.complete");
  std::cout << "[ kill points ] restore into a linked settings document: " << matrix.points.size() << " points, "
            << matrix.runs << " child runs\n";
}

}  // namespace restore_kill_test
