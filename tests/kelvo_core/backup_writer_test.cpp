// Writing a backup: the archive and its manifest, the result document, the proof by reopening,
// and what a failure or a cancellation leaves behind (the destination as it was, no partial
// file), including a link or a stale file at the partial file's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_tree.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace backup_writer_test {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
namespace backup = kelvo_core::backup;
using core_test::write;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// One call of the progress callback, kept for later checks. The stage is an owned string because
// the callback receives a string_view, which need not outlive the call.
struct Progress {
  std::string stage;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// Saves in a folder (two files, one of them empty, one nested), a settings file of its own and
// the touch preferences, and a backups folder to write into.
struct WriterTree : core_test::PlanTree {
  // Built from the base's dir, which exists by then because a base is constructed before the
  // members. The folder itself is made at the end of the constructor.
  fs::path out = dir / "backups";
  std::vector<Progress> reports;
  kelvo_base::CancelToken cancel;

  WriterTree() {
    const fs::path data = inventory.roots.data;
    // The folder is a single inventory entry and its files are not entries, so the backup has to
    // find them on disk. The size of 7 that add() gives an entry matches none of these files, so
    // the byte totals expected below cannot come from it.
    folder("save_data", std::nullopt, data / "savedata", inv::BackupRule::Include, inv::Category::Saves);
    write(data / "savedata" / "slot1" / "main.sav", std::string(300000, 's'));
    write(data / "savedata" / "empty.sav", "");
    write(data / "imgui.ini", "[Window]");
    add("imgui_layout", std::nullopt, data / "imgui.ini", inv::EntryKind::File, inv::BackupRule::Include,
        inv::Category::Settings);
    // Marked as not present, and no touch.json is written: the content of this unit comes from the
    // touch object in the request.
    add("touch_preferences", std::nullopt, data / "touch.json", inv::EntryKind::File, inv::BackupRule::Include,
        inv::Category::Settings, false);
    fs::create_directories(out);
  }

  // The empty list chooses no units by name, and the first test expects all three units from it.
  // The touch object is what ends up in the touch_preferences unit.
  backup::BackupRequest request(const fs::path& destination) const {
    return backup::BackupRequest{destination, {}, JsonObject{{"layout", "left"}}};
  }
  // Clears the earlier reports first, so that a second run on the same tree does not mix with the
  // first. The callback and the token belong to the tree, so a test can cancel before the run and
  // read the reports after it.
  kelvo_base::Result<JsonValue> run(const backup::BackupRequest& r, const backup::WriterSettings& settings = {}) {
    reports.clear();
    return backup::create_backup(
        inventory, r,
        [this](std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) {
          reports.push_back({std::string(stage), done, total});
        },
        cancel, settings);
  }
  // Sorted because directory iteration has no fixed order. Hidden names are listed too, so
  // comparing with oot.zip alone also proves that .oot.zip.partial is gone.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(kelvo_base::os::path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(BackupWriter, WritesProvesAndReplacesTheDestination) {
  WriterTree tree;
  const fs::path destination = tree.out / "oot.zip";
  // With an older file at the destination, success has to mean replacing it and not just creating
  // a new one.
  write(destination, "an older backup");
  const auto result = tree.run(tree.request(destination));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  JsonObject expected;
  expected.append_new("format", "ostrelin_backup_result_v1");
  expected.append_new("game", "dir3o");
  expected.append_new("path", inv::lossy_text(destination));
  // The size is read from disk after the run, so the reported number must be that of the finished
  // archive, not of the content that went into it.
  expected.append_new("bytes", static_cast<std::uint64_t>(fs::file_size(destination)));
  expected.append_new("files", 4u);
  // main.sav gives 300000 bytes, empty.sav none, "[Window]" 8, and the touch object counts with
  // the size of its pretty-printed file form. That makes four files in three units.
  expected.append_new("content_bytes", 300000u + 8u + kelvo_base::legacy_json::pretty_file_bytes(
                                                          JsonValue(JsonObject{{"layout", "left"}})).size());
  expected.append_new("units", kelvo_base::JsonArray{"save_data", "imgui_layout", "touch_preferences"});
  EXPECT_EQ(*result, JsonValue(expected));
  EXPECT_EQ(tree.listing(), std::vector<std::string>{"oot.zip"});

