// The restore's durability order, watched in process at the OS layer's flush system calls:
// every file a phase writes is put on the disk by a flush made after the phase's last file and
// while the journal on disk still names the phase before, and every destination's folder is
// flushed after its renames while the journal still says "applying", so that "committed" never
// reaches the disk ahead of the swap it records.
// Every state of the journal is a file flushed by itself before the rename that makes it the
// journal, so the state a recovery reads after a power loss is one the restore reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "restore_tree.hpp"
#include "support/flush_calls.hpp"
#include "support/temp_dir.hpp"

namespace restore_durability_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace rs = kelvo_core::restore;

struct DurabilityEvent {
  std::string what;  // "flush" or the name of a kill point
  kelvo_test::FlushCall flush{};
  std::string journal_state;  // of the journal on disk when a flush was made
  std::optional<kelvo_base::os::FileIdentity> journal;  // the file at the journal's name then
};

std::vector<DurabilityEvent>* g_events = nullptr;
fs::path g_journal;

std::optional<kelvo_base::os::FileIdentity> durability_journal_file() {
  auto identity = kelvo_base::os::identity_nofollow(g_journal);
  return identity ? std::optional<kelvo_base::os::FileIdentity>(*identity) : std::nullopt;
}

std::string durability_journal_state() {
  auto journal = kelvo_base::fsutil::load_json_object(g_journal);
  if (!journal) return "none";
  const kelvo_base::JsonValue* state = journal->find("state");
  return state && state->as_string() ? *state->as_string() : "none";
}

void durability_point(std::string_view point) {
  g_events->push_back({std::string(point), {}, durability_journal_state(), durability_journal_file()});
}

class RestoreDurability : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir;
  fs::path root = dir.path();
  std::vector<DurabilityEvent> events;
  std::optional<kelvo_test::FlushCalls> flushes;

  void SetUp() override {
    g_events = &events;
    flushes.emplace([](const kelvo_test::FlushCall& call) {
      g_events->push_back({"flush", call, durability_journal_state(), durability_journal_file()});
    });
    kelvo_base::kill_point::set_hook(&durability_point);
  }
  void TearDown() override {
    flushes.reset();
    kelvo_base::kill_point::set_hook(nullptr);
    g_events = nullptr;
  }

  // Whether a flush from position `from` on put `path` on the disk while the journal on disk
  // said `state`.
  bool flushed(const fs::path& path, std::size_t from, std::string_view state) const {
    const auto identity = os::identity_nofollow(path);
    if (!identity) return false;
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].what == "flush" && kelvo_test::covers(events[i].flush, *identity) &&
          events[i].journal_state == state)
        return true;
    return false;
  }
  // The position after the last kill point named `name`.<i>, such as the last file of a phase.
  std::size_t after_last(const std::string& name) const {
    std::size_t after = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string& what = events[i].what;
      if (what.size() > name.size() + 1 && what.starts_with(name + ".") &&
          what.find_first_not_of("0123456789", name.size() + 1) == std::string::npos)
        after = i + 1;
    }
    return after;
  }
  std::size_t position_of(const std::string& what) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].what == what) return i;
    return events.size();
  }
};

