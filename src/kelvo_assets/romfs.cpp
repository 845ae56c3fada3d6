/*
 * Reads files out of RomFS images and lists extracted folders in a stable order. There are two
 * ways into an image: one loads both metadata tables and hands the files of chosen top-level
 * directories to a callback, the other follows a single path and reads one record at a time. Both
 * first locate the Level-3 base, to which the header's offsets are relative, and share one
 * positioned reader, so every read depends on the last seek. The bulk walk ends a list quietly
 * when it repeats and cuts data at the end of the image, whereas the path lookup refuses both.
 */
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/le_fields.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_assets::romfs {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// Ends every linked list of the tables: siblings, children and files. Zero cannot serve for this,
// since it is a valid offset, that of the root directory.
constexpr std::uint32_t kRomfsNoLink = 0xFFFFFFFFu;
constexpr std::uint64_t kRomfsIvfcLevel3 = 0x1000;
constexpr std::uint32_t kRomfsHeaderLength = 40;
// The fixed part of a directory record; the name follows directly, as it does after the 32 bytes
// of a file record.
constexpr std::uint64_t kRomfsDirFixed = 24;
constexpr std::uint64_t kRomfsFileFixed = 32;
constexpr std::size_t kRomfsBufferSize = 8 * 1024;


}  // namespace

// A positioned reader over the open image with an 8 KiB buffer for the small record reads;
// large reads go straight into their destination. No read ever allocates more than what is
// left of the image after the current position, whatever length the image claims.
class BufferedImage {
 public:
  BufferedImage(os::File file, std::uint64_t length) : file_(std::move(file)), length_(length) {}

  std::uint64_t length() const { return length_; }
  // Only moves the logical position; the file is not touched and the buffer stays usable if the
  // new position falls inside it.
  void seek(std::uint64_t position) { position_ = position; }
  void discard_buffer() { buffered_ = 0; }

  // At most `limit` bytes from the current position; fewer at the end of the image.
  os::OsResult<Bytes> read_up_to(std::uint64_t limit) {
    // A position beyond the end counts as nothing left; the plain unsigned subtraction would wrap
    // to a huge size.
    const std::uint64_t left = position_ < length_ ? length_ - position_ : 0;
    Bytes out(static_cast<std::size_t>(std::min(limit, left)));
    std::size_t done = 0;
    while (done < out.size()) {
      auto got = read_some(out.data() + done, out.size() - done);
      if (!got) return std::unexpected(std::move(got).error());
      // The file can end before the length measured at opening. The loop then stops, and the
      // resize below drops the bytes that were never filled.
      if (*got == 0) break;
      done += *got;
    }
    out.resize(done);
    return out;
  }

 private:
  // May deliver less than asked, and the caller loops for the rest. With bytes 0 to 8191 buffered,
  // a read of 40 at 8180 takes 12 from the buffer, and the next call refills at 8192 for the other
  // 28.
  os::OsResult<std::size_t> read_some(std::uint8_t* out, std::size_t size) {
    // The position is compared with the buffer start before the subtraction, which would wrap for
    // a position in front of it.
    if (buffered_ > 0 && position_ >= buffer_start_ && position_ - buffer_start_ < buffered_) {
      const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
      const std::size_t n = std::min(size, buffered_ - at);
      std::memcpy(out, buffer_ + at, n);
      position_ += n;
      return n;
    }
    // A large read bypasses the buffer, whose range and contents remain valid for later small
    // reads.
    if (size >= kRomfsBufferSize) {
      auto got = read_at(position_, out, size);
      if (got) position_ += *got;
      return got;
    }
    // Empties the buffer before it is overwritten, so that a failed read cannot leave old bounds
    // over changed bytes.
    buffered_ = 0;
    auto got = read_at(position_, buffer_, kRomfsBufferSize);
    if (!got) return got;
    buffer_start_ = position_;
    buffered_ = *got;
    const std::size_t n = std::min(size, buffered_);
    std::memcpy(out, buffer_, n);
    position_ += n;
    return n;
  }

  os::OsResult<std::size_t> read_at(std::uint64_t at, std::uint8_t* out, std::size_t size) {
    for (;;) {
      auto got = file_.read_at(at, out, size);
      // An interrupted read has delivered nothing, so the same request is simply repeated.
      if (!got && got.error().klass == os::IoClass::Interrupted) continue;
      return got;
    }
  }

  os::File file_;
  // Measured once at opening; it bounds every allocation, even if the file changes later.
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::uint8_t buffer_[kRomfsBufferSize];
  // The buffer holds the image bytes from `buffer_start_` up to `buffer_start_ + buffered_`; a
  // count of zero means it is empty.
  std::uint64_t buffer_start_ = 0;
  std::size_t buffered_ = 0;
};

