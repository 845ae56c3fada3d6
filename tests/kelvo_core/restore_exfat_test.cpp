// A restore stopped at each step of its exchange on a real exFAT volume mounted through FUSE,
// which refuses the no-replace rename flag and hard links and gives its files new numbers when
// it is mounted again: after the stop the volume is unmounted and mounted again, and the
// recovery ends with the data exactly as before the restore or exactly as after it, anything
// it cannot prove kept whole and named. Once with the data root on the volume, once with an
// ext4 data root whose save folder is reached through a link onto the volume. Linux only;
// skipped where the machine has no FUSE or loop devices (tests/support/exfat_volume).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "restore_tree.hpp"
#include "support/child_process.hpp"
#include "support/exfat_volume.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace restore_exfat_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace rs = kelvo_core::restore;
namespace os = kelvo_base::os;
using restore_tree::Files;

std::string describe(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + ": " + bytes + "\n";
  return out;
}

// The data root without the restore folders, which stay after every outcome.
Files installation(const fs::path& root) {
  Files out;
  for (const auto& [path, bytes] : kp::tree(restore_tree::data_root(root)))
    if (path != "backups" && !path.starts_with("backups/")) out[path] = bytes;
  return out;
}

std::size_t index_of(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

// Each step of an exchange, and the commit.
bool exchange_step(const std::string& name) {
  for (const char* step : {"restore.swapping.", "restore.moved_aside.", "restore.moved_in.", "restore.swapped."})
    if (name.starts_with(step)) return true;
  return name == "restore.committed";
}

std::vector<std::string> kept_names(const kelvo_base::JsonObject& answer) {
  std::vector<std::string> names;
  if (const kelvo_base::JsonValue* kept = answer.find("kept"))
    for (const kelvo_base::JsonValue& path : *kept->as_array())
      names.push_back(os::path_from_utf8(*path.as_string()).filename().string());
  return names;
}

class RestoreOnExfat : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kelvo_test::ExfatVolume::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    volume_.emplace(dir_.path());
    ASSERT_TRUE(volume_->mounted());
  }

  // Unmounts and mounts the volume again, and checks that the file numbers of `path` changed,
  // so that nothing the stopped restore recorded can prove anything.
  void remount_renumbering(const fs::path& path) {
    const auto before = os::identity_nofollow(path);
    ASSERT_TRUE(before.has_value()) << path;
    volume_->remount();
    ASSERT_TRUE(volume_->mounted());
    const auto after = os::identity_nofollow(path);
    ASSERT_TRUE(after.has_value()) << path;
    EXPECT_FALSE(before->volume == after->volume && before->index == after->index)
        << "the file numbers of " << path << " did not change with the remount";
  }

  kelvo_test::TempDir dir_;
  std::optional<kelvo_test::ExfatVolume> volume_;  // unmounted before the folder goes
  const fs::path program_ = kelvo_test::fake_program("crash_scenario");
};

TEST_F(RestoreOnExfat, TheDataRootOnTheVolumeEndsExactlyBeforeOrAfter) {
  const fs::path root = volume_->root() / "inst";
  const auto matrix = kp::run_matrix_at(
      program_, {"restore", os::path_to_utf8(root)}, [&] { restore_tree::prepare(root); },
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        remount_renumbering(restore_tree::data_root(root));
        auto recovered = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken());
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        const bool committed = i >= index_of(points, "restore.committed");
        EXPECT_EQ(*recovered->value().as_object()->find("outcome"),
                  kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
        EXPECT_EQ(describe(installation(root)),
                  describe(restore_tree::with_folders(committed ? restore_tree::after() : restore_tree::before())));
        // Inside the data root everything the exchange left is its own, proven or not.
        EXPECT_EQ(kept_names(*recovered->value().as_object()), std::vector<std::string>{});
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      // The first group's steps stand for every group's: each stop costs a remount.
      [](std::size_t, const std::string& name) {
        return exchange_step(name) && (name.ends_with(".0") || name == "restore.committed");
      });
  EXPECT_EQ(matrix.stopped, 5u);
}

// The saves are reached from an ext4 data root through a link to a folder on the volume.
TEST_F(RestoreOnExfat, ALinkedSaveFolderOnTheVolumeEndsExactlyBeforeOrAfterWithTheRestKept) {
  kp::ScratchDir scratch;
  const fs::path root = scratch / "inst";
  const fs::path routed = restore_tree::routed_saves(root);  // root/routed/saves, through the link
  const fs::path on_volume = volume_->root() / "routed";
  const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
  Files routed_before, routed_after, data_before, data_after;
  for (const auto& [path, bytes] : restore_tree::before())
    (path.starts_with("saves/") ? routed_before[path.substr(6)] : data_before[path]) = bytes;
  for (const auto& [path, bytes] : restore_tree::after())
    (path.starts_with("saves/") ? routed_after[path.substr(6)] : data_after[path]) = bytes;
  const auto prepare = [&] {
    restore_tree::prepare(root);
    kelvo_test::remove_all(on_volume);
    fs::create_directories(on_volume);
    fs::create_directory_symlink(on_volume, routed.parent_path());
    fs::copy(restore_tree::data_root(root) / "saves", routed, fs::copy_options::recursive);
    kelvo_test::remove_all(restore_tree::data_root(root) / "saves");
  };
  const std::string new_name = rs::sibling(routed, id, "new").filename().string();
  const std::string old_name = rs::sibling(routed, id, "old").filename().string();
  const auto matrix = kp::run_matrix_at(
      program_, {"restore-routed", os::path_to_utf8(root)}, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        SCOPED_TRACE(points[i]);
        remount_renumbering(on_volume);
        auto recovered = rs::recover_pending(root / "act", restore_tree::data_root(root), kelvo_base::CancelToken(),
                                             std::vector<fs::path>{routed});
        ASSERT_TRUE(recovered) << recovered.error().message;
        ASSERT_TRUE(recovered->has_value());
        const kelvo_base::JsonObject& answer = *recovered->value().as_object();
        const bool committed = i >= index_of(points, "restore.committed");
        EXPECT_EQ(*answer.find("outcome"), kelvo_base::JsonValue(committed ? "complete" : "rolled_back"));
        EXPECT_EQ(describe(kp::tree(routed)), describe(restore_tree::with_folders(committed ? routed_after : routed_before)));
        EXPECT_EQ(describe(installation(root)), describe(restore_tree::with_folders(committed ? data_after : data_before)));
        // What lies beside the saves is the other side of the exchange, whole, and named.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(on_volume)) {
          const std::string name = entry.path().filename().string();
          if (name == routed.filename()) continue;
          left.push_back(name);
          EXPECT_EQ(describe(kp::tree(entry.path())),
                    describe(restore_tree::with_folders(committed ? routed_before : routed_after)))
              << name;
        }
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{committed ? old_name : new_name})
            << left.size() << " folders beside the saves";
        EXPECT_EQ(kept_names(answer), left);
        EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(root)));
      },
      [](std::size_t, const std::string& name) {
        return exchange_step(name) && (name.ends_with(".0") || name == "restore.committed");
      });
  EXPECT_EQ(matrix.stopped, 5u);
}

}  // namespace restore_exfat_test

#endif
