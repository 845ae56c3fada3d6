/*
 * Gives one view of an update package, be it an extracted folder or a ZIP file, and reads its
 * manifest and recipes through that view. archive_members() checks the ZIP's names and cuts off
 * the package folder, so both kinds are addressed by the same relative paths. read_new_manifest()
 * then has the manifest verified before parsing it, and check_archive_members() holds the ZIP
 * against that manifest by name and size, not by content. An unset `archive_` marks a folder; when
 * set, the member map holds indexes into that archive.
 */
#include "kelvo_core/update/downloaded_package.hpp"

#include <array>
#include <set>
#include <utility>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_catalog/paths.hpp"

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace kz = kelvo_base::zip;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using package_inventory::package_error;

namespace {

// Code page 437's upper half, as the code points its bytes 0x80 to 0xFF stand for; the lower
// half is ASCII. ZIP tools that do not mark a name as UTF-8 write it in this code page.
constexpr std::array<char16_t, 128> kDownloadedCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A member name as text: its bytes when they are UTF-8, else read as code page 437.
std::string downloaded_name_text(std::string_view raw) {
  // The bytes alone decide, not a flag of the entry: a name that happens to be valid UTF-8 is
  // taken as such. Plain ASCII reads the same both ways.
  if (kz::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  // Twice the length is only an estimate. Box-drawing characters take three bytes each, and the
  // string grows when needed.
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    // Plain char may be signed, and a byte from 0x80 up would then give a negative index. As
    // unsigned, 0x81 gives index 1, U+00FC, which is appended as the bytes C3 BC.
    const auto byte = static_cast<unsigned char>(c);
    kelvo_base::utf8::append(out, byte < 0x80 ? char32_t(byte) : char32_t(kDownloadedCp437Upper[byte - 0x80]));
  }
  return out;
}

// Only A to Z are changed, so the result does not depend on the locale and the bytes of multi-byte
// characters stay as they are.
std::string downloaded_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads into `out` until the end or `limit` bytes; interrupted reads are repeated.
os::OsResult<void> downloaded_read_up_to(kelvo_base::hashing::ByteReader& reader, std::uint64_t limit, std::string& out) {
  std::array<char, 64 * 1024> buffer{};
  while (out.size() < limit) {
    // The limit counts what `out` already holds. With a limit of 100000 the first read asks for
    // 65536 bytes and, once those have arrived, the next for 34464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - out.size()));
    auto got = reader.read(buffer.data(), want);
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return std::unexpected(std::move(got).error());
    }
    // Zero bytes mean the end of the input. Stopping at the limit is no error either, so a caller
    // has to judge by the size of `out`.
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  return {};
}

}  // namespace

// Nothing is opened or checked here; a missing folder shows only when a member is looked up or
// read.
Members Members::folder(fs::path root) {
  Members m;
  m.path_ = std::move(root);
  return m;
}

// These are defaulted here, where kz::Archive is a complete type, as a unique_ptr to it needs for
// its destruction.
Members::Members(Members&&) noexcept = default;
Members& Members::operator=(Members&&) noexcept = default;
Members::~Members() = default;

// Both kinds answer for files only: the ZIP's map leaves folders out, and on disk the path must
// lead to a regular file. A path that join_posix() refuses counts as absent, not as an error.
bool Members::contains(std::string_view path) const {
  if (archive_) return members_.find(path) != members_.end();
  auto place = kelvo_catalog::paths::join_posix(path_, path);
  if (!place) return false;
  auto status = os::status_follow(*place);
  return status && status->type == os::FileType::Regular;
}

// Gives no size for a folder package or for an entry whose data cannot be located. That test must
// come before the entry is dereferenced, which is done without a check of its own.
std::optional<std::uint64_t> Members::zip_member_size(std::size_t index) {
  if (!archive_ || !archive_->data_offset(index)) return std::nullopt;
  return (*archive_->entry(index))->size;
}

