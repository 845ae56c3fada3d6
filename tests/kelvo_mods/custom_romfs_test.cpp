/*
 * Exercises the scan of a user's custom RomFS folder and the on/off switch kept beside it. Tests
 * build a folder tree under a temporary directory, scan it, and compare the accepted files, the
 * rejected issues and the flagged remarks. A rejected issue makes the scan not applicable, while a
 * flagged remark does not, and in both cases the accepted files stay listed. After a scan,
 * check_romfs and check_mods can narrow or annotate the result. Limits are tested at the last
 * accepted value and one past it, and messages are compared word for word.
 */
#include "kelvo_mods/custom_romfs.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/plain_failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace custom = kelvo_mods::custom_romfs;
using custom::IssueKind;
using kelvo_base::ErrorKind;
using kelvo_test::json;
using kelvo_mods_test::put_file;

// Keeps the order of the scan, so comparing with a literal list also pins that order.
std::vector<std::string> paths_of(const custom::Scan& scan) {
  std::vector<std::string> out;
  for (const auto& f : scan.files) out.push_back(f.path);
  return out;
}

std::vector<std::string> messages_of(const std::vector<custom::Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.message());
  return out;
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
  // resize_file needs an existing file, hence the empty one first. The added length reads as
  // zeros.
  put_file(path, "");
  fs::resize_file(path, size);
}

// GoogleTest makes a new fixture for each test, so the temporary directory and the cancel token
// are never shared between tests.
class CustomRomfs : public ::testing::Test {
 protected:
  custom::Scan scan() {
    auto result = custom::scan(dir_.path(), cancel_);
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
    // The expectation above does not end the test, so a failed scan goes on as an empty Scan
    // instead of reading a value that is not there.
    return result.value_or(custom::Scan{});
  }
  fs::path folder() const { return custom::folder(dir_.path()); }

  kelvo_test::TempDir dir_;
  kelvo_base::CancelToken cancel_;
};

TEST_F(CustomRomfs, AMissingFolderIsNotPresentAndAFileInItsPlaceIsRejected) {
  // A missing folder is a normal state: the scan succeeds with present false and no issue, yet it
  // is not applicable either.
  custom::Scan none = scan();
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.applicable());
  EXPECT_EQ(kelvo_base::JsonValue(none.to_value()),
            json(R"({"present": false, "name": null, "files": 0, "bytes": 0, "paths": [], "applicable": false,
                     "rejected": [], "flagged": []})"));

  put_file(folder(), "not a folder");
  custom::Scan file = scan();
  EXPECT_TRUE(file.present);
  EXPECT_EQ(messages_of(file.rejected), std::vector<std::string>{"custom-romfs is a link or a special file"});
  // The plain file has to go before a link can be made under the same name.
  fs::remove(folder());

  fs::create_directories(dir_ / "elsewhere");
  put_file(dir_ / "elsewhere" / "a.bin", "a");
  fs::create_directories(folder().parent_path());
  // make_symlink returns an empty text on success, else a reason. Where links cannot be made, this
  // part is passed over and the rest of the test still counts.
  if (kelvo_test::make_symlink(dir_ / "elsewhere", folder()).empty()) {
    custom::Scan link = scan();
    EXPECT_EQ(messages_of(link.rejected), std::vector<std::string>{"custom-romfs is a link or a special file"});
    EXPECT_TRUE(link.files.empty());
  }
}

TEST_F(CustomRomfs, ARomfsSubfolderIsTheOnlyThingScanned) {
  put_file(folder() / "romfs" / "scene" / "a.bin", "abc");
  put_file(folder() / "romfs" / "b.bin", "b");
  put_file(folder() / "readme.txt", "stray");
  custom::Scan s = scan();
  // Paths are relative to the romfs subfolder. The total is 3 + 1 = 4 bytes, so the stray readme
  // beside it is neither listed, counted nor rejected.
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"b.bin", "scene/a.bin"}));
  EXPECT_EQ(s.bytes, 4u);
  EXPECT_TRUE(s.applicable());
  // While path drops the romfs prefix, source keeps the full location on the host.
  EXPECT_EQ(s.files[1].source, folder() / "romfs" / "scene" / "a.bin");
}

