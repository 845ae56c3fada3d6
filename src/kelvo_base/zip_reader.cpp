/*
 * Reads ZIP archives, classic and ZIP64, and unpacks their stored and deflated entries.
 * Archive::open searches the file's tail for the end record, walks the central directory into a
 * list of entries and works out how far each entry's data may reach. open_entry then checks one
 * entry and hands out an EntryReader, which reads on from its own offset while it counts bytes and
 * updates a CRC-32. The checksum is compared only at the end of the data, so a caller must read to
 * the end before relying on the content. The reader points into the archive, which must stay in
 * place meanwhile.
 */
#include "kelvo_base/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_base::zip {

namespace {

// Signatures as zip_le32 reads them: the file bytes 50 4B 05 06 give 0x06054B50.
constexpr std::uint32_t kZipEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kZipCentralSignature = 0x02014B50;
constexpr std::uint32_t kZipLocalSignature = 0x04034B50;
// Sizes of the records' fixed parts only; names, extra fields and comments follow them and are
// counted separately.
constexpr std::size_t kZipEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZipCentralBytes = 46;
constexpr std::size_t kZipLocalBytes = 30;
constexpr std::size_t kZipMaxComment = 0xFFFF;
constexpr std::size_t kZipInflateInput = 64 * 1024;

// Put together byte by byte, so neither the alignment of `p` nor the byte order of the machine
// matters. The caller guarantees that the bytes are there.
std::uint16_t zip_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t zip_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t zip_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(zip_le32(p)) | (static_cast<std::uint64_t>(zip_le32(p + 4)) << 32);
}

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t zip_utf8_sequence(const unsigned char* p, std::size_t left, char32_t& cp) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, F5 and above would exceed U+10FFFF, and 80 to BF
  // only continue a sequence; all of them fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads p[1] to p[n - 1].
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the minimum
  // of 0x800, and ED A0 80 decodes to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool zip_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = zip_utf8_sequence(p + i, bytes.size() - i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A name for messages: its bytes as text, each byte that is not part of valid UTF-8 shown as
