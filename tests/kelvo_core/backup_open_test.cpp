// Opening a backup: every refusal of a damaged or foreign archive with its message and codes,
// the proven copy of one member, the in-memory member read, and the small shared operations
// (installed revision, folder stamp, enclosing entries, case-ignoring path comparisons).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "support/temp_dir.hpp"
#include "fixtures/zip_builder.hpp"

namespace backup_open_cases {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace backup = kelvo_core::backup;
namespace zipfix = kelvo_fixtures::zipfix;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Subject;

// Conversions go through UTF-8 explicitly, because on Windows a path built from a plain
// std::string is read in the system's code page, which would spoil the names with umlauts below.
std::string u8(const fs::path& p) { return os::path_to_utf8(p); }
fs::path p8(const std::string& text) { return os::path_from_utf8(text); }

// One stored file of a backup: its unit, its path in the unit, its bytes.
struct Stored {
  std::string unit;
  // Empty for a unit that is a single file, as with runtime_config.
  std::string path;
  std::string data;
};

// Later cases use these by position: 0 and 1 are the saves and 2 is the settings file. New samples
// belong at the end.
std::vector<Stored> sample_files() {
  return {{"save_data", "slot1/a.sav", "first save \x01\x02"},
          {"save_data", "slot1/b.sav", std::string(3000, 'b')},
          {"runtime_config", "", "{\"Graphics\": {}}"}};
}

JsonObject unit_value(const std::string& name, const std::string& kind) {
  return JsonObject{{"name", name},        {"kind", kind},     {"category", "saves"},
                    {"origin", "default"}, {"managed", true},  {"source", "/data/" + name}};
}

// The manifest of the files, as the writer makes one.
JsonObject manifest_of(const std::vector<Stored>& files, const std::string& recipe = "dir3o-usa") {
  // Size and digest are computed from the data itself, so the manifest is true for the files
  // given. A case makes it false by changing the members afterwards.
  JsonArray entries;
  for (const Stored& file : files) {
    entries.push_back(JsonObject{{"unit", file.unit},
                                 {"path", file.path},
                                 {"size", static_cast<std::uint64_t>(file.data.size())},
                                 {"sha256", kelvo_base::hashing::sha256_hex(file.data)}});
  }
  // The units are fixed, whatever files are passed. A file of another unit would make the manifest
  // itself invalid, since its entry would name no unit.
  return JsonObject{{"format", "ostrelin_backup_v1"},
                    {"schema", 1},
                    {"created", "2026-12-14T10:00:00Z"},
                    {"engine_version", "0.1.0"},
                    {"package_version", "1.2.0"},
                    {"game", "dir3o"},
                    {"recipe", recipe},
                    {"platform", "linux_portable"},
                    {"units", JsonArray{unit_value("save_data", "directory"), unit_value("runtime_config", "file")}},
                    {"entries", std::move(entries)}};
}

// The ZIP members of a backup: every file under its member name (deflated), then the manifest.
std::vector<zipfix::ZipMember> members_of(const std::vector<Stored>& files, const JsonObject& manifest) {
  // Members come in the order of the files with the manifest last. The cases rely on this when
  // they use back() or pop_back() for the manifest and members[0] for the first save.
  std::vector<zipfix::ZipMember> members;
  for (const Stored& file : files) {
    zipfix::ZipMember member;
    member.name = backup::member_name(file.unit, file.path);
    member.data = file.data;
    member.deflate = true;
    members.push_back(std::move(member));
  }
  zipfix::ZipMember manifest_member;
  manifest_member.name = "manifest.json";
  manifest_member.data = kelvo_base::legacy_json::pretty_file_bytes(manifest);
  manifest_member.deflate = true;
  members.push_back(std::move(manifest_member));
  return members;
}

// Sets only name and data; compression and attributes keep the defaults of ZipMember.
zipfix::ZipMember member_named(const std::string& name, const std::string& data) {
  zipfix::ZipMember member;
  member.name = name;
  member.data = data;
  return member;
}

// Returns the path it was given, so a backup can be written and named in one statement.
fs::path write_zip(const fs::path& where, const std::vector<zipfix::ZipMember>& members) {
  kelvo_test::write_file(where, zipfix::build_zip(members).bytes);
  return where;
}

// Fixes the game to "dir3o", the one that manifest_of writes, so a refusal here is never about the
// game. Without a list, no recipe is refused.
kelvo_base::Result<backup::OpenedBackup> open(const fs::path& path,
                                              std::optional<std::vector<std::string>> supported = std::nullopt,
                                              const CancelToken& cancel = CancelToken()) {
  if (!supported) return backup::open_backup_for_game(path, "dir3o", std::nullopt, cancel);
  return backup::open_backup_for_game(path, "dir3o", std::span<const std::string>(*supported), cancel);
}

// The codes every refusal of a damaged or foreign backup carries.
void expect_backup_refusal(const kelvo_base::KelvoError& error, ErrorKind kind, const std::string& message,
                           ErrorReason reason = ErrorReason::InvalidBackup) {
  // Fixes the whole error and not just its text. The last three checks say that no path, system
  // code or stage is attached to a fault found in the backup's contents.
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.kind, kind) << error.message;
  EXPECT_EQ(error.subject, Subject::SelectedInput) << error.message;
  EXPECT_EQ(error.operation, ErrorOperation::Restore) << error.message;
  EXPECT_EQ(error.reason, reason) << error.message;
  EXPECT_TRUE(error.paths.empty()) << error.message;
  EXPECT_FALSE(error.os_code.has_value()) << error.message;
  EXPECT_FALSE(error.stage.has_value()) << error.message;
}