TEST_F(CustomRomfs, TheFolderItselfIsTheRootWithoutARomfsSubfolder) {
  // The manifest lies next to the mod files here, and it must supply the name without being listed
  // as a file itself. Its name is trimmed at both ends.
  put_file(folder() / "a" / "b.bin", "b");
  put_file(folder() / "ostrelin-custom-romfs.json", R"({"format": "ostrelin_custom_romfs_v1", "name": "  My pack "})");
  // Passed over at every level: dot names and the folder files some systems leave behind.
  for (const char* ignored : {"Thumbs.db", "DESKTOP.INI", ".hidden", "a/.DS_Store", "a/thumbs.DB", "a/.git/x.bin"})
    put_file(folder() / ignored, "x");
  custom::Scan s = scan();
  EXPECT_EQ(paths_of(s), std::vector<std::string>{"a/b.bin"});
  EXPECT_EQ(s.name, "My pack");
  EXPECT_TRUE(s.rejected.empty()) << testing::PrintToString(messages_of(s.rejected));
}

TEST_F(CustomRomfs, NamesTheGamesRomfsCannotHoldAreRejected) {
  put_file(folder() / "ok.bin", "x");
  // The bytes C3 A9 are UTF-8 for an accented letter. path_from_utf8 makes the host path, since
  // the encoding of a plain narrow string path depends on the platform.
  put_file(folder() / kelvo_base::os::path_from_utf8("caf\xC3\xA9.bin"), "x");
  // The bad name belongs to the folder, so one issue is expected for the folder and none for the
  // x.bin inside it.
  put_file(folder() / "d" / kelvo_base::os::path_from_utf8("\xC3\xA9t\xC3\xA9") / "x.bin", "x");
  const bool posix = kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Posix;
  // Windows does not allow a colon or a tab in a file name, so these cases can be set up on Posix
  // hosts alone.
  if (posix) {
    put_file(folder() / "a:b.bin", "x");
    put_file(folder() / "tab\there.bin", "x");
    // 256 bytes of RomFS path: a folder of 200 characters and a file of 55.
    put_file(folder() / std::string(200, 'f') / std::string(55, 'g'), "x");
    // One byte shorter than the case above: 200 + 1 for the slash + 54 = 255, which is accepted.
    put_file(folder() / std::string(200, 'h') / std::string(54, 'g'), "x");
  }
  custom::Scan s = scan();
  std::vector<std::string> want_rejected = {"caf\xC3\xA9.bin has a name the game's RomFS cannot have",
                                            "d/\xC3\xA9t\xC3\xA9 has a name the game's RomFS cannot have"};
  std::vector<std::string> want_files = {"ok.bin"};
  if (posix) {
    want_rejected.insert(want_rejected.begin(), "a:b.bin has a name the game's RomFS cannot have");
    want_rejected.push_back("tab\there.bin has a name the game's RomFS cannot have");
    // Where this lands does not matter, because both lists are sorted before they are compared.
    want_rejected.insert(want_rejected.end() - 2,
                         std::string(200, 'f') + "/" + std::string(55, 'g') + " has a name the game's RomFS cannot have");
    // The accepted paths are compared unsorted, so this one must go in front: "h" comes before
    // "ok.bin".
    want_files.insert(want_files.begin(), std::string(200, 'h') + "/" + std::string(54, 'g'));
  }
  auto got = messages_of(s.rejected);
  std::sort(got.begin(), got.end());
  std::sort(want_rejected.begin(), want_rejected.end());
  EXPECT_EQ(got, want_rejected);
  EXPECT_EQ(paths_of(s), want_files);
  // One bad name is enough to block the whole folder, although the good files are still listed.
  EXPECT_FALSE(s.applicable());
}

TEST_F(CustomRomfs, LinksInsideTheFolderAreRejectedNotFollowed) {
  put_file(dir_ / "outside" / "secret.bin", "s");
  put_file(folder() / "a.bin", "a");
  const std::string file_link = kelvo_test::make_symlink(dir_ / "outside" / "secret.bin", folder() / "link.bin");
  const std::string dir_link = kelvo_test::make_symlink(dir_ / "outside", folder() / "linked");
  // Both kinds of link are needed, so the test is skipped if either could not be made.
  if (!file_link.empty() || !dir_link.empty()) GTEST_SKIP() << "links cannot be made here: " << file_link;
  custom::Scan s = scan();
  EXPECT_EQ(paths_of(s), std::vector<std::string>{"a.bin"});
  // The linked folder is reported as one entry. Had it been followed, linked/secret.bin would show
  // up among the files above.
  EXPECT_EQ(messages_of(s.rejected), (std::vector<std::string>{"link.bin is a link or a special file",
                                                               "linked is a link or a special file"}));
}

