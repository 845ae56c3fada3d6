// The restore's durability order, watched in process through the OS layer's durability hook:
// every file a phase writes passes a barrier while the journal on disk still names the phase
// before, and every destination's folder is flushed after its renames while the journal still
// says "applying", so that "committed" never reaches the disk ahead of the swap it records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "restore_tree.hpp"
#include "support/temp_dir.hpp"

namespace restore_durability_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace rs = kelvo_core::restore;

struct DurabilityEvent {
  std::string what;  // "barrier", "folder" or the name of a kill point
  fs::path path;
  std::string journal_state;  // of the journal on disk when a flush began
};

std::vector<DurabilityEvent>* g_events = nullptr;
fs::path g_journal;

std::string durability_journal_state() {
  auto journal = kelvo_base::fsutil::load_json_object(g_journal);
  if (!journal) return "none";
  const kelvo_base::JsonValue* state = journal->find("state");
  return state && state->as_string() ? *state->as_string() : "none";
}

void durability_record(os::DurabilityCall call, const fs::path& path) {
  g_events->push_back(
      {call == os::DurabilityCall::Barrier ? "barrier" : "folder", path, durability_journal_state()});
}

void durability_point(std::string_view point) { g_events->push_back({std::string(point), {}, {}}); }

class RestoreDurability : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir;
  fs::path root = dir.path();
  std::vector<DurabilityEvent> events;

  void SetUp() override {
    g_events = &events;
    os::set_durability_hook(&durability_record);
    kelvo_base::kill_point::set_hook(&durability_point);
  }
  void TearDown() override {
    os::set_durability_hook(nullptr);
    kelvo_base::kill_point::set_hook(nullptr);
    g_events = nullptr;
  }

  // The state of the journal when `path` passed a barrier; empty when it never did.
  std::string barrier_state(const fs::path& path) const {
    for (const auto& e : events)
      if (e.what == "barrier" && e.path == path) return e.journal_state;
    return {};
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
      EXPECT_EQ(barrier_state(copy), "prepared") << os::path_to_utf8(copy);
    }
    // Every staged file, carried over or taken from the backup, before "applying" is written.
    const fs::path fresh = rs::sibling(group.destination, id, "new");
    std::vector<std::string> staged;
    for (const auto& [key, incoming] : group.incoming) staged.push_back(key);
    if (group.mode == rs::Mode::Overlay) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) staged.push_back(key);
    }
    for (const std::string& key : staged) {
      const fs::path file = *rs::join_relative(fresh, key);
      EXPECT_EQ(barrier_state(file), "staging") << os::path_to_utf8(file);
    }
    // The destination's folder, after the group's renames and before "committed".
    const std::size_t moved_in = position_of("restore.moved_in." + std::to_string(g));
    ASSERT_LT(moved_in, events.size());
    bool flushed = false;
    for (std::size_t i = moved_in; i < events.size() && !flushed; ++i)
      flushed = events[i].what == "folder" && events[i].path == group.destination.parent_path() &&
                events[i].journal_state == "applying";
    EXPECT_TRUE(flushed) << "no flush of " << os::path_to_utf8(group.destination.parent_path());
  }
}

}  // namespace restore_durability_test
