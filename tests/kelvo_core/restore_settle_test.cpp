// The restore's journal, apply and settlement in one process: the journal a restore leaves,
// failures that roll back, journals whose paths were forged, the snapshot rebuild, and which
// journals count as unfinished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "restore_tree.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"

namespace restore_settle_cases {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace rs = kelvo_core::restore;
namespace kp = kelvo_test::kill_points;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core::inventory::Category;
using restore_tree::Files;

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

JsonObject load(const fs::path& p) {
  auto loaded = kelvo_base::fsutil::load_json_object(p);
  EXPECT_TRUE(loaded) << loaded.error().message;
  return loaded ? *loaded : JsonObject{};
}

std::string text_of(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value && value->as_string() ? *value->as_string() : std::string();
}

void expect_rollback_failure(const kelvo_base::KelvoError& error) {
  EXPECT_EQ(error.kind, ErrorKind::RecoveryRequired) << error.message;
  EXPECT_EQ(error.operation, ErrorOperation::Restore);
  EXPECT_EQ(error.reason, ErrorReason::RollbackFailure);
}

class RestoreSettle : public ::testing::Test {
 protected:
  kp::ScratchDir dir;
  fs::path root = dir / "inst";
  fs::path data = restore_tree::data_root(root);

  void SetUp() override { restore_tree::prepare(root); }

  kelvo_base::Result<rs::JournaledRestore> run(const rs::RestorePlan& plan, const CancelToken& cancel = CancelToken()) {
    return rs::run_journaled(plan, restore_tree::start_time(), {}, cancel);
  }

  // A journal for the folder restore-S with one group, written as a restore writes it.
  fs::path write_journal(const JsonObject& group, const std::string& state = "applying") const {
    return write_journal(JsonArray{group}, state);
  }
  fs::path write_journal(const JsonArray& groups, const std::string& state) const {
    const fs::path journal = data / "backups" / "restore-S" / "journal.json";
    fs::create_directories(journal.parent_path());
    EXPECT_TRUE(kelvo_base::fsutil::atomic_write_bytes(
        journal, kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
                     {"format", "ostrelin_restore_journal_v1"}, {"state", state}, {"groups", groups}})));
    return journal;
  }

  JsonObject group_for(const fs::path& destination, const std::string& status) const {
    return JsonObject{{"name", "save_data"},
                      {"category", "saves"},
                      {"kind", "directory"},
                      {"destination", u8(destination)},
                      {"new", u8(rs::sibling(destination, "S", "new"))},
                      {"old", u8(rs::sibling(destination, "S", "old"))},
                      {"existed", true},
                      {"status", status},
                      {"added", JsonArray{}},
                      {"snapshot", JsonArray{}}};
  }
};

TEST_F(RestoreSettle, ACompletedRestoreLeavesItsJournalAndTheNewContents) {
  const auto plan = restore_tree::plan(root);
  std::vector<std::string> stages;
  std::uint64_t last = 0;
  auto restored = rs::run_journaled(
      plan, restore_tree::start_time(),
      [&](std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) {
        if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
        EXPECT_GE(done, last);
        last = done;
        EXPECT_EQ(total, plan.required_bytes());
      },
      CancelToken());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(stages, (std::vector<std::string>{"snapshot", "staging"}));
  EXPECT_EQ(last, plan.required_bytes());
  EXPECT_EQ(restored->folder.filename(), "restore-" + kelvo_core::backup::stamp(restore_tree::start_time()));
  Files now;
  for (const auto& [path, bytes] : kp::tree(data))
    if (!path.starts_with("backups")) now[path] = bytes;
  EXPECT_EQ(now, restore_tree::with_folders(restore_tree::after()));

  const JsonObject journal = load(restored->journal);
  EXPECT_EQ(text_of(journal, "state"), "complete");
  const JsonArray& groups = *journal.find("groups")->as_array();
  ASSERT_EQ(groups.size(), 6u);
  const JsonObject& saves = *groups[0].as_object();
  EXPECT_EQ(text_of(saves, "status"), "finished");
  // The snapshot holds what was replaced and removed, each proven by its digest.
  const JsonArray& snapshot = *saves.find("snapshot")->as_array();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(text_of(*snapshot[1].as_object(), "path"), "slot1/gone.sav");
  EXPECT_EQ(text_of(*snapshot[1].as_object(), "sha256"), kelvo_base::hashing::sha256_hex(std::string("gone")));
  EXPECT_EQ(kelvo_test::read_file(restored->folder / "snapshot" / "save_data" / "slot1" / "gone.sav"), "gone");
  EXPECT_EQ(kelvo_test::read_file(restored->folder / "snapshot" / "game_language"), "lang old");
  JsonArray categories;
  for (const char* c : {"saves", "save_states", "settings", "textures", "enhancements"})
    categories.push_back(JsonObject{{"category", c}, {"status", "committed"}});
  EXPECT_EQ(*journal.find("categories"), JsonValue(categories));

  // A second restore in the same second takes the next folder name.
  auto second = run(restore_tree::plan(root));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->folder.filename(), "restore-" + kelvo_core::backup::stamp(restore_tree::start_time()) + "-2");
  EXPECT_FALSE(rs::pending_restore(data));
}

// A group outside the five exchanged categories would be staged and never placed: the apply
// fails, and the settlement leaves nothing of it behind.
TEST_F(RestoreSettle, AGroupOfAnotherCategoryFailsAndRollsBack) {
  for (Category category : {Category::Generated, Category::Logs, Category::State}) {
    SCOPED_TRACE(std::string(kelvo_core::inventory::code(category)));
    restore_tree::prepare(root);
    auto plan = restore_tree::plan(root);
    plan.groups[5].category = category;
    auto restored = run(plan);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().operation, ErrorOperation::Restore);
    Files now;
    for (const auto& [path, bytes] : kp::tree(data))
      if (!path.starts_with("backups")) now[path] = bytes;
    EXPECT_EQ(now, restore_tree::with_folders(restore_tree::before()));
    EXPECT_FALSE(rs::pending_restore(data));
  }
}

// Also with the save folder routed out of the data root: the staged sibling beside it is the
// restore's own by the identity recorded before the staging, and goes with the others.
TEST_F(RestoreSettle, CancellingDuringStagingRemovesEveryNewSibling) {
  for (const bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "routed saves" : "saves in the data root");
    restore_tree::prepare(root, routed);
    auto plan = restore_tree::plan(root, restore_tree::units(), routed);
    // Whatever lies at a "new" sibling name already is not the restore's: it takes the next
    // id, and the thing stays as it is.
    const std::string stamp = kelvo_core::backup::stamp(restore_tree::start_time());
    const std::string id = stamp + "-2";
    restore_tree::write_at(rs::sibling(data / "mods", stamp, "new") / "stale.bin", "stale");
    CancelToken cancel;
    std::size_t calls = 0;
    auto restored = rs::run_journaled(
        plan, restore_tree::start_time(),
        [&](std::string_view stage, std::uint64_t, std::optional<std::uint64_t>) {
          if (stage == "staging" && ++calls == 3) cancel.cancel();
        },
        cancel);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, ErrorKind::Cancelled) << restored.error().message;
    Files now, expected;
    for (const auto& [path, bytes] : kp::tree(data))
      if (!path.starts_with("backups")) now[path] = bytes;
    for (const auto& [path, bytes] : restore_tree::before())
      if (!routed || !path.starts_with("saves/")) expected[path] = bytes;
    expected["mods.restore-" + stamp + ".new/stale.bin"] = "stale";
    EXPECT_EQ(now, restore_tree::with_folders(expected));
    if (routed) {
      Files saves;
      for (const auto& [path, bytes] : restore_tree::before())
        if (path.starts_with("saves/")) saves[path] = bytes;
      EXPECT_EQ(kp::tree(restore_tree::routed_saves(root).parent_path()), restore_tree::with_folders(saves));
    }
    const JsonObject journal = load(data / "backups" / ("restore-" + id) / "journal.json");
    EXPECT_EQ(text_of(journal, "state"), "rolled_back");
    EXPECT_FALSE(text_of(journal, "settled").empty());
  }
}

