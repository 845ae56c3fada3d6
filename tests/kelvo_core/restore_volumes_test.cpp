// A restore into a save folder and a settings file that lie on a real drive (the drive mounted
// where the installation routes them, beside each other), stopped or paused at the steps of its
// exchange, while the drive is plugged in again, unplugged, or replaced by another drive made
// the same way at the same mount point. The recovery must refuse while the drive it wrote to is
// not there, naming the place and writing nothing there, and end the restore exactly old or
// exactly new once that drive is back. exFAT through FUSE (file numbers handed out per mount)
// and ext4 (numbers that last, and that a second drive made alike repeats). Linux only; skipped
// where the machine has no loop devices, no FUSE, or no right to mount.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "restore_tree.hpp"
#include "support/child_process.hpp"
#include "support/exfat_volume.hpp"
#include "support/ext4_volume.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace restore_volumes_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace rs = kelvo_core::restore;
namespace os = kelvo_base::os;
using restore_tree::Files;

std::string volumes_describe(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + ": " + bytes + "\n";
  return out;
}

std::size_t volumes_index(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

// The drive's part of the tree (the save folder and the settings file) and the data root's.
struct VolumesSplit {
  Files drive_before, drive_after, data_before, data_after;
  VolumesSplit() {
    const auto split = [](const Files& all, Files& on_drive, Files& in_data) {
      for (const auto& [path, bytes] : all)
        (path.starts_with("saves/") || path == "language.json" ? on_drive : in_data)[path] = bytes;
    };
    split(restore_tree::before(), drive_before, data_before);
    split(restore_tree::after(), drive_after, data_after);
  }
};

// The first drive and the other one, each unplugged and plugged at the same mount point.
struct VolumesDrives {
  std::function<void()> unplug_first, plug_first, replug_first, unplug_other, plug_other;
  // Makes the first drive as the restore starts from: the files of before() written in order.
  std::function<void()> reset_first;
};

class RestoreOnDrives : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir_;  // first: the paths below lie in it
  const fs::path root_ = dir_.path() / "inst";
  const fs::path drive_ = restore_tree::routed_saves(root_).parent_path();  // the mount point
  const fs::path routed_ = restore_tree::routed_saves(root_);
  const fs::path settings_ = restore_tree::routed_settings(root_);
  const std::vector<fs::path> locations_ = {routed_, settings_};
  const VolumesSplit files_;

  kelvo_base::Result<std::optional<kelvo_base::JsonValue>> recover() {
    return rs::recover_pending(root_ / "act", restore_tree::data_root(root_), kelvo_base::CancelToken(), locations_);
  }

  // The data root without the restore folders, which stay after every outcome.
  Files installation() const {
    Files out;
    for (const auto& [path, bytes] : kp::tree(restore_tree::data_root(root_)))
      if (path != "backups" && !path.starts_with("backups/")) out[path] = bytes;
    return out;
  }

  // The data root and the backup as every run starts from them (the drive aside).
  void reset_data() {
    kelvo_test::remove_all(restore_tree::data_root(root_));
    fs::remove(restore_tree::backup_zip(root_));
    fs::copy(dir_.path() / "template" / "data", restore_tree::data_root(root_), fs::copy_options::recursive);
    fs::copy_file(restore_tree::backup_zip(dir_.path() / "template"), restore_tree::backup_zip(root_));
  }

  // The files of the drive written in the same order on a drive mounted at the mount point.
  void fill_drive() {
    for (const auto& entry : fs::directory_iterator(drive_))
      if (entry.path().filename() != "lost+found") kelvo_test::remove_all(entry.path());
    restore_tree::write_files(drive_, files_.drive_before);
  }

  // What lies on the drive, without the folder ext4 keeps for its own checks.
  Files drive_tree() const {
    return kp::tree(drive_, [](const std::string& path) {
      return path == "lost+found" || path.starts_with("lost+found/");
    });
  }

  void SetUp() override {
    restore_tree::prepare(dir_.path() / "template", true, true);
    fs::create_directories(root_);
  }

  // The refusal of a recovery while the drive is away or another stands in its place: nothing
  // changed in the data root or at the drive's place, the restore still pending.
  void expect_refused(const std::string& words, const fs::path& named, const Files& data_stopped) {
    auto refused = recover();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::RecoveryRequired);
    EXPECT_NE(refused.error().message.find(words), std::string::npos) << refused.error().message;
    EXPECT_EQ(refused.error().paths, std::vector<fs::path>{named}) << refused.error().message;
    EXPECT_EQ(volumes_describe(kp::tree(restore_tree::data_root(root_))), volumes_describe(data_stopped));
    EXPECT_TRUE(rs::pending_restore(restore_tree::data_root(root_)));
  }

  // After the stop at point i: the first drive plugged in again; then away (its mount point
  // empty, then removed); then the other drive at its place; then the first one back, where
  // the recovery ends the restore exactly old or exactly new with nothing of it left.
  void check_stop(std::size_t i, const std::vector<std::string>& points, VolumesDrives& drives,
                  const std::function<void()>& on_other) {
    const bool committed = i >= volumes_index(points, "restore.committed");
    const Files data_stopped = kp::tree(restore_tree::data_root(root_));
    const Files drive_stopped = drive_tree();
    drives.replug_first();
    ASSERT_EQ(drive_tree(), drive_stopped);

    drives.unplug_first();
    {
      SCOPED_TRACE("the drive away, its mount point empty");
      expect_refused(" is missing", routed_, data_stopped);
      EXPECT_TRUE(fs::is_empty(drive_));
    }
    fs::remove(drive_);
    {
      SCOPED_TRACE("the drive away, its mount point removed");
      expect_refused(" is missing", drive_, data_stopped);
      EXPECT_FALSE(fs::exists(drive_));
    }
    drives.plug_other();
    {
      SCOPED_TRACE("another drive made the same way at the mount point");
      const Files other = drive_tree();
      ASSERT_EQ(other, restore_tree::with_folders(files_.drive_before));
      on_other();
      expect_refused("holds none of the marks", drive_, data_stopped);
      EXPECT_EQ(drive_tree(), other);
    }
    drives.unplug_other();
    drives.plug_first();
    ASSERT_EQ(drive_tree(), drive_stopped);
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().message;
    ASSERT_TRUE(recovered->has_value());
    EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
              kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
    EXPECT_EQ(recovered->value().as_object()->find("kept"), nullptr);
    // Exactly old or new on the drive: nothing of the exchange left beside the two names.
    EXPECT_EQ(volumes_describe(drive_tree()),
              volumes_describe(restore_tree::with_folders(committed ? files_.drive_after : files_.drive_before)));
    EXPECT_EQ(volumes_describe(installation()),
              volumes_describe(restore_tree::with_folders(committed ? files_.data_after : files_.data_before)));
    EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root_)));
  }

  const fs::path program_ = kelvo_test::fake_program("crash_scenario");
};