// U+FFFD.
std::string zip_display_name(std::string_view bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = zip_utf8_sequence(p + i, bytes.size() - i, cp);
    if (n == 0) {
      utf8::append(out, 0xFFFD);
      // Skips one byte only, so that valid text right after a broken lead byte is kept: C3 41
      // becomes U+FFFD and "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Sequential reads of the central directory through one buffer, never past `end`.
class ZipDirectoryCursor {
 public:
  // A smaller buffer size is raised to 64, so the 46-byte entry headers always go through the
  // buffer. `start` must not lie beyond `end`, or left() would wrap around.
  ZipDirectoryCursor(os::File& file, std::uint64_t start, std::uint64_t end, std::size_t buffer_size)
      : file_(file), pos_(start), end_(end), buffer_(std::max<std::size_t>(buffer_size, 64)) {}

  std::uint64_t left() const { return end_ - pos_; }

  // Exactly `size` bytes; InvalidArchive when the directory ends first.
  ZipResult<void> get(std::uint8_t* out, std::size_t size) {
    // Checked before anything is copied. From here on `size` never exceeds left(), because both
    // shrink by the same amount.
    if (size > left()) return std::unexpected(ZipError::invalid("the central directory is truncated"));
    while (size > 0) {
      // With buffer_len_ still 0 this is false, so the first call goes on to a file read.
      if (pos_ >= buffer_start_ && pos_ < buffer_start_ + buffer_len_) {
        const std::size_t at = static_cast<std::size_t>(pos_ - buffer_start_);
        const std::size_t n = std::min(size, buffer_len_ - at);
        std::memcpy(out, buffer_.data() + at, n);
        out += n, size -= n, pos_ += n;
        continue;
      }
      // A remainder at least as large as the buffer goes straight to the caller. The buffer keeps
      // its old content, which stays valid because buffer_start_ still says where it belongs.
      if (size >= buffer_.size()) {
        auto n = os::read_exactly_at(file_, pos_, out, size);
        if (!n) return std::unexpected(ZipError::io(n.error()));
        if (*n != size) return std::unexpected(ZipError::invalid("the archive ends inside its central directory"));
        pos_ += size;
        return {};
      }
      // Capped at the directory's end. It is at least 1, since `size` is above 0 and at most
      // left(), so the next round always has bytes to copy.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left()));
      auto n = os::read_exactly_at(file_, pos_, buffer_.data(), want);
      if (!n) return std::unexpected(ZipError::io(n.error()));
      if (*n != want) return std::unexpected(ZipError::invalid("the archive ends inside its central directory"));
      buffer_start_ = pos_;
      buffer_len_ = want;
    }
    return {};
  }

 private:
  os::File& file_;
  std::uint64_t pos_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_len_ = 0;
};

// The ZIP64 values of an entry's extra field replace the fields that are saturated, in the
// order the format gives them.
ZipResult<void> zip_apply_zip64(Entry& e, const std::uint8_t* extra, std::size_t extra_len, bool disk_saturated) {
  // Decided before anything is replaced, because take() overwrites these very fields. The block
  // holds values only for saturated fields: when the offset alone is saturated, its 8 bytes come
  // first.
  const bool need_size = e.size == 0xFFFFFFFFu;
  const bool need_compressed = e.compressed_size == 0xFFFFFFFFu;
  const bool need_offset = e.local_header_offset == 0xFFFFFFFFu;
  std::size_t at = 0;
  bool found = false;
  // Each block is a 2-byte id, a 2-byte length and its data. Fewer than 4 bytes at the end cannot
  // hold a block header and are ignored.
  while (extra_len - at >= 4) {
    const std::uint16_t id = zip_le16(extra + at);
    const std::uint16_t len = zip_le16(extra + at + 2);
    at += 4;
    if (len > extra_len - at) return std::unexpected(ZipError::invalid("an entry's extra field is damaged"));
    // Only the first ZIP64 block counts; a second one is stepped over like any unknown id.
    if (id == 0x0001 && !found) {
      found = true;
      const std::uint8_t* f = extra + at;
      std::size_t left = len;
      auto take = [&](std::uint64_t& field) -> bool {
        if (left < 8) return false;
        field = zip_le64(f);
        f += 8, left -= 8;
        return true;
      };
      // The order of the tests is the order of the values in the block, since each take() moves on
      // by 8 bytes. The disk number is only required to be present and is not kept.
      if ((need_size && !take(e.size)) || (need_compressed && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_header_offset)) || (disk_saturated && left < 4)) {
        return std::unexpected(ZipError::invalid("an entry's ZIP64 extra field is too short"));
      }
    }
    at += len;
  }
  // Saturated fields without a ZIP64 field are taken as they stand: 4 GiB - 1 is a size a
  // classic archive may hold.
  return {};
}

// The end record's values in 64 bits, so that classic and ZIP64 archives share the checks that
// follow.
struct ZipEndRecord {
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t limit = 0;  // where the central directory must end at the latest
};

}  // namespace

ZipError ZipError::io(os::OsError error) {
  // Copied first, because `error` itself is moved into the result on the next line.
  std::string text = error.text;
  return {ZipErrorKind::Io, std::move(text), std::move(error)};
}

bool is_valid_utf8(std::string_view bytes) { return zip_valid_utf8(bytes); }

// The running value goes in and comes out, so data given in several calls yields the same result
// as in one. zlib takes its length as uInt, hence the pieces of at most 1 GiB: a 5 GiB buffer
// takes five rounds.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (size > 0) {
    const uInt n = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    value = ::crc32(value, p, n);
    p += n;
    size -= n;
  }
  return static_cast<std::uint32_t>(value);
}