namespace {

// What a test plants at a kill point of an in-process restore.
std::function<void(std::string_view)>* g_restore_settle_point = nullptr;
void restore_settle_point(std::string_view point) {
  if (g_restore_settle_point) (*g_restore_settle_point)(point);
}

}  // namespace

// Something at one of the restore's own sibling names (a destination's "new" or "old" name for
// this restore's id), planted before the restore starts or while it runs, is never the
// restore's: it is not removed, written through or moved into the destination's place. Planted
// before, the restore takes the next id and succeeds; planted after its id was chosen, the name
// is found taken (the "new" sibling is made only where the name is free, the move aside never
// replaces) and the restore fails and rolls back only what it did. Either way the live files
// are exactly the old or the new ones, the planted thing is as it was, and no restore is left
// pending.
TEST_F(RestoreSettle, ANamePlantedAtARestoreSiblingIsNeverTheRestores) {
  const std::string stamp = kelvo_core::backup::stamp(restore_tree::start_time());
  const fs::path elsewhere = dir / "elsewhere";
  enum class Plant { File, Folder, Link, DanglingLink };
  struct Kind {
    const char* label;
    Plant plant;
  };
  const Kind kinds[] = {{"a file", Plant::File},
                        {"a folder", Plant::Folder},
                        {"a link to a folder elsewhere", Plant::Link},
                        {"a link that leads nowhere", Plant::DanglingLink}};
  const std::string no_links = kelvo_test::make_symlink(dir / "probe", dir / "probe-link");
  // Planted before the restore, the name is what counts: at every sibling name a file and a
  // link that leads nowhere (a name an existence test that follows links would miss). Planted
  // while it runs, each kind at a folder group's "new" name and the file kinds at a file
  // group's; at the "old" names a folder where the first group is moved aside, and a link
  // where a group is moved aside after whole categories were exchanged. A move aside refused by
  // a taken name is tried seven times over 1.6 seconds, so those rows are few.
  struct Row {
    bool during;  // planted after the restore chose its id
    const char* destination;
    const char* suffix;
    Plant plant;
  };
  std::vector<Row> rows;
  for (const char* destination : {"saves", "config", "language.json"})
    for (const char* suffix : {"new", "old"})
      for (const Plant plant : {Plant::File, Plant::DanglingLink}) rows.push_back({false, destination, suffix, plant});
  for (const Kind& kind : kinds) rows.push_back({true, "saves", "new", kind.plant});
  for (const Plant plant : {Plant::File, Plant::Link}) rows.push_back({true, "language.json", "new", plant});
  rows.push_back({true, "saves", "old", Plant::Folder});
  rows.push_back({true, "config", "old", Plant::DanglingLink});
  // No destination there, nothing moved aside: the restore goes through around it.
  rows.push_back({true, "textures/load", "old", Plant::Folder});
  std::function<void(std::string_view)> at_point;
  g_restore_settle_point = &at_point;
  kelvo_base::kill_point::set_hook(&restore_settle_point);
  for (const Row& row : rows) {
    const Kind& kind = *std::find_if(std::begin(kinds), std::end(kinds), [&](const Kind& k) { return k.plant == row.plant; });
    const char* destination = row.destination;
    const char* suffix = row.suffix;
    const bool during = row.during;
    const bool link = kind.plant == Plant::Link || kind.plant == Plant::DanglingLink;
    if (link && !no_links.empty()) continue;
    const std::string name = std::string(destination) + ".restore-" + stamp + "." + suffix;
    SCOPED_TRACE(std::string(during ? "planted while the restore runs: " : "planted before the restore: ") +
                 kind.label + " at " + name);
    restore_tree::prepare(root);
    kelvo_test::remove_all(elsewhere);
    restore_tree::write_at(elsewhere / "theirs.txt", "someone else's");
    const fs::path planted = data / name;
    const auto plant = [&] {
      switch (kind.plant) {
        case Plant::File: restore_tree::write_at(planted, "planted"); break;
        case Plant::Folder: restore_tree::write_at(planted / "a.sav", "planted"); break;
        case Plant::Link: ASSERT_EQ(kelvo_test::make_symlink(elsewhere, planted), ""); break;
        case Plant::DanglingLink: ASSERT_EQ(kelvo_test::make_symlink(dir / "nowhere", planted), ""); break;
      }
    };
    // The "new" siblings are made before the journal write that starts the staging, and
    // the first destination is moved aside after it.
    const std::string plant_point = std::string(suffix) == "new" ? "restore.snapshot-flushed" : "restore.staging";
    at_point = [&](std::string_view point) {
      if (during && point == plant_point) plant();
    };
    if (!during) plant();
    const auto plan = restore_tree::plan(root);
    auto restored = run(plan);
    at_point = {};
    const bool fails = during && std::string_view(destination) != "textures/load";
    if (fails) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().operation, ErrorOperation::Restore);
      EXPECT_NE(restored.error().message.find(u8(planted)), std::string::npos) << restored.error().message;
    } else {
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(restored->folder.filename(), "restore-" + stamp + (during ? "" : "-2"));
    }
    Files now;
    for (const auto& [path, bytes] : kp::tree(data))
      if (!path.starts_with("backups") && !path.starts_with(name)) now[path] = bytes;
    EXPECT_EQ(now, restore_tree::with_folders(fails ? restore_tree::before() : restore_tree::after()));
    // The planted thing, as it was.
    switch (kind.plant) {
      case Plant::File: EXPECT_EQ(kelvo_test::read_file(planted), "planted"); break;
      case Plant::Folder: EXPECT_EQ(kp::tree(planted), (Files{{"a.sav", "planted"}})); break;
      case Plant::Link:
      case Plant::DanglingLink: {
        const auto target = os::link_target(planted);
        ASSERT_TRUE(target);
        EXPECT_EQ(*target, kind.plant == Plant::Link ? elsewhere : dir / "nowhere");
        break;
      }
    }
    EXPECT_EQ(kp::tree(elsewhere), (Files{{"theirs.txt", "someone else's"}}));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_FALSE(rs::pending_restore(data));
    auto recovered = rs::recover_pending(root / "act", data, CancelToken());
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_FALSE(recovered->has_value());
  }
  kelvo_base::kill_point::set_hook(nullptr);
  g_restore_settle_point = nullptr;
}