TEST_F(CustomRomfs, FileCountLimitCountsEveryRegularFile) {
  const fs::path root = folder() / "romfs";
  // Made once up front, as the loop below writes thousands of files straight into it.
  fs::create_directories(root);
  // Pads the number to four digits, so 0 gives "f0000.bin", the name the messages below expect.
  const auto name = [](int i) {
    char text[24];
    std::snprintf(text, sizeof text, "f%04d.bin", i);
    return std::string(text);
  };
  // An empty file is rejected on its own and still counts: 4096 files with one empty are
  // within the limit, one more is not.
  kelvo_test::write_file(root / name(0), "");
  // Numbers 1 to 4095 hold one byte each; with the empty f0000.bin that makes exactly 4096 files.
  for (int i = 1; i < 4096; ++i) kelvo_test::write_file(root / name(i), "x");
  custom::Scan at_limit = scan();
  EXPECT_EQ(messages_of(at_limit.rejected), std::vector<std::string>{"f0000.bin is empty"});
  EXPECT_EQ(at_limit.files.size(), 4095u);

  // The 4097th file. Without counting the empty one the folder would still be at the limit and no
  // second issue would appear.
  kelvo_test::write_file(root / name(4096), "x");
  custom::Scan over = scan();
  EXPECT_EQ(messages_of(over.rejected),
            (std::vector<std::string>{"f0000.bin is empty", "the folder has 4097 files (at most 4096)"}));
  // The scan still lists every accepted file.
  EXPECT_EQ(over.files.size(), 4096u);
  // The limit concerns the folder as a whole, so its path is null. It comes after the issue of the
  // single file.
  EXPECT_EQ(over.rejected[1].to_value(),
            kelvo_test::object(R"j({"kind": "too_many_files", "path": null,
                                    "message": "the folder has 4097 files (at most 4096)"})j"));
}

TEST_F(CustomRomfs, SizeLimitsHoldAtTheirBoundaries) {
  // Sparse files: the scan reads sizes, never contents.
  sparse_file(folder() / "romfs" / "largest.bin", custom::kMaxFileBytes);
  // The limit is inclusive: 67108864 bytes pass and 67108865 do not.
  sparse_file(folder() / "romfs" / "too-large.bin", custom::kMaxFileBytes + 1);
  custom::Scan one = scan();
  EXPECT_EQ(paths_of(one), std::vector<std::string>{"largest.bin"});
  EXPECT_EQ(messages_of(one.rejected),
            std::vector<std::string>{"too-large.bin is 67108865 bytes (at most 67108864 bytes per file)"});
  EXPECT_EQ(one.rejected[0].to_value(),
            kelvo_test::object(R"j({"kind": "file_too_large", "path": "too-large.bin",
                                   "message": "too-large.bin is 67108865 bytes (at most 67108864 bytes per file)"})j"));
  // Removed so that the total below is judged without a rejected file in the folder.
  fs::remove(folder() / "romfs" / "too-large.bin");

  // Sixteen files of 64 MiB make exactly 1 GiB; one byte more is too much.
  for (int i = 1; i < 16; ++i) sparse_file(folder() / "romfs" / ("part" + std::to_string(i) + ".bin"), custom::kMaxFileBytes);
  // largest.bin and part1 to part15 are sixteen files: 16 * 67108864 = 1073741824 bytes, exactly
  // the limit and still applicable.
  custom::Scan full = scan();
  EXPECT_TRUE(full.applicable());
  EXPECT_EQ(full.bytes, custom::kMaxTotalBytes);
  // Adds the single byte that takes the total to 1073741825. No one file is to blame, so the issue
  // has a null path and all 17 files remain listed.
  put_file(folder() / "romfs" / "one-more.bin", "x");
  custom::Scan over = scan();
  EXPECT_EQ(messages_of(over.rejected),
            std::vector<std::string>{"the folder holds 1073741825 bytes (at most 1073741824 bytes)"});
  EXPECT_EQ(over.rejected[0].to_value().find("path")->is_null(), true);
  EXPECT_EQ(over.files.size(), 17u);
}

