#pragma once
// Texture packs the user puts into the runtime's texture folders: listing a pack given as a
// folder or a ZIP archive, choosing the installed game's part of it, and replacing the game's
// texture folder with its checked files in one rename.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
class JsonValue;   // kelvo_base/json.hpp
class JsonObject;  // kelvo_base/json.hpp
namespace zip {
class Archive;     // kelvo_base/zip_reader.hpp
struct ZipError;
}  // namespace zip
}  // namespace kelvo_base

namespace kelvo_mods::user_textures {

// Where a pack's limits lie.
inline constexpr std::size_t kMaxFolderDepth = 32;
inline constexpr std::uint64_t kMaxFileBytes = 268435456;
inline constexpr std::uint64_t kMaxJsonBytes = 16777216;
inline constexpr std::uint64_t kMaxFiles = 200000;
inline constexpr std::uint64_t kMaxTotalBytes = 8589934592ULL;
inline constexpr std::uint32_t kMaxTextureSide = 16384;

// One file of a pack: its relative path as components (file name last), where its bytes are
// (a path on disk, or an entry index of the pack's archive) and its size.
struct Entry {
  std::vector<std::string> components;
  std::variant<std::filesystem::path, std::size_t> location;
  std::uint64_t size = 0;
};

// How a pack was placed relative to the installed game.
struct Layout {
  enum class Kind { Title, OtherTitle, Flat };
  Kind kind = Kind::Flat;
  std::string other_title;  // for OtherTitle: the pack's title id, upper case

  std::string_view code() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct ImportSummary {
  std::filesystem::path destination;
  Layout layout;
  std::uint64_t textures = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t not_loaded = 0;  // ".dds" and ".ktx" files, which the runtime does not load
  std::uint64_t skipped = 0;

  // {"layout", "source_title", "textures", "files", "bytes", "not_loaded", "skipped",
  // "destination"} in this order.
  kelvo_base::JsonValue to_value() const;
};

// An opened pack. An archive pack keeps its archive open until the source ends.
class Source {
 public:
  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;
  ~Source();

  // Lists a folder pack (depth first; links and special files refused, never opened) or
  // opens and lists a ZIP pack (names leaving the pack and link entries refused).
  static kelvo_base::Result<Source> open(const std::filesystem::path& path, const kelvo_base::CancelToken& cancel);

  // The layout an import of this source would use, without changing anything.
  kelvo_base::Result<Layout> layout(std::string_view installed_title) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Entry>& entries() const { return entries_; }
  kelvo_base::zip::Archive* archive() const { return archive_.get(); }

 private:
  Source() = default;
  std::optional<std::string> pack_folder_name() const;

  std::filesystem::path path_;
  std::vector<Entry> entries_;
  std::unique_ptr<kelvo_base::zip::Archive> archive_;

  friend kelvo_base::Result<ImportSummary> import(const Source&, const std::filesystem::path&, std::string_view, bool,
                                                  const kelvo_base::CancelToken&);
};

// Replaces the destination folder with the usable files of the installed game's part of the
// pack. Everything is copied and checked into a staging folder beside the destination first;
// the destination changes only by renames at the end, and any failure leaves it as it was.
// A pack without any title folder needs `flat_confirmed`.
kelvo_base::Result<ImportSummary> import(const Source& source, const std::filesystem::path& destination,
                                         std::string_view installed_title, bool flat_confirmed,
                                         const kelvo_base::CancelToken& cancel);

// Settles the swaps that stopped importers left in `folder`, the parent of the texture folders:
// a pack's previous folder is put back at the pack's name when no pack is there (the importer
// stopped between its two renames), and removed when one is (it stopped while removing it).
// Folders whose importer still runs, and those without a mark naming their pack, stay.
// Failures are ignored: what is left is tried again the next time.
void recover_stopped_swaps(const std::filesystem::path& folder);

// The files below `folder`, counted up to `limit`: the walk stops as soon as the count reaches
// it. Links, to files or folders, are neither counted nor followed (so the walk cannot loop),
// folders and entries that cannot be read are passed over, and a missing folder holds no file.
// Never fails. A limit of 1 asks whether the folder holds any file at all.
std::uint64_t count_files(const std::filesystem::path& folder, std::uint64_t limit);

// Building blocks, shared with the tests.
// 16 hex digits (either case) beginning "00040000": a 3DS application's title id.
bool is_title_id(std::string_view text);
// "tex1_<digits>x<digits>_<hex>..." followed by ".png", on the lowercased name.
bool is_texture_name(std::string_view lowercased_file_name);
// The lowercased file names a pack description's "textures" object maps.
std::set<std::string> mapped_names(const kelvo_base::JsonObject& description);
// Whether the first bytes of a file are a PNG header of 1..16384 pixels per side.
kelvo_base::Status png_header(std::string_view first_bytes, std::string_view name);
kelvo_base::KelvoError zip_error(const kelvo_base::zip::ZipError& error);
// The installed game's part of the entries, each stripped of the leading folders it shares.
kelvo_base::Result<std::pair<Layout, std::vector<Entry>>> select(std::vector<Entry> entries,
                                                                const std::optional<std::string>& pack_folder_name,
                                                                std::string_view installed_title);

}  // namespace kelvo_mods::user_textures