// The settlement moves and deletes only what the restore of its own folder wrote, in the
// installation's own folders; a journal that names other paths is refused before anything is
// touched, inside the installation or outside it.
TEST_F(RestoreSettle, ForgedJournalPathsAreRefusedAndTouchNothing) {
  const fs::path saves = data / "saves";
  const fs::path outside = dir / "outside";
  restore_tree::write_at(outside / "saves" / "keep.sav", "keep");
  restore_tree::write_at(outside / "other" / "x.bin", "x");
  // A planted "old" sibling that an undo would move into the outside folder's place.
  restore_tree::write_at(rs::sibling(outside / "saves", "S", "old") / "planted.sav", "planted");
  const std::string linked_folder = kelvo_test::make_symlink(outside / "saves", data / "linked");
  const std::string linked_parent = kelvo_test::make_symlink(outside, data / "through");
  // The destination named, with its siblings, as a restore would name them; the undo of a group
  // whose destination did not exist removes it.
  auto at = [](const fs::path& destination) {
    return [destination](JsonObject& g) {
      g["destination"] = u8(destination);
      g["new"] = u8(rs::sibling(destination, "S", "new"));
      g["old"] = u8(rs::sibling(destination, "S", "old"));
      g["existed"] = false;
    };
  };
  struct Case {
    const char* label;
    std::function<void(JsonObject&)> forge;
    std::string skip = {};  // why the case cannot run here
  };
  const std::vector<Case> cases = {
      {"destination outside the installation", at(outside / "saves")},
      {"destination climbing out of the data root", at(data / ".." / ".." / "outside" / "saves")},
      {"destination is a link to a folder outside", at(data / "linked"), linked_folder},
      {"destination below a link to a folder outside", at(data / "through" / "saves"), linked_parent},
      {"new elsewhere", [&](JsonObject& g) { g["new"] = u8(data / "mods"); }},
      {"old elsewhere", [&](JsonObject& g) { g["old"] = u8(data / "language.json"); }},
      {"siblings of another restore",
       [&](JsonObject& g) {
         g["new"] = u8(rs::sibling(saves, "T", "new"));
         g["old"] = u8(rs::sibling(saves, "T", "old"));
       }},
      {"destination holds the data root",
       [&](JsonObject& g) {
         g["destination"] = u8(data);
         g["new"] = u8(rs::sibling(data, "S", "new"));
         g["old"] = u8(rs::sibling(data, "S", "old"));
       }},
      {"relative destination",
       [&](JsonObject& g) {
         g["destination"] = "saves";
         g["new"] = u8(rs::sibling("saves", "S", "new"));
         g["old"] = u8(rs::sibling("saves", "S", "old"));
       }},
  };
  const std::string outside_digest = kp::tree_sha256(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.label << ": " << c.skip << "\n";
      continue;
    }
    JsonObject group = group_for(saves, "swapped");
    c.forge(group);
    const fs::path journal = write_journal(group);
    const auto before = kp::tree(root);
    auto settled = rs::settle(journal, CancelToken(), restore_tree::bounds(root));
    ASSERT_FALSE(settled);
    expect_rollback_failure(settled.error());
    EXPECT_EQ(kp::tree(root), before);
    EXPECT_EQ(kp::tree_sha256(outside), outside_digest);
    EXPECT_EQ(rs::pending_restore(data), journal);
  }
  // A destination that holds a root the caller names is refused as well.
  const fs::path package = data / "saves" / "package";
  auto settled = rs::settle(write_journal(group_for(saves, "swapped")), CancelToken(), rs::SettleBounds{{data, package}, {}});
  ASSERT_FALSE(settled);
  expect_rollback_failure(settled.error());
}