TEST_F(CustomRomfs, FoldersOf16ComponentsAreNotEntered) {
  std::string fifteen;
  // Builds "d1/d2/.../d15", with no slash before the first part.
  for (int i = 1; i <= 15; ++i) fifteen += (i > 1 ? "/d" : "d") + std::to_string(i);
  // A file inside fifteen folders is still accepted, but d16 would be a sixteenth folder level. It
  // is reported by its own path and not entered, so hidden.bin appears neither as a file nor as an
  // issue.
  put_file(folder() / "romfs" / fs::path(fifteen) / "deepest.bin", "x");
  put_file(folder() / "romfs" / fs::path(fifteen) / "d16" / "hidden.bin", "x");
  custom::Scan s = scan();
  EXPECT_EQ(paths_of(s), std::vector<std::string>{fifteen + "/deepest.bin"});
  EXPECT_EQ(messages_of(s.rejected), std::vector<std::string>{fifteen + "/d16 is more than 16 folders deep"});
}

TEST_F(CustomRomfs, TheManifestIsCheckedButNeverBlocksTheWalk) {
  const struct {
    std::string text;
    std::optional<std::string> name;
    std::string rejected;  // empty: accepted
  } cases[] = {
      {R"({"format": "ostrelin_custom_romfs_v1"})", std::nullopt, ""},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": null, "other": 1})", std::nullopt, ""},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": ")" + std::string(80, 'n') + R"("})", std::string(80, 'n'), ""},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": "\u00a0\u00e9t\u00e9 "})", "\xC3\xA9t\xC3\xA9", ""},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": ")" + std::string(81, 'n') + R"("})", std::nullopt,
       "ostrelin-custom-romfs.json is invalid: name must be a text of 1 to 80 characters"},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": "   "})", std::nullopt,
       "ostrelin-custom-romfs.json is invalid: name must be a text of 1 to 80 characters"},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": ""})", std::nullopt,
       "ostrelin-custom-romfs.json is invalid: name must be a text of 1 to 80 characters"},
      {R"({"format": "ostrelin_custom_romfs_v1", "name": 5})", std::nullopt,
       "ostrelin-custom-romfs.json is invalid: name must be a text of 1 to 80 characters"},
      {R"({"name": "x"})", std::nullopt, "ostrelin-custom-romfs.json is invalid: format must be ostrelin_custom_romfs_v1"},
      {R"({"format": "ostrelin_custom_romfs_v2"})", std::nullopt,
       "ostrelin-custom-romfs.json is invalid: format must be ostrelin_custom_romfs_v1"},
  };
  put_file(folder() / "a.bin", "a");
  // Each case overwrites the manifest in the same folder. Whatever it says, a.bin must still be
  // found, and a bad manifest adds exactly one issue.
  for (const auto& c : cases) {
    put_file(folder() / "ostrelin-custom-romfs.json", c.text);
    custom::Scan s = scan();
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(messages_of(s.rejected), c.rejected.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.rejected})
        << c.text;
    EXPECT_EQ(paths_of(s), std::vector<std::string>{"a.bin"}) << c.text;
  }
  // Valid JSON but not an object. Only the start of the message is pinned, since the detail after
  // it is not part of this check.
  put_file(folder() / "ostrelin-custom-romfs.json", "[1]");
  custom::Scan not_object = scan();
  ASSERT_EQ(not_object.rejected.size(), 1u);
  EXPECT_EQ(not_object.rejected[0].kind, IssueKind::InvalidManifest);
  EXPECT_EQ(not_object.rejected[0].message().rfind("ostrelin-custom-romfs.json is invalid: ", 0), 0u);
}