// Collects what it is given.
class CollectingWriter final : public kelvo_base::hashing::ByteWriter {
 public:
  os::OsResult<void> write_all(const void* data, std::size_t size) override {
    // Appends, so a writer used for several copies holds them one after the other. Use a new one
    // where the bytes are compared with a single file.
    bytes.append(static_cast<const char*>(data), size);
    return {};
  }
  std::string bytes;
};

class FailingWriter final : public kelvo_base::hashing::ByteWriter {
 public:
  // Fails on the first call, so the copy ends before anything has been stored.
  os::OsResult<void> write_all(const void*, std::size_t) override {
    return std::unexpected(os::OsError::custom(os::IoClass::StorageFull, "the disk is full"));
  }
};

TEST(BackupOpen, AWholeBackupOpensWithItsManifest) {
  kelvo_test::TempDir dir;
  const auto files = sample_files();
  const fs::path path = write_zip(dir / "backup.zip", members_of(files, manifest_of(files)));
  // The backup's recipe stands second in the list, so the search must not end at the first
  // element.
  auto opened = open(path, std::vector<std::string>{"dir3o-jpn", "dir3o-usa"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->path, path);
  EXPECT_EQ(opened->manifest.recipe, "dir3o-usa");
  ASSERT_EQ(opened->manifest.entries.size(), 3u);
  EXPECT_EQ(opened->manifest.entries[1].path, "slot1/b.sav");
  // Without a revision list any revision is accepted.
  EXPECT_TRUE(open(path).has_value());
}

// The manifest stays true to the sample files while the archive around it is altered. Each row
// shows that the two are compared in both directions: nothing unlisted may be present, and nothing
// listed may be absent or different.
TEST(BackupOpen, CraftedBackupsAreRefused) {
  struct Case {
    std::string label;
    std::function<void(std::vector<zipfix::ZipMember>&)> craft;  // applied to the members
    ErrorKind kind;
    std::string message;
  };
  // The names are captured by value because the returned function runs long after the arguments
  // are gone. If no member has the old name nothing changes, the backup opens, and the row fails
  // visibly.
  const auto replace_name = [](const std::string& from, const std::string& to) {
    return [from, to](std::vector<zipfix::ZipMember>& members) {
      for (auto& member : members)
        if (member.name == from) member.name = to;
    };
  };
  const std::string a_sav = "files/save_data/slot1/a.sav";
  // Member names are compared exactly, so a variant in case or slashes is an unlisted file, not a
  // match. The row with other bytes flips one bit of the first byte, turning "f" into "F", so the
  // length stays right and only the digest can tell. Rows that add or drop a byte show that the
  // size counts in both directions.
  const std::vector<Case> cases = {
      {"extra member",
       [](auto& members) {
         // Inserted at the front so that the manifest stays the last member.
         members.insert(members.begin(), member_named("files/save_data/slot1/c.sav", "x"));
       },
       ErrorKind::ArtifactIntegrity, "The backup holds a file its manifest does not list: files/save_data/slot1/c.sav"},
      {"missing member", [](auto& members) { members.erase(members.begin()); }, ErrorKind::ArtifactIntegrity,
       "The backup misses files its manifest lists"},
      {"duplicate member", [](auto& members) { members.insert(members.begin(), members[0]); },
       ErrorKind::ArtifactIntegrity, "The backup holds " + a_sav + " twice"},
      {"case variant of a member", replace_name(a_sav, "Files/save_data/slot1/A.sav"), ErrorKind::ArtifactIntegrity,
       "The backup holds a file its manifest does not list: Files/save_data/slot1/A.sav"},
      {"case variant of the manifest", replace_name("manifest.json", "Manifest.json"), ErrorKind::UnsupportedFormat,
       "This file is not a Ostrelin backup (no manifest)"},
      {"climbing name", replace_name(a_sav, "files/save_data/../../../a.sav"), ErrorKind::ArtifactIntegrity,
       "The backup holds a file its manifest does not list: files/save_data/../../../a.sav"},
      {"absolute name", replace_name(a_sav, "/files/save_data/slot1/a.sav"), ErrorKind::ArtifactIntegrity,
       "The backup holds a file its manifest does not list: /files/save_data/slot1/a.sav"},
      {"backslash name", replace_name(a_sav, "files\\save_data\\slot1\\a.sav"), ErrorKind::ArtifactIntegrity,
       "The backup holds a file its manifest does not list: files\\save_data\\slot1\\a.sav"},
      {"folder member",
       [](auto& members) {
         zipfix::ZipMember folder = member_named("files/save_data/slot1/", "");
         // The upper 16 bits of this field hold the Unix file mode, here a directory. The entry is
         // refused for its unlisted name, so a backup may hold no folder entries even though they
         // carry no data.
         folder.external_attributes = 040755u << 16;
         members.insert(members.begin(), folder);
       },
       ErrorKind::ArtifactIntegrity, "The backup holds a file its manifest does not list: files/save_data/slot1/"},
      {"member that is a link",
       [](auto& members) {
         // The Unix mode of a symbolic link. The name and the data still match the manifest, so
         // the file type has to be checked separately.
         members[0].external_attributes = 0120777u << 16;
       },
       ErrorKind::ArtifactIntegrity, "The backup member " + a_sav + " is not a regular file"},
      {"member with other bytes of the same size", [](auto& members) { members[0].data[0] ^= 0x20; },
       ErrorKind::ArtifactIntegrity, "The backup member " + a_sav + " does not match its manifest"},
      {"member one byte longer", [](auto& members) { members[0].data += "!"; }, ErrorKind::ArtifactIntegrity,
       "The backup member " + a_sav + " does not match its manifest"},
      {"member one byte shorter", [](auto& members) { members[1].data.pop_back(); }, ErrorKind::ArtifactIntegrity,
       "The backup member files/save_data/slot1/b.sav does not match its manifest"},
      {"name that is not UTF-8", replace_name(a_sav, "files/save_data/slot1/\xFF.sav"), ErrorKind::ArtifactIntegrity,
       "The backup holds a file name that cannot be read"},
      {"no manifest", [](auto& members) { members.pop_back(); }, ErrorKind::UnsupportedFormat,
       "This file is not a Ostrelin backup (no manifest)"},
      {"no members", [](auto& members) { members.clear(); }, ErrorKind::UnsupportedFormat,
       "This file is not a Ostrelin backup (no manifest)"},
      {"member with an unknown method", [](auto& members) { members[0].method = 99; }, ErrorKind::ArtifactIntegrity,
       "The backup member " + a_sav + " cannot be read: compression method 99 of " + a_sav + " is not supported"},
      {"manifest with an unknown method", [](auto& members) { members.back().method = 99; },
       ErrorKind::ArtifactIntegrity, "The backup manifest cannot be read"},
      {"manifest that is not JSON", [](auto& members) { members.back().data = "not json"; },
       ErrorKind::ArtifactIntegrity, "The backup manifest is not readable: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kelvo_test::TempDir dir;
    const auto files = sample_files();
    // The manifest is made from the untouched files before craft runs. In the other order it would
    // describe the damage and the backup would open.
    auto members = members_of(files, manifest_of(files));
    c.craft(members);
    const fs::path path = write_zip(dir / "backup.zip", members);
    auto opened = open(path);
    ASSERT_FALSE(opened.has_value());
    expect_backup_refusal(opened.error(), c.kind, c.message);
  }
}

TEST(BackupOpen, FilesThatAreNoBackupAreRefusedBeforeTheManifest) {
  kelvo_test::TempDir dir;
  const auto files = sample_files();
  // A ZIP file keeps its directory at the end, so the first half of these bytes has members but no
  // directory.
  const std::string whole = zipfix::build_zip(members_of(files, manifest_of(files))).bytes;

  // A text file renamed, and a backup cut short: no ZIP directory to read.
  for (const std::string& bytes : {std::string("just some notes\n"), whole.substr(0, whole.size() / 2)}) {
    const fs::path path = dir / "cut.zip";
    kelvo_test::write_file(path, bytes);
    auto opened = open(path);
    ASSERT_FALSE(opened.has_value());
    expect_backup_refusal(opened.error(), ErrorKind::UnsupportedFormat, u8(path) + " is not a zip backup");
  }

  // A missing file: the system's own error.
  const fs::path missing = dir / "missing.zip";
  auto opened = open(missing);
  ASSERT_FALSE(opened.has_value());
  // Only the beginning is compared, because the rest is the operating system's own text and
  // differs between platforms.
  EXPECT_TRUE(opened.error().message.starts_with("Cannot open " + u8(missing) + ": ")) << opened.error().message;
  EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(opened.error().reason, ErrorReason::NotFound);
  // A file that cannot be opened says nothing about a backup, so the subject and operation that
  // mark a bad backup are absent.
  EXPECT_FALSE(opened.error().subject.has_value());
  EXPECT_FALSE(opened.error().operation.has_value());

  // An invalid game identity is refused before anything is opened.
  for (const std::string& game : std::vector<std::string>{"", "Dir3o", "dir-3o", std::string(65, 'a')}) {
    // The path is the missing file from above. An error about the game, and not about the file,
    // shows that the identity is checked first.
    auto refused = backup::open_backup_for_game(missing, game, std::nullopt, CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "The backup target has no valid game identity") << game;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(refused.error().subject || refused.error().operation || refused.error().reason);
  }
  // Sixty-four letters is the longest identity accepted. It passes the check and the call gets as
  // far as the missing file; "Cannot open" is 11 characters, hence the substr.
  EXPECT_EQ(backup::open_backup_for_game(missing, std::string(64, 'a'), std::nullopt, CancelToken())
                .error()
                .message.substr(0, 11),
            "Cannot open");
}

TEST(BackupOpen, ForeignBackupsAndDamagedStreamsKeepTheirOwnErrors) {
  kelvo_test::TempDir dir;
  const auto files = sample_files();

  // Another revision than the installation's: the manifest's own refusal.
  const fs::path other = write_zip(dir / "other.zip", members_of(files, manifest_of(files, "dir3o-eur")));
  auto opened = open(other, std::vector<std::string>{"dir3o-usa"});
  ASSERT_FALSE(opened.has_value());
  // Apart from kind and reason, this refusal from the manifest has the same codes as a damaged
  // archive, so the caller treats both as a fault of the selected file.
  expect_backup_refusal(opened.error(), ErrorKind::IncompatibleTarget,
                        "This backup belongs to a game revision this package does not support (dir3o-eur)",
                        ErrorReason::OtherGame);

  // A deflate stream whose stored CRC-32 is wrong fails as the read error it is.
  auto members = members_of(files, manifest_of(files));
  // The data still matches the manifest; only the checksum stored in the ZIP is wrong. The refusal
  // therefore comes from reading the stream and has the kind InvalidInput, where a digest mismatch
  // would give ArtifactIntegrity.
  members[1].crc = 0x12345678;
  const fs::path damaged = write_zip(dir / "damaged.zip", members);
  opened = open(damaged);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Read failed: ")) << opened.error().message;
  EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput);

  // A set token stops the member checks.
  const fs::path whole = write_zip(dir / "whole.zip", members_of(files, manifest_of(files)));
  CancelToken cancel;
  // The token is set before the call on a backup that is otherwise whole, so cancellation is the
  // only thing that can end it.
  cancel.cancel();
  opened = open(whole, std::nullopt, cancel);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::Cancelled);
}