// A save folder routed out of the roots is changed only on the proof of the identities the
// exchange recorded. Where they name another folder (a forged journal) or the folder was
// replaced after the stop, nothing is removed: the exchange's renames are reversed, and what
// stays unproven keeps its journal name and is named in the answer.
// Each row runs on a volume whose file numbers last and on one that hands them out per mount
// (FAT, exFAT), as the seam says. An identity that does not match proves, where numbers last,
// that the journal is not this restore's: those rows are refused there and nothing changes;
// where numbers do not last, the exchange's renames are reversed and the rest kept and named.
TEST_F(RestoreSettle, AnOutsideFolderChangesOnlyOnTheProofOfItsIdentities) {
  const fs::path routed = dir / "routed" / "saves";
  const fs::path fresh = rs::sibling(routed, "S", "new");
  const fs::path old = rs::sibling(routed, "S", "old");
  rs::SettleBounds bounds = restore_tree::bounds(root);
  bounds.locations.push_back(routed);
  const std::string other = *rs::identity_text(data / "mods");
  auto identity = [](const fs::path& p) { return *rs::identity_text(p); };
  struct Row {
    const char* label;
    const char* state;
    const char* status;
    bool existed;
    Files before;  // below dir/routed
    // Fills the group's identities; may change the disk after they were read.
    std::function<void(JsonObject&)> identities;
    const char* outcome;  // none: refused, and nothing changes
    Files after;
    std::vector<fs::path> kept;
    bool disproven = false;  // refused where file numbers last: an identity says "not ours"
    // Where numbers last the identities prove what they name, but a journal from before marks
    // may not remove or rebuild a folder outside the installation on numbers alone: refused.
    // Where they do not last a match proves nothing: what the row leaves there instead.
    bool numbers_only = false;
    Files per_mount_after = {};
    std::vector<fs::path> per_mount_kept = {};
  };
  const std::string d = "saves/a.sav", n = "saves.restore-S.new/a.sav", o = "saves.restore-S.old/a.sav";
  const std::vector<Row> rows = {
      {"moved in, identity of another folder", "applying", "swapped", false, {{d, "new"}},
       [&](JsonObject& g) { g["new_identity"] = other; }, "rolled_back", {{n, "new"}}, {fresh}, true},
      {"moved aside, identities of another folder", "applying", "swapped", true, {{d, "new"}, {o, "old"}},
       [&](JsonObject& g) {
         g["new_identity"] = other;
         g["old_identity"] = other;
       },
       "rolled_back", {{d, "old"}, {n, "new"}}, {fresh}, true},
      {"moved aside, the destination replaced after the stop", "applying", "swapped", true, {{d, "new"}, {o, "old"}},
       [&](JsonObject& g) {
         g["new_identity"] = identity(routed);
         g["old_identity"] = identity(old);
         fs::copy(routed, dir / "routed" / "copy", fs::copy_options::recursive);
         kelvo_test::remove_all(routed);
         fs::rename(dir / "routed" / "copy", routed);
       },
       "rolled_back", {{d, "old"}, {n, "new"}}, {fresh}, true},
      {"moved aside, proven", "applying", "swapped", true, {{d, "new"}, {o, "old"}},
       [&](JsonObject& g) {
         g["new_identity"] = identity(routed);
         g["old_identity"] = identity(old);
       },
       "rolled_back", {{d, "old"}}, {}, false, true, {{d, "old"}, {n, "new"}}, {fresh}},
      {"staged, new sibling of another identity", "applying", "staged", true, {{d, "old"}, {n, "new"}},
       [&](JsonObject& g) { g["new_identity"] = other; }, "rolled_back", {{d, "old"}, {n, "new"}}, {fresh}, true},
      {"staged, proven", "staging", "pending", true, {{d, "old"}, {n, "new"}},
       [&](JsonObject& g) { g["new_identity"] = identity(fresh); }, "rolled_back", {{d, "old"}}, {}, false, false,
       {{d, "old"}, {n, "new"}}, {fresh}},
      {"both siblings gone, destination unproven", "applying", "swapped", true, {{d, "new"}},
       [&](JsonObject& g) { g["new_identity"] = other; }, "rolled_back", {{d, "new"}}, {routed}, true},
      {"committed, old of another identity", "committed", "swapped", true, {{d, "new"}, {o, "old"}},
       [&](JsonObject& g) { g["old_identity"] = other; }, "complete", {{d, "new"}, {o, "old"}}, {old}, true},
      {"committed, proven", "committed", "swapped", true, {{d, "new"}, {o, "old"}},
       [&](JsonObject& g) { g["old_identity"] = identity(old); }, "complete", {{d, "new"}}, {}, false, false,
       {{d, "new"}, {o, "old"}}, {old}},
      {"old beside a missing destination, identities of another folder", "applying", "swapped", true, {{o, "planted"}},
       [&](JsonObject& g) {
         g["new_identity"] = other;
         g["old_identity"] = other;
       },
       "rolled_back", {{d, "planted"}}, {}, true},
      {"neither renamed, the destination of another identity", "applying", "swapping", true, {{d, "old"}, {n, "new"}},
       [&](JsonObject& g) {
         g["new_identity"] = identity(fresh);
         g["old_identity"] = other;
       },
       "rolled_back", {{d, "old"}}, {}, true, false, {{d, "old"}, {n, "new"}}, {fresh}},
      {"old beside a missing destination, no identities", "applying", "swapped", true, {{o, "planted"}},
       [](JsonObject&) {}, nullptr, {{o, "planted"}}, {}},
  };
  for (const auto numbers : {os::FileNumbers::Lasting, os::FileNumbers::PerMount})
  for (const Row& row : rows) {
    const bool lasting = numbers == os::FileNumbers::Lasting;
    SCOPED_TRACE(std::string(row.label) + (lasting ? ", numbers last" : ", numbers per mount"));
    kelvo_test::remove_all(dir / "routed");
    fs::create_directories(dir / "routed");
    restore_tree::write_files(dir / "routed", row.before);
    JsonObject group = group_for(routed, row.status);
    group["existed"] = row.existed;
    row.identities(group);
    const auto outside = kp::tree(dir / "routed");
    const fs::path journal = write_journal(JsonArray{group}, row.state);
    const auto inside = kp::tree(root);
    const auto previous = rs::set_identity_reader({nullptr, numbers});
    auto settled = rs::settle(journal, CancelToken(), bounds);
    rs::set_identity_reader(previous);
    if (lasting && row.disproven) {
      if (settled) {
        ADD_FAILURE() << "settled as " << text_of(*settled->as_object(), "outcome") << " instead of refused";
        continue;
      }
      expect_rollback_failure(settled.error());
      EXPECT_EQ(settled.error().message,
          "The restore journal names paths that its restore did not write (" + u8(routed) + ")");
      EXPECT_EQ(kp::tree(dir / "routed"), outside);
      EXPECT_EQ(kp::tree(root), inside);
      continue;
    }
    if (lasting && row.numbers_only) {
      ASSERT_FALSE(settled);
      expect_rollback_failure(settled.error());
      EXPECT_NE(settled.error().message.find("was written by an earlier version"), std::string::npos)
          << settled.error().message;
      EXPECT_EQ(kp::tree(dir / "routed"), outside);
      EXPECT_EQ(kp::tree(root), inside);
      continue;
    }
    const bool per_mount_differs = !lasting && !row.per_mount_after.empty();
    EXPECT_EQ(kp::tree(dir / "routed"), restore_tree::with_folders(per_mount_differs ? row.per_mount_after : row.after));
    if (row.outcome == nullptr) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().message,
          "The restore journal names paths that its restore did not write (" + u8(routed) + ")");
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(text_of(*settled->as_object(), "outcome"), row.outcome);
    JsonArray kept;
    for (const fs::path& path : per_mount_differs ? row.per_mount_kept : row.kept) kept.push_back(u8(path));
    const JsonValue* named = settled->as_object()->find("kept");
    EXPECT_EQ(named ? *named : JsonValue(JsonArray{}), JsonValue(kept));
    Files inside_after = kp::tree(root);
    inside_after.erase("data/backups/restore-S/journal.json");
    Files inside_before = inside;
    inside_before.erase("data/backups/restore-S/journal.json");
    EXPECT_EQ(inside_after, inside_before);
  }
}