TEST_F(CustomRomfs, ChecksAgainstTheGameAndTheModsAddRemarks) {
  put_file(folder() / "a.bin", "a");
  put_file(folder() / "b.bin", "b");
  put_file(folder() / "c.bin", "c");
  custom::Scan s = scan();
  // The predicate answers whether the game has a path. b.bin fails it and moves from the files to
  // the flagged remarks.
  s.check_romfs([](std::string_view path) { return path != "b.bin"; });
  // Pairs a path with the title of a mod that replaces it. b.bin is named here as well, yet it
  // gets no second remark because it has already been left out.
  s.check_mods({{"c.bin", "Better Textures"}, {"b.bin", "Other"}});
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"a.bin", "c.bin"}));
  EXPECT_EQ(messages_of(s.flagged), (std::vector<std::string>{"the game's RomFS has no b.bin; it is left out",
                                                              "c.bin is also replaced by Better Textures; this "
                                                              "folder's file is used"}));
  // Remarks inform without blocking, unlike rejected issues. In the value below, bytes stays at 3,
  // the total of the three files scanned, while files drops to 2.
  EXPECT_TRUE(s.applicable());
  EXPECT_EQ(kelvo_base::JsonValue(s.to_value()),
            json(R"({"present": true, "name": null, "files": 2, "bytes": 3, "paths": ["a.bin", "c.bin"],
                     "applicable": true, "rejected": [],
                     "flagged": [{"kind": "not_in_romfs", "path": "b.bin",
                                  "message": "the game's RomFS has no b.bin; it is left out"},
                                 {"kind": "conflicts_with_mod", "path": "c.bin",
                                  "message": "c.bin is also replaced by Better Textures; this folder's file is used"}]})"));
}

TEST_F(CustomRomfs, CancellationEndsTheScan) {
  put_file(folder() / "a.bin", "a");
  // Cancelled before the scan starts, so the result must be an error and not an empty or partial
  // Scan. The fixture's scan() is not used because it expects success.
  cancel_.cancel();
  EXPECT_TRUE(kelvo_test::fails_plainly(custom::scan(dir_.path(), cancel_), ErrorKind::Cancelled,
                                        "The operation was cancelled"));
}

TEST_F(CustomRomfs, TheSwitchIsOffUntilWrittenAndStrictWhenRead) {
  // No settings file exists yet, which reads as off and not as an error.
  EXPECT_FALSE(*custom::enabled(dir_.path()));
  ASSERT_TRUE(custom::set_enabled(dir_.path(), true).has_value());
  EXPECT_TRUE(*custom::enabled(dir_.path()));
  const fs::path settings = custom::settings_path(dir_.path());
  EXPECT_EQ(settings, dir_ / "config" / "custom_romfs.json");
  // Pins the exact bytes on disk: keys in alphabetical order, two spaces of indent and a final
  // newline.
  EXPECT_EQ(kelvo_test::read_file(settings),
            "{\n  \"enabled\": true,\n  \"format\": \"ostrelin_custom_romfs_settings_v1\"\n}\n");

  const std::string invalid = "Invalid custom RomFS settings: " + kelvo_base::os::path_to_utf8(settings);
  // Three ways to be invalid: a number where a boolean is needed, the manifest's format name
  // instead of the settings one, and no format at all. None of them falls back to off.
  for (const char* text : {R"({"format": "ostrelin_custom_romfs_settings_v1", "enabled": 1})",
                           R"({"format": "ostrelin_custom_romfs_v1", "enabled": true})", R"({"enabled": false})"}) {
    put_file(settings, text);
    EXPECT_TRUE(kelvo_test::fails_plainly(custom::enabled(dir_.path()), ErrorKind::InvalidSettings, invalid)) << text;
  }
  // Text that is not JSON fails with another message but the same kind, and the error carries no
  // paths and no system code.
  put_file(settings, "{broken");
  auto broken = custom::enabled(dir_.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::InvalidSettings);
  EXPECT_TRUE(broken.error().paths.empty());
  EXPECT_FALSE(broken.error().os_code.has_value());
  EXPECT_NE(broken.error().message.find("does not contain a JSON object"), std::string::npos);

  // Writing the switch replaces a broken file.
  ASSERT_TRUE(custom::set_enabled(dir_.path(), false).has_value());
  // Reading succeeds again, which shows that set_enabled does not depend on the old content being
  // valid.
  EXPECT_FALSE(*custom::enabled(dir_.path()));
}

}  // namespace