TEST(BackupOpen, ALongManifestIsReadOnlyToItsLimit) {
  kelvo_test::TempDir dir;
  const auto files = sample_files();
  auto members = members_of(files, manifest_of(files));
  // Blank space before a whole manifest: the document would parse, but only its first 64 MiB
  // are read, which hold nothing but blanks.
  members.back().data.insert(0, std::string(backup::kMaxManifestBytes, ' '));
  // Stored without compression, so the file on disk is larger than the limit as well.
  members.back().deflate = false;
  const fs::path path = write_zip(dir / "long.zip", members);
  auto opened = open(path);
  ASSERT_FALSE(opened.has_value());
  // The refusal is the JSON reader's complaint about blanks, not one about size, because the read
  // just ends at the limit. The reader's wording is left open.
  EXPECT_TRUE(opened.error().message.starts_with("The backup manifest is not readable: ")) << opened.error().message;
}

// Copying is the step a restore rests on: bytes are handed to the writer as they are read, and
// only a successful return says that they are the listed ones.
TEST(BackupOpen, CopyMemberProvesSizeAndDigest) {
  kelvo_test::TempDir dir;
  // A member longer than one 4 MiB chunk, deflated, among the others.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // Gives varied bytes that are the same in each run; index 1, for example, gives 2654435761 >> 13
  // = 324027, whose low byte is 0xBB. A pattern with a short period could hide a chunk that was
  // repeated or put in the wrong place.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto files = sample_files();
  // Becomes entry 3, because the manifest lists its entries in the order of the files. Its 5 MiB
  // and 17 bytes need a second chunk that is only partly filled.
  files.push_back({"save_data", "big.bin", big});
  const auto manifest = manifest_of(files);
  auto members = members_of(files, manifest);
  const fs::path path = write_zip(dir / "backup.zip", members);
  // The last member's data is the manifest text before compression, so it can be parsed without
  // opening the archive.
  auto parsed = backup::parse_manifest(members.back().data, "dir3o", std::nullopt);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  auto archive = backup::open_archive(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().message;

  // All copies come from one open archive, which shows that each copy finds its own member
  // whatever was read before. The writer is new in every round, so bytes of different files do not
  // mix.
  for (std::size_t i = 0; i < files.size(); ++i) {
    CollectingWriter writer;
    auto copied = backup::copy_member(*archive, parsed->entries[i], writer, CancelToken());
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(writer.bytes, files[i].data) << files[i].path;
  }

  // An entry that promises other bytes, or fewer of them: at most one byte beyond its size
  // reaches the writer before the refusal.
  backup::ManifestEntry shorter = parsed->entries[3];
  // The member really has more than 5 million bytes, so a promise of 1000 is wrong by far, and the
  // copy must notice without reading on.
  shorter.size = 1000;
  CollectingWriter writer;
  auto copied = backup::copy_member(*archive, shorter, writer, CancelToken());
  ASSERT_FALSE(copied.has_value());
  expect_backup_refusal(copied.error(), ErrorKind::ArtifactIntegrity,
                        "The backup member files/save_data/big.bin does not match its manifest");
  // Exactly 1001 bytes: the 1000 promised, and one more that proves the member is longer. This
  // bounds what an untrue size can cost in disk space. It also shows that a refused copy may have
  // written data, which the caller has to discard.
  EXPECT_EQ(writer.bytes, big.substr(0, 1001));

  backup::ManifestEntry other_digest = parsed->entries[0];
  // The size is left right, so only the digest can cause this refusal.
  other_digest.sha256 = kelvo_base::hashing::sha256_hex(std::string("something else"));
  // The writer still holds the 1001 bytes from before and is passed again only because a call
  // needs one; its contents are not looked at any more.
  copied = backup::copy_member(*archive, other_digest, writer, CancelToken());
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message, "The backup member files/save_data/slot1/a.sav does not match its manifest");

  // A well-formed entry with no member in the archive. This can reach copy_member because
  // open_archive, unlike open_backup_for_game, takes no manifest to compare with.
  backup::ManifestEntry absent{"save_data", "slot9/z.sav", 1, parsed->entries[0].sha256};
  copied = backup::copy_member(*archive, absent, writer, CancelToken());
  ASSERT_FALSE(copied.has_value());
  expect_backup_refusal(copied.error(), ErrorKind::ArtifactIntegrity,
                        "The backup has no member files/save_data/slot9/z.sav");

  // A writer's failure passes through as it is.
  FailingWriter failing;
  copied = backup::copy_member(*archive, parsed->entries[3], failing, CancelToken());
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message, "Write failed: the disk is full");
  // The kind comes from the writer's error class, so a full disk is reported as such and not as a
  // damaged backup.
  EXPECT_EQ(copied.error().kind, ErrorKind::StorageFull);
}