// An identity is a volume number and a file number. A journal from before marks names what it
// moved by identities alone: recorded under one other volume number they are what another drive
// made the same way shows as well as a remount, so the settlement refuses rather than remove the
// folder on them; identities of two volumes, or a file number that differs, prove the journal
// is not this restore's. Where numbers are handed out per mount a file number that matches
// proves nothing, and the exchange's renames are reversed with the rest kept and named.
TEST_F(RestoreSettle, IdentitiesRecordedUnderAnotherVolumeNumberNeverRemoveAFolderOfAJournalWithoutMarks) {
  const fs::path routed = dir / "routed" / "saves";
  const fs::path old = rs::sibling(routed, "S", "old");
  const fs::path fresh = rs::sibling(routed, "S", "new");
  rs::SettleBounds bounds = restore_tree::bounds(root);
  bounds.locations.push_back(routed);
  // The identity of `path` with its volume number moved by `volume` and its file number by
  // `index`.
  const auto recorded = [](const fs::path& path, std::uint64_t volume, std::uint64_t index) {
    const auto identity = os::identity_nofollow(path);
    EXPECT_TRUE(identity);
    char text[40];
    std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(identity->volume ^ volume),
                  static_cast<unsigned long long>(identity->index + index));
    return std::string(text);
  };
  struct Row {
    const char* label;
    os::FileNumbers numbers;
    std::uint64_t new_volume, old_volume, old_index;  // what the identities were recorded under
    bool settles;
  };
  const Row rows[] = {
      {"both under another volume number", os::FileNumbers::Lasting, 0x100, 0x100, 0, false},
      {"under two other volume numbers", os::FileNumbers::Lasting, 0x100, 0x200, 0, false},
      {"under another volume number, another file number", os::FileNumbers::Lasting, 0x100, 0x100, 1, false},
      {"both under another volume number, numbers per mount", os::FileNumbers::PerMount, 0x100, 0x100, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    kelvo_test::remove_all(dir / "routed");
    // Stopped after the exchange moved the saves aside and the backup's in.
    restore_tree::write_at(routed / "a.sav", "new");
    restore_tree::write_at(old / "a.sav", "old");
    JsonObject group = group_for(routed, "swapped");
    group["new_identity"] = recorded(routed, row.new_volume, 0);
    group["old_identity"] = recorded(old, row.old_volume, row.old_index);
    const fs::path journal = write_journal(group);
    const auto before = kp::tree(dir / "routed");
    const auto previous = rs::set_identity_reader({nullptr, row.numbers});
    auto settled = rs::settle(journal, CancelToken(), bounds);
    rs::set_identity_reader(previous);
    if (!row.settles) {
      ASSERT_FALSE(settled);
      // Matching numbers under another volume number are what another drive made the same way
      // shows: a journal from before marks is refused rather than believed.
      if (row.old_volume == row.new_volume && row.old_index == 0) {
        EXPECT_NE(settled.error().message.find("was written by an earlier version"), std::string::npos)
            << settled.error().message;
      } else {
        EXPECT_EQ(settled.error().message,
                  "The restore journal names paths that its restore did not write (" + u8(routed) + ")");
      }
      EXPECT_EQ(kp::tree(dir / "routed"), before);
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(text_of(*settled->as_object(), "outcome"), "rolled_back");
    const JsonValue* kept = settled->as_object()->find("kept");
    if (row.numbers == os::FileNumbers::Lasting) {
      // Proven: the backup's files went, nothing is kept aside.
      EXPECT_EQ(kept, nullptr);
      EXPECT_EQ(kp::tree(dir / "routed"), (Files{{"saves", "<folder>"}, {"saves/a.sav", "old"}}));
    } else {
      // Unproven: the exchange's renames reversed, the backup's files kept under the "new" name.
      EXPECT_EQ(kept ? *kept : JsonValue(), JsonValue(JsonArray{u8(fresh)}));
      EXPECT_EQ(kp::tree(dir / "routed"), (Files{{"saves", "<folder>"},
                                                 {"saves/a.sav", "old"},
                                                 {"saves.restore-S.new", "<folder>"},
                                                 {"saves.restore-S.new/a.sav", "new"}}));
    }
  }
}

// In the installation's own folders too, a rollback moves back and removes only what its
// restore made or moved, as far as the identities it recorded tell: a sibling name that holds
// something else keeps it (named when it sits at the "new" name, where a stop could have left
// the restore's own), and so does a destination the exchange never moved.
TEST_F(RestoreSettle, ARollbackInTheDataRootUndoesOnlyWhatItsRestoreDid) {
  const fs::path saves = data / "saves";
  const fs::path fresh = rs::sibling(saves, "S", "new");
  const fs::path old = rs::sibling(saves, "S", "old");
  const std::string other = *rs::identity_text(data / "mods");
  const auto identity = [](const fs::path& p) { return *rs::identity_text(p); };
  const std::string d = "saves/slot1/a.sav", n = "saves.restore-S.new/a.sav", o = "saves.restore-S.old/a.sav";
  struct Row {
    const char* label;
    const char* state;
    const char* status;
    bool existed;
    Files before;  // the save folder and its siblings, below the data root
    std::function<void(JsonObject&)> identities;
    const char* outcome;
    Files after;
    std::vector<fs::path> kept;
    os::FileNumbers numbers = os::FileNumbers::Lasting;
  };
  const std::vector<Row> rows = {
      {"staged, the new name of another identity", "applying", "staged", true, {{d, "old a"}, {n, "theirs"}},
       [&](JsonObject& g) { g["new_identity"] = other; }, "rolled_back", {{d, "old a"}, {n, "theirs"}}, {fresh}},
      {"staged, proven", "applying", "staged", true, {{d, "old a"}, {n, "new"}},
       [&](JsonObject& g) { g["new_identity"] = identity(fresh); }, "rolled_back", {{d, "old a"}}, {}},
      {"stopped before its identities were written", "prepared", "pending", true, {{d, "old a"}, {n, "theirs"}},
       [](JsonObject&) {}, "rolled_back", {{d, "old a"}, {n, "theirs"}}, {fresh}},
      {"a journal from before such records, staged", "applying", "staged", true, {{d, "old a"}, {n, "new"}},
       [](JsonObject&) {}, "rolled_back", {{d, "old a"}}, {}},
      {"the move aside refused, the old name another's", "applying", "swapping", true,
       {{d, "old a"}, {n, "new"}, {o, "theirs"}},
       [&](JsonObject& g) {
         g["new_identity"] = identity(fresh);
         g["old_identity"] = identity(saves);
       },
       "rolled_back", {{d, "old a"}, {o, "theirs"}}, {}},
      {"moved aside, proven", "applying", "swapping", true, {{n, "new"}, {o, "old a"}},
       [&](JsonObject& g) {
         g["new_identity"] = identity(fresh);
         g["old_identity"] = identity(old);
       },
       "rolled_back", {{"saves/a.sav", "old a"}}, {}},
      {"the move in refused, the destination another's", "applying", "swapping", false, {{d, "theirs"}, {n, "new"}},
       [&](JsonObject& g) { g["new_identity"] = identity(fresh); }, "rolled_back", {{d, "theirs"}}, {}},
      // Where numbers are handed out per mount the identities prove nothing after a remount;
      // the "new" sibling still there says nothing moved in.
      {"the move in refused, the destination another's, numbers per mount", "applying", "swapping", false,
       {{d, "theirs"}, {n, "new"}}, [&](JsonObject& g) { g["new_identity"] = identity(fresh); }, "rolled_back",
       {{d, "theirs"}}, {}, os::FileNumbers::PerMount},
      {"committed, nothing moved aside", "committed", "swapped", false, {{d, "new"}, {o, "theirs"}},
       [&](JsonObject& g) { g["new_identity"] = identity(saves); }, "complete", {{d, "new"}, {o, "theirs"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const char* name : {"saves", "saves.restore-S.new", "saves.restore-S.old"}) kelvo_test::remove_all(data / name);
    restore_tree::write_files(data, row.before);
    JsonObject group = group_for(saves, row.status);
    group["existed"] = row.existed;
    row.identities(group);
    const fs::path journal = write_journal(JsonArray{group}, row.state);
    const auto previous = rs::set_identity_reader({nullptr, row.numbers});
    auto settled = rs::settle(journal, CancelToken(), restore_tree::bounds(root));
    rs::set_identity_reader(previous);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(text_of(*settled->as_object(), "outcome"), row.outcome);
    JsonArray kept;
    for (const fs::path& path : row.kept) kept.push_back(u8(path));
    const JsonValue* named = settled->as_object()->find("kept");
    EXPECT_EQ(named ? *named : JsonValue(JsonArray{}), JsonValue(kept));
    Files now;
    for (const auto& [path, bytes] : kp::tree(data))
      if (path.starts_with("saves")) now[path] = bytes;
    EXPECT_EQ(now, restore_tree::with_folders(row.after));
  }
}

// Where a volume refuses the no-replace flag a file is moved by a hard link to its new name and
// an unlink of the old one (NFS, whose numbers last): a stop between the two, in the exchange's
// move aside or in the settlement's own move back, leaves the old file under both names. The
// recovery puts it back once and removes the second name, on every volume. (Where numbers are
// handed out per mount this journal, from before marks, cannot prove its "new" sibling, which
// stays, named.)
TEST_F(RestoreSettle, AFileLeftUnderBothNamesByAStoppedMoveIsPutBack) {
  const fs::path routed = dir / "routed" / "Ostrelin.json";
  const fs::path fresh = rs::sibling(routed, "S", "new");
  const fs::path old = rs::sibling(routed, "S", "old");
  rs::SettleBounds bounds = restore_tree::bounds(root);
  bounds.locations.push_back(routed);
  for (const auto numbers : {os::FileNumbers::Lasting, os::FileNumbers::PerMount}) {
    for (const char* status : {"swapping", "swapped"}) {
      SCOPED_TRACE(std::string(status) + (numbers == os::FileNumbers::Lasting ? ", numbers last" : ", per mount"));
      kelvo_test::remove_all(dir / "routed");
      restore_tree::write_at(old, "the user's settings");
      ASSERT_TRUE(os::create_hard_link(old, routed));
      restore_tree::write_at(fresh, "the backup's settings");
      JsonObject group{{"name", "runtime_config"},
                       {"category", "settings"},
                       {"kind", "file"},
                       {"destination", u8(routed)},
                       {"new", u8(fresh)},
                       {"old", u8(old)},
                       {"existed", true},
                       {"status", status},
                       {"added", JsonArray{}},
                       {"snapshot", JsonArray{}},
                       {"new_identity", *rs::identity_text(fresh)},
                       {"old_identity", *rs::identity_text(old)}};
      const fs::path journal = write_journal(group);
      const auto previous = rs::set_identity_reader({nullptr, numbers});
      auto settled = rs::settle(journal, CancelToken(), bounds);
      rs::set_identity_reader(previous);
      ASSERT_TRUE(settled) << settled.error().message;
      EXPECT_EQ(text_of(*settled->as_object(), "outcome"), "rolled_back");
      Files expected{{"Ostrelin.json", "the user's settings"}};
      if (numbers == os::FileNumbers::PerMount) expected["Ostrelin.json.restore-S.new"] = "the backup's settings";
      EXPECT_EQ(kp::tree(dir / "routed"), expected);
      kelvo_test::remove_all(data / "backups" / "restore-S");
    }
  }
}

// The undo is all or nothing: a journal one of whose groups is refused changes nothing of the
// others, even of a group undone before it.
TEST_F(RestoreSettle, AJournalWithARefusedGroupChangesNothing) {
  const fs::path routed = dir / "routed" / "saves";
  rs::SettleBounds bounds = restore_tree::bounds(root);
  bounds.locations.push_back(routed);
  restore_tree::write_at(routed / "keep.sav", "keep");
  restore_tree::write_at(rs::sibling(routed, "S", "old") / "planted.sav", "planted");
  restore_tree::write_at(rs::sibling(data / "mods", "S", "old") / "m.bin", "older mod");
  // Undone last to first: the inside group, which would be put back, comes before the routed
  // group, which carries no identity and is refused.
  JsonObject mods = group_for(data / "mods", "swapped");
  mods["name"] = "mods";
  const fs::path journal = write_journal(JsonArray{group_for(routed, "swapped"), mods}, "applying");
  const auto data_before = kp::tree(data);
  const auto routed_before = kp::tree(routed.parent_path());
  auto settled = rs::settle(journal, CancelToken(), bounds);
  ASSERT_FALSE(settled);
  expect_rollback_failure(settled.error());
  EXPECT_EQ(settled.error().message, "The restore journal names paths that its restore did not write (" + u8(routed) + ")");
  EXPECT_EQ(kp::tree(data), data_before);
  EXPECT_EQ(kp::tree(routed.parent_path()), routed_before);
}

// The recovery's answer names what every settlement it ran kept, not only the last one's.
TEST_F(RestoreSettle, TheRecoveryNamesWhatEachOfItsSettlementsKept) {
  const fs::path routed = dir / "routed" / "saves";
  restore_tree::write_at(routed / "keep.sav", "keep");
  std::vector<std::string> kept;
  for (const char* id : {"S", "T"}) {
    JsonObject group = group_for(routed, "staged");
    group["new"] = u8(rs::sibling(routed, id, "new"));
    group["old"] = u8(rs::sibling(routed, id, "old"));
    restore_tree::write_at(rs::sibling(routed, id, "new") / "planted.sav", "planted");
    restore_tree::write_at(data / "backups" / (std::string("restore-") + id) / "journal.json",
                           kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
                               {"format", "ostrelin_restore_journal_v1"}, {"state", "applying"}, {"groups", JsonArray{group}}}));
    kept.push_back(u8(rs::sibling(routed, id, "new")));
  }
  const std::vector<fs::path> locations = {routed};
  auto recovered = rs::recover_pending(root / "act", data, CancelToken(), locations);
  ASSERT_TRUE(recovered) << recovered.error().message;
  ASSERT_TRUE(recovered->has_value());
  // Newest first: restore-T, then restore-S.
  const JsonValue* named = (*recovered)->as_object()->find("kept");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(*named, JsonValue(JsonArray{kept[1], kept[0]}));
}

// A journal of another form stays pending and its recovery fails naming it; one whose bytes are
// no JSON object at all (cut, emptied) can be trusted in nothing, blocks nothing and is kept.
TEST_F(RestoreSettle, ForeignJournalsStayPendingAndFailClearlyWhileUnparsableOnesBlockNothing) {
  struct Case {
    const char* bytes;
    const char* message_start;  // empty: no pending restore
  };
  for (const Case& c : {Case{"{not json", ""}, Case{"", ""},
                        Case{"{\"format\": \"other\"}", "The restore journal has an unknown format"}}) {
    SCOPED_TRACE(c.bytes);
    const fs::path journal = data / "backups" / "restore-S" / "journal.json";
    restore_tree::write_at(journal, c.bytes);
    auto recovered = rs::recover_pending(root / "act", data, CancelToken());
    if (std::string(c.message_start).empty()) {
      EXPECT_FALSE(rs::pending_restore(data));
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_FALSE(recovered->has_value());
    } else {
      EXPECT_EQ(rs::pending_restore(data), journal);
      ASSERT_FALSE(recovered);
      expect_rollback_failure(recovered.error());
      EXPECT_TRUE(recovered.error().message.starts_with(c.message_start)) << recovered.error().message;
    }
    EXPECT_EQ(kelvo_test::read_file(journal), c.bytes);
  }
}

TEST(RestorePending, OnlyWrittenUnfinishedJournalsOfRestoreFoldersCount) {
  kp::ScratchDir dir;
  const fs::path data = dir / "data";
  EXPECT_FALSE(rs::pending_restore(data));
  auto journal_in = [&](const std::string& folder, const std::string& bytes) {
    restore_tree::write_at(data / "backups" / folder / "journal.json", bytes);
    return data / "backups" / folder / "journal.json";
  };
  journal_in("Restore-20261215-010000", "{}");
  journal_in("restore-20261215-090000", "{\"state\": \"complete\"}");
  journal_in("restore-20261215-100000", "{\"state\": \"rolled_back\"}");
  fs::create_directories(data / "backups" / "restore-20261215-110000");
  fs::create_directories(data / "backups" / "restore-20261215-120000" / "journal.json");
  EXPECT_FALSE(rs::pending_restore(data));
  const fs::path older = journal_in("restore-20261215-080000", "{\"state\": \"applying\"}");
  const fs::path newer = journal_in("restore-20261215-080000-2", "{}");
  EXPECT_EQ(rs::pending_restore(data), newer);
  fs::remove(newer);
  EXPECT_EQ(rs::pending_restore(data), older);
}

}  // namespace restore_settle_cases