// The reader lives only as long as the call to `use`, so the callback must take what it needs
// before it returns and must not keep the reader. Its status becomes the result.
Status Members::with_reader(std::string_view path,
                            const std::function<Status(kelvo_base::hashing::ByteReader&)>& use) {
  if (!archive_) {
    const fs::path place = KELVO_TRY(kelvo_catalog::paths::join_posix(path_, path));
    auto file = os::File::open_read(place);
    if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(place), std::move(file).error()));
    kelvo_base::hashing::FileReader reader(*file);
    return use(reader);
  }
  const auto found = members_.find(path);
  if (found == members_.end()) return fail(package_error("The package has no " + std::string(path)));
  auto reader = archive_->open_entry(found->second);
  if (!reader) return fail(package_error(std::string(path) + " cannot be read from the ZIP file"));
  return use(*reader);
}

Result<std::string> Members::read_small(std::string_view path, std::uint64_t limit) {
  std::string bytes;
  // A read error is carried out of the callback in this variable, so that it can be reported as an
  // I/O error with the member's name.
  std::optional<os::OsError> read_error;
  KELVO_TRY(with_reader(path, [&](kelvo_base::hashing::ByteReader& reader) -> Status {
    // One byte more than allowed is asked for, to tell a member that just fits from a longer one.
    // With a limit of 10, a 12-byte member yields 11 bytes and is refused, while a 10-byte one
    // passes. UINT64_MAX is kept as it is, because adding one would wrap to zero and read nothing.
    const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    if (auto r = downloaded_read_up_to(reader, most, bytes); !r) read_error = std::move(r).error();
    return {};
  }));
  if (read_error) return fail(KelvoError::io("Cannot read " + std::string(path) + " from the package", *read_error));
  if (bytes.size() > limit) return fail(package_error(std::string(path) + " is too large"));
  return bytes;
}

Result<Members> archive_members(const fs::path& archive) {
  auto file = os::File::open_read(archive);
  if (!file) return fail(KelvoError::io("Cannot open " + os::path_to_utf8(archive), std::move(file).error()));
  auto opened = kz::Archive::open(std::move(*file));
  if (!opened) return fail(package_error("The update is not a valid ZIP file"));
  auto zip = std::make_unique<kz::Archive>(std::move(*opened));
  // The count is tested before the loop, so an archive with too many members is refused without
  // going through their names.
  if (zip->size() > kMaxArchiveEntries) return fail(package_error("The ZIP file has too many members"));
  if (zip->size() == 0) return fail(package_error("The ZIP file is empty"));

  Members m;
  m.path_ = archive;
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> package_folder;
  for (std::size_t index = 0; index < zip->size(); ++index) {
    if (!zip->data_offset(index)) return fail(package_error("The ZIP file cannot be read"));
    const kz::Entry& entry = **zip->entry(index);
    const std::string name = downloaded_name_text(entry.raw_name);
    if (entry.is_encrypted()) return fail(package_error("The ZIP member " + name + " is encrypted"));
    if (entry.is_symlink()) return fail(package_error("The ZIP member " + name + " is a link"));
    // A trailing backslash also marks a folder, but only a trailing slash is cut off below. The
    // backslash stays in `path` for check_member_path() to judge.
    const bool directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const std::string path = !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    KELVO_TRY(package_inventory::check_member_path(path));
    const std::size_t slash = path.find('/');
    // "Pkg/bin/a.dll" gives the top "Pkg" and later the key "bin/a.dll". "Pkg/" has become "Pkg"
    // and has no slash, so the whole path is the top.
    const std::string_view top = std::string_view(path).substr(0, slash);
    // The first member sets the folder name and the others must match it exactly, so "Pkg" and
    // "pkg" count as two folders.
    if (!package_folder) {
      package_folder = std::string(top);
    } else if (*package_folder != top) {
      return fail(package_error("The ZIP file must hold exactly one Ostrelin package folder"));
    }
    // Windows file names ignore letter case, so two such members would land on one file. Folders
    // go into the same set, which makes the folder "Pkg/a/" and the file "Pkg/A" collide as well.
    if (!seen.insert(downloaded_ascii_lower(path)).second)
      return fail(package_error("The ZIP file names " + path + " twice (letter case ignored)"));
    if (slash == std::string::npos) {
      if (directory) continue;  // the package folder itself
      return fail(package_error("The ZIP file has files outside its package folder"));
    }
    if (!directory) m.members_.emplace(path.substr(slash + 1), index);
  }
  // The archive is attached last, after each member has passed. Until then the methods of `m`
  // would treat it as a folder package.
  m.archive_ = std::move(zip);
  return m;
}