// Judged by the last byte of the name alone; the attributes are not consulted.
bool Entry::is_dir() const { return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\'); }

// Bytes that are not UTF-8 are an error here, not replaced: U+FFFD appears only in the message.
ZipResult<std::string> Entry::name() const {
  if (!zip_valid_utf8(raw_name)) {
    return std::unexpected(ZipError::invalid("the entry name " + zip_display_name(raw_name) + " is not valid UTF-8"));
  }
  return raw_name;
}

// Resolves the name part by part into a path joined with "/": "a/./b//../c" gives "a/c". A ".."
// with nothing left to remove gives no result, as in "a/../../b". A name whose parts cancel out,
// such as "a/..", gives an empty string, which callers must tell apart from no result. The bytes
// are not checked for UTF-8.
std::optional<std::string> Entry::enclosed_name() const {
  if (raw_name.find('\0') != std::string::npos) return std::nullopt;
  if (!raw_name.empty() && (raw_name.front() == '/' || raw_name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = raw_name;
  bool first = true;
  while (true) {
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, cut);
    if (first) {
      first = false;
      const bool letter = part.size() >= 2 && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
      if (letter && part[1] == ':') return std::nullopt;
    }
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// The mode sits in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644. An entry made on Unix
// always has one, even 0; one made on MS-DOS has none; for other hosts it counts only when it is
// not zero.
std::optional<std::uint32_t> Entry::unix_mode() const {
  const std::uint32_t upper = external_attributes >> 16;
  if (host_system() == kHostUnix) return upper;
  if (host_system() != kHostMsDos && upper != 0) return upper;
  return std::nullopt;
}

bool Entry::is_symlink() const {
  const auto mode = unix_mode();
  return mode && (*mode & 0xA000) == 0xA000;
}

// ---------------------------------------------------------------------------------------------

struct EntryReader::Inflater {
  // Must keep its address once inflateInit2 has run, because zlib's state points back to it. That
  // is why copying is deleted and the reader holds the Inflater through a pointer.
  z_stream stream{};
  std::vector<std::uint8_t> input;
  // Set only after inflateInit2 succeeds; without it the destructor has nothing to give back to
  // zlib.
  bool started = false;

  Inflater() : input(kZipInflateInput) {}
  ~Inflater() {
    if (started) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Keeps addresses, not copies, of the archive and the entry. `data_offset` must already have been
// checked against the entry's limit, as Archive::data_offset does.
EntryReader::EntryReader(Archive& archive, const Entry& entry, std::uint64_t data_offset)
    : archive_(&archive), entry_(&entry), next_offset_(data_offset), compressed_left_(entry.compressed_size) {}
// Defined below Inflater because destroying or replacing the owned Inflater needs its complete
// type.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

os::OsError EntryReader::damaged(std::string what) const {
  return os::OsError::custom(os::IoClass::InvalidData, zip_display_name(entry_->raw_name) + ": " + std::move(what));
}

os::OsResult<void> EntryReader::check_end() {
  // Set before the checks: after a success later reads return 0, and after a mismatch read() sees
  // it and keeps the error.
  finished_ = true;
  if (produced_ != entry_->size) {
    return std::unexpected(damaged("holds " + std::to_string(produced_) + " bytes where its header declares " +
                                   std::to_string(entry_->size)));
  }
  if (crc_ != entry_->crc32) return std::unexpected(damaged("CRC-32 mismatch"));
  return {};
}

os::OsResult<std::size_t> EntryReader::read(void* buffer, std::size_t size) {
  // Asked before finished_, since a damaged entry has both set and would otherwise look like a
  // normal end. A request for 0 bytes also returns 0 and says nothing about the end.
  if (failure_) return std::unexpected(*failure_);
  if (finished_ || size == 0) return 0;
  auto got = read_any(static_cast<std::uint8_t*>(buffer), size);
  // A damaged entry stays damaged; only a failure of the file itself may be tried again.
  if (!got && finished_) failure_ = got.error();
  return got;
}

os::OsResult<std::size_t> EntryReader::read_any(std::uint8_t* out, std::size_t size) {
  // Anything else is deflate, as open_entry lets only methods 0 and 8 through.
  if (entry_->method == 0) return read_stored(out, size);
  return read_deflated(out, size);
}

os::OsResult<std::size_t> EntryReader::read_stored(std::uint8_t* out, std::size_t size) {
  // Reached only by an empty entry, because the read that takes the last byte runs check_end
  // itself.
  if (compressed_left_ == 0) {
    if (auto end = check_end(); !end) return std::unexpected(end.error());
    return 0;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, compressed_left_));
  auto n = os::read_exactly_at(archive_->file_, next_offset_, out, want);
  // Nothing has been advanced yet, so a repeated call resumes at the same byte.
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    finished_ = true;
    return std::unexpected(os::OsError::custom(os::IoClass::UnexpectedEof,
                                               zip_display_name(entry_->raw_name) + ": the archive ends inside it"));
  }
  next_offset_ += *n;
  compressed_left_ -= *n;
  produced_ += *n;
  crc_ = crc32_update(crc_, out, *n);
  // The check belongs to the read that takes the last bytes. A 10-byte entry read through a 4-byte
  // buffer gives 4, 4 and 2; if the CRC-32 is wrong, the third read fails instead of returning 2.
  if (compressed_left_ == 0) {
    if (auto end = check_end(); !end) return std::unexpected(end.error());
  }
  return *n;
}

os::OsResult<std::size_t> EntryReader::read_deflated(std::uint8_t* out, std::size_t size) {
  if (!inflater_) {
    inflater_ = std::make_unique<Inflater>();
    // Negative window bits select raw deflate with a 32 KiB window, because ZIP data carries no
    // zlib header or trailer.
    if (inflateInit2(&inflater_->stream, -15) != Z_OK) {
      finished_ = true;
      return std::unexpected(os::OsError::custom(os::IoClass::Other, "inflate could not start"));
    }
    inflater_->started = true;
  }
  z_stream& z = inflater_->stream;
  while (true) {
    // Refilled only when zlib has used up its input, since the new bytes overwrite the same
    // buffer.
    if (z.avail_in == 0 && compressed_left_ > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(inflater_->input.size(), compressed_left_));
      auto n = os::read_exactly_at(archive_->file_, next_offset_, inflater_->input.data(), want);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        finished_ = true;
        return std::unexpected(os::OsError::custom(os::IoClass::UnexpectedEof,
                                                   zip_display_name(entry_->raw_name) + ": the archive ends inside it"));
      }
      next_offset_ += *n;
      compressed_left_ -= *n;
      z.next_in = inflater_->input.data();
      z.avail_in = static_cast<uInt>(*n);
    }
    // One byte more than the declared size may come out, so that a longer stream is caught
    // before any of its excess is handed on.
    const std::uint64_t room = entry_->size - produced_;
    // With 10 bytes declared, 8 produced and a 4-byte buffer, `room` is 2 and 3 bytes are allowed;
    // a third byte proves the stream too long. `room` cannot wrap, as exceeding the size finishes
    // the entry. When nothing is left the allowance is still 1, which lets zlib reach the end of
    // the stream.
    std::size_t allowed = room >= size ? size : static_cast<std::size_t>(room) + 1;
    // avail_out is a uInt, so a larger buffer is filled over several reads.
    allowed = std::min<std::size_t>(allowed, std::numeric_limits<uInt>::max());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(allowed);
    const uInt in_before = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = allowed - z.avail_out;
    // Counted before `rc` is looked at, because one call can deliver bytes and also report the end
    // of the stream.
    produced_ += got;
    crc_ = crc32_update(crc_, out, got);
    if (produced_ > entry_->size) {
      finished_ = true;
      return std::unexpected(damaged("holds more bytes than its header declares (" + std::to_string(entry_->size) + ")"));
    }
    if (rc == Z_STREAM_END) {
      if (auto end = check_end(); !end) return std::unexpected(end.error());
      // This may be 0, when the end marker was all that remained; the caller then sees the end of
      // the data.
      return got;
    }
    // Z_BUF_ERROR only means that no progress was possible; whether input can still come is
    // settled below.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      finished_ = true;
      return std::unexpected(damaged(std::string("the compressed data is damaged") + (z.msg ? std::string(" (") + z.msg + ")" : "")));
    }
    // Returning 0 would signal the end, so a call without output either goes round again or fails.
    // It fails when no input is left anywhere or when zlib took none of what it had.
    if (got > 0) return got;
    if (z.avail_in == 0 && compressed_left_ > 0) continue;
    if (z.avail_in == 0 || z.avail_in == in_before) {
      finished_ = true;
      return std::unexpected(
          os::OsError::custom(os::IoClass::UnexpectedEof, zip_display_name(entry_->raw_name) + ": the compressed data ends early"));
    }
  }
}

// ---------------------------------------------------------------------------------------------

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

os::OsResult<std::size_t> Archive::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  return os::read_exactly_at(file_, offset, buffer, size);
}