// A failure inside the image readers: the OS refused a read, or the image is invalid.
class Fault {
 public:
  static Fault os_failure(os::OsError error) { return Fault(std::move(error)); }
  // Keeps only the pointer, so the message must outlive the fault; the callers here pass string
  // literals.
  static Fault invalid_image(const char* message) { return Fault(message); }

  // Uses up the fault, because the OS error is moved out of it. The image path is added only for
  // OS failures; an invalid image reports its bare message.
  KelvoError into_error(const fs::path& image) && {
    if (auto* message = std::get_if<const char*>(&value_)) return KelvoError::invalid(*message);
    return KelvoError::io("Cannot read " + os::path_to_utf8(image), std::get<os::OsError>(std::move(value_)));
  }

 private:
  explicit Fault(os::OsError error) : value_(std::move(error)) {}
  explicit Fault(const char* message) : value_(message) {}
  std::variant<os::OsError, const char*> value_;
};

template <class T>
using Faulty = std::expected<T, Fault>;

namespace {

std::unexpected<Fault> romfs_bad(const char* message) { return std::unexpected(Fault::invalid_image(message)); }
std::unexpected<Fault> romfs_os(os::OsError error) { return std::unexpected(Fault::os_failure(std::move(error))); }

}  // namespace

// Turns an OS error into a fault. A short result is not a failure here, so callers that need an
// exact length compare the size themselves.
Faulty<Bytes> read_up_to(BufferedImage& reader, std::uint64_t limit) {
  auto bytes = reader.read_up_to(limit);
  if (!bytes) return romfs_os(std::move(bytes).error());
  return std::move(*bytes);
}

// With the magic in front, Level 3 starts at 0x1000; otherwise the image is taken to start with
// it. An image shorter than four bytes also gives 0 and is left to the header checks of the
// callers. The position is moved, so callers must seek before they read on.
Faulty<std::uint64_t> level3_base(BufferedImage& reader) {
  reader.discard_buffer();
  reader.seek(0);
  auto magic = read_up_to(reader, 4);
  if (!magic) return std::unexpected(std::move(magic).error());
  const bool ivfc = magic->size() == 4 && std::memcmp(magic->data(), "IVFC", 4) == 0;
  return ivfc ? kRomfsIvfcLevel3 : 0;
}

// Decodes little-endian UTF-16 strictly: an odd byte count or an unpaired surrogate refuses the
// whole name instead of replacing characters. An empty input gives an empty name.
Result<std::string> utf16_name(std::span<const std::uint8_t> bytes) {
  const auto refuse = [] { return fail(KelvoError::invalid("RomFS name is not valid UTF-16")); };
  if (bytes.size() % 2 != 0) return refuse();
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    // The shift binds tighter than the OR, so the bytes 0x41 0x30 give 0x3041.
    const char32_t unit = static_cast<char32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return refuse();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) return refuse();
      const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return refuse();
      // The pair D840 DC0B gives 0x10000 + 0x10000 + 0xB = U+2000B; the extra increment skips the
      // low half.
      kelvo_base::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
      continue;
    }
    kelvo_base::utf8::append(out, unit);
  }
  return out;
}

KelvoError invalid() { return KelvoError::invalid("RomFS metadata is truncated"); }

// ---------------------------------------------------------------------------------------------
// The folder walk of the asset builders.

namespace {

// A name field cut at the end of its in-memory table.
Result<std::string> romfs_table_name(const Bytes& table, std::uint64_t start, std::uint32_t length) {
  // `start` must not lie beyond the table, or the length below would wrap; the callers check the
  // fixed part of the record first. A name of 10 bytes with 6 left in the table is read as 6
  // bytes.
  const std::uint64_t end = std::min<std::uint64_t>(start + length, table.size());
  return utf16_name(std::span<const std::uint8_t>(table.data() + start, static_cast<std::size_t>(end - start)));
}

// Holds references to the caller's image path, reader, token and callback, so it must not outlive
// the call that builds it. Only the file table is its own.
struct RomfsWalk {
  const fs::path& image;
  BufferedImage& reader;
  std::uint64_t data_base = 0;  // Level-3 base + the header's file data offset
  Bytes files;
  const CancelToken& cancel;
  const Visit& visit;