Result<NewManifest> read_new_manifest(Members& members, const release_signature::Trust& trust) {
  std::string relative;
  // When a package has both manifests, the docs one is used and the root one is not read.
  if (members.contains(package_inventory::kDocsManifest)) {
    relative = package_inventory::kDocsManifest;
  } else if (members.contains(package_inventory::kRootManifest)) {
    relative = package_inventory::kRootManifest;
  } else {
    return fail(package_error("The package has no release manifest; it is not a Ostrelin release"));
  }
  std::string bytes = KELVO_TRY(members.read_small(relative, kManifestReadLimit));
  const std::string signature_path = package_inventory::signature_relative(relative);
  std::optional<std::string> signature;
  // A missing signature is not refused here; verify() gets none and decides by `trust`. A
  // signature that is present but unreadable or too large fails the whole read and is not taken as
  // missing.
  if (members.contains(signature_path)) signature = KELVO_TRY(members.read_small(signature_path, kSignatureReadLimit));
  // The publisher check runs on the raw bytes, before anything of the manifest is used.
  release_signature::Authenticity authenticity = KELVO_TRY(release_signature::verify(
      bytes, signature ? std::optional<std::string_view>(*signature) : std::nullopt, trust));
  // `bytes` may be moved only now that verify() has returned, and what is parsed is exactly what
  // was verified.
  package_inventory::ReleaseManifest manifest =
      KELVO_TRY(package_inventory::parse_manifest(std::move(relative), std::move(bytes)));
  return NewManifest{std::move(manifest), std::move(signature), std::move(authenticity)};
}

Status check_archive_members(Members& members, const package_inventory::ReleaseManifest& manifest,
                             bool signature_read) {
  // A folder package passes at once; names and sizes are compared for a ZIP only.
  if (!members.is_zip()) return {};
  // The set holds views into the manifest and into `signature_path`, which must outlive it. That
  // is why the signature's path is kept in a named variable and not passed as a temporary.
  std::set<std::string_view, std::less<>> allowed;
  for (const package_inventory::FileRecord& record : manifest.files) allowed.insert(record.path);
  allowed.insert(manifest.relative_path);
  const std::string signature_path = package_inventory::signature_relative(manifest.relative_path);
  // A signature in the ZIP is allowed only when the caller says it was read; otherwise it counts
  // as an unlisted file, unless the manifest names it.
  if (signature_read) allowed.insert(signature_path);
  for (const auto& [path, index] : members.zip_members()) {
    if (!allowed.contains(path)) return fail(package_error("The ZIP file holds a file its manifest does not list: " + path));
  }
  // The loop above refuses extra files and this one missing files. The size compared is the one
  // the ZIP's entry states, so nothing is unpacked for it.
  for (const package_inventory::FileRecord& record : manifest.files) {
    const auto found = members.zip_members().find(record.path);
    if (found == members.zip_members().end()) return fail(package_error("The ZIP file is missing " + record.path));
    const std::size_t index = found->second;
    const std::optional<std::uint64_t> size = members.zip_member_size(index);
    if (!size) return fail(package_error("The ZIP file cannot be read"));
    if (*size != record.bytes) return fail(package_error(record.path + " has another size than its manifest says"));
  }
  return {};
}

Result<std::vector<std::string>> catalogue_recipes(Members& members) {
  const std::string bytes = KELVO_TRY(members.read_small(kCatalogueMember, kCatalogueReadLimit));
  auto catalogue = kelvo_base::legacy_json::load_object(bytes);
  if (!catalogue) return fail(package_error("The package's precompiled catalogue is not valid"));
  const JsonValue* titles = catalogue->find("titles");
  const auto* list = titles != nullptr ? titles->as_array() : nullptr;
  // A missing "titles" and one that is not an array get the same refusal, while an empty array is
  // accepted and gives no recipes.
  if (list == nullptr) return fail(package_error("The package's precompiled catalogue lists no titles"));
  std::vector<std::string> recipes;
  for (const JsonValue& title : *list) {
    const JsonObject* object = title.as_object();
    const JsonValue* recipe = object != nullptr ? object->find("recipe") : nullptr;
    // Titles without a text recipe are skipped, so the result can be shorter than the list. The
    // order is kept, and a recipe named by two titles appears twice.
    if (recipe != nullptr && recipe->is_string()) recipes.push_back(*recipe->as_string());
  }
  return recipes;
}

}  // namespace kelvo_core::update
