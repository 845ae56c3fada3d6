// The restore preview: the byte counts the space check rests on, the group object with its
// examples, the document's members, and the free-space boundary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_plan.hpp"

namespace restore_preview_cases {

namespace fs = std::filesystem;
namespace rs = kelvo_core::restore;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Only the size matters to the byte counts; the other fields are fixed filler, with 64 characters
// standing where a SHA-256 hex digest would fit.
rs::Incoming member_of(std::uint64_t size) {
  return rs::Incoming{kelvo_core::backup::ManifestEntry{"u", "p", size, std::string(64, 'a')}};
}

// A group receiving new b.txt (8 bytes) and c.txt (2) over a.txt (4) and b.txt (6).
rs::Group mixed_group(rs::Mode mode) {
  rs::Group g;
  g.name = "config";
  g.mode = mode;
  g.existing = {{"a.txt", {"/d/a.txt", 4}}, {"b.txt", {"/d/b.txt", 6}}};
  g.incoming.emplace("b.txt", member_of(8));
  // This member holds its contents directly instead of a manifest entry, so its size is the text's
  // length, 2. Both forms of incoming member therefore enter the sums.
  g.incoming.emplace("c.txt", rs::Incoming{std::string("xy")});
  g.replaced = {"b.txt"};
  g.added = {"c.txt"};
  // An overlay leaves a.txt in place, so only a replace lists it as removed. That moves its 4
  // bytes from the carried-over share to the snapshot share.
  if (mode == rs::Mode::Replace) g.removed = {"a.txt"};
  return g;
}

// The snapshot counts the old sizes of replaced and removed files. The required bytes add what the
// new folder will hold: the incoming files plus whatever is carried over from the old one.
TEST(RestorePreviewBytes, SnapshotAndRequiredBytesOfEachMode) {
  rs::Group three_and_one;
  // The group has no incoming files, so both sums are 3 * 10 + 5 = 35.
  three_and_one.existing = {{"1", {"/x/1", 10}}, {"2", {"/x/2", 10}}, {"3", {"/x/3", 10}}, {"4", {"/x/4", 5}}};
  three_and_one.replaced = {"1", "2", "3"};
  three_and_one.removed = {"4"};
  rs::Group replace_kept = mixed_group(rs::Mode::Replace);
  // Kept files are not snapshotted but are carried into the new folder, so these 7 bytes raise
  // only the required sum, from 20 to 27.
  replace_kept.kept = {{"k/own.bin", {"/d/k/own.bin", 7}}};
  struct Case {
    const char* label;
    rs::Group group;
    std::uint64_t snapshot;
    std::uint64_t required;
  };
  // The sums are spelled out by share. For the overlay, 6 is the old b.txt in the snapshot, 8 + 2
  // the incoming files and 4 the carried a.txt, 20 in all.
  const Case cases[] = {
      {"3 replaced of 10 and 1 removed of 5", three_and_one, 35, 35},
      {"overlay carries a.txt over", mixed_group(rs::Mode::Overlay), 6, 6 + 8 + 2 + 4},
      {"replace without kept files", mixed_group(rs::Mode::Replace), 6 + 4, 6 + 4 + 10},
      {"replace carries kept files over", replace_kept, 6 + 4, 6 + 4 + 10 + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    rs::RestorePlan plan;
    plan.groups.push_back(c.group);
    EXPECT_EQ(plan.snapshot_bytes(), c.snapshot);
    EXPECT_EQ(plan.required_bytes(), c.required);
  }
  rs::RestorePlan empty;
  EXPECT_EQ(empty.snapshot_bytes(), 0u);
  EXPECT_EQ(empty.required_bytes(), 0u);
}

TEST(RestorePreviewDocument, MembersGroupObjectAndExamples) {
  rs::RestorePlan plan;
  plan.data_root = kelvo_base::os::path_from_utf8("/inst/data");
  plan.manifest.created = "2026-12-14T10:00:00Z";
  plan.manifest.engine_version = "0.1.0";
  plan.manifest.game = "dir3o";
  plan.same_platform = false;
  rs::Group many;
  many.name = "save_data";
  many.kind = kelvo_core::backup::UnitKind::Directory;
  many.destination = plan.data_root / "saves";
  many.exists = true;
  many.units = {"save_data", "save_states"};
  // Starting at 10 gives every name two digits, f10 to f29, so name order and number order agree.
  for (int i = 0; i < 20; ++i) many.replaced.push_back("f" + std::to_string(10 + i));
  many.kept = {{"k", {"/k", 1}}};
  plan.groups.push_back(many);
  plan.groups.push_back(mixed_group(rs::Mode::Overlay));
  plan.skipped = {{"game_logs", "target_specific"}};
  plan.warnings = {JsonObject{{"kind", "other_platform"}, {"from", "linux_portable"}, {"to", "windows_portable"}}};
  plan.kept_settings = {"Ostrelin.json"};

  // With no known free space the available_bytes member must still be present, as null.
  const JsonValue doc = plan.to_value_with(std::nullopt);
  // This reference, and those taken from it below, point into doc, which has to stay alive as long
  // as they are used.
  const JsonObject& o = *doc.as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  // Comparing vectors pins the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "backup", "same_platform", "groups", "skipped", "warnings",
                                            "kept_settings", "touch_preferences", "snapshot_bytes", "required_bytes",
                                            "available_bytes", "snapshot_folder"}));
  EXPECT_EQ(*o.find("format"), JsonValue("ostrelin_restore_preview_v1"));
  EXPECT_EQ(*o.find("available_bytes"), JsonValue(nullptr));
  EXPECT_EQ(*o.find("touch_preferences"), JsonValue(false));
  EXPECT_EQ(*o.find("snapshot_folder"), JsonValue(kelvo_base::os::path_to_utf8(plan.data_root / "backups")));
  EXPECT_EQ(*o.find("skipped"), JsonValue(JsonArray{JsonObject{{"unit", "game_logs"}, {"reason", "target_specific"}}}));
  EXPECT_EQ(*o.find("kept_settings"), JsonValue(JsonArray{"Ostrelin.json"}));
  EXPECT_EQ(plan.to_value_with(12345).as_object()->find("available_bytes")->as_u64(), 12345u);

  const JsonObject& first = *o.find("groups")->as_array()->at(0).as_object();
  // The examples stop at eight names, f10 to f17, while the replaced count still reports all 20.
  JsonArray eight;
  for (int i = 0; i < 8; ++i) eight.push_back("f" + std::to_string(10 + i));
  // Mode and category were never set on this group, so replace and saves are the defaults. Its
  // bytes are 0 because nothing is incoming; the kept file's 1 byte is not counted.
  const JsonValue expected = JsonObject{
      {"name", "save_data"},
      {"category", "saves"},
      {"kind", "directory"},
      {"destination", kelvo_base::os::path_to_utf8(plan.data_root / "saves")},
      {"mode", "replace"},
      {"exists", true},
      {"units", JsonArray{"save_data", "save_states"}},
      {"replaced", 20},
      {"removed", 0},
      {"added", 0},
      {"unchanged", 0},
      {"kept", 1},
      {"bytes", 0},
      {"examples", JsonObject{{"replaced", eight}, {"removed", JsonArray{}}, {"added", JsonArray{}}}},
  };
  EXPECT_EQ(JsonValue(first), expected);
  const JsonObject& second = *o.find("groups")->as_array()->at(1).as_object();
  EXPECT_EQ(*second.find("mode"), JsonValue("overlay"));
  // Only incoming bytes count here, 8 + 2; the carried a.txt is left out.
  EXPECT_EQ(*second.find("bytes"), JsonValue(10));
}

TEST(RestoreSpace, NeedPlusSpareBytesPassesOneByteLessFails) {
  const std::uint64_t required = 1000;
  // Free space exactly equal to the need plus 67108864 spare bytes (64 MiB) is enough, so no
  // refusal comes back.
  EXPECT_FALSE(rs::space_refusal(required, required + 67108864));
  // Unknown free space does not block a restore.
  EXPECT_FALSE(rs::space_refusal(required, std::nullopt));
  const auto refused = rs::space_refusal(required, required + 67108863);
  // The assertion ends the test here if there is no refusal, since the lines below dereference it.
  ASSERT_TRUE(refused);
  // The need quoted includes the spare bytes: 1000 + 67108864 = 67109864, one more than is free.
  EXPECT_EQ(refused->message, "The restore needs 67109864 bytes of free space; 67109863 are free");
  EXPECT_EQ(refused->kind, ErrorKind::StorageFull);
  EXPECT_EQ(refused->reason, ErrorReason::InsufficientSpace);
}

}  // namespace restore_preview_cases