namespace {

// The end record at `at` of the file, and the ZIP64 records when it has them.
ZipResult<ZipEndRecord> zip_read_end(os::File& file, std::uint64_t file_size, std::uint64_t at, const std::uint8_t* rec) {
  // `rec` must hold the full 22 bytes, which the search in Archive::open ensures by where it
  // starts.
  const std::uint16_t disk = zip_le16(rec + 4);
  const std::uint16_t directory_disk = zip_le16(rec + 6);
  const std::uint16_t count_here = zip_le16(rec + 8);
  ZipEndRecord end;
  end.count = zip_le16(rec + 10);
  end.directory_size = zip_le32(rec + 12);
  end.directory_offset = zip_le32(rec + 16);
  end.limit = at;
  bool zip64 = false;
  // A ZIP64 locator stands directly before the end record. Its signature alone decides, whether or
  // not the classic fields are saturated.
  if (at >= kZip64LocatorBytes) {
    std::array<std::uint8_t, kZip64LocatorBytes> loc{};
    auto n = os::read_exactly_at(file, at - kZip64LocatorBytes, loc.data(), loc.size());
    if (!n) return std::unexpected(ZipError::io(n.error()));
    if (*n == loc.size() && zip_le32(loc.data()) == kZip64LocatorSignature) {
      zip64 = true;
      const std::uint32_t record_disk = zip_le32(loc.data() + 4);
      const std::uint64_t record_at = zip_le64(loc.data() + 8);
      const std::uint32_t disks = zip_le32(loc.data() + 16);
      if (record_disk != 0 || disks > 1) {
        return std::unexpected(ZipError{ZipErrorKind::UnsupportedArchive, "archives split over several disks are not supported", {}});
      }
      const std::uint64_t locator_at = at - kZip64LocatorBytes;
      // The first test keeps the subtraction from wrapping. The 56-byte record must end at or
      // before the locator: with the locator at 1000, it may start at 944 at the latest.
      if (record_at > locator_at || locator_at - record_at < kZip64EndBytes) {
        return std::unexpected(ZipError::invalid("the ZIP64 end record lies outside the file"));
      }
      std::array<std::uint8_t, kZip64EndBytes> r64{};
      auto m = os::read_exactly_at(file, record_at, r64.data(), r64.size());
      if (!m) return std::unexpected(ZipError::io(m.error()));
      if (*m != r64.size() || zip_le32(r64.data()) != kZip64EndSignature) {
        return std::unexpected(ZipError::invalid("the ZIP64 end record is damaged"));
      }
      // Both disk numbers must be 0, and the count for this disk must equal the total count.
      if (zip_le32(r64.data() + 16) != 0 || zip_le32(r64.data() + 20) != 0 ||
          zip_le64(r64.data() + 24) != zip_le64(r64.data() + 32)) {
        return std::unexpected(ZipError{ZipErrorKind::UnsupportedArchive, "archives split over several disks are not supported", {}});
      }
      end.count = zip_le64(r64.data() + 32);
      end.directory_size = zip_le64(r64.data() + 40);
      end.directory_offset = zip_le64(r64.data() + 48);
      // The directory has to end before the ZIP64 record, which lies ahead of the classic one.
      end.limit = record_at;
    }
  }
  // Skipped for ZIP64, where the classic fields may merely be saturated.
  if (!zip64 && (disk != 0 || directory_disk != 0 || count_here != end.count)) {
    return std::unexpected(ZipError{ZipErrorKind::UnsupportedArchive, "archives split over several disks are not supported", {}});
  }
  // Written with a subtraction because offset plus size could overflow 64 bits; the middle test
  // keeps that subtraction from wrapping.
  if (end.limit > file_size || end.directory_offset > end.limit ||
      end.directory_size > end.limit - end.directory_offset) {
    return std::unexpected(ZipError::invalid("the central directory lies outside the file"));
  }
  // An entry takes at least 46 bytes, so a directory of 100 bytes can hold two. This also bounds
  // the entry loop in Archive::open.
  if (end.count > end.directory_size / kZipCentralBytes) {
    return std::unexpected(ZipError::invalid("the central directory is too short for its " + std::to_string(end.count) +
                                             " entries"));
  }
  return end;
}

}  // namespace