// ---- exFAT ----

class RestoreOnExfatDrives : public RestoreOnDrives {
 protected:
  void SetUp() override {
    const std::string why = kelvo_test::ExfatVolume::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    RestoreOnDrives::SetUp();
    // The other drive first, made as the first one is and then unplugged.
    other_.emplace(dir_.path() / "other.img", drive_);
    ASSERT_TRUE(other_->mounted());
    fill_drive();
    other_->unmount();
    first_.emplace(dir_.path() / "first.img", drive_);
    ASSERT_TRUE(first_->mounted());
    drives_ = {[&] { first_->unmount(); }, [&] { first_->mount(); },
               [&] {
                 // Plugged in again at the same device (the same device number, file numbers
                 // handed out anew in the order of look-ups), then at another one.
                 first_->remount();
                 const auto before = os::identity_nofollow(drive_);
                 first_->remount_on_another_device();
                 const auto after = os::identity_nofollow(drive_);
                 ASSERT_TRUE(before && after);
                 EXPECT_NE(before->volume, after->volume) << "the remount kept the device number";
               },
               [&] { other_->unmount(); }, [&] { other_->mount(); }, [&] { fill_drive(); }};
  }
  void TearDown() override {
    first_.reset();
    other_.reset();
  }

  std::optional<kelvo_test::ExfatVolume> other_, first_;
  VolumesDrives drives_;
};

