// The file and path operations of a restore: the proven copy, the patient rename, the sibling
// paths, relative paths on native folders, removal that never follows links, and the journal
// pieces.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "support/child_process.hpp"
#include "support/links.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"

namespace restore_files_cases {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace restore = kelvo_core::restore;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Expected messages are built through this conversion because the messages under test carry paths
// as UTF-8; path::string() would give the native narrow encoding on Windows.
std::string u8(const fs::path& p) { return os::path_to_utf8(p); }
// The way back from UTF-8: a narrow string handed straight to fs::path is read in the native
// encoding on Windows, which would garble cases such as "\xC3\xA4".
fs::path p8(const std::string& text) { return os::path_from_utf8(text); }

// Makes the parent folders first, so a test can name a deep path in one call. Tests also call it
// on an existing file to change its contents.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// Looks at the entry itself, so a dangling link counts as present. fs::exists would follow it and
// report nothing there, and a link left behind would pass as removed.
bool exists_nofollow(const fs::path& p) { return os::attributes_nofollow(p).has_value(); }

// A sibling is the destination's full name plus ".restore-", the stamp, a dot and the role, in the
// same parent folder, so an exchange is a rename within that folder.
TEST(RestoreFiles, SiblingsLieBesideTheDestination) {
  kelvo_test::TempDir dir;
  const fs::path save_data = dir / "data" / "save_data";
  EXPECT_EQ(restore::sibling(save_data, "20261214-101500-2", "new"),
            dir / "data" / "save_data.restore-20261214-101500-2.new");
  EXPECT_EQ(restore::sibling(save_data, "20261214-101500-2", "old"),
            dir / "data" / "save_data.restore-20261214-101500-2.old");
  // The suffix goes after the extension instead of replacing it, so Ostrelin.json and another file
  // with the same stem get different siblings.
  EXPECT_EQ(restore::sibling(dir / "config" / "Ostrelin.json", "S", "new"),
            dir / "config" / "Ostrelin.json.restore-S.new");
  // A bare relative name has no parent and must stay relative, with no separator put in front.
  EXPECT_EQ(restore::sibling(fs::path("config"), "S", "old"), fs::path("config.restore-S.old"));
  // A trailing separator names the same folder.
  EXPECT_EQ(restore::sibling(save_data / "", "S", "new"), dir / "data" / "save_data.restore-S.new");
#ifndef _WIN32
  // A name that is not UTF-8 is taken with replacement characters.
  EXPECT_EQ(u8(restore::sibling(fs::path("/d/a\xFF"), "S", "new")), "/d/a\xEF\xBF\xBD.restore-S.new");
#endif
}

// A refused text gives an empty optional, not a cleaned-up path. The NUL case is built with its
// length of 3, since the bare literal would end at "a" and be a valid name.
TEST(RestoreFiles, JoinRelativeAppendsPlainNamesOnly) {
  const fs::path root = p8("root");
  // Empty text means the root itself and is accepted, while an empty part inside a text, as in
  // "a//b" or "a/", is refused.
  EXPECT_EQ(restore::join_relative(root, ""), root);
  EXPECT_EQ(restore::join_relative(root, "a/b.txt"), root / "a" / "b.txt");
  EXPECT_EQ(restore::join_relative(root, "\xC3\xA4/b c"), root / p8("\xC3\xA4") / "b c");
  // Journal texts come from disk: nothing may lead out of the root or name another root.
  std::vector<std::string> refused = {"..", "a/../b", ".", "a/./b", "a//b", "/a", "a/", std::string("a\0b", 3)};
  // On Windows a backslash separates names and "C:x" names a drive, so appending such text could
  // leave the root. On POSIX these are ordinary characters in a file name, so the cases are added
  // for Windows alone.
  if (os::host_family() == os::HostFamily::Windows) {
    refused.insert(refused.end(), {"C:", "C:x", "a\\..\\..\\b", "a\\b", "\\\\server\\share"});
  }
  for (const auto& text : refused) EXPECT_FALSE(restore::join_relative(root, text).has_value()) << text;
}

TEST(RestoreFiles, CopyCreatesFoldersTruncatesAndProves) {
  kelvo_test::TempDir dir;
  const fs::path source = dir / "source.sav";
  const char raw[] = "save bytes \x00\x01\x02 end";
  // The content is 18 bytes with a NUL after the first 11. Taking the length from the array, less
  // its terminator, keeps the bytes that a plain C string conversion would drop.
  const std::string content(raw, sizeof raw - 1);
  write(source, content);
  // None of the three folders above the file exists yet, so the copy has to create the whole
  // chain.
  const fs::path target = dir / "snapshot" / "save_data" / "slot" / "a.sav";
  auto copied = restore::copy_verified(source, target, CancelToken());
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(copied->bytes, content.size());
  EXPECT_EQ(copied->sha256, kelvo_base::hashing::sha256_hex(content));
  EXPECT_EQ(kelvo_test::read_file(target), content);

  // An existing, longer destination is replaced whole.
  write(source, "short");
  copied = restore::copy_verified(source, target, CancelToken());
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  // The old copy held 18 bytes and the new one has 5. Without truncation, 13 old bytes would
  // follow "short" here.
  EXPECT_EQ(kelvo_test::read_file(target), "short");
  EXPECT_EQ(copied->sha256, kelvo_base::hashing::sha256_hex(std::string_view("short")));
}

// Storage that hands back other bytes than were written (a failing disk, a driver fault) must
// not leave a file that looks like a good copy.
TEST(RestoreFiles, CopyThatDoesNotVerifyIsRefusedAndRemoved) {
  kelvo_test::TempDir dir;
  const fs::path source = dir / "source.sav";
  write(source, "the original");
  const fs::path target = dir / "staged" / "a.sav";
  // same_size chooses the way the copy is spoiled: true overwrites it with other bytes of equal
  // length and leaves appended unused, false adds appended to its end.
  struct Case {
    const char* name;
    std::string appended;
    bool same_size;
  };
  // The first case grows the copy from 12 to 13 bytes, which a size check would notice. The second
  // keeps 12 bytes and changes three letters, so the digest alone can reveal it.
  for (const Case& c : {Case{"one byte more", "!", false}, Case{"same size, other bytes", "", true}}) {
    // Passed to copy_verified as its hashing step: it alters the written file and then returns
    // that file's real digest, so the mismatch comes from bytes on disk and not from an invented
    // value.
    auto changed_on_disk = [&](const fs::path& p, const CancelToken& cancel) {
      if (c.same_size) {
        kelvo_test::write_file(p, "THE original");
      } else {
        kelvo_test::write_file(p, kelvo_test::read_file(p) + c.appended);
      }
      return kelvo_base::hashing::sha256_file(p, cancel);
    };
    auto copied = restore::copy_verified(source, target, CancelToken(), changed_on_disk);
    ASSERT_FALSE(copied.has_value()) << c.name;
    const auto& e = copied.error();
    // The message names the source, not the failed copy, and the structured fields stay empty:
    // callers get the kind and the text, but no path, subject, operation or reason.
    EXPECT_EQ(e.message, "The copy of " + u8(source) + " did not verify") << c.name;
    EXPECT_EQ(e.kind, ErrorKind::ArtifactIntegrity);
    EXPECT_TRUE(e.paths.empty());
    EXPECT_FALSE(e.subject || e.operation || e.reason);
    EXPECT_FALSE(exists_nofollow(target)) << c.name;
    EXPECT_EQ(kelvo_test::read_file(source), "the original");
  }
}

TEST(RestoreFiles, CopyFailuresLeaveNoDestination) {
  kelvo_test::TempDir dir;
  const fs::path source = dir / "source.sav";
  write(source, "bytes");
  const fs::path target = dir / "out" / "a.sav";

  CancelToken cancelled;
  // Cancelling before the call makes the outcome independent of timing. The checks cover the
  // destination file; whether its folder was already made is left open.
  cancelled.cancel();
  auto copied = restore::copy_verified(source, target, cancelled);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(copied.error().message, "The operation was cancelled");
  EXPECT_FALSE(exists_nofollow(target));

  const fs::path missing = dir / "missing.sav";
  copied = restore::copy_verified(missing, target, CancelToken());
  ASSERT_FALSE(copied.has_value());
  // rfind with position 0 is a starts-with test. The text after the colon is left out of the
  // comparison because the system's wording differs between platforms.
  EXPECT_EQ(copied.error().message.rfind("Cannot read " + u8(missing) + ": ", 0), 0u) << copied.error().message;
  EXPECT_EQ(copied.error().paths, std::vector<fs::path>{missing});
  EXPECT_FALSE(exists_nofollow(target));

  // The destination's folder cannot be made where a file stands.
  write(dir / "blocker", "a file");
  // The error names the folder that could not be made, not the file that was to go into it, and
  // the file standing in the way must keep its bytes.
  copied = restore::copy_verified(source, dir / "blocker" / "a.sav", CancelToken());
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message.rfind("Cannot create " + u8(dir / "blocker") + ": ", 0), 0u)
      << copied.error().message;
  EXPECT_EQ(kelvo_test::read_file(dir / "blocker"), "a file");
}

