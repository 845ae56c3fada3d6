/*
 * Checks how a downloaded package, given as a folder or as a ZIP file, is opened, verified and
 * compared with its manifest. Most tests build a map of paths and contents, write it as a folder
 * or turn it into archive entries, and open the result as Members. From there the order is that of
 * an update: read the manifest with its signature, compare the archive's members with it, then
 * read the recipes from the catalogue. One generated key is shared by the whole run; it signs the
 * manifests and is also the key they are verified against. Refusals are compared by their exact
 * message and error fields, except where system or parser text follows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fixtures/signing_keys.hpp"
#include "fixtures/zip_builder.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/downloaded_package.hpp"
#include "kelvo_core/update/release_signature.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "core_test_helpers.hpp"

namespace downloaded_package_test {

namespace fs = std::filesystem;
namespace update = kelvo_core::update;
namespace zf = kelvo_fixtures::zipfix;
namespace sig = kelvo_core::release_signature;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::Subject;
using kelvo_fixtures::signing::TestSigningKey;

// Generated on first use and kept until the program ends. Release::files signs with this key and
// publisher_trust accepts it, so both must get the same object; a new key for each call would make
// every signature fail.
const TestSigningKey& publisher_key() {
  static const TestSigningKey key = TestSigningKey::generate();
  return key;
}

// Takes the key through parse_keys, in the document form that a key list has. EXPECT is used
// because ASSERT cannot return from a function with a result; after a failure the key list is
// simply empty.
sig::Trust publisher_trust(bool developer_override = false) {
  auto keys = sig::parse_keys(kelvo_fixtures::signing::keys_document({&publisher_key()}));
  EXPECT_TRUE(keys) << keys.error().message;
  return sig::Trust{keys.value_or(std::vector<sig::TrustedKey>{}), developer_override};
}

// A refusal of the package's contents carries exactly these fields.
void expect_package_refusal(const KelvoError& e, const std::string& message) {
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.kind, ErrorKind::ArtifactIntegrity) << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::PackageVerify) << e.message;
  EXPECT_EQ(e.subject, Subject::Package) << e.message;
  EXPECT_FALSE(e.reason.has_value()) << e.message;
  EXPECT_TRUE(e.paths.empty()) << e.message;
}

// The map's order makes the text the same for the same files, which the signature needs since it
// covers the exact bytes. Paths are inserted without JSON escaping, so they must not contain
// quotes or backslashes.
std::string package_manifest_text(const std::map<std::string, std::string>& files) {
  std::string list;
  for (const auto& [path, content] : files) {
    if (!list.empty()) list += ", ";
    list += R"({"path": ")" + path + R"(", "role": "doc", "sha256": ")" + kelvo_base::hashing::sha256_hex(content) +
            R"(", "bytes": )" + std::to_string(content.size()) + "}";
  }
  return R"({"format": "ostrelin_public_release_manifest_v1", "release": {"version": "1.1.0"}, "files": [)" + list +
         "]}\n";
}

// Only two of the four titles have a string as recipe. The one without a recipe and the one with
// the number 5 must be skipped, leaving dir3o-usa and dir3o-eur in this order.
const std::string kCatalogue =
    R"({"format": "ostrelin_precompiled_titles_v1", "titles": [{"recipe": "dir3o-usa"}, {"id": "no recipe"}, {"recipe": 5}, {"recipe": "dir3o-eur"}]})";

// A release: its listed files, and the manifest (with its signature) beside them.
struct Release {
  // The manifest lists these four files but neither itself nor its signature. The empty file
  // covers a listed size of 0.
  std::map<std::string, std::string> listed = {
      {"kelvo/ostrelin-kelvo.exe", "the tool"},
      {"recipes/precompiled-titles.json", kCatalogue},
      {"docs/README.txt", "read me"},
      {"docs/empty.txt", ""},
  };
  std::string manifest_path = "docs/release-manifest.json";
  bool signed_ = true;

  // Built anew from `listed` at each call, so a change to the files is followed by the hashes and
  // sizes, and by the signature that files() makes.
  std::string manifest() const { return package_manifest_text(listed); }
  // Every file of the package, by package-relative path.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all = listed;
    all[manifest_path] = manifest();
    if (signed_) {
      // The signature's place follows from the manifest's path: docs/release-manifest.json is
      // paired with docs/release-signature.json.
      all[kelvo_core::package_inventory::signature_relative(manifest_path)] = kelvo_fixtures::signing::signature_text(
          kelvo_fixtures::signing::sign_manifest(publisher_key(), sig::kDomainLine, manifest()));
    }
    return all;
  }
};

void write_folder(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) core_test::write(folder / kelvo_base::os::path_from_utf8(path), content);
}

zf::ZipMember file_entry(const std::string& name, const std::string& data = "x") {
  zf::ZipMember m;
  m.name = name;
  m.data = data;
  m.deflate = true;
  return m;
}

// The trailing slash marks a folder in a ZIP file. The upper 16 bits of the external attributes
// hold the Unix mode, here a directory with permissions 0755.
zf::ZipMember folder_entry(const std::string& name) {
  zf::ZipMember m;
  m.name = name;
  m.external_attributes = 040755u << 16;
  return m;
}

// The archive's entries: the package folder, its "docs" folder, then the files.
std::vector<zf::ZipMember> package_entries(const std::map<std::string, std::string>& files,
                                           const std::string& top = "Ostrelin-1.1.0") {
  std::vector<zf::ZipMember> members;
  members.push_back(folder_entry(top + "/"));
  members.push_back(folder_entry(top + "/docs/"));
  for (const auto& [path, content] : files) members.push_back(file_entry(top + "/" + path, content));
  return members;
}

#ifndef _WIN32
// The error_code overload makes a path that cannot be examined count as not found instead of
// throwing. An empty result sends package_zip to the fixtures' writer.
std::optional<fs::path> package_python() {
  // The system's own first: version managers put slow start-up shims on the PATH.
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
  }
  return std::nullopt;
}
#endif

// The archive of these entries, written by Python's zipfile (an independent writer) where the
// host's Python can run natively, by the fixtures' writer otherwise. Python writes the names,
// contents and Unix modes; the other header fields are its own.
std::string package_zip(const std::vector<zf::ZipMember>& members, const fs::path& scratch) {
#ifndef _WIN32
  if (const auto python = package_python()) {
    std::string spec;
    auto hex = [](const std::string& s) {
      return kelvo_base::hashing::hex(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // One line for each member: name, data and mode, separated by blanks. Hex keeps blanks and
    // newlines in names or data from breaking the format. Empty data leaves two blanks in a row,
    // and split(' ') still returns three fields. Flags, CRC, method and the low attribute bits are
    // not passed on.
    for (const zf::ZipMember& m : members)
      spec += hex(m.name) + " " + hex(m.data) + " " + std::to_string(m.external_attributes >> 16) + "\n";
    const fs::path out = scratch / "python.zip";
    // create_system 3 means Unix, which makes the upper half of external_attr count as a file
    // mode. Without it the link case would not be recognisable as a link.
    const char* script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for line in sys.stdin.read().split('\\n'):\n"
        "        if not line: continue\n"
        "        name, data, mode = line.split(' ')\n"
        "        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'))\n"
        "        info.create_system = 3\n"
        "        info.external_attr = int(mode) << 16\n"
        "        info.compress_type = zipfile.ZIP_DEFLATED\n"
        "        z.writestr(info, bytes.fromhex(data))\n";
    const auto run = kelvo_test::run_program(*python, {"-c", script, out.string()}, spec);
    // An exception, because ASSERT cannot be used in a function that returns a string. GoogleTest
    // reports it as a failure of the running test.
    if (run.status != 0) throw std::runtime_error("python3 could not write the archive: " + run.err);
    std::string bytes = kelvo_test::read_file(out);
    fs::remove(out);
    return bytes;
  }
#endif
  (void)scratch;
  // Reached on Windows, and elsewhere when neither Python path exists.
  return zf::build_zip(members).bytes;
}

// The archive's members opened from a file in `dir`.
kelvo_base::Result<update::Members> open_zip(const fs::path& dir, const std::string& bytes,
                                              const std::string& name = "package.zip") {
  // A second call with the same name and folder replaces the file of the first.
  kelvo_test::write_file(dir / name, bytes);
  return update::archive_members(dir / name);
}

// Turns a failure into its message in angle brackets, so a comparison with the expected content
// fails and shows the reason. The limit is 1 MiB.
std::string read_all(update::Members& members, const std::string& path) {
  auto bytes = members.read_small(path, 1 << 20);
  return bytes ? *bytes : "<" + bytes.error().message + ">";
}

TEST(DownloadedPackage, FolderAndZipGiveTheNewManifest) {
  kelvo_test::TempDir dir;
  const Release release;
  write_folder(dir / "folder", release.files());
  auto zip = open_zip(dir.path(), package_zip(package_entries(release.files()), dir.path()));
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_TRUE(zip->is_zip());
  std::vector<std::string> member_paths;
  for (const auto& [path, index] : zip->zip_members()) member_paths.push_back(path);
  // Six members: the four listed files, the manifest and its signature. The top folder is stripped
  // from the paths, and the two folder entries are not members.
  EXPECT_EQ(member_paths, (std::vector<std::string>{"docs/README.txt", "docs/empty.txt", "docs/release-manifest.json",
                                                    "docs/release-signature.json", "kelvo/ostrelin-kelvo.exe",
                                                    "recipes/precompiled-titles.json"}));

  update::Members folder = update::Members::folder(dir / "folder");
  // Folder and archive go through the same checks, since the callers below are meant to get equal
  // answers from both.
  for (update::Members* members : {&folder, &*zip}) {
    const char* what = members->is_zip() ? "zip" : "folder";
    EXPECT_TRUE(members->contains("docs/README.txt")) << what;
    // Letter case counts in an archive; a folder answers as its file system does.
    if (members->is_zip()) {
      EXPECT_FALSE(members->contains("docs/readme.txt"));
    }
    EXPECT_FALSE(members->contains("docs")) << what << ": a folder is no member";
    EXPECT_EQ(read_all(*members, "kelvo/ostrelin-kelvo.exe"), "the tool") << what;
    EXPECT_EQ(read_all(*members, "docs/empty.txt"), "") << what;

    // No developer override here, so the manifest is accepted only with a signature that verifies.
    auto next = update::read_new_manifest(*members, publisher_trust());
    ASSERT_TRUE(next) << what << ": " << next.error().message;
    EXPECT_EQ(next->manifest.relative_path, "docs/release-manifest.json") << what;
    EXPECT_EQ(next->manifest.raw_bytes, release.manifest()) << what;
    EXPECT_EQ(next->manifest.files.size(), release.listed.size()) << what;
    EXPECT_EQ(next->signature_bytes, release.files().at("docs/release-signature.json")) << what;
    EXPECT_EQ(kelvo_core::package_inventory::signature_relative(next->manifest.relative_path),
              "docs/release-signature.json");
    // Must stop the test on failure: std::get on the next line would throw for another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<sig::Authenticity::Signed>(next->authenticity.value)) << what;
    EXPECT_EQ(std::get<sig::Authenticity::Signed>(next->authenticity.value).key_id, publisher_key().key_id());

    // The last argument says whether a signature was read. Only then may the archive hold the
    // signature file, which the manifest does not list.
    auto checked = update::check_archive_members(*members, next->manifest, next->signature_bytes.has_value());
    EXPECT_TRUE(checked) << what << ": " << checked.error().message;
    auto recipes = update::catalogue_recipes(*members);
    ASSERT_TRUE(recipes) << what << ": " << recipes.error().message;
    EXPECT_EQ(*recipes, (std::vector<std::string>{"dir3o-usa", "dir3o-eur"})) << what;
  }
}

struct ArchiveCase {
  const char* what;
  std::vector<zf::ZipMember> members;
  std::string refusal;   // empty: accepted
  // False sends the case to build_zip. That is needed wherever the case rests on a header field
  // that package_zip does not hand to Python, such as flags or made_by.
  bool independent = true;  // Python can write it
};

TEST(DownloadedPackage, ArchivesWithUnsafeOrAmbiguousMembersAreRefused) {
  // In a ZIP file a symbolic link's data is its target. What makes it a link is the mode: the type
  // bits of 0120777 are 0120000.
  zf::ZipMember link = file_entry("Pkg/docs/link", "../../etc/passwd");
  link.external_attributes = 0120777u << 16;
  zf::ZipMember encrypted = file_entry("Pkg/secret.txt");
  // Bit 0 of the general-purpose flags marks an encrypted member.
  encrypted.flags = 0x0001;
  zf::ZipMember dos_file = file_entry("Pkg/dos.txt");
  dos_file.made_by = 20;  // MS-DOS: its attributes are never a Unix mode
  // The upper half, 0xA000, equals 0120000, the Unix type bits of a link. Since made_by names
  // MS-DOS in its high byte, these bits must not be read as a mode, and the entry has to be
  // accepted.
  dos_file.external_attributes = 0xA0000020u;
  zf::ZipMember backslash_folder = file_entry("Pkg/docs\\", "");
  // Letter case is treated in two ways. Pkg and PKG count as two package folders, while inside the
  // package Pkg/A.txt and Pkg/a.txt count as one name used twice. The refusal quotes the later
  // spelling. An archive with nothing but its package folder is accepted.
  const std::vector<ArchiveCase> cases = {
      {"a link", {file_entry("Pkg/a"), link}, "The ZIP member Pkg/docs/link is a link"},
      {"an encrypted member", {encrypted}, "The ZIP member Pkg/secret.txt is encrypted", false},
      {"two package folders", {file_entry("Pkg/a.txt"), file_entry("PKG/b.txt")},
       "The ZIP file must hold exactly one Ostrelin package folder"},
      {"a file beside the package folder", {file_entry("Pkg/a.txt"), file_entry("readme.txt")},
       "The ZIP file must hold exactly one Ostrelin package folder"},
      {"a file at the top", {file_entry("readme.txt")}, "The ZIP file has files outside its package folder"},
      {"a name twice", {file_entry("Pkg/A.txt"), file_entry("Pkg/a.txt")},
       "The ZIP file names Pkg/a.txt twice (letter case ignored)"},
      {"a folder twice", {file_entry("Pkg/docs/", ""), file_entry("Pkg/Docs/", "")},
       "The ZIP file names Pkg/Docs twice (letter case ignored)"},
      {"a folder named with a backslash", {backslash_folder}, "Unsafe path in the package: \"Pkg/docs\\\\\"", false},
      {"a climbing name", {file_entry("Pkg/../x")}, "Unsafe path in the package: \"Pkg/../x\"", false},
      {"a device name", {file_entry("Pkg/docs/con.txt")}, "Unsafe path in the package: \"Pkg/docs/con.txt\""},
      {"only the package folder", {file_entry("Pkg/", "")}, ""},
      {"a DOS file with high attribute bits", {dos_file}, "", false},
  };
  kelvo_test::TempDir dir;
  for (const ArchiveCase& c : cases) {
    const std::string bytes = c.independent ? package_zip(c.members, dir.path()) : zf::build_zip(c.members).bytes;
    auto opened = open_zip(dir.path(), bytes);
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened) << c.what << ": " << opened.error().message;
      continue;
    }
    ASSERT_FALSE(opened) << c.what;
    expect_package_refusal(opened.error(), c.refusal);
  }
}

TEST(DownloadedPackage, ArchiveStructureRefusals) {
  kelvo_test::TempDir dir;
  // An accepted archive gives a text that equals no refusal, so the comparison fails with a
  // readable value.
  auto refusal = [&](const std::string& bytes) {
    auto opened = open_zip(dir.path(), bytes);
    return opened ? std::string("<accepted>") : opened.error().message;
  };
  // Entry counts: 21,000 are read, 21,001 refused before any entry is looked at (the extra
  // one would be refused for its own sake too).
  std::vector<zf::ZipMember> many;
  many.push_back(file_entry("Pkg/", ""));
  // Starts at 1 because the folder entry already counts: one folder and kMaxArchiveEntries - 1
  // files reach the limit exactly. The folder is no member, so the member count is one less than
  // the limit.
  for (std::size_t i = 1; i < update::kMaxArchiveEntries; ++i) {
    many.push_back(file_entry("Pkg/f" + std::to_string(i), ""));
    many.back().deflate = false;
  }
  auto full = open_zip(dir.path(), zf::build_zip(many).bytes);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->zip_members().size(), update::kMaxArchiveEntries - 1);
  many.push_back(file_entry("elsewhere/x"));
  EXPECT_EQ(refusal(zf::build_zip(many).bytes), "The ZIP file has too many members");

  // Without entries the archive is still well formed, so it is refused as empty and not as
  // invalid. The next text begins with a local header signature but has no end record, so it is no
  // ZIP file.
  EXPECT_EQ(refusal(zf::build_zip({}).bytes), "The ZIP file is empty");
  EXPECT_EQ(refusal("PK\x03\x04 this is no archive"), "The update is not a valid ZIP file");

  // An entry whose local header is damaged cannot be located.
  zf::ZipLayout damaged = zf::build_zip({file_entry("Pkg/a"), file_entry("Pkg/b")});
  // Overwrites the signature of the second entry's local header. The central directory stays
  // intact, so the entry is still listed, but its data cannot be found.
  zf::put_le32(damaged.bytes, damaged.local_offsets[1], 0);
  EXPECT_EQ(refusal(damaged.bytes), "The ZIP file cannot be read");

  // A name that is not UTF-8 is read in code page 437.
  auto cp437 = open_zip(dir.path(), zf::build_zip({file_entry("Pkg/\x81" "ber.txt", "u")}).bytes);
  ASSERT_TRUE(cp437) << cp437.error().message;
  // Byte 0x81 is u with diaeresis in code page 437, which is C3 BC in UTF-8. The literals are
  // split because a hex escape takes every hex digit that follows, and the "be" of "ber" would
  // become part of it.
  EXPECT_TRUE(cp437->contains("\xC3\xBC" "ber.txt"));

  auto missing = update::archive_members(dir / "absent.zip");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest of the message comes from the system. The kind is
  // InvalidInput: the file could not be opened, so nothing is said about the package's contents.
  EXPECT_TRUE(missing.error().message.starts_with("Cannot open " + kelvo_base::os::path_to_utf8(dir / "absent.zip") + ": "))
      << missing.error().message;
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
}

TEST(DownloadedPackage, ReadingMembers) {
  kelvo_test::TempDir dir;
  zf::ZipMember bad_crc = file_entry("Pkg/docs/bad.txt", "checked at the end");
  // The wrong checksum does not stop the archive from opening. It shows when the member is read to
  // its end, and is reported as InvalidInput instead of a package refusal.
  bad_crc.crc = 0x12345678;
  zf::ZipMember unknown_method = file_entry("Pkg/docs/method.txt", "abc");
  // The data is stored as it is while the header claims method 12. Opening accepts such a member;
  // only reading it is refused.
  unknown_method.deflate = false;
  unknown_method.method = 12;  // bzip2
  auto zip = open_zip(dir.path(), zf::build_zip({file_entry("Pkg/docs/big.txt", std::string(100, 'b')), bad_crc,
                                                 unknown_method})
                                      .bytes);
  ASSERT_TRUE(zip) << zip.error().message;

  auto crc = zip->read_small("docs/bad.txt", 1000);
  ASSERT_FALSE(crc);
  EXPECT_TRUE(crc.error().message.starts_with("Cannot read docs/bad.txt from the package: ")) << crc.error().message;
  EXPECT_EQ(crc.error().kind, ErrorKind::InvalidInput) << crc.error().message;

  struct Case {
    const char* path;
    std::uint64_t limit;
    std::string refusal;
  };
  // The limit is inclusive: the 100 bytes of big.txt pass with a limit of 100 and are refused with
  // 99.
  for (const Case& c : {Case{"docs/big.txt", 100, ""}, Case{"docs/big.txt", 99, "docs/big.txt is too large"},
                        Case{"docs/none.txt", 100, "The package has no docs/none.txt"},
                        Case{"docs/method.txt", 100, "docs/method.txt cannot be read from the ZIP file"}}) {
    auto bytes = zip->read_small(c.path, c.limit);
    if (c.refusal.empty()) {
      EXPECT_TRUE(bytes) << c.path << ": " << bytes.error().message;
      continue;
    }
    ASSERT_FALSE(bytes) << c.path;
    expect_package_refusal(bytes.error(), c.refusal);
  }

  // This folder was never created. Members::folder returns no Result, so the failure appears at
  // the first read.
  update::Members folder = update::Members::folder(dir / "folder");
  auto absent = folder.read_small("docs/none.txt", 10);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message.starts_with(
      "Cannot read " + kelvo_base::os::path_to_utf8(dir / "folder" / "docs" / "none.txt") + ": "))
      << absent.error().message;
}

TEST(DownloadedPackage, FindingTheNewManifest) {
  struct Case {
    const char* what;
    // Edits a copy of the release's files before they are written, so the rows do not affect each
    // other.
    std::function<void(std::map<std::string, std::string>&)> change;
    bool developer_override;
    // Compared as a prefix, because the JSON refusal goes on with the parser's own text.
    std::string outcome;  // the manifest's path, or the refusal
  };
  const Release release;
  // Lists one file instead of four, so its bytes differ from the release's manifest and a
  // signature made for one does not fit the other.
  const std::string root_manifest = package_manifest_text({{"docs/README.txt", "read me"}});
  // The developer override replaces only a missing signature. A signature that is too large or
  // belongs to another manifest is refused even with it, as the rows that pass `true` show.
  const std::vector<Case> cases = {
      {"docs wins over the root", [&](auto& files) { files["release-manifest.json"] = root_manifest; }, false,
       "docs/release-manifest.json"},
      {"a root manifest with its signature beside it",
       [&](auto& files) {
         // Both files under docs have to go, because a manifest there is preferred to the one at
         // the root.
         files.erase("docs/release-manifest.json");
         files.erase("docs/release-signature.json");
         files["release-manifest.json"] = root_manifest;
         files["release-signature.json"] = kelvo_fixtures::signing::signature_text(
             kelvo_fixtures::signing::sign_manifest(publisher_key(), sig::kDomainLine, root_manifest));
       },
       false, "release-manifest.json"},
      {"no manifest", [](auto& files) { files.erase("docs/release-manifest.json"); }, false,
       "The package has no release manifest; it is not a Ostrelin release"},
      {"no signature", [](auto& files) { files.erase("docs/release-signature.json"); }, false,
       "This package has no publisher signature, so Kelvo cannot tell who made it"},
      {"no signature, with the override", [](auto& files) { files.erase("docs/release-signature.json"); }, true,
       "docs/release-manifest.json"},
      {"a signature too large to read",
       [](auto& files) { files["docs/release-signature.json"] = std::string(update::kSignatureReadLimit + 1, ' '); },
       true, "docs/release-signature.json is too large"},
      {"a signature of the largest size read",
       [](auto& files) {
         std::string& text = files["docs/release-signature.json"];
         // Pads with blanks to exactly kSignatureReadLimit bytes. The signature must still be read
         // and accepted, so the limit is inclusive and trailing white space does no harm.
         text += std::string(update::kSignatureReadLimit - text.size(), ' ');
       },
       false, "docs/release-manifest.json"},
      {"a signature of another manifest",
       [&](auto& files) {
         files["docs/release-signature.json"] = kelvo_fixtures::signing::signature_text(
             kelvo_fixtures::signing::sign_manifest(publisher_key(), sig::kDomainLine, root_manifest));
       },
       true, "The package's signature belongs to another release manifest"},
      {"a signed manifest that does not parse",
       [](auto& files) {
         // The signature is valid for the text "[]", so verification passes and the refusal comes
         // from parsing the manifest.
         files["docs/release-manifest.json"] = "[]";
         files["docs/release-signature.json"] = kelvo_fixtures::signing::signature_text(
             kelvo_fixtures::signing::sign_manifest(publisher_key(), sig::kDomainLine, "[]"));
       },
       false, "The release manifest is not valid JSON: "},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    std::map<std::string, std::string> files = release.files();
    c.change(files);
    write_folder(dir / "folder", files);
    auto zip = open_zip(dir.path(), zf::build_zip(package_entries(files)).bytes);
    ASSERT_TRUE(zip) << c.what << ": " << zip.error().message;
    update::Members folder = update::Members::folder(dir / "folder");
    // Each row must end the same way for the folder and for the archive.
    for (update::Members* members : {&folder, &*zip}) {
      auto next = update::read_new_manifest(*members, publisher_trust(c.developer_override));
      const std::string got = next ? next->manifest.relative_path : next.error().message;
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.what << (members->is_zip() ? " (zip): " : " (folder): ") << got;
    }
  }
}

TEST(DownloadedPackage, ArchiveMembersAgainstTheManifest) {
  const Release release;
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> change;
    std::string refusal;
  };
  // "read me!" has 8 bytes where the manifest says 7 and is refused by size alone. "READ ME" has 7
  // and passes, since this check compares names and sizes but no hashes.
  const std::vector<Case> cases = {
      {"an unlisted file", [](auto& files) { files["docs/extra.txt"] = "extra"; },
       "The ZIP file holds a file its manifest does not list: docs/extra.txt"},
      {"a listed file missing", [](auto& files) { files.erase("docs/README.txt"); },
       "The ZIP file is missing docs/README.txt"},
      {"a listed file of another size", [](auto& files) { files["docs/README.txt"] = "read me!"; },
       "docs/README.txt has another size than its manifest says"},
      {"a listed file of the same size but other bytes (staging compares those)",
       [](auto& files) { files["docs/README.txt"] = "READ ME"; }, ""},
      {"a signature file beside the manifest that was not read",
       [](auto& files) { files["docs/release-signature.json"] = "{}"; },
       "The ZIP file holds a file its manifest does not list: docs/release-signature.json"},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    std::map<std::string, std::string> files = release.files();
    c.change(files);
    write_folder(dir / "folder", files);
    auto zip = open_zip(dir.path(), zf::build_zip(package_entries(files)).bytes);
    ASSERT_TRUE(zip) << c.what << ": " << zip.error().message;
    // Parsed from the unchanged release, not from the edited files, so the manifest describes what
    // the archive should hold. No signature is checked on this way.
    auto manifest = kelvo_core::package_inventory::parse_manifest("docs/release-manifest.json", release.manifest());
    ASSERT_TRUE(manifest) << manifest.error().message;
    // Only the last row's refusal names the signature file, so that row alone passes false. The
    // archive holds a signature in every row, and false turns it into an unlisted file.
    const bool signature_read = c.refusal.find("release-signature") == std::string::npos;
    auto checked = update::check_archive_members(*zip, *manifest, signature_read);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.what;
      expect_package_refusal(checked.error(), c.refusal);
    }
    // A folder is never compared: extra or missing files there are staging's concern.
    update::Members folder = update::Members::folder(dir / "folder");
    // Holds for every row, including those that are refused as an archive.
    EXPECT_TRUE(update::check_archive_members(folder, *manifest, signature_read)) << c.what;
  }
}

TEST(DownloadedPackage, CatalogueRecipes) {
  struct Case {
    const char* what;
    // Without a value the archive gets no catalogue entry at all, which differs from an entry that
    // is not valid JSON.
    std::optional<std::string> catalogue;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"two recipes", kCatalogue, "dir3o-usa,dir3o-eur,"},
      {"no titles", R"({"titles": []})", ""},
      {"titles of another type", R"({"titles": {}})", "The package's precompiled catalogue lists no titles"},
      {"not an object", "[1]", "The package's precompiled catalogue is not valid"},
      {"not JSON", "{", "The package's precompiled catalogue is not valid"},
      {"missing", std::nullopt, "The package has no recipes/precompiled-titles.json"},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    // This file keeps the package folder in the archive when the catalogue is left out. Neither a
    // manifest nor a signature is needed to read the recipes.
    std::vector<zf::ZipMember> entries = {file_entry("Pkg/docs/x")};
    if (c.catalogue) entries.push_back(file_entry("Pkg/recipes/precompiled-titles.json", *c.catalogue));
    auto zip = open_zip(dir.path(), zf::build_zip(entries).bytes);
    ASSERT_TRUE(zip) << zip.error().message;
    auto recipes = update::catalogue_recipes(*zip);
    std::string got;
    if (recipes) {
      // A comma after each recipe keeps an empty list, "", apart from a list with one empty name,
      // ",".
      for (const std::string& r : *recipes) got += r + ",";
    } else {
      got = recipes.error().message;
      expect_package_refusal(recipes.error(), c.outcome);
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

}  // namespace downloaded_package_test
