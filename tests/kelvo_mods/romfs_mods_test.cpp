/*
 * Covers the RomFS mod settings file and the source folder of a mod, from a stored archive to an
 * extracted folder that counts as complete. The settings tests put JSON into a temporary folder
 * and compare how it is read, checked and changed. The ModSources tests keep a small mod, its
 * archive and a matching contract in one fixture, then change a piece of them and look at the
 * state, the returned paths and the folders left on disk. Extraction goes through a scripted
 * extractor that writes chosen files, and once through the system tool class with a fake program
 * behind it.
 */
#include "kelvo_mods/romfs_mods.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/extract.hpp"
#include "mods_test_support.hpp"
#include "support/fake_program.hpp"
#include "support/links.hpp"
#include "support/plain_failure.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace romfs_mods = kelvo_mods::romfs_mods;
using kelvo_base::ErrorKind;
using kelvo_mods::archive::StoredState;
using kelvo_mods::catalog::Catalog;
using kelvo_mods_test::names_in;
using kelvo_mods_test::put_file;
using kelvo_test::fails_plainly;
using kelvo_test::read_file;
using kelvo_test::TempDir;

using Ids = std::vector<std::string>;

TEST(RomfsModSettings, ReadsTheEnabledCatalogueModsOrRefusesTheFile) {
  const Catalog catalog = Catalog::builtin();
  struct Case {
    const char* file;  // nullptr: no file
    Ids enabled;       // when `invalid` is false
    bool invalid;
  };
  // No file means no enabled mods and is no error, while a file that is there needs the exact
  // format string and a list of strings under enabled. Extra keys are tolerated, repeated ids
  // count once and ids the catalogue lacks are passed over, so "vanilla_plus_link" twice and
  // "other" give one id. A number inside the list makes the file invalid as a whole.
  const Case cases[] = {
      {nullptr, {}, false},
      {R"({"format": "ostrelin_romfs_mods_v1", "enabled": []})", {}, false},
      {R"({"format": "ostrelin_romfs_mods_v1", "enabled": ["vanilla_plus_link"], "other": 1})", {"vanilla_plus_link"}, false},
      {R"({"enabled": ["vanilla_plus_link", "vanilla_plus_link", "other"], "format": "ostrelin_romfs_mods_v1"})",
       {"vanilla_plus_link"}, false},
      {R"({"format": "ostrelin_romfs_mods_v1", "enabled": ["vanilla_plus_link", 5]})", {}, true},
      {R"({"format": "ostrelin_romfs_mods_v1", "enabled": "vanilla_plus_link"})", {}, true},
      {R"({"format": "ostrelin_romfs_mods_v1"})", {}, true},
      {R"({"format": "ostrelin_romfs_mods_v2", "enabled": []})", {}, true},
      {R"({"format": "OSTRELIN_ROMFS_MODS_V1", "enabled": []})", {}, true},
      {R"({"format": 1, "enabled": []})", {}, true},
      {R"({"enabled": []})", {}, true},
      {"{}", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    TempDir dir;
    const fs::path path = romfs_mods::settings_path(dir.path());
    EXPECT_EQ(path, dir.path() / "config" / "romfs_mods.json");
    if (c.file) put_file(path, c.file);
    auto got = romfs_mods::enabled_mods(dir.path(), catalog);
    // The check that status, repair and the install make first refuses exactly what the
    // reading refuses, with the same words, as a settings file to restore.
    auto usable = romfs_mods::settings_readable(dir.path());
    if (c.invalid) {
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidSettings, "Invalid RomFS mod settings: " + os::path_to_utf8(path)));
      ASSERT_FALSE(usable.has_value());
      EXPECT_EQ(usable.error().kind, ErrorKind::InvalidSettings);
      EXPECT_EQ(usable.error().message, "Invalid RomFS mod settings: " + os::path_to_utf8(path));
      EXPECT_EQ(usable.error().operation, kelvo_base::ErrorOperation::SettingsLoad);
      EXPECT_EQ(usable.error().reason, kelvo_base::ErrorReason::MalformedSettings);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.enabled);
      EXPECT_TRUE(usable.has_value()) << usable.error().message;
    }
  }
}