TEST(RestoreFiles, RenameMovesFilesAndFolders) {
  kelvo_test::TempDir dir;
  write(dir / "config" / "a.json", "a");
  write(dir / "config" / "sub" / "b.json", "b");
  write(dir / "one.sav", "one");
  // The third argument of rename receives each pause before another attempt. Recording the pauses
  // costs no real time, and an empty list shows that the first attempt settled the matter.
  std::vector<std::chrono::milliseconds> waits;
  auto count = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  ASSERT_TRUE(restore::rename(dir / "config", dir / "config.restore-S.old", count).has_value());
  ASSERT_TRUE(restore::rename(dir / "one.sav", dir / "two.sav", count).has_value());
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(exists_nofollow(dir / "config"));
  EXPECT_EQ(kelvo_test::read_file(dir / "config.restore-S.old" / "sub" / "b.json"), "b");
  EXPECT_EQ(kelvo_test::read_file(dir / "two.sav"), "one");
}

TEST(RestoreFiles, RenameStopsAtOnceOnAMissingSourceAndOnATakenName) {
  kelvo_test::TempDir dir;
  std::vector<std::chrono::milliseconds> waits;
  auto count = [&](std::chrono::milliseconds d) { waits.push_back(d); };

  auto moved = restore::rename(dir / "missing", dir / "target", count);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(waits.empty());
  const std::string prefix = "Cannot move " + u8(dir / "missing") + " to " + u8(dir / "target") + ": ";
  EXPECT_EQ(moved.error().message.rfind(prefix, 0), 0u) << moved.error().message;
  // A missing source is told apart by its reason and counts as invalid input; no retry could make
  // it appear.
  EXPECT_EQ(moved.error().reason, ErrorReason::NotFound);
  EXPECT_EQ(moved.error().kind, ErrorKind::InvalidInput);

  // A file cannot take the place of a folder that holds files, nor of a file: the name is
  // taken, and waiting does not free it. Windows words the folder's refusal as access denied,
  // the form of a held file too, and waits that one out.
  write(dir / "file.sav", "file");
  write(dir / "folder" / "keep.sav", "keep");
  write(dir / "other.sav", "other");
  using std::chrono::milliseconds;
  // Six waits, each twice the one before, 1575 ms in all. They are recorded here, not slept.
  const std::vector<milliseconds> schedule{milliseconds(25),  milliseconds(50),  milliseconds(100),
                                           milliseconds(200), milliseconds(400), milliseconds(800)};
  // A plain POSIX rename would silently replace other.sav, so this refusal has to come from
  // restore::rename itself. file.sav must survive it, as the next attempt uses it again.
  moved = restore::rename(dir / "file.sav", dir / "other.sav", count);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(kelvo_test::read_file(dir / "other.sav"), "other");
  moved = restore::rename(dir / "file.sav", dir / "folder", count);
  ASSERT_FALSE(moved.has_value());
  // waits is not cleared between the calls, so comparing it with one schedule relies on the two
  // earlier calls having added nothing. On Windows it is either no wait or the full schedule; a
  // partial one fails.
  if (os::host_family() == os::HostFamily::Windows) {
    EXPECT_TRUE(waits.empty() || waits == schedule);
  } else {
    EXPECT_TRUE(waits.empty());
  }
  EXPECT_EQ(moved.error().message.rfind("Cannot move " + u8(dir / "file.sav") + " to " + u8(dir / "folder") + ": ", 0),
            0u)
      << moved.error().message;
  EXPECT_EQ(kelvo_test::read_file(dir / "file.sav"), "file");
  EXPECT_EQ(kelvo_test::read_file(dir / "folder" / "keep.sav"), "keep");
}

