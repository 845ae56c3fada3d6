/*
 * Turns a texture pack, given as a folder or a ZIP archive, into a flat list of entries and picks
 * from that list the part meant for the installed game. Source::open fills the list, and one
 * unusable entry makes the whole open fail. select then works on a copy of the list without
 * touching the disk, so a layout can be asked for before anything is changed. The name and PNG
 * header tests work on text and bytes passed in by the caller.
 */
#include "kelvo_mods/user_textures.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"

namespace kelvo_mods::user_textures {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// Names from a folder listing or an archive as valid UTF-8: invalid sequences become U+FFFD.
std::string ut_lossy_text(std::string_view bytes) { return os::utf16_to_utf8(os::utf8_to_utf16(bytes)); }

// The text can differ from the real name on disk, since invalid sequences are replaced. It serves
// messages and components; opening a file needs the original path.
std::string ut_path_text(const fs::path& p) { return ut_lossy_text(os::path_to_utf8(p)); }

std::string ut_join(const std::vector<std::string>& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += '/';
    out += components[i];
  }
  return out;
}

bool ut_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ut_is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ut_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Empty pieces are dropped, so "a//b\c/" gives a, b and c.
std::vector<std::string> ut_split_any_separator(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that a final piece with no separator after
  // it is still added.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string_view Layout::code() const {
  switch (kind) {
    case Kind::Title: return "title";
    case Kind::OtherTitle: return "other_title";
    case Kind::Flat: break;
  }
  // Flat leaves the switch by break and ends here, so the function also returns a value for a kind
  // outside the enumeration.
  return "flat";
}

kelvo_base::JsonValue ImportSummary::to_value() const {
  kelvo_base::JsonObject out;
  out.append_new("layout", kelvo_base::JsonValue(std::string(layout.code())));
  // The key is written for each layout; it carries a title only when the pack belongs to another
  // game.
  out.append_new("source_title", layout.kind == Layout::Kind::OtherTitle ? kelvo_base::JsonValue(layout.other_title)
                                                                        : kelvo_base::JsonValue());
  out.append_new("textures", textures);
  out.append_new("files", files);
  out.append_new("bytes", bytes);
  out.append_new("not_loaded", not_loaded);
  out.append_new("skipped", skipped);
  out.append_new("destination", ut_path_text(destination));
  return out;
}

bool is_title_id(std::string_view text) {
  // The length is tested first, so the prefix comparison always has its eight characters.
  // "00040000000ABC00" passes; the same text with one digit missing does not.
  if (text.size() != 16 || text.substr(0, 8) != "00040000") return false;
  return std::all_of(text.begin(), text.end(), ut_is_hex);
}

// Accepts "tex1_256x128_0a1b.png" and refuses "tex1_256x_0a1b.png", which has no second number.
// The comparisons are case-sensitive, so "TEX1_" or ".PNG" fails unless the caller has lowercased
// the name.
bool is_texture_name(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".png") return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.size() < 5 || stem.substr(0, 5) != "tex1_") return false;
  std::size_t i = 5;
  // Moves i past a run of digits and tells whether there was at least one. The calls share i, so
  // they must follow the order of the name.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < stem.size() && ut_is_digit(stem[i])) ++i;
    return i > from;
  };
  if (!digits() || i >= stem.size() || stem[i] != 'x') return false;
  ++i;
  if (!digits() || i >= stem.size() || stem[i] != '_') return false;
  ++i;
  // One hex digit after the second underscore is enough; what follows it up to ".png" is not
  // examined.
  return i < stem.size() && ut_is_hex(stem[i]);
}

// A value under "textures" may be one path or a list of paths; values and list elements of another
// type are passed over. The set merges files mapped more than once.
std::set<std::string> mapped_names(const kelvo_base::JsonObject& description) {
  std::set<std::string> out;
  const kelvo_base::JsonValue* textures = description.find("textures");
  if (!textures || !textures->is_object()) return out;
  const auto add = [&out](const std::string& path) {
    // The last piece of the path, split at either separator.
    const std::size_t cut = path.find_last_of("/\\");
    // "UI\Menu/Logo.PNG" becomes "logo.png". A path that ends in a separator leaves an empty piece
    // and adds nothing.
    std::string piece = cut == std::string::npos ? path : path.substr(cut + 1);
    if (piece.empty()) return;
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.insert(std::move(piece));
  };
  for (const auto& [key, value] : *textures->as_object()) {
    if (const std::string* text = value.as_string()) {
      add(*text);
    } else if (const kelvo_base::JsonArray* list = value.as_array()) {
      for (const auto& element : *list)
        if (const std::string* text = element.as_string()) add(*text);
    }
  }
  return out;
}