// Reads a member into memory, opening the archive anew from its path. The same proof of size and
// digest applies, so a file changed since the manifest was read is noticed.
TEST(BackupOpen, MemberBytesReadsOneProvenMember) {
  kelvo_test::TempDir dir;
  const auto files = sample_files();
  const auto manifest = manifest_of(files);
  auto members = members_of(files, manifest);
  // The new text has the same 16 characters in length as the old one, with [] in place of {}. The
  // size check cannot see this, so the digest must.
  members[2].data = "{\"Graphics\": []}";  // the settings member, changed after the manifest
  const fs::path path = write_zip(dir / "backup.zip", members);
  auto parsed = backup::parse_manifest(members.back().data, "dir3o", std::nullopt);
  ASSERT_TRUE(parsed.has_value());

  // The first save is returned although another member is damaged, because only the requested one
  // is checked. Opening the whole backup would refuse this archive.
  auto bytes = kelvo_core::restore::member_bytes(path, parsed->entries[0], CancelToken());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes, files[0].data);

  auto changed = kelvo_core::restore::member_bytes(path, parsed->entries[2], CancelToken());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "The backup member files/runtime_config does not match its manifest");

  auto missing = kelvo_core::restore::member_bytes(dir / "gone.zip", parsed->entries[0], CancelToken());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open ")) << missing.error().message;

  CancelToken cancel;
  cancel.cancel();
  auto cancelled = kelvo_core::restore::member_bytes(path, parsed->entries[0], cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

// The comparison works on the text of the paths alone; the paths below need not exist. Case is
// ignored on Linux too, where two names differing in case are different files.
TEST(BackupOpen, PathComparisonsIgnoreCaseOnly) {
  // A backslash separates components on Windows but is an ordinary character elsewhere, so the
  // same text can split differently. Each row therefore has one result for each way of splitting.
  const bool windows = os::host_family() == os::HostFamily::Windows;
  struct Case {
    std::string path;
    std::string folder;
    bool within;         // where "\" separates components
    bool within_posix;   // where only "/" does
  };
  // Whole components are compared, so "saves2" is not inside "saves". Doubled slashes, a closing
  // slash and "." do not count, while ".." is taken as a plain component and not followed. A path
  // without a root is not inside one that has it. In the last row Windows reads "//server/share/a"
  // as a network path, which differs from "/server/share"; elsewhere the doubled slash counts as
  // one.
  const std::vector<Case> within = {
      {"c:\\saves\\a", "C:\\Saves", true, false},
      {"C:\\Data\\Saves", "c:/data", true, false},
      {"C:\\Data\\Saves", "c:/data/", true, false},
      {"c:\\saves", "c:\\saves", true, true},
      {"c:\\saves2", "c:\\saves", false, false},
      {"c:\\saves\\..\\other", "c:\\saves", true, false},
      {"/Home/U/Data/Saves/a.sav", "/home/u/data", true, true},
      {"/home/u/data//saves/./a", "/home/u/data/", true, true},
      {"/home/u/database", "/home/u/data", false, false},
      {"/home/u", "/home/u/data", false, false},
      {"home/u/data", "/home/u/data", false, false},
      {"/home/\xC3\x84rger/x", "/HOME/\xC3\xA4RGER", true, true},
      {"d:\\saves\\a", "c:\\saves", false, false},
      {"//server/share/a", "/server/share", false, true},
  };
  for (const Case& c : within) {
    EXPECT_EQ(backup::is_within(p8(c.path), p8(c.folder)), windows ? c.within : c.within_posix)
        << c.path << " within " << c.folder;
  }

  struct Same {
    std::string a;
    std::string b;
    bool same;
  };
  // Stricter than is_within: apart from case the text must agree, so another kind of slash or a
  // closing one makes two paths different. The rows have one result, as this comparison does not
  // depend on the system.
  const std::vector<Same> same = {
      {"C:\\Data", "c:\\DATA", true},
      {"C:\\Data", "c:/data", false},
      {"C:\\Data", "C:\\Data\\", false},
      {"/home/\xC3\x84rger", "/home/\xC3\xA4rger", true},
      {"/home/u", "/home/v", false},
  };
  for (const Same& c : same) EXPECT_EQ(backup::same_path(p8(c.a), p8(c.b)), c.same) << c.a << " vs " << c.b;
}

// An unreadable or unsuitable record means that no revision is known, which is not an error. Only
// a "recipe" that is text and not empty counts, and the "anything" row shows that the record's
// format is not looked at.
TEST(BackupOpen, InstalledRecipeAndStamp) {
  kelvo_test::TempDir dir;
  const struct {
    std::optional<std::string> document;  // none: no file at all
    std::optional<std::string> recipe;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"{\"format\": \"anything\", \"recipe\": \"dir3o-usa\"}", "dir3o-usa"},
      {"{\"recipe\": \"\"}", std::nullopt},
      {"{\"recipe\": 3}", std::nullopt},
      {"{\"prepared\": \"x\"}", std::nullopt},
      {"[\"dir3o-usa\"]", std::nullopt},
      {"{\"recipe\": ", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / ("root" + std::to_string(n++));
    // The folder is made even when no document is given, so that case tests a missing file and not
    // a missing folder.
    fs::create_directories(root);
    if (c.document) kelvo_test::write_file(root / "active-title.json", *c.document);
    EXPECT_EQ(backup::installed_recipe(root), c.recipe) << c.document.value_or("(no file)");
  }

  using namespace std::chrono;
  // The 999 milliseconds would show any rounding, since 7 seconds would then become 8. The
  // single-digit hour, minute and second show the padding with zeros.
  const auto moment = sys_days{year{2026} / 12 / 14} + hours{9} + minutes{5} + seconds{7} + milliseconds{999};
  EXPECT_EQ(backup::stamp(moment), "20261214-090507");
  // A clock set before 1970 gives the start of 1970, so the stamp keeps its fixed shape of eight
  // digits, a hyphen and six digits.
  EXPECT_EQ(backup::stamp(sys_days{year{1969} / 6 / 1}), "19700101-000000");
}

// A type of the test's own with just these two members, which shows that ancestors needs nothing
// else of an inventory entry.
struct InventoryEntry {
  std::string logical_name;
  std::optional<std::string> parent;
};

TEST(BackupOpen, AncestorsFollowParentNamesNearestFirst) {
  // The rows are used by index. Entry 3 repeats the name "config" with another parent, to see
  // which of the two is followed. "orphan" names a parent that has no entry, and the two loops
  // name each other, so following them without a limit would never end.
  const std::vector<InventoryEntry> inventory = {
      {"data", std::nullopt},          {"config", "data"},     {"runtime_config", "config"},
      {"config", "elsewhere"},         {"orphan", "missing"},  {"loop_a", "loop_b"},
      {"loop_b", "loop_a"},
  };
  const std::span<const InventoryEntry> all(inventory);
  const auto names = [&](const InventoryEntry& entry) {
    std::vector<std::string> out;
    // The pointers lead into the inventory itself, so it has to outlive them.
    for (const InventoryEntry* found : backup::ancestors(all, entry)) out.push_back(found->logical_name);
    return out;
  };
  // The first entry of a name is the one followed.
  EXPECT_EQ(names(inventory[2]), (std::vector<std::string>{"config", "data"}));
  // Compares addresses, because the names alone would not tell entry 1 from entry 3.
  EXPECT_EQ(backup::ancestors(all, inventory[2])[0], &inventory[1]);
  EXPECT_TRUE(names(inventory[0]).empty());
  // A parent without an entry ends the chain quietly; it is not an error.
  EXPECT_TRUE(names(inventory[4]).empty());
  // A chain that comes back on itself ends after as many steps as there are entries.
  EXPECT_EQ(names(inventory[5]).size(), inventory.size());
}

}  // namespace backup_open_cases