// Another program holding the file (a scanner, an editor) blocks a rename on Windows for a
// moment; the rename waits it out. Elsewhere an open file does not stop a rename at all.
TEST(RestoreFiles, RenameWaitsForAProgramHoldingTheFile) {
  kelvo_test::TempDir dir;
  const fs::path held = dir / "held.sav";
  write(held, "held");
  auto holder = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"), {"open", u8(held)});
  // Waiting for "ready" makes sure the other process has the file open first. Otherwise the rename
  // could win the race and succeed without a single pause.
  const std::string line = holder.read_line();
  ASSERT_EQ(line, "ready") << "file_holder did not start: " << line;
  std::size_t pauses = 0;
  // The first pause changes nothing, so the next attempt must fail too. The second closes the
  // holder's input and waits for it to exit, so its handle is gone before the third attempt.
  auto release_after_two = [&](std::chrono::milliseconds) {
    if (++pauses == 2) {
      holder.close_stdin();
      holder.wait();
    }
  };
  auto moved = restore::rename(held, dir / "moved.sav", release_after_two);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(kelvo_test::read_file(dir / "moved.sav"), "held");
  if (os::host_family() == os::HostFamily::Windows) {
    EXPECT_EQ(pauses, 2u) << "the rename succeeded while another program held the file";
  } else {
    // No pause means the callback did not run: the rename went through while the holder still had
    // the file open.
    EXPECT_EQ(pauses, 0u);
  }
}