// Every step of the save folder's and the settings file's exchanges, each move made through the
// volume's rename fallback (a stop inside it, between the reservation of the name and the
// rename onto it, for each), and the commit.
TEST_F(RestoreOnExfatDrives, AStopPluggedAgainAwayOrReplacedByAnotherDriveEndsExactlyOnceItsDriveIsBack) {
  bool reserved_after_swap = false;
  const auto matrix = kp::run_matrix_at(
      program_, {"restore-routed", os::path_to_utf8(root_), "settings", "fallback"},
      [&] {
        reset_data();
        drives_.reset_first();
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        check_stop(i, points, drives_, [] {});
      },
      [&](std::size_t, const std::string& name) {
        // Inside each exchange's first move: a folder's reservation, or a file's exclusive
        // creation at its new name before it is filled.
        if ((name.starts_with("restore.fallback-reserved.") || name == "rename.fill-created") &&
            reserved_after_swap) {
          reserved_after_swap = false;
          return true;
        }
        if (name == "restore.committed") return true;
        for (const char* step : {"restore.swapping.", "restore.moved_aside.", "restore.moved_in.", "restore.swapped."})
          for (const char* group : {"0", "3"})
            if (name == std::string(step) + group) {
              reserved_after_swap = std::string(step) == "restore.swapping.";
              return true;
            }
        return false;
      });
  EXPECT_EQ(matrix.stopped, 11u);
}

// ---- a restore paused while its drive is unplugged ----

// The restore runs in this process; at the chosen point the hook unplugs the drive, and the
// restore goes on without it.
std::size_t g_volumes_pause_at = 0;
std::size_t g_volumes_reached = 0;
std::vector<std::string> g_volumes_points;
std::function<void()> g_volumes_unplug;

void volumes_on_point(std::string_view point) {
  g_volumes_points.emplace_back(point);
  if (g_volumes_reached++ == g_volumes_pause_at && g_volumes_unplug) g_volumes_unplug();
}

// The restore paused at each of its steps on the drive, and at the steps of the data root's
// exchanges between them, while the drive is unplugged (its mount point left empty, or removed,
// in turns):
// nothing is made at the drive's place, in it or beside it. A restore that failed, or that
// finished while previous contents it could not remove stay on the drive, stays pending, and its
// recovery refuses naming the drive; once the drive is back the recovery ends it exactly old or
// exactly new (new where the restore answered success), nothing of it left on the drive.
TEST_F(RestoreOnExfatDrives, ARestoreWhoseDriveIsUnpluggedAtAnyStepWritesNothingInItsPlaceAndStaysPending) {
  const auto run_restore = [&](std::size_t pause_at, std::function<void()> unplug) {
    g_volumes_pause_at = pause_at;
    g_volumes_reached = 0;
    g_volumes_points.clear();
    g_volumes_unplug = std::move(unplug);
    kelvo_base::kill_point::set_hook(&volumes_on_point);
    auto restored = rs::run_journaled(restore_tree::plan(root_, restore_tree::units(), true, true),
                                      restore_tree::start_time(), {}, kelvo_base::CancelToken());
    kelvo_base::kill_point::set_hook(nullptr);
    g_volumes_unplug = nullptr;
    return restored;
  };
  const auto prepare = [&] {
    reset_data();
    drives_.reset_first();
  };
  prepare();
  {
    auto whole = run_restore(static_cast<std::size_t>(-1), {});
    ASSERT_TRUE(whole) << whole.error().message;
  }
  const std::vector<std::string> points = g_volumes_points;
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::string& name = points[i];
    bool step = false;
    for (const char* each : {"restore.journal", "restore.staging", "restore.stage.0", "restore.staged-flushed",
                             "restore.applying", "restore.category.0", "restore.swap-flushed", "restore.committed",
                             "restore.old_removed.0", "restore.old_removed.3", "restore.marks_removed",
                             "restore.complete"})
      step = step || name == each;
    for (const char* each : {"restore.swapping.", "restore.moved_aside.", "restore.moved_in.", "restore.swapped."})
      step = step || name == std::string(each) + "0" || name == std::string(each) + "3";
    if (step) chosen.push_back(i);
  }
  EXPECT_EQ(chosen.size(), 20u);
  // The installation's own folders beside the drive's place: the data root, the backup and the
  // activation root the recovery's lock lies in.
  const std::set<std::string> root_names = {"data", "backup.zip", "act", drive_.filename().string()};
  for (std::size_t n = 0; n < chosen.size(); ++n) {
    // The two ways the drive's place is left take turns, from one step to the next.
    const std::size_t i = chosen[n];
    {
      const bool removed = n % 2 == 1;
      SCOPED_TRACE(points[i] + (removed ? ", the mount point removed" : ", the mount point left empty"));
      prepare();
      auto restored = run_restore(i, [&] {
        drives_.unplug_first();
        if (removed) fs::remove(drive_);
      });
      ASSERT_GT(g_volumes_points.size(), i);
      ASSERT_EQ(g_volumes_points[i], points[i]) << "the restore took another path";
      // Nothing at the drive's place, nor beside it.
      EXPECT_EQ(fs::exists(drive_), !removed);
      if (!removed) EXPECT_TRUE(fs::is_empty(drive_));
      for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_TRUE(root_names.contains(entry.path().filename().string())) << entry.path();
      const bool pending = rs::pending_restore(restore_tree::data_root(root_)).has_value();
      if (!restored || !restored->left.empty()) {
        EXPECT_TRUE(pending);
        if (restored)
          for (const fs::path& left : restored->left) EXPECT_EQ(left.parent_path(), drive_) << left;
      }
      if (pending) {
        const Files data_stopped = kp::tree(restore_tree::data_root(root_));
        expect_refused(" is missing", removed ? drive_ : routed_, data_stopped);
      }
      drives_.plug_first();
      if (pending) {
        auto recovered = recover();
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
                  kelvo_base::JsonValue(restored ? "complete" : "rolled_back"));
        EXPECT_EQ(recovered->value().as_object()->find("kept"), nullptr);
      }
      EXPECT_EQ(volumes_describe(drive_tree()),
                volumes_describe(restore_tree::with_folders(restored ? files_.drive_after : files_.drive_before)));
      EXPECT_EQ(volumes_describe(installation()),
                volumes_describe(restore_tree::with_folders(restored ? files_.data_after : files_.data_before)));
      EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root_)));
    }
  }
}

