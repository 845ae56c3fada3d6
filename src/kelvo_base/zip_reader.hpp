#pragma once
// Reading ZIP archives: the end records (ZIP64 included), the central directory in its own
// order, and each entry's bytes streamed through inflate with its CRC-32 and size checked at
// the end. Every offset and length read from the archive is checked against the file before it
// is used, nothing is allocated by a size the archive declares, and an entry is never
// inflated whole into memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base::zip {

// What went wrong, in the classes callers word their messages by.
enum class ZipErrorKind {
  Io,                            // the file could not be read
  InvalidArchive,                // not a ZIP archive, or a damaged one
  UnsupportedArchive,            // a ZIP feature this reader does not read (several disks, encryption)
  FileNotFound,                  // no entry of that name
  InvalidPassword,               // kept for the callers' tables; this reader takes no passwords
  UnsupportedCompressionMethod,  // neither stored nor deflate
};

struct ZipError {
  ZipErrorKind kind = ZipErrorKind::InvalidArchive;
  std::string text;              // the reader's own wording, without a trailing full stop
  std::optional<os::OsError> os; // the system's error, for Io

  static ZipError invalid(std::string text) { return {ZipErrorKind::InvalidArchive, std::move(text), std::nullopt}; }
  static ZipError io(os::OsError error);
};

template <class T>
using ZipResult = std::expected<T, ZipError>;

// Host systems of the "version made by" field that matter here.
inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;

// One entry of the central directory, as stored (ZIP64 values already applied).
struct Entry {
  std::string raw_name;  // the name's bytes exactly as stored
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // the declared uncompressed size
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  // The raw name ends with "/" or "\".
  bool is_dir() const;
  // The name as UTF-8 text; an InvalidArchive error when its bytes are not valid UTF-8 (a
  // caller that wants code page 437 decodes raw_name itself).
  ZipResult<std::string> name() const;
  // The name as a relative path that stays inside the archive, its components joined by "/":
  // "." and empty components dropped and ".." folded away. None when the name is absolute
  // (begins with "/" or "\"), carries a drive ("C:"), holds a NUL or climbs above the archive
  // root. Both "/" and "\" separate components. The bytes are the name's own.
  std::optional<std::string> enclosed_name() const;
  // The upper 16 bits of the external attributes when the entry was made on Unix, or on any
  // host other than MS-DOS when those bits are not zero; none otherwise.
  std::optional<std::uint32_t> unix_mode() const;
  // A Unix mode with both bits of 0xA000 set.
  bool is_symlink() const;
};

class Archive;

// The decompressed bytes of one entry. The CRC-32 and the declared size are checked when the
// end is reached: a mismatch, a truncated or corrupt stream, or more bytes than declared is a
// read error (class InvalidData or UnexpectedEof), and every later read gives it again.
// Borrows its archive, which must outlive it.
class EntryReader final : public hashing::ByteReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader() override;

  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override;
  const Entry& entry() const { return *entry_; }

  struct Inflater;

 private:
  friend class Archive;
  EntryReader(Archive& archive, const Entry& entry, std::uint64_t data_offset);
  os::OsResult<std::size_t> read_stored(std::uint8_t* out, std::size_t size);
  os::OsResult<std::size_t> read_deflated(std::uint8_t* out, std::size_t size);
  os::OsResult<std::size_t> read_any(std::uint8_t* out, std::size_t size);
  os::OsResult<void> check_end();
  os::OsError damaged(std::string what) const;

  Archive* archive_;
  const Entry* entry_;
  std::uint64_t next_offset_ = 0;     // where the next compressed bytes lie in the file
  std::uint64_t compressed_left_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  std::optional<os::OsError> failure_;  // given again by every later read
  std::unique_ptr<Inflater> inflater_;
};

// Entry readers point into their archive: it must neither move nor end while one is in use.
class Archive {
 public:
  // Reads the end records and the central directory of an open file; the archive keeps the
  // file. Reads go through a buffer of `buffer_size` bytes.
  static ZipResult<Archive> open(os::File file, std::size_t buffer_size = 8192);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const { return entries_.size(); }
  // The entry at this position of the central directory; InvalidArchive past the end.
  ZipResult<const Entry*> entry(std::size_t index) const;
  // The first entry whose raw name is exactly these bytes.
  std::optional<std::size_t> index_of(std::string_view raw_name) const;
  const std::string& comment() const { return comment_; }

  // Where the entry's compressed bytes begin, after checking its local header and that its
  // data lies before the next entry's header (or the central directory).
  ZipResult<std::uint64_t> data_offset(std::size_t index);

  // A reader of the entry's decompressed bytes: stored or deflate, not encrypted.
  ZipResult<EntryReader> open_entry(std::size_t index);
  // The same for the entry of exactly this name; FileNotFound when there is none.
  ZipResult<EntryReader> open_entry(std::string_view raw_name);

 private:
  friend class EntryReader;
  Archive() = default;
  os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);

  os::File file_;
  std::size_t buffer_size_ = 8192;
  std::uint64_t directory_start_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> data_limits_;  // per entry: where its data must end at the latest
  std::unordered_map<std::string, std::size_t> by_name_;
  std::string comment_;
};

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms), as entry names must be.
bool is_valid_utf8(std::string_view bytes);

// The ZIP CRC-32 continued over more bytes (start with 0).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace kelvo_base::zip