#ifndef _WIN32
// The exchange and its undo move only onto free names, on every volume: a file or folder that
// appeared at a destination, or at a sibling's name, stays as it is and the move fails.
TEST(RestoreFiles, RenameNeverReplacesWhatHoldsTheName) {
  using kelvo_test::Occupant;
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (const bool folder : {false, true}) {
      for (Occupant occupant : kelvo_test::kOccupants) {
        SCOPED_TRACE(std::string(volume.name) + (folder ? ", a folder onto " : ", a file onto ") +
                     kelvo_test::occupant_name(occupant));
        // A fresh folder for each combination, so nothing planted or moved in one round is there
        // in the next.
        kelvo_test::TempDir dir;
        const fs::path from = dir / (folder ? "config.restore-S.new" : "game.sav.restore-S.new");
        const fs::path to = dir / (folder ? "config" : "game.sav");
        write(folder ? from / "a.json" : from, "incoming");
        // The test does not create the destination itself; the seam is given the occupant to plant
        // there, along with the volume's rename flag and link behaviour. Being declared after dir,
        // it is destroyed before the folder goes.
        kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                    kelvo_test::RenameSeam::plant_before_move_to(to, occupant));
        const auto moved = restore::rename(from, to, [](std::chrono::milliseconds) {});
        // The control case: with nothing planted the move must succeed on each kind of volume,
        // which shows that the refusals below come from the occupant and not from the seam.
        if (occupant == Occupant::None) {
          ASSERT_TRUE(moved.has_value()) << moved.error().message;
          EXPECT_EQ(kelvo_test::read_file(folder ? to / "a.json" : to), "incoming");
          EXPECT_FALSE(exists_nofollow(from));
          continue;
        }
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().message.rfind("Cannot move " + u8(from) + " to " + u8(to) + ": ", 0), 0u)
            << moved.error().message;
        // A refused move must leave both sides whole: the incoming data under its old name and the
        // occupant as it was planted.
        EXPECT_EQ(kelvo_test::read_file(folder ? from / "a.json" : from), "incoming");
        EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, to));
      }
    }
  }
}
#endif

TEST(RestoreFiles, RemovePathTakesAnyKindAndMissingPaths) {
  kelvo_test::TempDir dir;
  // A path that is already gone counts as removed, so a removal can be repeated. The second call
  // also lacks the parent folder, which Windows reports with a different error code than a missing
  // file.
  EXPECT_TRUE(restore::remove_path(dir / "missing").has_value());
  EXPECT_TRUE(restore::remove_path(dir / "missing" / "deeper").has_value());

  write(dir / "file.sav", "x");
  // Windows refuses to delete a file marked read-only, so the removal has to deal with the mark.
  // On POSIX the folder's permissions decide.
  ASSERT_TRUE(os::set_readonly(dir / "file.sav", true).has_value());
  ASSERT_TRUE(restore::remove_path(dir / "file.sav").has_value());
  EXPECT_FALSE(exists_nofollow(dir / "file.sav"));

  write(dir / "tree" / "a" / "b" / "c.sav", "c");
  write(dir / "tree" / "d.sav", "d");
  // The same mark deep inside a tree: handling it at the top path alone would leave this file and
  // its folders behind.
  ASSERT_TRUE(os::set_readonly(dir / "tree" / "a" / "b" / "c.sav", true).has_value());
  ASSERT_TRUE(restore::remove_path(dir / "tree").has_value());
  EXPECT_FALSE(exists_nofollow(dir / "tree"));
}