kelvo_base::Status png_header(std::string_view bytes, std::string_view name) {
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Plain char may be signed, and then the byte 0x89 would be negative and never equal the
  // signature's first value.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // 24 bytes reach exactly to the end of the height field: signature at 0, chunk length at 8,
  // "IHDR" at 12, width at 16, height at 20. Shorter input fails here before any byte is indexed.
  bool header = bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR";
  for (std::size_t i = 0; header && i < 8; ++i) header = byte(i) == kSignature[i];
  if (!header) return fail(KelvoError::invalid(std::string(name) + " is not a PNG image"));
  // PNG stores numbers with the highest byte first: 00 00 04 00 is 1024. Widening each byte before
  // the shift keeps the arithmetic unsigned.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{byte(at)} << 24) | (std::uint32_t{byte(at + 1)} << 16) | (std::uint32_t{byte(at + 2)} << 8) |
           std::uint32_t{byte(at + 3)};
  };
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  if (width < 1 || width > kMaxTextureSide || height < 1 || height > kMaxTextureSide)
    return fail(KelvoError::invalid(std::string(name) + " is " + std::to_string(width) + "x" + std::to_string(height) +
                                    " pixels (at most 16384 per side)"));
  return {};
}

KelvoError zip_error(const kelvo_base::zip::ZipError& error) {
  using kelvo_base::zip::ZipErrorKind;
  switch (error.kind) {
    case ZipErrorKind::Io:
      // The system's own error is kept when there is one; otherwise the reader's text is wrapped
      // as a custom error, so both come out as I/O errors.
      if (error.os) return KelvoError::io("Cannot read the texture pack archive", *error.os);
      return KelvoError::io("Cannot read the texture pack archive", os::OsError::custom(os::IoClass::Other, error.text));
    case ZipErrorKind::UnsupportedArchive:
    case ZipErrorKind::InvalidPassword:
    case ZipErrorKind::UnsupportedCompressionMethod:
      return KelvoError::make(ErrorKind::UnsupportedFormat,
                              "The archive uses a ZIP feature this Kelvo cannot read (" + error.text +
                                  "). Extract it with any tool and import the folder.");
    case ZipErrorKind::InvalidArchive:
    case ZipErrorKind::FileNotFound:
      // Both kinds share the final message, which calls the file an invalid ZIP.
      break;
  }
  return KelvoError::invalid("The texture pack is not a valid ZIP file: " + error.text);
}

// ---- Listing ----

Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
// Defaulted here because the header only forward-declares Archive, and destroying the unique_ptr
// needs the complete type.
Source::~Source() = default;

namespace {

// Begins with a space because it is appended directly to the entry's relative path.
const char kLinkMessage[] = " is a link or a special file; texture packs cannot contain links";

// Walks with an explicit stack instead of recursion. Each pending folder carries its components
// relative to the root, so children extend that prefix. Any failure ends the whole listing, so a
// partial list is never returned.
Result<std::vector<Entry>> ut_list_folder(const fs::path& root, const kelvo_base::CancelToken& cancel) {
  std::vector<Entry> entries;
  std::vector<std::pair<fs::path, std::vector<std::string>>> pending;
  pending.emplace_back(root, std::vector<std::string>{});
  while (!pending.empty()) {
    // The pair is moved out before pop_back destroys the element it came from.
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    // Cancellation is noticed between folders, not between the entries of one folder.
    KELVO_TRY(cancel.check());
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(KelvoError::io("Cannot read " + ut_path_text(folder), os::OsError::from_error_code(ec)));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const fs::path entry_path = it->path();
      std::vector<std::string> components = prefix;
      components.push_back(ut_path_text(entry_path.filename()));
      const std::string relative = ut_join(components);
      auto own = os::attributes_nofollow(entry_path);
      if (!own) return fail(KelvoError::io("Cannot read " + ut_path_text(entry_path), own.error()));
      if (own->is_link) return fail(KelvoError::invalid(relative + kLinkMessage));
      if (own->is_directory) {
        // A folder with 32 components is still walked, and one with 33 is refused, so a file can
        // have at most 33 components including its name.
        if (components.size() > kMaxFolderDepth)
          return fail(KelvoError::invalid(relative + " is more than 32 folders deep"));
        pending.emplace_back(entry_path, std::move(components));
        continue;
      }
      // Not a link, so following it reads the entry itself. Only the metadata is read: a FIFO,
      // socket or device would block or misbehave if it were ever opened, so anything but a
      // regular file is refused here, before the copy could open it.
      auto status = os::status_follow(entry_path);
      if (!status) return fail(KelvoError::io("Cannot read " + ut_path_text(entry_path), status.error()));
      if (status->type != os::FileType::Regular) return fail(KelvoError::invalid(relative + kLinkMessage));
      // The real path is stored beside the components because their text may have had characters
      // replaced.
      entries.push_back(Entry{std::move(components), entry_path, status->size});
    }
    // A failed increment turns the iterator into the end iterator, which also stops the loop.
    // Without this test a listing that broke off would look complete.
    if (ec) return fail(KelvoError::io("Cannot read " + ut_path_text(folder), os::OsError::from_error_code(ec)));
  }
  return entries;
}

}  // namespace