// What the reading passes over as no settings (nothing to read there) still stands at the
// name, and status names it as settings that cannot be loaded: the check refuses it too, never
// opening a FIFO or following a link, so that the repair that status sends the user to does
// not answer "repaired" with the name still there.
TEST(RomfsModSettings, TheCheckRefusesWhatStandsAtTheNameButNoSettingsFile) {
  struct Kind {
    const char* name;
    // Returns an empty string once the thing stands at the path, or why it could not be put there.
    std::function<std::string(const fs::path&)> plant;
  };
  const Kind kinds[] = {
      {"a FIFO", [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"a folder", [](const fs::path& p) { return fs::create_directories(p) ? std::string() : "not made"; }},
      {"a dangling link", [](const fs::path& p) { return kelvo_test::make_symlink(p.parent_path() / "none", p); }},
      {"a link to itself", [](const fs::path& p) { return kelvo_test::make_symlink(p, p); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path path = romfs_mods::settings_path(dir.path());
    fs::create_directories(path.parent_path());
    if (const std::string why = kind.plant(path); !why.empty()) {
      std::cout << "[  SKIPPED ] " << kind.name << ": " << why << "\n";
      // Where a FIFO or a link cannot be made, this kind is skipped and the others still run.
      continue;
    }
    auto got = romfs_mods::enabled_mods(dir.path(), Catalog::builtin());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->empty());
    auto usable = romfs_mods::settings_readable(dir.path());
    ASSERT_FALSE(usable.has_value());
    EXPECT_EQ(usable.error().kind, ErrorKind::InvalidSettings);
    EXPECT_EQ(usable.error().reason, kelvo_base::ErrorReason::MalformedSettings);
    EXPECT_NE(usable.error().message.find(os::path_to_utf8(path)), std::string::npos) << usable.error().message;
    // symlink_status looks at the link itself; following it would report the dangling link as
    // absent.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
}

TEST(RomfsModSettings, AFileThatIsNotJsonKeepsTheReadersMessage) {
  TempDir dir;
  const fs::path path = romfs_mods::settings_path(dir.path());
  // The object is cut off after its first key. The failure is about content, so the error carries
  // no paths and no system code.
  put_file(path, "{\"format\": ");
  auto got = romfs_mods::enabled_mods(dir.path(), Catalog::builtin());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidSettings);
  EXPECT_NE(got.error().message.find("does not contain a JSON object"), std::string::npos) << got.error().message;
  EXPECT_TRUE(got.error().paths.empty());
  EXPECT_FALSE(got.error().os_code.has_value());
}

TEST(RomfsModSettings, ChangesAreWrittenInCatalogueOrderAndNeverOverABrokenFile) {
  const Catalog catalog = Catalog::builtin();
  TempDir dir;
  const fs::path path = romfs_mods::settings_path(dir.path());

  // Turning a mod off with no file present still writes one, with an empty list, sorted keys and a
  // final newline.
  auto off = romfs_mods::set_mod_enabled(dir.path(), catalog, "vanilla_plus_link", false);
  ASSERT_TRUE(off.has_value()) << off.error().message;
  EXPECT_EQ(*off, Ids{});
  EXPECT_EQ(read_file(path), "{\n  \"enabled\": [],\n  \"format\": \"ostrelin_romfs_mods_v1\"\n}\n");

  // The unknown id and the repeated one do not survive the change: the file written back names the
  // mod once.
  put_file(path, R"({"format": "ostrelin_romfs_mods_v1", "enabled": ["other", "vanilla_plus_link", "vanilla_plus_link"]})");
  auto on = romfs_mods::set_mod_enabled(dir.path(), catalog, "vanilla_plus_link", true);
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_EQ(*on, Ids{"vanilla_plus_link"});
  EXPECT_EQ(read_file(path),
            "{\n  \"enabled\": [\n    \"vanilla_plus_link\"\n  ],\n  \"format\": \"ostrelin_romfs_mods_v1\"\n}\n");

  const std::string broken = R"({"format": "ostrelin_romfs_mods_v2", "enabled": []})";
  put_file(path, broken);
  // An unknown id is refused before the file is read.
  EXPECT_TRUE(fails_plainly(romfs_mods::set_mod_enabled(dir.path(), catalog, "Vanilla_Plus_Link", true),
                            ErrorKind::InvalidInput, "Unknown RomFS mod: Vanilla_Plus_Link"));
  // A known id passes the first check and then meets a file of another format, which must stay as
  // it is: rewriting it would lose settings that were not understood.
  EXPECT_TRUE(fails_plainly(romfs_mods::set_mod_enabled(dir.path(), catalog, "vanilla_plus_link", true),
                            ErrorKind::InvalidSettings, "Invalid RomFS mod settings: " + os::path_to_utf8(path)));
  EXPECT_EQ(read_file(path), broken);
}

// A source folder and an archive for a small mod of three members.
class ModSources : public ::testing::Test {
 protected:
  // The first two members have equal contents and so equal digests; a digest alone does not tell
  // which of the two paths a file belongs to.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"actor/a.zar", "member a"}, {"actor/b.zar", "member a"}, {"misc/c.zar", "third member"}};
  // mod is built from files, and contract from mod and archive_bytes, so this order of declaration
  // must stay.
  kelvo_mods::catalog::RomFsMod mod = kelvo_mods_test::small_mod(files);
  TempDir dir;
  fs::path package = dir / "package";
  fs::path data = dir / "data";
  std::string archive_bytes = kelvo_mods_test::ustar({{"actor/a.zar", "member a"},
                                                      {"actor/b.zar", "member a"},
                                                      {"misc/c.zar", "third member"},
                                                      {"readme.txt", "not a member"}});
  kelvo_mods::archive::ArchiveContract contract = kelvo_mods_test::contract_for(mod, "mod.tar", archive_bytes);
  kelvo_base::CancelToken cancel;

  fs::path source() const { return romfs_mods::source_directory(data, mod); }

  // Fills the folder by hand, without extraction. The folder's name comes from the mod, so version
  // reaches just the record: "1.8" gives intact members in the 1.9 folder that still do not count
  // as complete.
  void write_source(const std::string& version) const {
    for (const auto& [path, content] : files) put_file(source() / path, content);
    put_file(source() / "source.json", R"({"mod": "vanilla_plus_link", "version": ")" + version + "\"}");
  }

  // An error is reported as a test failure and returned as an empty optional, which equals no
  // state, so the caller's comparison fails too.
  std::optional<StoredState> status(const std::optional<kelvo_mods::archive::ArchiveContract>& with) const {
    auto got = romfs_mods::mod_status(package, data, mod, with, cancel);
    if (!got) {
      ADD_FAILURE() << got.error().message;
      return std::nullopt;
    }
    return *got;
  }
};

// The steps build on each other in one data folder: nothing stored, an archive, a damaged archive,
// then complete sources with the damaged archive still there.
TEST_F(ModSources, StatusFollowsTheSourceFolderAndTheStoredArchive) {
  EXPECT_EQ(source(), data / "mods" / "romfs-sources" / "vanilla_plus_link-1.9");
  EXPECT_EQ(status(contract), StoredState::Missing);
  EXPECT_EQ(status(std::nullopt), StoredState::Missing);

  put_file(data / "downloads" / "mod.tar", archive_bytes);
  EXPECT_EQ(status(contract), StoredState::Archive);
  // Without a contract there is no name or digest to recognise the archive by.
  EXPECT_EQ(status(std::nullopt), StoredState::Missing);

  // A stored copy of the right size but other content counts as no archive at all.
  std::string damaged = archive_bytes;
  // Byte 600 lies in the zero padding after the first member, whose header fills 0 to 511 and
  // whose 8 bytes of content fill 512 to 519. The members stay intact and the length is the same,
  // so the difference shows in the archive's digest.
  damaged[600] ^= 1;
  put_file(data / "downloads" / "mod.tar", damaged);
  EXPECT_EQ(status(contract), StoredState::Missing);

  write_source("1.9");
  EXPECT_EQ(status(contract), StoredState::Ready);
  // Complete sources need no contract.
  EXPECT_EQ(status(std::nullopt), StoredState::Ready);
}

TEST_F(ModSources, AFolderIsCompleteOnlyWithItsRecordAndEveryMemberIntact) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Of the two changes to b.zar, "member b" keeps the length of 8 and is told by its digest, while
  // "member a!" has 9 bytes. The record cases leave the members' contents as they were, so the
  // record alone decides.
  const Case cases[] = {
      {"record of another version", [&] { write_source("1.8"); }},
      {"record of another mod",
       [&] { put_file(source() / "source.json", R"({"mod": "other", "version": "1.9"})"); }},
      {"record that is not JSON", [&] { put_file(source() / "source.json", "not json"); }},
      {"no record", [&] { fs::remove(source() / "source.json"); }},
      {"a member missing", [&] { fs::remove(source() / "misc" / "c.zar"); }},
      {"a member changed", [&] { put_file(source() / "actor" / "b.zar", "member b"); }},
      {"a member grown", [&] { put_file(source() / "actor" / "b.zar", "member a!"); }},
      {"a member that is a folder",
       [&] {
         // The file has to go first, because a folder cannot be made under a name that a file
         // holds.
         fs::remove(source() / "misc" / "c.zar");
         fs::create_directories(source() / "misc" / "c.zar");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, so that the check for completeness below proves that spoil
    // alone made the difference.
    kelvo_test::remove_all(source());
    write_source("1.9");
    auto complete = romfs_mods::stored_members(data, mod, cancel);
    ASSERT_TRUE(complete.has_value()) << complete.error().message;
    ASSERT_TRUE(complete->has_value());
    EXPECT_EQ((**complete).at("misc/c.zar"), source() / "misc" / "c.zar");
    EXPECT_EQ((**complete).size(), 3u);
    c.spoil();
    auto spoiled = romfs_mods::stored_members(data, mod, cancel);
    // Not complete is an answer and no error: the result succeeds and holds an empty optional.
    ASSERT_TRUE(spoiled.has_value()) << spoiled.error().message;
    EXPECT_FALSE(spoiled->has_value());
  }
}

TEST_F(ModSources, AMemberReplacedByALinkToAMatchingFileIsNotComplete) {
  write_source("1.9");
  // Same bytes as the member, so size and digest would match if the link were followed.
  put_file(dir / "outside.zar", "member a");
  fs::remove(source() / "actor" / "a.zar");
  const std::string why = kelvo_test::make_symlink(dir / "outside.zar", source() / "actor" / "a.zar");
  if (!why.empty()) GTEST_SKIP() << why;
  auto got = romfs_mods::stored_members(data, mod, cancel);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
}

// Writes what it is told into the destination, or fails; records that it was called.
class ScriptedExtractor final : public kelvo_mods::extract::ArchiveExtractor {
 public:
  std::vector<std::pair<std::string, std::string>> writes;
  std::optional<kelvo_base::KelvoError> failure;
  int calls = 0;
  std::vector<std::string> members_asked;

  // Ignores the archive, so the bytes a test sees come from writes and not from the tar.
  kelvo_base::Status extract(const fs::path&, const fs::path& destination, const std::vector<std::string>& members,
                             std::string_view, const kelvo_base::CancelToken&) override {
    ++calls;
    members_asked = members;
    // Files are written before a failure is returned, so a failing run leaves part of its output
    // for the caller to clear away.
    for (const auto& [path, content] : writes) put_file(destination / os::path_from_utf8(path), content);
    if (failure) return kelvo_base::fail(*failure);
    return {};
  }
};

TEST_F(ModSources, ExtractionPublishesAVerifiedFolderWithItsRecord) {
  put_file(dir / "mod.tar", archive_bytes);
  // The folder already exists with an older record and an extra file, so publishing has to replace
  // it whole; merging would keep stale.txt.
  write_source("1.8");
  put_file(source() / "stale.txt", "from an older extraction");
  ScriptedExtractor extractor;
  extractor.writes = files;
  auto got = romfs_mods::extract_archive(dir / "mod.tar", data, mod, contract, extractor, cancel);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(extractor.members_asked, (Ids{"actor/a.zar", "actor/b.zar", "misc/c.zar"}));
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("actor/a.zar"), source() / "actor" / "a.zar");
  EXPECT_FALSE(fs::exists(source() / "stale.txt"));
  // origin ties the folder to the archive through the contract's digest; author and page in the
  // attribution are the values small_mod sets.
  EXPECT_EQ(read_file(source() / "source.json"),
            "{\n  \"attribution\": \"Vanilla+ - Link Remodel And HD Item Models 1.9 by tester "
            "(https://mods.example/page), CC BY-NC-ND 4.0\",\n  \"mod\": \"vanilla_plus_link\",\n  \"origin\": \"archive:" +
                contract.sha256 + "\",\n  \"private_local_artifact\": true,\n  \"version\": \"1.9\"\n}\n");
  // The one name left shows that no staging folder remains beside the published one.
  EXPECT_EQ(names_in(data / "mods" / "romfs-sources"), Ids{"vanilla_plus_link-1.9"});
  EXPECT_EQ(status(contract), StoredState::Ready);
}

TEST_F(ModSources, FailedExtractionsLeaveNoStagingAndKeepThePreviousFolder) {
  put_file(dir / "mod.tar", archive_bytes);
  std::string damaged = archive_bytes;
  damaged[600] ^= 1;
  put_file(dir / "damaged.tar", damaged);
  write_source("1.8");
  const std::string title = mod.title();
  struct Case {
    const char* what;
    const char* archive;
    std::vector<std::pair<std::string, std::string>> writes;
    std::optional<kelvo_base::KelvoError> failure;
    ErrorKind kind;
    std::string message;
    // The archive is verified before any unpacking, so the damaged one must not reach the
    // extractor.
    bool extractor_called;
  };
  // The damaged archive is refused even though the scripted files would be right. A wrong or
  // absent member is named in the message, and the tool's own error comes through unchanged, with
  // one member already written by then.
  const Case cases[] = {
      {"archive differs", "damaged.tar", files, std::nullopt, ErrorKind::ArtifactIntegrity,
       title + " archive failed verification: " + os::path_to_utf8(dir / "damaged.tar"), false},
      {"member differs", "mod.tar", {{"actor/a.zar", "member a"}, {"actor/b.zar", "member b"}, {"misc/c.zar", "third member"}},
       std::nullopt, ErrorKind::ArtifactIntegrity, title + ": actor/b.zar is missing or differs from version 1.9", true},
      {"member missing", "mod.tar", {{"actor/a.zar", "member a"}, {"actor/b.zar", "member a"}}, std::nullopt,
       ErrorKind::ArtifactIntegrity, title + ": misc/c.zar is missing or differs from version 1.9", true},
      {"tool failed", "mod.tar", {{"actor/a.zar", "member a"}},
       kelvo_base::KelvoError::invalid("Cannot extract the archive: broken"), ErrorKind::InvalidInput,
       "Cannot extract the archive: broken", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExtractor extractor;
    extractor.writes = c.writes;
    extractor.failure = c.failure;
    EXPECT_TRUE(fails_plainly(romfs_mods::extract_archive(dir / c.archive, data, mod, contract, extractor, cancel),
                              c.kind, c.message));
    EXPECT_EQ(extractor.calls, c.extractor_called ? 1 : 0);
    EXPECT_EQ(names_in(data / "mods" / "romfs-sources"), Ids{"vanilla_plus_link-1.9"});
    EXPECT_EQ(read_file(source() / "source.json"), R"({"mod": "vanilla_plus_link", "version": "1.8"})");
  }
}

TEST_F(ModSources, ExtractionThroughTheSystemToolEndToEnd) {
  put_file(dir / "mod.tar", archive_bytes);
  kelvo_test::FakeProgram fake(dir / "tools", "bsdtar");
  fake.scenario("untar\n");
  kelvo_mods::extract::SystemBsdtar tool;
  // The system extractor runs the program at this path, here the fake one, which unpacks the tar
  // that the scripted extractor ignores.
  tool.tar = fake.path();
  auto got = romfs_mods::extract_archive(dir / "mod.tar", data, mod, contract, tool, cancel);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(read_file(got->at("misc/c.zar")), "third member");
  // readme.txt is in the archive but is no member of the mod.
  EXPECT_FALSE(fs::exists(source() / "readme.txt"));
}

TEST(ModSourcesBuiltin, WithoutTheBuildsDigestsNoExtractedFileIsAccepted) {
  // The default build knows no member digest: even the right bytes are refused.
  auto mod = kelvo_mods::catalog::RomFsMod::vanilla_plus_link(kelvo_mods::catalog::PublisherValues{});
  TempDir dir;
  put_file(dir / "archive.rar", "bytes");
  // Made from the same bytes that are on disk, so the archive passes its check and the refusal
  // comes from the member.
  const auto contract = kelvo_mods_test::contract_for(mod, "archive.rar", "bytes");
  ScriptedExtractor extractor;
  extractor.writes = {{"actor/zelda_ganon2.zar", std::string(1259956, 'x')}};
  kelvo_base::CancelToken cancel;
  auto got = romfs_mods::extract_archive(dir / "archive.rar", dir / "data", mod, contract, extractor, cancel);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, mod.title() + ": actor/zelda_ganon2.zar is missing or differs from version 1.9");
}

}  // namespace