ZipResult<Archive> Archive::open(os::File file, std::size_t buffer_size) {
  auto size = file.size();
  if (!size) return std::unexpected(ZipError::io(size.error()));
  const std::uint64_t file_size = *size;
  if (file_size < kZipEndBytes) {
    return std::unexpected(ZipError::invalid("no end of central directory record: the file is too short"));
  }
  // The end record lies in the last 22 bytes plus a comment of at most 65,535 bytes.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kZipEndBytes + kZipMaxComment));
  const std::uint64_t tail_at = file_size - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  auto got = os::read_exactly_at(file, tail_at, tail.data(), tail_len);
  if (!got) return std::unexpected(ZipError::io(got.error()));
  if (*got != tail_len) return std::unexpected(ZipError::invalid("the file changed while it was read"));

  // The last candidate whose comment fits and whose directory lies in the file wins; a
  // signature inside a comment that does not hold up is passed over.
  std::optional<ZipError> first_error;
  // Starts one too high because the condition decrements before the body runs. A 22-byte file, an
  // empty archive, is tried once, at 0.
  for (std::size_t i = tail_len - kZipEndBytes + 1; i-- > 0;) {
    const std::uint8_t* rec = tail.data() + i;
    if (zip_le32(rec) != kZipEndSignature) continue;
    const std::size_t comment_len = zip_le16(rec + 20);
    // The comment need not reach the end of the file, so bytes after it are accepted.
    if (comment_len > tail_len - i - kZipEndBytes) continue;
    auto end = zip_read_end(file, file_size, tail_at + i, rec);
    if (!end) {
      // A failed file read says nothing about the candidate, so it ends the search. Of the other
      // errors the first is kept, which belongs to the candidate nearest the end of the file.
      if (end.error().kind == ZipErrorKind::Io) return std::unexpected(end.error());
      if (!first_error) first_error = end.error();
      continue;
    }
    // From here the candidate is settled: a damaged entry fails the whole call and no earlier
    // candidate is tried.
    Archive archive;
    archive.buffer_size_ = buffer_size;
    archive.directory_start_ = end->directory_offset;
    archive.comment_.assign(reinterpret_cast<const char*>(rec + kZipEndBytes), comment_len);
    ZipDirectoryCursor cursor(file, end->directory_offset, end->directory_offset + end->directory_size, buffer_size);
    // Capped, so that the declared count alone cannot cause a large allocation; the list grows
    // beyond 4096 as entries are really read.
    archive.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end->count, 4096)));
    std::array<std::uint8_t, kZipCentralBytes> h{};
    std::vector<std::uint8_t> extra;
    for (std::uint64_t k = 0; k < end->count; ++k) {
      if (auto r = cursor.get(h.data(), h.size()); !r) return std::unexpected(r.error());
      if (zip_le32(h.data()) != kZipCentralSignature) {
        return std::unexpected(ZipError::invalid("central directory entry " + std::to_string(k) + " is damaged"));
      }
      Entry e;
      e.version_made_by = zip_le16(h.data() + 4);
      e.flags = zip_le16(h.data() + 8);
      e.method = zip_le16(h.data() + 10);
      e.crc32 = zip_le32(h.data() + 16);
      e.compressed_size = zip_le32(h.data() + 20);
      e.size = zip_le32(h.data() + 24);
      const std::size_t name_len = zip_le16(h.data() + 28);
      const std::size_t extra_len = zip_le16(h.data() + 30);
      const std::size_t comment_bytes = zip_le16(h.data() + 32);
      const bool disk_saturated = zip_le16(h.data() + 34) == 0xFFFF;
      e.external_attributes = zip_le32(h.data() + 38);
      e.local_header_offset = zip_le32(h.data() + 42);
      // Checked for all three parts together, before any buffer is resized for them.
      if (static_cast<std::uint64_t>(name_len) + extra_len + comment_bytes > cursor.left()) {
        return std::unexpected(ZipError::invalid("the central directory is truncated"));
      }
      e.raw_name.resize(name_len);
      if (auto r = cursor.get(reinterpret_cast<std::uint8_t*>(e.raw_name.data()), name_len); !r) {
        return std::unexpected(r.error());
      }
      extra.resize(extra_len);
      if (auto r = cursor.get(extra.data(), extra_len); !r) return std::unexpected(r.error());
      if (auto r = zip_apply_zip64(e, extra.data(), extra_len, disk_saturated); !r) return std::unexpected(r.error());
      // The entry's comment is not kept; reading it moves the cursor to the next header.
      extra.resize(comment_bytes);
      if (auto r = cursor.get(extra.data(), comment_bytes); !r) return std::unexpected(r.error());
      // Must precede the push: size() is then the index this entry will get, and raw_name has not
      // been moved away yet.
      archive.by_name_.emplace(e.raw_name, archive.entries_.size());
      archive.entries_.push_back(std::move(e));
    }
    // Each entry's data must end before the next local header (in file order) or the central
    // directory: overlapping entries are refused when they are opened.
    const std::size_t count = archive.entries_.size();
    // Indices are sorted, not entries, so that entries_ keeps the directory's order, which
    // callers' indices refer to.
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return archive.entries_[a].local_header_offset < archive.entries_[b].local_header_offset;
    });
    archive.data_limits_.assign(count, archive.directory_start_);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t here = archive.entries_[order[k]].local_header_offset;
      std::uint64_t limit = archive.directory_start_;
      // With local headers at 0 and 100 and the directory at 300, the limits are 100 and 300.
      if (k + 1 < count) limit = std::min(limit, archive.entries_[order[k + 1]].local_header_offset);
      // Entries that share a header offset all get that offset as their limit, so data_offset
      // refuses each of them. The last of such a group needs this line, because its successor lies
      // further on.
      if (k > 0 && archive.entries_[order[k - 1]].local_header_offset == here) limit = here;
      archive.data_limits_[order[k]] = limit;
    }
    // Moved only now: the cursor refers to the local `file`, and so did every earlier candidate.
    archive.file_ = std::move(file);
    return archive;
  }
  if (first_error) return std::unexpected(*first_error);
  return std::unexpected(ZipError::invalid("no end of central directory record: this is not a ZIP archive"));
}