Result<Source> Source::open(const fs::path& path, const kelvo_base::CancelToken& cancel) {
  auto status = os::status_follow(path);
  if (!status) return fail(KelvoError::io("Cannot read " + ut_path_text(path), status.error()));
  Source source;
  source.path_ = path;
  const auto own = os::attributes_nofollow(path);
  // A path that is itself a link is not listed as a folder even when it leads to one; it goes on
  // to the file branch.
  if (status->type == os::FileType::Directory && own && !own->is_link) {
    source.entries_ = KELVO_TRY(ut_list_folder(path, cancel));
    return source;
  }
  auto file = os::File::open_read(path);
  if (!file) return fail(KelvoError::io("Cannot read " + ut_path_text(path), file.error()));
  auto archive = kelvo_base::zip::Archive::open(std::move(*file), 8192);
  if (!archive) return fail(zip_error(archive.error()));
  // Held on the heap, so the pointer given by archive() stays valid when the Source is moved.
  source.archive_ = std::make_unique<kelvo_base::zip::Archive>(std::move(*archive));
  for (std::size_t i = 0; i < source.archive_->size(); ++i) {
    auto entry = source.archive_->entry(i);
    if (!entry) return fail(zip_error(entry.error()));
    const auto& e = **entry;
    auto text = e.name();
    // A name that cannot be read is replaced by the entry's index, such as "entry 7", so that
    // messages can still point at it.
    const std::string name = text ? *text : "entry " + std::to_string(i);
    const auto enclosed = e.enclosed_name();
    // This test and the link test come before folders are skipped, so a folder entry that leaves
    // the pack is refused too.
    if (!enclosed) return fail(KelvoError::invalid("The archive entry " + name + " points outside the pack"));
    if (e.is_symlink()) return fail(KelvoError::invalid(name + " is a link; texture packs cannot contain links"));
    if (e.is_dir()) continue;
    std::vector<std::string> components;
    for (auto& piece : ut_split_any_separator(*enclosed)) components.push_back(ut_lossy_text(piece));
    // The location is the index in the archive, which differs from the position in entries_ once a
    // folder entry has been skipped.
    source.entries_.push_back(Entry{std::move(components), i, e.size});
  }
  return source;
}

std::optional<std::string> Source::pack_folder_name() const {
  // An archive's file name never counts as a title folder; select sees none instead.
  if (archive_) return std::nullopt;
  fs::path name = path_.filename();
  // A path written with a trailing separator has an empty file name; its parent path is the same
  // folder without the separator.
  if (name.empty()) name = path_.parent_path().filename();
  return ut_path_text(name);
}

Result<Layout> Source::layout(std::string_view installed_title) const {
  // entries_ is copied into select, which strips and moves its argument, so the source keeps its
  // full list.
  auto chosen = KELVO_TRY(select(entries_, pack_folder_name(), installed_title));
  return chosen.first;
}

// ---- Selection ----