// A link inside or at a removed path may point at the user's other files: only the link goes.
TEST(RestoreFiles, RemovePathNeverFollowsLinks) {
  kelvo_test::TempDir dir;
  const fs::path outside = dir / "outside";
  write(outside / "precious.sav", "precious");
  write(dir / "outside-file.sav", "also precious");

  // Here the removed path is itself a link to a folder; the tree below holds its links further
  // inside. Listing this link's contents as if it were a folder would reach precious.sav.
  const fs::path folder_link = dir / "save_data";
  // make_symlink returns an empty string on success and the reason otherwise. The first failure
  // skips the test, for instance on Windows without the right to make links; after one success,
  // later failures are real errors.
  if (const std::string why = kelvo_test::make_symlink(outside, folder_link); !why.empty())
    GTEST_SKIP() << "links cannot be made here: " << why;
  write(dir / "tree" / "keep-out.txt", "x");
  ASSERT_EQ(kelvo_test::make_symlink(outside, dir / "tree" / "inner-link"), "");
  ASSERT_EQ(kelvo_test::make_symlink(dir / "outside-file.sav", dir / "tree" / "file-link"), "");
  // The target does not exist, so a check that follows links would take this path for missing and
  // report success with the link still there.
  ASSERT_EQ(kelvo_test::make_symlink(dir / "nowhere", dir / "dangling"), "");

  ASSERT_TRUE(restore::remove_path(folder_link).has_value());
  ASSERT_TRUE(restore::remove_path(dir / "tree").has_value());
  ASSERT_TRUE(restore::remove_path(dir / "dangling").has_value());
  EXPECT_FALSE(exists_nofollow(folder_link));
  EXPECT_FALSE(exists_nofollow(dir / "tree"));
  EXPECT_FALSE(exists_nofollow(dir / "dangling"));
  EXPECT_EQ(kelvo_test::read_file(outside / "precious.sav"), "precious");
  EXPECT_EQ(kelvo_test::read_file(dir / "outside-file.sav"), "also precious");
}