TEST_F(RestoreDurability, EveryPhaseIsFlushedBeforeTheJournalSaysItIsDone) {
  restore_tree::prepare(root);
  const rs::RestorePlan plan = restore_tree::plan(root);
  const std::string id = kelvo_core::backup::stamp(restore_tree::start_time());
  const fs::path folder = restore_tree::data_root(root) / "backups" / ("restore-" + id);
  g_journal = folder / "journal.json";
  auto done = rs::run_journaled(plan, restore_tree::start_time(), {}, kelvo_base::CancelToken());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->journal, g_journal);

  const std::size_t snapshots_written = after_last("restore.snapshot");
  const std::size_t staged_written = after_last("restore.stage");
  ASSERT_GT(snapshots_written, 0u);
  ASSERT_GT(staged_written, snapshots_written);
  const bool folders_flush = os::host_family() != os::HostFamily::Windows;  // NTFS journals its entries
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const rs::Group& group = plan.groups[g];
    SCOPED_TRACE(group.name);
    // The snapshot of every file the restore replaces or removes, before "staging" is written.
    std::vector<std::string> snapshotted = group.replaced;
    snapshotted.insert(snapshotted.end(), group.removed.begin(), group.removed.end());
    for (const std::string& key : snapshotted) {
      const fs::path copy = group.kind == kelvo_core::backup::UnitKind::File
                                ? folder / "snapshot" / group.name
                                : *rs::join_relative(folder / "snapshot" / group.name, key);
      EXPECT_TRUE(flushed(copy, snapshots_written, "prepared")) << os::path_to_utf8(copy);
    }
    // Every staged file, carried over or taken from the backup, before "applying" is written;
    // the swap has since moved it to the destination.
    std::vector<std::string> staged;
    for (const auto& [key, incoming] : group.incoming) staged.push_back(key);
    if (group.mode == rs::Mode::Overlay) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) staged.push_back(key);
    }
    for (const std::string& key : staged) {
      const fs::path file = *rs::join_relative(group.destination, key);
      EXPECT_TRUE(flushed(file, staged_written, "staging")) << os::path_to_utf8(file);
    }
    // The destination's folder, after the group's renames and before "committed".
    const std::size_t moved_in = position_of("restore.moved_in." + std::to_string(g));
    ASSERT_LT(moved_in, events.size());
    if (folders_flush) {
      EXPECT_TRUE(flushed(group.destination.parent_path(), moved_in, "applying"))
          << "no flush of " << os::path_to_utf8(group.destination.parent_path());
    }
  }
}

TEST_F(RestoreDurability, EveryJournalStateIsFlushedByItselfBeforeItBecomesTheJournal) {
  restore_tree::prepare(root);
  const rs::RestorePlan plan = restore_tree::plan(root);
  g_journal = restore_tree::data_root(root) / "backups" /
              ("restore-" + kelvo_core::backup::stamp(restore_tree::start_time())) / "journal.json";
  auto done = rs::run_journaled(plan, restore_tree::start_time(), {}, kelvo_base::CancelToken());
  ASSERT_TRUE(done) << done.error().message;

  // Each journal write is an atomic write, whose rename is followed by this point: the file at
  // the journal's name then is that state's, and it must have had a flush of its own (not only a
  // barrier's flush of the whole volume) while the journal's name still held the state before.
  std::vector<std::string> states;
  std::size_t previous_write = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].what != "renamed-before-folder-flush") continue;
    const std::size_t from = std::exchange(previous_write, i);
    ASSERT_TRUE(events[i].journal.has_value()) << "no journal after the write at event " << i;
    const os::FileIdentity written = *events[i].journal;
    const std::string& state = events[i].journal_state;
    if (states.empty() || states.back() != state) states.push_back(state);
    bool flushed_before = false;
    for (std::size_t f = from; f < i && !flushed_before; ++f)
      flushed_before = events[f].what == "flush" && events[f].flush.call == os::FlushSyscall::File &&
                       events[f].flush.error == 0 && events[f].flush.flushed == written && events[f].journal != written;
    // The first point after the write: where a stop would leave this state for the recovery.
    std::string next = "the end";
    for (std::size_t n = i + 1; n < events.size(); ++n)
      if (events[n].what != "flush") {
        next = events[n].what;
        break;
      }
    EXPECT_TRUE(flushed_before) << "the journal in state \"" << state << "\" (read at " << next
                                << ") was not flushed by itself before it was renamed into place";
  }
  EXPECT_EQ(states, (std::vector<std::string>{"prepared", "staging", "applying", "committed", "complete"}));
}

}  // namespace restore_durability_test