// ---- ext4 ----

class RestoreOnExt4Drives : public RestoreOnDrives {
 protected:
  void SetUp() override {
    const std::string why = kelvo_test::Ext4Volume::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    RestoreOnDrives::SetUp();
    other_.emplace(dir_.path() / "other.img", drive_);
    ASSERT_TRUE(other_->mounted());
    fill_drive();
    other_->unmount();
    first_.emplace(dir_.path() / "first.img", drive_);
    ASSERT_TRUE(first_->mounted());
    drives_ = {[&] { first_->unmount(); }, [&] { first_->mount(); },
               [&] {
                 first_->unmount();
                 first_->mount();
               },
               [&] { other_->unmount(); }, [&] { other_->mount(); },
               [&] {
                 // A fresh drive each run, filled as the other one was: the same numbers.
                 first_->format();
                 fill_drive();
                 for (const char* name : {"saves", "language.json"})
                   numbers_[name] = os::identity_nofollow(drive_ / name)->index;
               }};
  }
  void TearDown() override {
    first_.reset();
    other_.reset();
  }

  // The other drive's save folder and settings file carry the numbers the first drive's had
  // when the restore started, which its journal recorded.
  void expect_same_numbers() {
    for (const auto& [name, index] : numbers_) {
      const auto identity = os::identity_nofollow(drive_ / name);
      ASSERT_TRUE(identity) << name;
      EXPECT_EQ(identity->index, index) << name << " has another file number on the other drive";
    }
  }

  std::optional<kelvo_test::Ext4Volume> other_, first_;
  VolumesDrives drives_;
  std::map<std::string, std::uint64_t> numbers_;
};

// Every step of the save folder's and the settings file's exchanges, and the commit.
TEST_F(RestoreOnExt4Drives, AStopAwayOrReplacedByAnotherDriveWithTheSameNumbersEndsExactlyOnceItsDriveIsBack) {
  const auto matrix = kp::run_matrix_at(
      program_, {"restore-routed", os::path_to_utf8(root_), "settings"},
      [&] {
        reset_data();
        drives_.reset_first();
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        check_stop(i, points, drives_, [&] { expect_same_numbers(); });
      },
      [&](std::size_t, const std::string& name) {
        if (name == "restore.committed") return true;
        for (const char* step : {"restore.swapping.", "restore.moved_aside.", "restore.moved_in.", "restore.swapped."})
          for (const char* group : {"0", "3"})
            if (name == std::string(step) + group) return true;
        return false;
      });
  EXPECT_EQ(matrix.stopped, 9u);
}

}  // namespace restore_volumes_test

#endif