ZipResult<const Entry*> Archive::entry(std::size_t index) const {
  if (index >= entries_.size()) {
    return std::unexpected(ZipError::invalid("the archive has no entry " + std::to_string(index)));
  }
  // Points into entries_, so it is good only while the archive keeps that list.
  return &entries_[index];
}

// Compares the name's raw bytes, so case and the kind of slash matter.
std::optional<std::size_t> Archive::index_of(std::string_view raw_name) const {
  const auto found = by_name_.find(std::string(raw_name));
  if (found == by_name_.end()) return std::nullopt;
  return found->second;
}

ZipResult<std::uint64_t> Archive::data_offset(std::size_t index) {
  auto found = entry(index);
  if (!found) return std::unexpected(found.error());
  const Entry& e = **found;
  const std::string shown = zip_display_name(e.raw_name);
  // The whole 30-byte header must fit before the central directory; the first test guards the
  // subtraction.
  if (e.local_header_offset > directory_start_ || directory_start_ - e.local_header_offset < kZipLocalBytes) {
    return std::unexpected(ZipError::invalid("the local header of " + shown + " lies outside the archive"));
  }
  std::array<std::uint8_t, kZipLocalBytes> h{};
  auto n = read_at(e.local_header_offset, h.data(), h.size());
  if (!n) return std::unexpected(ZipError::io(n.error()));
  if (*n != h.size() || zip_le32(h.data()) != kZipLocalSignature) {
    return std::unexpected(ZipError::invalid("the local header of " + shown + " is damaged"));
  }
  // The lengths come from the local header, as its name and extra field may differ in size from
  // the directory's. A header at 100 with a 5-byte name and no extra field puts the data at 135;
  // with a limit of 200, at most 65 compressed bytes fit.
  const std::uint64_t data = e.local_header_offset + kZipLocalBytes + zip_le16(h.data() + 26) + zip_le16(h.data() + 28);
  const std::uint64_t limit = data_limits_[index];
  if (data > limit || e.compressed_size > limit - data) {
    return std::unexpected(
        ZipError::invalid("the data of " + shown + " runs into the next entry or past the central directory"));
  }
  return data;
}