  Status directory_files(const std::string& directory, std::uint32_t first_file) {
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t at = first_file; at != kRomfsNoLink;) {
      // A repeated offset means that the list loops. The walk ends there without an error, and the
      // files visited so far stay delivered.
      if (!seen.insert(at).second) break;
      KELVO_TRY(cancel.check());
      // Added in 64 bits, since an offset near the top of the 32-bit range would wrap and pass the
      // test.
      if (std::uint64_t{at} + kRomfsFileFixed > files.size()) return fail(invalid());
      const std::uint8_t* record = files.data() + at;
      const std::uint32_t next = le32(record + 0x04);
      const std::uint64_t data_offset = le64(record + 0x08);
      const std::uint64_t data_length = le64(record + 0x10);
      const std::uint32_t name_length = le32(record + 0x1C);
      const std::string name = KELVO_TRY(romfs_table_name(files, std::uint64_t{at} + kRomfsFileFixed, name_length));
      std::uint64_t start = 0;
      // The data offset is a full 64-bit value from the image, so the sum with the base can
      // overflow.
      if (__builtin_add_overflow(data_offset, data_base, &start)) return fail(invalid());
      reader.seek(start);
      // Data that runs past the end of the image arrives shortened, and data that starts past it
      // arrives empty.
      auto bytes = reader.read_up_to(data_length);
      if (!bytes) return fail(Fault::os_failure(std::move(bytes).error()).into_error(image));
      // The callback takes over the bytes, and its failure ends the whole walk.
      KELVO_TRY(visit(directory + "/" + name, std::move(*bytes)));
      at = next;
    }
    return {};
  }
};

}  // namespace