TEST(RestoreFiles, SetReplacesOnlyWhatThePointerFinds) {
  // The keys "a/b" and "c~d" need JSON Pointer escapes: "~1" stands for the slash and "~0" for the
  // tilde, so "/a~1b" is one key and not two steps.
  const JsonValue journal = JsonObject{
      {"state", "staging"},
      {"a/b", 1},
      {"c~d", 2},
      {"groups", JsonArray{JsonObject{{"status", "pending"}}, JsonObject{{"status", "pending"}}}},
  };
  struct Case {
    const char* pointer;
    const char* expected;  // compact text after setting "X"; null: unchanged
  };
  // The empty pointer replaces the whole document. The null cases find nothing: groups has indexes
  // 0 and 1, "01" and "-1" are not valid indexes, absent members are not added, a string has no
  // children, and a pointer needs its leading slash.
  const Case cases[] = {
      {"/state", R"({"state":"X","a/b":1,"c~d":2,"groups":[{"status":"pending"},{"status":"pending"}]})"},
      {"/groups/1/status", R"({"state":"staging","a/b":1,"c~d":2,"groups":[{"status":"pending"},{"status":"X"}]})"},
      {"/a~1b", R"({"state":"staging","a/b":"X","c~d":2,"groups":[{"status":"pending"},{"status":"pending"}]})"},
      {"/c~0d", R"({"state":"staging","a/b":1,"c~d":"X","groups":[{"status":"pending"},{"status":"pending"}]})"},
      {"", R"("X")"},
      {"/settled", nullptr},
      {"/groups/2/status", nullptr},
      {"/groups/01/status", nullptr},
      {"/groups/-1/status", nullptr},
      {"/groups/0/snapshot", nullptr},
      {"/state/x", nullptr},
      {"state", nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from its own copy, so one replacement cannot show up in the next case's
    // text.
    JsonValue changed = journal;
    restore::set(changed, c.pointer, JsonValue("X"));
    // Keys are left unsorted in both texts, so a replacement that moved a member to another
    // position would fail as well.
    const std::string expected =
        c.expected ? c.expected : kelvo_base::legacy_json::dumps(journal, {.sort_keys = false});
    EXPECT_EQ(kelvo_base::legacy_json::dumps(changed, {.sort_keys = false}), expected) << c.pointer;
  }
}

TEST(RestoreFiles, WriteJournalUsesTheFileForm) {
  kelvo_test::TempDir dir;
  // The members are given with state first, while the file must have format first: the written
  // form sorts its keys, indents by two spaces and ends with a newline. The folder restore-S is
  // created by the write.
  const JsonValue journal = JsonObject{{"state", "pending"}, {"format", "ostrelin_restore_journal_v1"}};
  ASSERT_TRUE(restore::write_journal(dir / "restore-S" / "journal.json", journal).has_value());
  EXPECT_EQ(kelvo_test::read_file(dir / "restore-S" / "journal.json"),
            "{\n  \"format\": \"ostrelin_restore_journal_v1\",\n  \"state\": \"pending\"\n}\n");
}

TEST(RestoreFiles, PosixRelativeForms) {
  // No expected value means that the path is not strictly below the root; the root itself counts
  // as not below.
  struct Case {
    std::string path;
    std::string root;
    std::optional<std::string> expected;
  };
  // Matching ignores case and the kind of slash, but the result keeps the path's own case, as in
  // "Sub/B.sav". The match must end at a separator, so "saves2/a" is not below "saves". The Kelvin
  // sign takes three bytes and "k" one, so cutting "k/x" by the root's byte length would run past
  // its end.
  const std::vector<Case> cases = {
      {"C:\\Users\\X\\Saves\\a.sav", "c:/users/x/saves/", "a.sav"},
      {"C:\\Users\\X\\Saves\\Sub\\B.sav", "c:\\users\\x\\saves", "Sub/B.sav"},
      {"c:/users/x/saves", "c:/users/x/saves", std::nullopt},
      {"c:/users/x/saves/", "c:/users/x/saves", std::nullopt},
      {"saves2/a", "saves", std::nullopt},
      {"other/saves/a", "saves", std::nullopt},
      {"/data/a/b", "/", "data/a/b"},
      {"/DATA/\xC3\x84/b", "/data/\xC3\xA4", "b"},
      // The Kelvin sign lowercases to a one-byte "k": the cut still falls after the root's "/".
      {"k/x", "\xE2\x84\xAA", "x"},
      {"\xE2\x84\xAA/x", "k", "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restore::posix_relative(p8(c.path), p8(c.root)), c.expected) << c.path << " below " << c.root;
  // With true the text is lowercased beyond ASCII as well, "\xC3\x84" becoming "\xC3\xA4"; with
  // false just the separators change and the case stays.
  EXPECT_EQ(restore::foreign_form("C:\\Users\\X\\\xC3\x84", true), "c:/users/x/\xC3\xA4");
  EXPECT_EQ(restore::foreign_form("C:\\Users\\X", false), "C:/Users/X");
}

TEST(RestoreFiles, GroupText) {
  // destination is present but holds a number, so it tests the wrong type, while the name "old"
  // used below is absent altogether.
  const JsonObject group{{"destination", 3}, {"new", "/d/save_data.restore-S.new"}};
  auto text = restore::group_text(group, "new");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "/d/save_data.restore-S.new");
  // Both failures give the same error, so a caller cannot tell a wrong type from a missing member;
  // either way the journal is unusable and the kind asks for recovery.
  for (const char* name : {"destination", "old"}) {
    auto missing = restore::group_text(group, name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, std::string("The restore journal has no ") + name);
    EXPECT_EQ(missing.error().kind, ErrorKind::RecoveryRequired);
    EXPECT_EQ(missing.error().operation, ErrorOperation::Restore);
    EXPECT_EQ(missing.error().reason, ErrorReason::RollbackFailure);
    EXPECT_FALSE(missing.error().subject.has_value());
    EXPECT_TRUE(missing.error().paths.empty());
  }
}

}  // namespace restore_files_cases