  // The file opens as a restore opens it, and its members are in plan order.
  const auto opened = backup::open_backup_for_game(destination, "dir3o", std::nullopt, tree.cancel);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto& m = opened->manifest;
  std::vector<std::string> members;
  // A manifest entry holds its unit and the path inside that unit. For a unit that is a single
  // file the member name ends at the unit, as in files/imgui_layout.
  for (const auto& e : m.entries) members.push_back(backup::member_name(e.unit, e.path));
  EXPECT_EQ(members, (std::vector<std::string>{"files/save_data/empty.sav", "files/save_data/slot1/main.sav",
                                               "files/imgui_layout", "files/touch_preferences"}));
  EXPECT_EQ(m.engine_version, "0.1.0");
  EXPECT_EQ(m.game, "dir3o");
  EXPECT_EQ(m.platform, inv::InventoryPlatform::LinuxPortable);
  // Index 1 is slot1/main.sav, since empty.sav sorts before it; the order was checked just above.
  EXPECT_EQ(m.entries[1].sha256, kelvo_base::hashing::sha256_hex(std::string(300000, 's')));
  ASSERT_EQ(m.units.size(), 3u);
  EXPECT_EQ(m.units[0].source, inv::lossy_text(tree.inventory.roots.data / "savedata"));
  // The inventory entry was added as a plain file, yet the manifest has to record the unit as
  // JSON, because its content came from the request.
  EXPECT_EQ(m.units[2].kind, backup::UnitKind::Json);
  // The time differs from run to run, so just the length of the text is compared, 20 characters.
  EXPECT_EQ(m.created.size(), std::string("2026-12-15T05:00:00Z").size());