// Visits the files of those children of the root whose names are in `directories`, in the order of
// the image's lists. Deeper directories are not entered, and a requested name that the image lacks
// is not reported.
Status image_files(const fs::path& image, std::span<const std::string> directories, const CancelToken& cancel,
                   const Visit& visit) {
  const auto os_error = [&](os::OsError e) { return fail(Fault::os_failure(std::move(e)).into_error(image)); };
  auto file = os::File::open_read_regular(image);
  if (!file) return os_error(std::move(file).error());
  auto length = file->size();
  if (!length) return os_error(std::move(length).error());
  BufferedImage reader(std::move(*file), *length);
  auto base = level3_base(reader);
  if (!base) return fail(std::move(base).error().into_error(image));

  reader.seek(*base);
  auto header = reader.read_up_to(kRomfsHeaderLength);
  if (!header) return os_error(std::move(header).error());
  if (header->size() < kRomfsHeaderLength) return fail(invalid());
  if (le32(header->data()) != kRomfsHeaderLength) return fail(KelvoError::invalid("RomFS has no Level-3 header"));
  // Reads the header by word index, widened to 64 bits so that adding the base cannot wrap. Words
  // 3 and 4 are offset and length of the directory table, 7 and 8 those of the file table, and 9
  // is the start of the file data.
  const auto word = [&](int index) { return std::uint64_t{le32(header->data() + 4 * index)}; };

  reader.seek(*base + word(3));
  auto dirs = reader.read_up_to(word(4));
  if (!dirs) return os_error(std::move(dirs).error());
  reader.seek(*base + word(7));
  // A table cut off by the end of the image comes back shorter, so the later bounds checks use the
  // size actually read and not the claimed one.
  auto files = reader.read_up_to(word(8));
  if (!files) return os_error(std::move(files).error());

  if (dirs->size() < kRomfsDirFixed) return fail(invalid());
  // The root's name is decoded only as a check and then dropped; an image whose root name is not
  // valid UTF-16 is refused here.
  KELVO_TRY(romfs_table_name(*dirs, kRomfsDirFixed, le32(dirs->data() + 0x14)));

  // The views point into `directories`, which the caller keeps alive for the whole call.
  const std::set<std::string_view> wanted(directories.begin(), directories.end());
  RomfsWalk walk{image, reader, *base + word(9), std::move(*files), cancel, visit};
  std::unordered_set<std::uint32_t> seen;
  // Starts at the first child of the root, whose record lies at offset 0, and follows the sibling
  // links.
  for (std::uint32_t at = le32(dirs->data() + 0x08); at != kRomfsNoLink;) {
    if (!seen.insert(at).second) break;
    if (std::uint64_t{at} + kRomfsDirFixed > dirs->size()) return fail(invalid());
    const std::uint8_t* record = dirs->data() + at;
    const std::uint32_t next = le32(record + 0x04);
    const std::uint32_t first_file = le32(record + 0x0C);
    const std::string name = KELVO_TRY(romfs_table_name(*dirs, std::uint64_t{at} + kRomfsDirFixed, le32(record + 0x14)));
    if (wanted.contains(name)) KELVO_TRY(walk.directory_files(name, first_file));
    at = next;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// One file by its path.

// Reads one record at a time by seeking; nothing is loaded in advance.
class Level3Reader {
 public:
  // The three links are byte offsets into the directory or file table, not indexes.
  struct Directory {
    std::string name;
    std::uint32_t next_sibling = kRomfsNoLink;
    std::uint32_t first_child = kRomfsNoLink;
    std::uint32_t first_file = kRomfsNoLink;
  };

  Level3Reader(BufferedImage& reader, std::uint64_t image_length, std::uint64_t base, const std::uint8_t* header)
      : reader_(reader),
        image_length_(image_length),
        base_(base),
        dir_table_offset_(le32(header + 0x0C)),
        dir_table_length_(le32(header + 0x10)),
        file_table_offset_(le32(header + 0x1C)),
        file_table_length_(le32(header + 0x20)),
        file_data_offset_(le32(header + 0x24)) {}

  // Reads one fixed-size record and leaves the reader directly behind it, where the name begins.
  // The subtraction form avoids overflow: in a table of 100 bytes, a 24-byte record at offset 80
  // is refused because 24 exceeds 20.
  Faulty<Bytes> metadata(std::uint64_t offset, std::uint64_t table_offset, std::uint64_t table_length,
                         std::uint64_t record_length) {
    if (offset >= table_length || record_length > table_length - offset)
      return romfs_bad("RomFS metadata offset is outside its table");
    reader_.seek(base_ + table_offset + offset);
    auto record = read_up_to(reader_, record_length);
    if (!record) return record;
    if (record->size() != record_length) return romfs_bad("truncated RomFS metadata");
    return record;
  }

  // The name right after the record just read.
  Faulty<std::string> name(std::uint64_t length, const char* short_read) {
    auto bytes = read_up_to(reader_, length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (bytes->size() != length) return romfs_bad(short_read);
    auto text = utf16_name(*bytes);
    if (!text) return romfs_bad("invalid RomFS UTF-16 name");
    return std::move(*text);
  }

  // The record must be read before the name, since the name read has no seek of its own.
  Faulty<Directory> directory(std::uint64_t offset) {
    auto record = metadata(offset, dir_table_offset_, dir_table_length_, kRomfsDirFixed);
    if (!record) return std::unexpected(std::move(record).error());
    const std::uint64_t name_length = le32(record->data() + 0x14);
    // The record and its name must both fit in the rest of the table. The subtraction cannot wrap,
    // as the record read has already shown that the offset is inside.
    if (name_length % 2 != 0 || name_length + kRomfsDirFixed > dir_table_length_ - offset)
      return romfs_bad("invalid RomFS directory name");
    auto name = this->name(name_length, "truncated RomFS directory name");
    if (!name) return std::unexpected(std::move(name).error());
    return Directory{std::move(*name), le32(record->data() + 0x04), le32(record->data() + 0x08),
                     le32(record->data() + 0x0C)};
  }

  // The file named `wanted` in the file list starting at `first_file`, or nothing.
  Faulty<std::optional<Bytes>> file(std::uint32_t first_file, std::string_view wanted) {
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t at = first_file; at != kRomfsNoLink;) {
      // Without this check, a list that links back to itself would never end.
      if (!seen.insert(at).second) return romfs_bad("cyclic RomFS file list");
      auto record = metadata(at, file_table_offset_, file_table_length_, kRomfsFileFixed);
      if (!record) return std::unexpected(std::move(record).error());
      const std::uint64_t name_length = le32(record->data() + 0x1C);
      if (name_length % 2 != 0 || name_length + kRomfsFileFixed > file_table_length_ - at)
        return romfs_bad("invalid RomFS file name");
      auto name = this->name(name_length, "truncated RomFS file name");
      if (!name) return std::unexpected(std::move(name).error());
      // Names must match exactly, including case, and the first match wins. Only then is a payload
      // read.
      if (*name == wanted) return payload(le64(record->data() + 0x08), le64(record->data() + 0x10));
      at = le32(record->data() + 0x04);
    }
    return std::nullopt;
  }

 private:
  // Checks the whole range before reading: with an image of 1000 bytes and a start at 900, a
  // length of 200 is refused because only 100 remain.
  Faulty<std::optional<Bytes>> payload(std::uint64_t data_offset, std::uint64_t data_length) {
    std::uint64_t start = 0;
    if (__builtin_add_overflow(file_data_offset_ + base_, data_offset, &start) || start > image_length_ ||
        data_length > image_length_ - start)
      return romfs_bad("RomFS file payload is outside the image");
    reader_.seek(start);
    auto bytes = read_up_to(reader_, data_length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (bytes->size() != data_length) return romfs_bad("truncated RomFS file payload");
    return std::optional<Bytes>(std::move(*bytes));
  }

  // Shared with the caller and holding the current position, so another read between a record and
  // its name would break the name.
  BufferedImage& reader_;
  std::uint64_t image_length_;
  std::uint64_t base_;
  std::uint64_t dir_table_offset_;
  std::uint64_t dir_table_length_;
  std::uint64_t file_table_offset_;
  std::uint64_t file_table_length_;
  std::uint64_t file_data_offset_;
};

namespace {

// Resolves the path from the root, one piece at a time. An absent directory or file gives an empty
// result, while a damaged structure gives a fault.
Faulty<std::optional<Bytes>> romfs_find_file(BufferedImage& reader, std::string_view path) {
  auto base = level3_base(reader);
  if (!base) return std::unexpected(std::move(base).error());
  if (*base + kRomfsHeaderLength > reader.length()) return romfs_bad("truncated original RomFS image");
  reader.seek(*base);
  auto header = read_up_to(reader, kRomfsHeaderLength);
  if (!header) return std::unexpected(std::move(header).error());
  // The length was measured at the start; a file cut short since then ends here too.
  if (header->size() != kRomfsHeaderLength) return romfs_bad("truncated original RomFS image");
  if (le32(header->data()) != kRomfsHeaderLength) return romfs_bad("original RomFS has no Level-3 header");

  std::vector<std::string_view> pieces;
  // Empty pieces are dropped, so "/a//b" and "a/b" name the same file. When no slash is left,
  // `begin` moves past the end and the loop stops.
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) pieces.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  if (pieces.empty()) return romfs_bad("empty RomFS path");

  Level3Reader level3(reader, reader.length(), *base, header->data());
  // Offset 0 of the directory table is the root.
  std::uint64_t current = 0;
  // Handles all pieces but the last as directories; a path with a single piece skips the loop and
  // is looked up in the root.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto directory = level3.directory(current);
    if (!directory) return std::unexpected(std::move(directory).error());
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t at = directory->first_child;
    for (;;) {
      if (at == kRomfsNoLink) return std::nullopt;
      if (!seen.insert(at).second) return romfs_bad("cyclic RomFS directory list");
      auto child = level3.directory(at);
      if (!child) return std::unexpected(std::move(child).error());
      if (child->name == pieces[i]) break;
      at = child->next_sibling;
    }
    current = at;
  }
  auto directory = level3.directory(current);
  if (!directory) return std::unexpected(std::move(directory).error());
  return level3.file(directory->first_file, pieces.back());
}

}  // namespace

Result<std::optional<Bytes>> read_level3_file(const fs::path& image, std::string_view path) {
  auto file = os::File::open_read_regular(image);
  if (!file) {
    // A missing image counts as a missing file, so an empty result can mean either; other failures
    // to open it are errors.
    if (file.error().klass == os::IoClass::NotFound) return std::nullopt;
    return fail(Fault::os_failure(std::move(file).error()).into_error(image));
  }
  auto length = file->size();
  if (!length) return fail(Fault::os_failure(std::move(length).error()).into_error(image));
  BufferedImage reader(std::move(*file), *length);
  auto found = romfs_find_file(reader, path);
  if (!found) return fail(std::move(found).error().into_error(image));
  return std::move(*found);
}

// ---------------------------------------------------------------------------------------------
// Extracted folders.

std::vector<Entry> sorted_entries(const fs::path& folder) {
  // Keeps the lowercase key beside its entry, so it is computed once per name and not in each
  // comparison.
  struct Keyed {
    std::string key;
    Entry entry;
  };
  std::vector<Keyed> listed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list, the same result as an empty folder.
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Lossy UTF-8 on both hosts: a POSIX name that is not UTF-8 and a Windows name with an
    // unpaired surrogate both come out with U+FFFD in place of what cannot be decoded.
    std::string name = os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(path.filename())));
    std::string key = kelvo_base::unicode::lowercase(name);
    // The entry keeps the real path beside the name, because a name with replaced characters may
    // no longer lead to the file.
    listed.push_back({std::move(key), Entry{std::move(name), path}});
  }
  // Names that differ only in case have equal keys; the stable sort leaves them in the order in
  // which the folder listed them.
  std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<Entry> out;
  out.reserve(listed.size());
  for (auto& k : listed) out.push_back(std::move(k.entry));
  return out;
}

}  // namespace kelvo_assets::romfs