Result<std::pair<Layout, std::vector<Entry>>> select(std::vector<Entry> entries,
                                                    const std::optional<std::string>& pack_folder_name,
                                                    std::string_view installed_title) {
  using Candidate = std::pair<std::vector<std::string>, std::string>;
  // Each candidate pairs the path down to a title folder, as spelled in the pack, with the
  // upper-case id. The set reduces the many files of one folder to one candidate.
  std::set<Candidate> candidates;
  for (const auto& entry : entries) {
    // The last component is the file name and is never tested as a folder. Writing i + 1 avoids
    // the wrap-around that size() - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < entry.components.size(); ++i) {
      if (!is_title_id(entry.components[i])) continue;
      candidates.emplace(std::vector<std::string>(entry.components.begin(), entry.components.begin() + i + 1),
                         ut_upper(entry.components[i]));
      break;  // only the first title folder of a path counts
    }
  }

  if (!candidates.empty()) {
    std::set<std::string> titles;
    for (const auto& c : candidates) titles.insert(c.second);
    std::vector<Candidate> kept;
    // A pack for a single title is kept even if it is not the installed one and becomes OtherTitle
    // below. With several titles, only the installed one's folders stay.
    for (const auto& c : candidates)
      if (titles.size() == 1 || c.second == installed_title) kept.push_back(c);
    if (kept.empty()) {
      std::string listed;
      for (const auto& t : titles) listed += (listed.empty() ? "" : ", ") + t;
      return fail(KelvoError::invalid("The pack has folders for several games (" + listed +
                                      ") but none for the installed game " + std::string(installed_title)));
    }
    // Happens when one title lies at two paths, such as "a/<id>" and "b/<id>", or in two spellings
    // that differ in case.
    if (kept.size() > 1)
      return fail(KelvoError::invalid("The pack has more than one folder for " + kept.front().second +
                                      "; import one of them"));
    const auto& [prefix, id] = kept.front();
    // The id is upper case and compared exactly, so installed_title must be upper case to match.
    Layout layout = id == installed_title ? Layout{Layout::Kind::Title, {}} : Layout{Layout::Kind::OtherTitle, id};
    std::vector<Entry> selected;
    for (auto& entry : entries) {
      // The length test keeps std::equal within the entry and ensures that a file name remains
      // after the prefix is cut. Files outside the title folder, such as a readme beside it, are
      // left out.
      if (entry.components.size() <= prefix.size() ||
          !std::equal(prefix.begin(), prefix.end(), entry.components.begin()))
        continue;
      entry.components.erase(entry.components.begin(), entry.components.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
      selected.push_back(std::move(entry));
    }
    return std::pair{std::move(layout), std::move(selected)};
  }

  // The user picked the title folder itself. Entries are already relative to it, so nothing is
  // stripped.
  if (pack_folder_name && is_title_id(*pack_folder_name)) {
    const std::string id = ut_upper(*pack_folder_name);
    Layout layout = id == installed_title ? Layout{Layout::Kind::Title, {}} : Layout{Layout::Kind::OtherTitle, id};
    return std::pair{std::move(layout), std::move(entries)};
  }

  // Flat: drop the leading folders every entry shares.
  std::size_t common = 0;
  // Starts with the folders of the first entry and shrinks to what each entry shares.
  // "pack/tex/a.png" starts at 2, "pack/tex/ui/b.png" keeps 2, and "pack/c.png" lowers it to 1,
  // giving "tex/a.png", "tex/ui/b.png" and "c.png".
  if (!entries.empty()) {
    const auto& first = entries.front().components;
    common = first.empty() ? 0 : first.size() - 1;
    for (const auto& entry : entries) {
      const std::size_t folders = entry.components.empty() ? 0 : entry.components.size() - 1;
      std::size_t shared = 0;
      while (shared < std::min(common, folders) && entry.components[shared] == first[shared]) ++shared;
      common = shared;
    }
  }
  // common never exceeds an entry's number of folders, so each file name survives the cut.
  for (auto& entry : entries)
    entry.components.erase(entry.components.begin(), entry.components.begin() + static_cast<std::ptrdiff_t>(common));
  return std::pair{Layout{Layout::Kind::Flat, {}}, std::move(entries)};
}

std::uint64_t count_files(const fs::path& folder, std::uint64_t limit) {
  std::uint64_t count = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    // Covers a missing starting folder as well as one that cannot be opened; the walk goes on with
    // the remaining folders.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const auto own = kelvo_base::os::attributes_nofollow(it->path());
      // Links are dropped before the folder test, so a link back to a parent folder cannot make
      // the walk endless.
      if (own && !own->is_link) {
        if (own->is_directory) {
          pending.push_back(it->path());
        } else if (++count >= limit) {
          return count;
        }
      }
    }
    // A listing that fails part-way keeps what it counted; the rest of the folder is unreadable.
  }
  return count;
}

}  // namespace kelvo_mods::user_textures