ZipResult<EntryReader> Archive::open_entry(std::size_t index) {
  auto found = entry(index);
  if (!found) return std::unexpected(found.error());
  const Entry& e = **found;
  const std::string shown = zip_display_name(e.raw_name);
  // Bit 6 is strong encryption; method 99 (AES) always sets bit 0 as well.
  if (e.is_encrypted() || (e.flags & 0x0040) != 0) {
    return std::unexpected(
        ZipError{ZipErrorKind::UnsupportedArchive, shown + " is encrypted, and encrypted entries are not supported", {}});
  }
  if (e.method != 0 && e.method != 8) {
    return std::unexpected(ZipError{ZipErrorKind::UnsupportedCompressionMethod,
                                    "compression method " + std::to_string(e.method) + " of " + shown +
                                        " is not supported",
                                    {}});
  }
  // Stored data is its own output, so both sizes must agree. Checking here refuses the entry
  // before any of its bytes are handed out.
  if (e.method == 0 && e.compressed_size != e.size) {
    return std::unexpected(ZipError::invalid("the stored entry " + shown + " declares " + std::to_string(e.size) +
                                             " bytes but holds " + std::to_string(e.compressed_size)));
  }
  auto data = data_offset(index);
  if (!data) return std::unexpected(data.error());
  // `e` refers to the element inside entries_, so the reader's pointer outlives this call.
  return EntryReader(*this, e, *data);
}

ZipResult<EntryReader> Archive::open_entry(std::string_view raw_name) {
  const auto index = index_of(raw_name);
  if (!index) {
    return std::unexpected(
        ZipError{ZipErrorKind::FileNotFound, "the archive has no entry " + zip_display_name(raw_name), {}});
  }
  return open_entry(*index);
}

}  // namespace kelvo_base::zip