namespace restore_settle_cases {

// A rebuild from the snapshot puts back the links and empty folders its journal records only
// through plain folders of the destination: where a link (to a folder outside) or a file now
// stands on the way, or something else stands at a link's own name, the settlement fails
// naming it, writes nothing outside, and the restore stays pending. Relative texts that leave
// the destination are refused as unusable.
TEST_F(RestoreSettle, ARebuildPutsBackLinksAndEmptyFoldersOnlyThroughPlainFolders) {
  const fs::path saves = data / "saves";
  const fs::path outside = dir / "outside";
  restore_tree::write_at(outside / "folder" / "theirs.sav", "theirs");
  struct Case {
    const char* label;
    JsonArray links;
    JsonArray folders;
    std::function<std::string()> plant;  // what stands in the way; why it cannot be made here
    std::string message;
  };
  const Case cases[] = {
      {"an empty folder below a link to a folder outside", JsonArray{}, JsonArray{"to/er"},
       [&] { return kelvo_test::make_symlink(outside / "folder", saves / "to"); },
       "The restore cannot put back " + u8(saves / "to" / "er") + ": something other than a folder stands on its way"},
      {"a link below a link to a folder outside",
       JsonArray{JsonObject{{"path", "to/l"}, {"target", u8(outside / "x")}}}, JsonArray{},
       [&] { return kelvo_test::make_symlink(outside / "folder", saves / "to"); },
       "The restore cannot put back " + u8(saves / "to") + ": something other than a folder stands on its way"},
      {"an empty folder below a file", JsonArray{}, JsonArray{"file/er"},
       [&] {
         restore_tree::write_at(saves / "file", "a file");
         return std::string();
       },
       "The restore cannot put back " + u8(saves / "file" / "er") + ": something other than a folder stands on its way"},
      {"a file at a link's name", JsonArray{JsonObject{{"path", "l"}, {"target", u8(outside / "x")}}}, JsonArray{},
       [&] {
         restore_tree::write_at(saves / "l", "a file");
         return std::string();
       },
       "The restore cannot put back the link " + u8(saves / "l") + " to " + u8(outside / "x") +
           ": something else stands there"},
      {"a link's path leaving the destination",
       JsonArray{JsonObject{{"path", "../escape"}, {"target", u8(outside / "x")}}}, JsonArray{},
       [] { return std::string(); }, "The restore journal has an unusable path ../escape"},
      {"an empty folder's path leaving the destination", JsonArray{}, JsonArray{"a/../../escape"},
       [] { return std::string(); }, "The restore journal has an unusable path a/../../escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kelvo_test::remove_all(saves);
    kelvo_test::remove_all(data / "backups");
    fs::create_directories(saves);
    if (const std::string skip = c.plant(); !skip.empty()) GTEST_SKIP() << "links cannot be made here: " << skip;
    JsonObject group = group_for(saves, "swapped");
    group["links"] = c.links;
    group["empty_folders"] = c.folders;
    const fs::path journal = write_journal(group);
    const std::string outside_digest = kp::tree_sha256(outside);
    auto settled = rs::settle(journal, CancelToken(), restore_tree::bounds(root));
    ASSERT_FALSE(settled);
    expect_rollback_failure(settled.error());
    EXPECT_EQ(settled.error().message, c.message);
    EXPECT_EQ(kp::tree_sha256(outside), outside_digest);
    EXPECT_FALSE(fs::exists(outside / "folder" / "er"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "folder" / "l")));
    EXPECT_EQ(rs::pending_restore(data), journal);
  }
}

// Something another program puts at a live name while the exchange has it free (between the
// move aside and the move in, or before the move in of a destination that did not exist): a
// folder with a file, a file, a link to a folder elsewhere; at every group, in the data root and
// at a save folder outside it. The move in fails, and the rollback deletes nothing: the intruder
// is kept whole at "<name>.restore-<id>.kept", the error names it, every live name holds exactly
// what it held before the restore, and no restore is left pending.
TEST_F(RestoreSettle, SomethingPutAtALiveNameDuringTheExchangeIsKeptAsideAndNamed) {
  const std::string stamp = kelvo_core::backup::stamp(restore_tree::start_time());
  const fs::path elsewhere = dir / "elsewhere";
  const bool links = kelvo_test::make_symlink(dir / "probe", dir / "probe-link").empty();
  enum class Intruder { Folder, File, Link };
  std::function<void(std::string_view)> at_point;
  g_restore_settle_point = &at_point;
  kelvo_base::kill_point::set_hook(&restore_settle_point);
  for (const bool routed : {false, true}) {
    const auto groups = restore_tree::plan(root, restore_tree::units(), routed).groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const Intruder intruder : {Intruder::Folder, Intruder::File, Intruder::Link}) {
        if (intruder == Intruder::Link && !links) continue;
        // Each refused move in is tried for 1.6 seconds: every kind at the first group, one kind
        // in turn at each other.
        if (g > 0 && static_cast<std::size_t>(intruder) != g % 3) continue;
        restore_tree::prepare(root, routed);
        kelvo_test::remove_all(elsewhere);
        restore_tree::write_at(elsewhere / "theirs.txt", "someone else's");
        const rs::RestorePlan plan = restore_tree::plan(root, restore_tree::units(), routed);
        const fs::path live = plan.groups[g].destination;
        const fs::path kept = rs::sibling(live, stamp, "kept");
        SCOPED_TRACE(u8(live) + (intruder == Intruder::Folder ? ": a folder" : intruder == Intruder::File ? ": a file" : ": a link"));
        const fs::path outside = restore_tree::routed_saves(root).parent_path();
        const Files data_before = kp::tree(data), outside_before = kp::tree(outside);
        const std::string when = std::string(plan.groups[g].exists ? "restore.moved_aside." : "restore.swapping.") +
                                 std::to_string(g);
        at_point = [&](std::string_view point) {
          if (point != when) return;
          ASSERT_FALSE(fs::exists(fs::symlink_status(live)));
          switch (intruder) {
            case Intruder::Folder: restore_tree::write_at(live / "theirs.sav", "theirs"); break;
            case Intruder::File: restore_tree::write_at(live, "theirs"); break;
            case Intruder::Link: ASSERT_EQ(kelvo_test::make_symlink(elsewhere, live), ""); break;
          }
        };
        auto restored = run(plan);
        at_point = {};
        ASSERT_FALSE(restored);
        EXPECT_NE(restored.error().message.find(u8(kept)), std::string::npos) << restored.error().message;
        EXPECT_NE(std::find(restored.error().paths.begin(), restored.error().paths.end(), kept),
                  restored.error().paths.end());
        switch (intruder) {
          case Intruder::Folder: EXPECT_EQ(kp::tree(kept), (Files{{"theirs.sav", "theirs"}})); break;
          case Intruder::File: EXPECT_EQ(kelvo_test::read_file(kept), "theirs"); break;
          case Intruder::Link: EXPECT_EQ(os::link_target(kept).value_or(fs::path()), elsewhere); break;
        }
        EXPECT_EQ(kp::tree(elsewhere), (Files{{"theirs.txt", "someone else's"}}));
        const auto without = [&](const Files& files) {
          Files out;
          for (const auto& [path, bytes] : files)
            if (!path.starts_with("backups") && path.find(".restore-" + stamp + ".kept") == std::string::npos)
              out[path] = bytes;
          return out;
        };
        EXPECT_EQ(without(kp::tree(data)), without(data_before));
        EXPECT_EQ(without(kp::tree(outside)), without(outside_before));
        EXPECT_FALSE(rs::pending_restore(data));
      }
    }
  }
  kelvo_base::kill_point::set_hook(nullptr);
  g_restore_settle_point = nullptr;
}