  // One report per regular file, never for the JSON unit, with the planned total.
  ASSERT_EQ(tree.reports.size(), 3u);
  for (const auto& r : tree.reports) {
    EXPECT_EQ(r.stage, "backup");
    EXPECT_EQ(r.total, std::optional<std::uint64_t>(300008u));
  }
  // The last report has to reach the planned total: 300000 + 0 + 8. The JSON unit's bytes are in
  // content_bytes but not in this sum.
  EXPECT_EQ(tree.reports.back().done, 300008u);
}

// Uses the bare PlanTree, whose inventory has no entries, so the plan comes out empty. An empty
// plan is a valid backup and not an error, and no progress callback is needed for it.
TEST(BackupWriter, APlanWithoutUnitsHoldsOnlyTheManifest) {
  core_test::PlanTree tree;
  fs::create_directories(tree.dir / "out");
  const auto result = backup::create_backup(tree.inventory, backup::BackupRequest{tree.dir / "out" / "empty.zip", {}, {}},
                                            {}, kelvo_base::CancelToken{});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(core_test::member(*result->as_object(), "files"), "0");
  EXPECT_EQ(core_test::member(*result->as_object(), "content_bytes"), "0");
  EXPECT_EQ(core_test::member(*result->as_object(), "units"), "[]");
  auto archive = backup::open_archive(tree.dir / "out" / "empty.zip");
  ASSERT_TRUE(archive.has_value());
  // The manifest is the single member, although the result counts 0 files: the manifest is not
  // counted as content.
  EXPECT_EQ(archive->size(), 1u);
}

TEST(BackupWriter, FailuresLeaveTheDestinationAndNoPartialFile) {
  struct Case {
    const char* label;
    // May be null when the tree needs no preparation; the loop tests it before the call, because
    // calling an empty std::function throws.
    std::function<void(WriterTree&)> arrange;
    std::string destination;  // below the tree's backups folder
    std::string message;      // the start of the expected message
    ErrorKind kind;
    std::optional<ErrorOperation> operation;
  };
  // The messages are prefixes, so a path or a detail after them is not pinned. The destination
  // ending in .. is refused without an operation on the error, while the missing folder is
  // reported as part of the backup.
  const Case cases[] = {
      {"cancelled before the first file", [](WriterTree& t) { t.cancel.cancel(); }, "oot.zip",
       "The operation was cancelled", ErrorKind::Cancelled, ErrorOperation::Backup},
      {"cancelled while copying", [](WriterTree& t) {
         // A third file, so that the token set after the first is seen before another starts.
         write(t.inventory.roots.data / "savedata" / "zz.sav", std::string(100, 'z'));
       },
       "oot.zip", "The operation was cancelled", ErrorKind::Cancelled, ErrorOperation::Backup},
      {"a destination ending in ..", nullptr, "sub/..", "The backup needs a file name", ErrorKind::InvalidInput,
       std::nullopt},
      {"a destination in a missing folder", nullptr, "missing/oot.zip", "The backup folder does not exist: ",
       ErrorKind::InvalidInput, ErrorOperation::Backup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriterTree tree;
    const fs::path old = tree.out / "oot.zip";
    write(old, "an older backup");
    if (c.arrange) c.arrange(tree);
    // The label doubles as the switch for this case, so the text here and in the table must change
    // together.
    const bool cancel_midway = std::string(c.label) == "cancelled while copying";
    auto request = tree.request(tree.out / fs::path(c.destination));
    kelvo_base::Result<JsonValue> result;
    if (cancel_midway) {
      // Calls the writer directly because run() installs its own recording callback. Here the
      // first report sets the token, so the cancellation comes after a file has been copied.
      result = backup::create_backup(
          tree.inventory, request,
          [&](std::string_view, std::uint64_t, std::optional<std::uint64_t>) { tree.cancel.cancel(); }, tree.cancel);
    } else {
      result = tree.run(request);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(kelvo_test::read_file(old), "an older backup");
    // The exact listing also shows that neither "sub" nor "missing" was created on the way to the
    // failure.
    EXPECT_EQ(tree.listing(), std::vector<std::string>{"oot.zip"});
  }
}

// The partial file's disk, full once `room` bytes are in the archive, or (with `at_end`) when
// the archive's end record comes: what does not fit is refused as the system refuses it.
// Records how many bytes the archive took.
class FillingSink final : public kelvo_base::zip::ZipSink {
 public:
  // Keeps references to the real sink and to the caller's counter, so both must outlive this
  // object.
  FillingSink(kelvo_base::zip::ZipSink& file, std::uint64_t room, bool at_end, std::uint64_t& used)
      : file_(file), room_(room), at_end_(at_end), used_(used) {}
  kelvo_base::os::OsResult<void> append(const void* data, std::size_t size) override {
    // These four bytes are the signature of a ZIP end of central directory record. They are found
    // only if they arrive within one append call.
    const bool end_record =
        std::string_view(static_cast<const char*>(data), size).find(std::string_view("PK\x05\x06", 4)) !=
        std::string_view::npos;
    // Checked before anything is passed on, so a refused block leaves no bytes in the file and
    // does not change the count. With room 0 the first non-empty block fails; with UINT64_MAX the
    // size test can never be true and only the end record can fail.
    if (used_ + size > room_ || (at_end_ && end_record)) {
      namespace os = kelvo_base::os;
      // Uses the error numbering of the host, so that the writer has to recognise a full disk from
      // the code the system itself would give; ENOSPC is the POSIX one.
      return std::unexpected(os::host_family() == os::HostFamily::Windows ? os::OsError::windows(112)
                                                                          : os::OsError::from_errno(ENOSPC));
    }
    used_ += size;
    return file_.append(data, size);
  }
  // Passed through without being counted: used_ measures appended bytes, and the room applies to
  // those alone.
  kelvo_base::os::OsResult<void> overwrite(std::uint64_t offset, const void* data, std::size_t size) override {
    return file_.overwrite(offset, data, size);
  }

 private:
  kelvo_base::zip::ZipSink& file_;
  std::uint64_t room_;
  bool at_end_;
  // Refers to the caller's variable, so the count can still be read after the writer has destroyed
  // the sink it owns.
  std::uint64_t& used_;
};

// Returns settings whose factory wraps the writer's own file sink. Room and at_end are copied, but
// the counter is captured by reference and must live until the backup has finished. The capture
// binds to the caller's variable, so it stays valid after this function returns.
backup::WriterSettings filling_disk(std::uint64_t room, bool at_end, std::uint64_t& used) {
  backup::WriterSettings settings;
  settings.sink = [room, at_end, &used](kelvo_base::zip::ZipSink& file) -> std::unique_ptr<kelvo_base::zip::ZipSink> {
    return std::make_unique<FillingSink>(file, room, at_end, used);
  };
  return settings;
}

// A disk that fills up while the backup is written (its first member, midway, or the archive's
// last record while finishing) is reported as a full disk, and the earlier backup stays.
TEST(BackupWriter, ADiskThatFillsUpIsStorageFullAndLeavesTheDestination) {
  std::uint64_t whole = 0;
  {
    WriterTree tree;
    // A run with unlimited room measures how many bytes the archive takes, which gives the midway
    // case its limit without a fixed number.
    ASSERT_TRUE(tree.run(tree.request(tree.out / "oot.zip"), filling_disk(UINT64_MAX, false, whole)));
  }
  // Makes sure that half of the archive is at least 50 bytes, so that the midway case differs from
  // the one with no room at all.
  ASSERT_GT(whole, 100u);
  const struct {
    const char* when;
    std::uint64_t room;
    bool at_end;
    bool while_finishing;  // the failure is the writer's, worded for the backup
  } cases[] = {
      {"the first member", 0, false, true},
      {"midway", whole / 2, false, false},
      {"the archive's last record", UINT64_MAX, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    WriterTree tree;
    const fs::path old = tree.out / "oot.zip";
    write(old, "an older backup");
    // Starts at 0 for each case; a count carried over from the case before would use up the new
    // disk's room.
    std::uint64_t used = 0;
    const auto result = tree.run(tree.request(old), filling_disk(c.room, c.at_end, used));
    ASSERT_FALSE(result.has_value());
    const kelvo_base::KelvoError& e = result.error();
    EXPECT_EQ(e.kind, ErrorKind::StorageFull) << e.message;
    EXPECT_EQ(e.reason, kelvo_base::ErrorReason::StorageFull);
    EXPECT_EQ(e.operation, ErrorOperation::Backup);
    // The full wording is checked for the first member and the last record. The midway case pins
    // just the kind, the reason and the operation.
    if (c.while_finishing) {
      const fs::path partial = tree.out / ".oot.zip.partial";
      EXPECT_TRUE(e.message.starts_with("Cannot write the backup " + kelvo_base::os::path_to_utf8(partial) + ": "))
          << e.message;
    }
    EXPECT_EQ(kelvo_test::read_file(old), "an older backup");
    EXPECT_EQ(tree.listing(), std::vector<std::string>{"oot.zip"});
  }
}

// The archive is written completely here, and it is the reopening that rejects it. The test shows
// that this check runs before the older backup is replaced.
TEST(BackupWriter, ABackupThatCannotBeProvenIsNotSaved) {
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows)
    GTEST_SKIP() << "the names below need a file system that keeps case and trailing dots apart";
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string message;
  };
  const Case cases[] = {
      {"two names differing in case", {"Slot.sav", "slot.sav"},
       "The new backup did not verify: The backup lists a file twice: save_data/"},
      {"a name Windows would change", {"slot.sav."}, "The new backup did not verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriterTree tree;
    for (const auto& name : c.names) write(tree.inventory.roots.data / "savedata" / name, name);
    write(tree.out / "oot.zip", "an older backup");
    const auto result = tree.run(tree.request(tree.out / "oot.zip"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    // An integrity error and not a write error, since writing itself succeeded.
    EXPECT_EQ(result.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(result.error().operation, ErrorOperation::Backup);
    EXPECT_EQ(kelvo_test::read_file(tree.out / "oot.zip"), "an older backup");
    EXPECT_EQ(tree.listing(), std::vector<std::string>{"oot.zip"});
  }
}

TEST(BackupWriter, AStalePartialFileIsReused) {
  WriterTree tree;
  const fs::path partial = tree.out / ".oot.zip.partial";
  // Pins the naming rule, a leading dot and .partial in the same folder, which other tests here
  // spell out by hand.
  EXPECT_EQ(backup::partial_path(tree.out / "oot.zip"), partial);
  // Longer than the new archive: what remains of it must not trail the new one.
  write(partial, std::string(2000000, 'x'));
  const auto result = tree.run(tree.request(tree.out / "oot.zip"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(tree.listing(), std::vector<std::string>{"oot.zip"});
  // The new archive holds about 300 KB of content, so a file that was not cut back would still
  // have the stale 2000000 bytes.
  EXPECT_LT(fs::file_size(tree.out / "oot.zip"), 2000000u);
  EXPECT_TRUE(backup::open_backup_for_game(tree.out / "oot.zip", "dir3o", std::nullopt, tree.cancel).has_value());
}

TEST(BackupWriter, ALinkAtThePartialNameIsRefusedNeverFollowed) {
  struct Case {
    const char* label;
    // Returns an empty string once the link exists, otherwise the reason why it could not be made.
    std::function<std::string(const fs::path& target, const fs::path& partial)> plant;
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& target, const fs::path& partial) {
         return kelvo_test::make_symlink(target, partial);
       }},
      {"hard link", [](const fs::path& target, const fs::path& partial) {
         auto made = kelvo_base::os::create_hard_link(target, partial);
         return made ? std::string() : made.error().text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriterTree tree;
    // Lies outside the backups folder, so a write through the link would damage a file that has
    // nothing to do with the backup.
    const fs::path target = tree.dir / "elsewhere" / "precious.txt";
    write(target, "precious");
    const fs::path partial = tree.out / ".oot.zip.partial";
    if (const std::string why = c.plant(target, partial); !why.empty()) {
      std::cout << c.label << " not made here: " << why << "\n";
      // Goes on with the next kind of link; GTEST_SKIP would end the whole test.
      continue;
    }
    const auto result = tree.run(tree.request(tree.out / "oot.zip"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Cannot create " + inv::lossy_text(partial)))
        << result.error().message;
    EXPECT_EQ(result.error().operation, ErrorOperation::Backup);
    // Unchanged content proves that the link was neither written through nor truncated. What
    // becomes of the link itself is not checked.
    EXPECT_EQ(kelvo_test::read_file(target), "precious");
    EXPECT_FALSE(fs::exists(tree.out / "oot.zip"));
  }
}

// Opening a FIFO for writing normally blocks until a reader comes, and there is none here. No time
// limit is set, so a writer that waits would show as a hanging test.
TEST(BackupWriter, AFifoAtThePartialNameIsRefusedWithoutWaiting) {
  WriterTree tree;
  const fs::path partial = tree.out / ".oot.zip.partial";
  if (const std::string why = kelvo_test::make_fifo(partial); !why.empty()) GTEST_SKIP() << why;
  const auto result = tree.run(tree.request(tree.out / "oot.zip"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("Cannot create ")) << result.error().message;
  EXPECT_FALSE(fs::exists(tree.out / "oot.zip"));
}

TEST(BackupWriter, Zip64RecordsFromTheThreshold) {
  WriterTree tree;
  const fs::path destination = tree.out / "big.zip";
  // Lowers the threshold to exactly the size of main.sav, so that a file equal to the limit must
  // already get ZIP64 records, without needing a file of several gigabytes.
  const auto result = tree.run(tree.request(destination), {.zip64_from = 300000});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The large member's local header carries the ZIP64 extra field (id 1); the small ones not.
  const std::string bytes = kelvo_test::read_file(destination);
  const auto local_extra_has_zip64 = [&](const std::string& name) {
    // Takes the first match as the local header's copy of the name, because the central directory
    // comes after the members. The fixed part of a local header is 30 bytes and the name follows
    // it, hence the step back and the guard against an underflow.
    const std::size_t at = bytes.find(name);
    if (at == std::string::npos || at < 30) return false;
    const std::size_t header = at - 30;
    // ZIP numbers are little-endian. The casts to unsigned char keep bytes from 0x80 up from being
    // sign-extended.
    const auto le16 = [&](std::size_t o) {
      return static_cast<unsigned>(static_cast<unsigned char>(bytes[o])) |
             (static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 1])) << 8);
    };
    const std::size_t name_len = le16(header + 26);
    const std::size_t extra_len = le16(header + 28);
    // An extra field starts with a 2-byte id and a 2-byte size, so fewer than 4 bytes hold none.
    // Only the first field is looked at: for main.sav the name has 30 characters, so its id is
    // read at header + 60.
    return extra_len >= 4 && le16(header + 30 + name_len) == 1;
  };
  EXPECT_TRUE(local_extra_has_zip64("files/save_data/slot1/main.sav"));
  EXPECT_FALSE(local_extra_has_zip64("files/save_data/empty.sav"));
  EXPECT_TRUE(backup::open_backup_for_game(destination, "dir3o", std::nullopt, tree.cancel).has_value());
}

}  // namespace backup_writer_test
