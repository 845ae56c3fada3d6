/*
 * Compares an installed manifest, a new manifest and the files on disk, and checks the adds,
 * replaces and removes that follow. The tests build records from plain content with record_of(),
 * wrap them with manifest_of(), lay out a temporary package folder that agrees or differs, and
 * read the outcome as short "action path" lines. They also pin what counts as a local edit, the
 * order of the changes, and the cases in which the derivation stops with an error. Files held
 * open, the manifest and signature files, and the preserved paths are tested on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/member_changes.hpp"
#include "support/child_process.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "core_test_helpers.hpp"

namespace member_changes_test {

namespace fs = std::filesystem;
namespace inventory = kelvo_core::package_inventory;
using inventory::Change;
using inventory::ChangeAction;
using inventory::FileRecord;
using inventory::ReleaseManifest;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::Subject;

// Size and digest both come from the content, so a file agrees with the record when it holds the
// same bytes. One with other bytes but the same length differs in the digest alone.
FileRecord record_of(const std::string& path, const std::string& content, const std::string& role = "doc") {
  return FileRecord{path, role, kelvo_base::hashing::sha256_hex(content), content.size()};
}

ReleaseManifest manifest_of(std::vector<FileRecord> files, const std::string& relative = "release-manifest.json") {
  ReleaseManifest m;
  m.relative_path = relative;
  // The count must be taken before files is moved from below, which leaves the argument's content
  // unspecified. A test that looks at the raw bytes sets its own.
  m.raw_bytes = "{\"files\": " + std::to_string(files.size()) + "}";
  m.files = std::move(files);
  return m;
}

// "action path" per change, in order.
std::vector<std::string> change_lines(const std::vector<Change>& changes) {
  std::vector<std::string> lines;
  for (const Change& c : changes) lines.push_back(std::string(inventory::code(c.action)) + " " + c.path);
  return lines;
}

// What stands at a member's place before the changes are derived.
enum class Disk { Missing, AsInstalled, EditedSameSize, EditedOtherSize, UnlistedFile, Folder };

// An empty optional means that the manifest does not list the path. The pair thus tells a kept
// member (both set) from an added one (next only) and a dropped one (installed only).
struct MemberCase {
  std::string path;
  std::optional<std::string> installed;  // content the installed manifest records
  std::optional<std::string> next;       // content the new manifest records
  Disk disk;
  std::string change;  // "" for none, else "action path"
  bool locally_modified;
};

TEST(MemberChanges, EachMemberAgainstBothManifestsAndTheDisk) {
  // A member in both manifests is replaced when the disk or the new record differs. One only in
  // the new manifest is added even if something stands there, and one only in the installed
  // manifest is removed unless it is gone. Being locally modified is a separate question: whether
  // the disk holds something other than what was installed. So docs/newer.txt, "one" on disk and
  // "two!" next, is replaced but not modified, and neither is a deleted file.
  const std::vector<MemberCase> cases = {
      {"docs/intact.txt", "one", "one", Disk::AsInstalled, "", false},
      {"docs/deleted.txt", "one", "one", Disk::Missing, "replace docs/deleted.txt", false},
      {"docs/edited.txt", "one", "one", Disk::EditedSameSize, "replace docs/edited.txt", true},
      {"docs/grown.txt", "one", "one", Disk::EditedOtherSize, "replace docs/grown.txt", true},
      {"docs/newer.txt", "one", "two!", Disk::AsInstalled, "replace docs/newer.txt", false},
      {"docs/newer-edited.txt", "one", "two!", Disk::EditedSameSize, "replace docs/newer-edited.txt", true},
      {"docs/added.txt", std::nullopt, "new", Disk::Missing, "add docs/added.txt", false},
      {"docs/taken.txt", std::nullopt, "new", Disk::UnlistedFile, "add docs/taken.txt", true},
      {"docs/taken-by-folder", std::nullopt, "new", Disk::Folder, "add docs/taken-by-folder", true},
      {"docs/dropped.txt", "old", std::nullopt, Disk::AsInstalled, "remove docs/dropped.txt", false},
      {"docs/dropped-edited.txt", "old", std::nullopt, Disk::EditedOtherSize, "remove docs/dropped-edited.txt", true},
      {"docs/dropped-gone.txt", "old", std::nullopt, Disk::Missing, "", false},
  };
  kelvo_test::TempDir root;
  std::vector<FileRecord> installed, next;
  std::vector<std::string> expected_changes, expected_modified;
  int expected_unchanged = 0;
  for (const MemberCase& c : cases) {
    if (c.installed) installed.push_back(record_of(c.path, *c.installed));
    if (c.next) next.push_back(record_of(c.path, *c.next));
    const fs::path place = root.path() / c.path;
    const std::string base = c.installed.value_or("other");
    switch (c.disk) {
      case Disk::Missing: break;
      case Disk::AsInstalled: core_test::write(place, base); break;
      // "one" becomes "xxx": the size still agrees with the record, so only the digest can show
      // the edit. The next state differs in size already.
      case Disk::EditedSameSize: core_test::write(place, std::string(base.size(), 'x')); break;
      case Disk::EditedOtherSize: core_test::write(place, base + " and more"); break;
      case Disk::UnlistedFile: core_test::write(place, "someone else's"); break;
      case Disk::Folder: fs::create_directories(place / "inside"); break;
    }
    if (!c.change.empty()) expected_changes.push_back(c.change);
    if (c.locally_modified) expected_modified.push_back(c.path);
    // Both manifests must list the member. docs/dropped-gone.txt has no change either but is not
    // in the new manifest, so the count ends at 1.
    if (c.change.empty() && c.installed && c.next) ++expected_unchanged;
  }
  // Comparing from the space on leaves out the action, so the lines are ordered by path. That is
  // enough here because the paths all lie in docs/; RuntimeFirstFrontEndLast tests the order
  // between groups.
  std::sort(expected_changes.begin(), expected_changes.end(),
            [](const std::string& a, const std::string& b) { return a.substr(a.find(' ')) < b.substr(b.find(' ')); });
  std::sort(expected_modified.begin(), expected_modified.end());

  auto set = inventory::derive_changes(root.path(), manifest_of(installed), manifest_of(next));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(change_lines(set->changes), expected_changes);
  EXPECT_EQ(set->locally_modified, expected_modified);
  EXPECT_EQ(set->unchanged, static_cast<std::uint64_t>(expected_unchanged));

  // Each change carries the records of the manifests it came from.
  for (const Change& change : set->changes) {
    const FileRecord* o = nullptr;
    const FileRecord* n = nullptr;
    for (const FileRecord& r : installed) o = r.path == change.path ? &r : o;
    for (const FileRecord& r : next) n = r.path == change.path ? &r : n;
    // An add has no old record and a remove has no new one. A replace carries both, even where
    // they are equal because only the disk differed.
    EXPECT_EQ(change.old_record.has_value(), change.action != ChangeAction::Add) << change.path;
    EXPECT_EQ(change.new_record.has_value(), change.action != ChangeAction::Remove) << change.path;
    if (change.old_record) {
      EXPECT_EQ(*change.old_record, *o) << change.path;
    }
    if (change.new_record) {
      EXPECT_EQ(*change.new_record, *n) << change.path;
    }
  }
}

// The runtime program is looked for as Morrowgleam.exe in the root; nothing is laid at
// runtime/Ostrelin.exe in these cases. A matching root copy makes the member unchanged, while a
// differing or absent one gives a replace under the recorded path. Unlike other members, a
// differing copy is not reported as locally modified.
TEST(MemberChanges, RuntimeCountsAsPresentThroughThePlayableTitleCopy) {
  const std::string runtime = "runtime bytes";
  const FileRecord record = record_of("runtime/Ostrelin.exe", runtime, "runtime");
  struct Case {
    const char* what;
    std::optional<std::string> root_copy;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"the root copy matches", runtime, {}},
      {"the root copy differs", std::string(runtime.size(), 'x'), {"replace runtime/Ostrelin.exe"}},
      {"no root copy", std::nullopt, {"replace runtime/Ostrelin.exe"}},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir root;
    if (c.root_copy) core_test::write(root / "Morrowgleam.exe", *c.root_copy);
    auto set = inventory::derive_changes(root.path(), manifest_of({record}), manifest_of({record}));
    ASSERT_TRUE(set) << c.what << ": " << set.error().message;
    EXPECT_EQ(change_lines(set->changes), c.changes) << c.what;
    EXPECT_TRUE(set->locally_modified.empty()) << c.what;
    EXPECT_EQ(set->unchanged, c.changes.empty() ? 1u : 0u) << c.what;
  }
}

// The changes come in three groups: members under runtime/, the others, then OstrelinKelvo.exe.
// Within a group paths go by byte value, so capitals precede small letters, as with LICENSE before
// docs/x. runtime.txt is in the middle group because it is not inside the folder.
TEST(MemberChanges, RuntimeFirstFrontEndLast) {
  std::vector<FileRecord> next;
  for (const char* path : {"runtime/Ostrelin.exe", "runtime/b.dll", "docs/x", "OstrelinKelvo.exe", "runtime/a.dll",
                           "runtime.txt", "docs/x/y", "LICENSE"})
    next.push_back(record_of(path, path));
  kelvo_test::TempDir root;
  auto set = inventory::derive_changes(root.path(), manifest_of({}), manifest_of(next));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(change_lines(set->changes),
            (std::vector<std::string>{"add runtime/Ostrelin.exe", "add runtime/a.dll", "add runtime/b.dll",
                                      "add LICENSE", "add docs/x", "add docs/x/y", "add runtime.txt",
                                      "add OstrelinKelvo.exe"}));
}

TEST(MemberChanges, AMemberThatIsNoPlainFileStopsTheDerivation) {
  struct Case {
    const char* what;
    bool listed_by_next;  // replaced, or removed
    bool link;            // a link to a good copy, else a folder
  };
  // The links last: where none can be made (Wine), the rest is skipped.
  for (const Case c : {Case{"folder, kept", true, false}, Case{"folder, dropped", false, false},
                       Case{"link, kept", true, true}, Case{"link, dropped", false, true}}) {
    kelvo_test::TempDir root;
    const FileRecord record = record_of("kelvo/tool.dll", "bytes");
    const fs::path place = root.path() / "kelvo" / "tool.dll";
    // The link leads to a file with the very bytes recorded, so it is refused for being a link and
    // not for its content. One such member fails the whole derivation, whether it would be kept or
    // dropped.
    if (c.link) {
      core_test::write(root / "elsewhere.dll", "bytes");
      fs::create_directories(place.parent_path());
      if (const std::string why = kelvo_test::make_symlink(root / "elsewhere.dll", place); !why.empty())
        GTEST_SKIP() << "no link can be made here: " << why;
    } else {
      fs::create_directories(place);
    }
    auto set = inventory::derive_changes(root.path(), manifest_of({record}),
                                         manifest_of(c.listed_by_next ? std::vector<FileRecord>{record}
                                                                      : std::vector<FileRecord>{}));
    ASSERT_FALSE(set) << c.what;
    EXPECT_EQ(set.error().message, kelvo_base::os::path_to_utf8(place) + " is not a regular file") << c.what;
    EXPECT_EQ(set.error().kind, ErrorKind::ArtifactIntegrity) << c.what;
    EXPECT_EQ(set.error().operation, ErrorOperation::PackageVerify) << c.what;
    EXPECT_EQ(set.error().subject, Subject::Package) << c.what;
  }
}

// There are four outcomes: a digest, an empty string for a file of another size, no value for a
// missing file, and an error for something that is no regular file.
TEST(MemberChanges, LiveDigestReadsOnlyAFileOfTheRecordedSize) {
  kelvo_test::TempDir dir;
  core_test::write(dir / "f", "12345");
  auto same = inventory::live_digest(dir / "f", 5);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->value_or("<none>"), kelvo_base::hashing::sha256_hex(std::string("12345")));
  auto other = inventory::live_digest(dir / "f", 6);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->value_or("<none>"), "");
  // The parent folder is missing too, which still counts as a missing file and not as a failure.
  auto missing = inventory::live_digest(dir / "missing" / "f", 5);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
#ifndef _WIN32
  // A device is no member: reading it could wait for ever, or never end.
  auto device = inventory::live_digest("/dev/null", 0);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "/dev/null is not a regular file");
#endif
}

TEST(MemberChanges, AHeldMemberNamesItsHolders) {
  kelvo_test::TempDir dir;
  const fs::path path = dir / "held.dll";
  core_test::write(path, "held");
  // A separate process holds the file, so there is a foreign name and process number to report.
  // Its "ready" line must be read first, or the checks could run before the file is open.
  auto holder = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"),
                                                {"open", kelvo_base::os::path_to_utf8(path)});
  ASSERT_EQ(holder.read_line(), "ready");
  const std::string prefix = "Close Ostrelin before updating: " + kelvo_base::os::path_to_utf8(path) + " is in use by ";
  const std::string named = prefix + "file_holder (process " + std::to_string(holder.pid()) + ")";

  const kelvo_base::KelvoError e = inventory::held_file(path);
  EXPECT_EQ(e.kind, ErrorKind::Busy);
  EXPECT_EQ(e.operation, ErrorOperation::PackageReplace);
  EXPECT_EQ(e.reason, ErrorReason::VerifiedFileHolder);
  EXPECT_FALSE(e.subject.has_value());
  EXPECT_EQ(e.paths, std::vector<fs::path>{path});
  ASSERT_TRUE(e.message.starts_with(prefix)) << e.message;

  auto digest = inventory::live_file_digest(path);
  // The same held file is met in two ways. On Windows the digest cannot be read, and the error is
  // Busy with the same opening text as from held_file(); elsewhere the digest is read as usual.
  if (kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows) {
    // The holder opened the file without sharing it: the update could not replace it.
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind, ErrorKind::Busy);
    EXPECT_TRUE(digest.error().message.starts_with(prefix)) << digest.error().message;
    // Wine's Restart Manager may name nobody.
    if (!kelvo_test::running_under_wine()) {
      EXPECT_NE(e.message.find("(process " + std::to_string(holder.pid())), std::string::npos) << e.message;
    }
  } else {
    EXPECT_EQ(e.message, named);
    // A file held open can still be read and replaced here.
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, kelvo_base::hashing::sha256_hex(std::string("held")));
  }
  // The holder has to be gone before dir is destroyed, since Windows does not delete a file that
  // another process has open without sharing.
  holder.close_stdin();
  holder.wait();

  // No such file exists, so no holder can be found and the text falls back to "another program".
  EXPECT_EQ(inventory::held_file(dir / "nobody.dll").message,
            "Close Ostrelin before updating: " + kelvo_base::os::path_to_utf8(dir / "nobody.dll") +
                " is in use by another program");
}

TEST(MemberChanges, MetadataFilesFollowTheNewManifest) {
  const std::string new_manifest_bytes = "{\"new\": true}";
  const std::string new_signature = "{\"signature\": 1}";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> disk;
    std::string installed_relative;
    std::string new_relative;
    bool new_signed;
    std::vector<std::string> changes;
  };
  // The new manifest is an add or a replace by whether a file stands at its place; equal bytes are
  // replaced all the same, as in the third case. The old manifest is removed if its place differs
  // and it is still there. The signature goes beside the new manifest, and one standing there is
  // removed when the new release is unsigned. The changes come in that order: new manifest, old
  // manifest, signature.
  const std::vector<Case> cases = {
      {"the manifest moves into docs",
       {{"release-manifest.json", "old"}, {"release-signature.json", "old sig"}},
       "release-manifest.json",
       "docs/release-manifest.json",
       true,
       {"add docs/release-manifest.json", "remove release-manifest.json", "add docs/release-signature.json"}},
      {"same place, the signature goes",
       {{"docs/release-manifest.json", "old"}, {"docs/release-signature.json", "old sig"}},
       "docs/release-manifest.json",
       "docs/release-manifest.json",
       false,
       {"replace docs/release-manifest.json", "remove docs/release-signature.json"}},
      {"same place, both replaced",
       {{"release-manifest.json", "{\"new\": true}"}, {"release-signature.json", "old sig"}},
       "release-manifest.json",
       "release-manifest.json",
       true,
       {"replace release-manifest.json", "replace release-signature.json"}},
      {"the installed manifest is gone already",
       {},
       "release-manifest.json",
       "docs/release-manifest.json",
       false,
       {"add docs/release-manifest.json"}},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir root;
    for (const auto& [path, content] : c.disk) core_test::write(root.path() / path, content);
    ReleaseManifest next = manifest_of({}, c.new_relative);
    next.raw_bytes = new_manifest_bytes;
    auto changes = kelvo_core::update::metadata_changes(root.path(), c.installed_relative, next,
                                                        c.new_signed ? std::optional(new_signature) : std::nullopt);
    ASSERT_TRUE(changes) << c.what << ": " << changes.error().message;
    EXPECT_EQ(change_lines(*changes), c.changes) << c.what;
    for (const Change& change : *changes) {
      // Disk records are "metadata"; the new ones name what they are.
      if (change.old_record) {
        std::string on_disk;
        // Picks the content laid at this path, so the old record is checked against what was on
        // disk and not against a manifest.
        for (const auto& [path, content] : c.disk) on_disk = path == change.path ? content : on_disk;
        EXPECT_EQ(*change.old_record, record_of(change.path, on_disk, "metadata")) << c.what;
      }
      if (change.new_record) {
        const bool manifest = change.path == c.new_relative;
        EXPECT_EQ(*change.new_record, record_of(change.path, manifest ? new_manifest_bytes : new_signature,
                                                manifest ? "manifest" : "signature"))
            << c.what;
      }
    }
  }
}

TEST(MemberChanges, PreservedPaths) {
  // Names are matched from the package root. A folder counts with what lies below it, and "logs"
  // shows that its bare name does too.
  for (const char* path : {"data/saves/x", "logs", "savestates/a", "private-plugins/p.dll", ".kelvo-update/old/x",
                           ".update-1.2-77/package/a", ".kelvo-activation.lock", "Ostrelin.exe",
                           "Ostrelin.launch.json", "ostrelin_title_aot.dll", "Morrowgleam", "Morrowgleam.exe",
                           "Morrowgleam.launch.json"})
    EXPECT_TRUE(inventory::preserved(path)) << path;
  // These are near misses. Case matters (Data/x, morrowgleam.exe), a name must match as a whole
  // (datafile, logs2/x), and the same name deeper down does not count (docs/data/x,
  // runtime/Ostrelin.exe).
  for (const char* path : {"Data/x", "runtime/Ostrelin.exe", "docs/Morrowgleam.exe", "datafile", "logs2/x",
                           "docs/data/x", "morrowgleam.exe"})
    EXPECT_FALSE(inventory::preserved(path)) << path;
}

}  // namespace member_changes_test