// A journal that carries a mark, naming a folder the restore never staged or moved (the user's
// save folder outside the data root) as its destination, its "new" or its "old", with that
// folder's own file number under the same volume number and another: at every status of an
// exchange and after a commit, the settlement finds none of its marks there and refuses, and
// the folder stays whole.
TEST_F(RestoreSettle, AForgedJournalWithTheFoldersOwnNumberRemovesNothing) {
  const fs::path routed = dir / "routed" / "saves";
  rs::SettleBounds bounds = restore_tree::bounds(root);
  bounds.locations.push_back(routed);
  const auto numbered = [](const fs::path& path, std::uint64_t volume) {
    const auto identity = os::identity_nofollow(path);
    EXPECT_TRUE(identity);
    char text[40];
    std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(identity->volume ^ volume),
                  static_cast<unsigned long long>(identity->index));
    return std::string(text);
  };
  for (const auto numbers : {os::FileNumbers::Lasting, os::FileNumbers::PerMount})
    for (const std::uint64_t volume : {std::uint64_t{0}, std::uint64_t{0x100}})
      for (const char* state : {"applying", "committed"})
        for (const char* status : {"swapping", "swapped"})
          for (const bool existed : {true, false}) {
            SCOPED_TRACE(std::string(state) + ", " + status + (existed ? ", existed" : ", new") +
                         (volume ? ", another volume number" : ", same volume number") +
                         (numbers == os::FileNumbers::Lasting ? ", numbers last" : ", per mount"));
            kelvo_test::remove_all(dir / "routed");
            restore_tree::write_at(routed / "slot1" / "a.sav", "the user's");
            JsonObject group = group_for(routed, status);
            group["existed"] = existed;
            group["new_identity"] = numbered(routed, volume);
            group["old_identity"] = numbered(routed, volume);
            group["added"] = JsonArray{"slot1/a.sav"};
            const fs::path journal = data / "backups" / "restore-S" / "journal.json";
            fs::create_directories(journal.parent_path());
            ASSERT_TRUE(kelvo_base::fsutil::atomic_write_bytes(
                journal, kelvo_base::legacy_json::pretty_file_bytes(
                             JsonObject{{"format", "ostrelin_restore_journal_v1"},
                                        {"state", state},
                                        {"mark", "abcdefghijklmnopqrstuvwxyz012345"},
                                        {"groups", JsonArray{group}}})));
            const auto before = kp::tree(dir / "routed");
            const auto previous = rs::set_identity_reader({nullptr, numbers});
            auto settled = rs::settle(journal, CancelToken(), bounds);
            rs::set_identity_reader(previous);
            ASSERT_FALSE(settled);
            EXPECT_EQ(settled.error().kind, ErrorKind::RecoveryRequired);
            EXPECT_NE(settled.error().message.find("holds none of the marks"), std::string::npos)
                << settled.error().message;
            EXPECT_EQ(settled.error().paths, std::vector<fs::path>{routed.parent_path()});
            EXPECT_EQ(kp::tree(dir / "routed"), before);
            EXPECT_EQ(rs::pending_restore(data), journal);
            kelvo_test::remove_all(data / "backups" / "restore-S");
          }
}

// The drive that holds a save folder routed outside the data root is unplugged while the
// restore runs, at each step from its journal to the exchange: its folder gone, or an empty
// mount point left in its place. Nothing is written where the drive was (no sibling made again
// there, no folder above it), the restore fails, and where its rollback would have to act on
// the drive the journal stays pending, naming the missing folder. With the drive back the
// recovery ends the restore exactly as before.
TEST_F(RestoreSettle, ADriveUnpluggedAtAnyStepGetsNothingWrittenInItsPlace) {
  const fs::path drive = restore_tree::routed_saves(root).parent_path();
  const fs::path away = dir / "away";
  const std::vector<fs::path> locations = {restore_tree::routed_saves(root)};
  // The steps, learned from one run to the end.
  std::vector<std::string> steps;
  std::function<void(std::string_view)> at_point = [&](std::string_view point) { steps.emplace_back(point); };
  g_restore_settle_point = &at_point;
  kelvo_base::kill_point::set_hook(&restore_settle_point);
  restore_tree::prepare(root, true);
  ASSERT_TRUE(run(restore_tree::plan(root, restore_tree::units(), true)));
  const auto last = std::find(steps.begin(), steps.end(), "restore.moved_aside.0");
  ASSERT_NE(last, steps.end());
  steps.erase(last + 1, steps.end());
  for (const bool mount_point : {false, true}) {
    for (const std::string& step : steps) {
      SCOPED_TRACE(step + (mount_point ? ", an empty mount point left" : ", the folder gone"));
      restore_tree::prepare(root, true);
      kelvo_test::remove_all(away);
      const Files drive_before = kp::tree(drive);
      at_point = [&](std::string_view point) {
        if (point != step) return;
        fs::rename(drive, away);
        if (mount_point) fs::create_directory(drive);
      };
      auto restored = run(restore_tree::plan(root, restore_tree::units(), true));
      at_point = [](std::string_view) {};
      ASSERT_FALSE(restored);
      EXPECT_EQ(fs::exists(drive), mount_point);
      if (mount_point) EXPECT_TRUE(fs::is_empty(drive));
      if (const auto pending = rs::pending_restore(data)) {
        EXPECT_NE(restored.error().message.find("is missing"), std::string::npos) << restored.error().message;
        kelvo_test::remove_all(drive);
        auto refused = rs::recover_pending(root / "act", data, CancelToken(), locations);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().paths.empty());
        EXPECT_FALSE(fs::exists(drive));
      }
      kelvo_test::remove_all(drive);
      fs::rename(away, drive);
      auto recovered = rs::recover_pending(root / "act", data, CancelToken(), locations);
      ASSERT_TRUE(recovered) << recovered.error().message;
      EXPECT_EQ(kp::tree(drive), drive_before);
      EXPECT_FALSE(rs::pending_restore(data));
    }
  }
  kelvo_base::kill_point::set_hook(nullptr);
  g_restore_settle_point = nullptr;
}

}  // namespace restore_settle_cases
