/*
 * Makes a copy of a RomFS image in which the USA resource folders, message container and hint
 * movies carry European names. normalize_romfs validates the header, reads both metadata tables
 * and has ra_walk turn them into directory and file records. It then changes names, hash chains
 * and the message table in memory, and write_service_view lays these pieces over a copy of the
 * image. The input is only read, and the output is not begun until the checks on the image have
 * passed. Offsets count from the start of the Level-3 part, and replaced pieces keep their size,
 * so nothing in the image moves.
 */
#include "kelvo_catalog/region_assets.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_catalog/path_safety.hpp"

namespace kelvo_catalog::region_assets {

using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;

KelvoError invalid(const char* message) { return KelvoError::invalid(message); }

// An empty name is not refused here, because the root directory has one; ra_walk tests for it
// separately.
bool bad_name(std::string_view name) {
  return name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

std::string join(std::string_view folder, std::string_view name) {
  // The root has the empty path, so its members get paths without a leading slash: "misc", then
  // "misc/us".
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands in the tables for "no entry": it ends sibling, child, file and hash chains and marks an
// empty bucket.
constexpr std::uint32_t kRaNone = 0xFFFFFFFFu;
constexpr std::uint64_t kRaIvfcLevel3 = 0x1000;
// Ten 32-bit words.
constexpr std::uint32_t kRaHeaderLength = 40;
// The limit for each of the four metadata tables, 16 MiB, tested before memory is taken for them.
constexpr std::uint64_t kRaMaxTable = 0x1000000;
// Six 32-bit words: parent, next sibling, first child, first file, next in the hash chain and name
// length. The name follows directly.
constexpr std::uint32_t kRaDirFixed = 24;
// Parent and next sibling, then data offset and data size of 64 bits each, then next in the hash
// chain and name length: 4 + 4 + 8 + 8 + 4 + 4 = 32.
constexpr std::uint32_t kRaFileFixed = 32;
constexpr std::size_t kRaChunk = 4u << 20;

std::uint32_t ra_u32(const std::uint8_t* p) {
  // Each byte is widened before its shift: an unwidened byte of 0x80 or more shifted by 24 would
  // not fit in int. The result does not depend on the byte order of the machine.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t ra_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(ra_u32(p)) | static_cast<std::uint64_t>(ra_u32(p + 4)) << 32;
}
void ra_put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- message container

// Slot copies (destination, source), in the order they are applied to each record.
constexpr std::array<std::pair<int, int>, 3> kQmSlotCopies{{{2, 1}, {4, 5}, {6, 7}}};
// Each slot is a 32-bit offset and a 32-bit size, so the nine slots take bytes 16 to 87 of a
// record.
constexpr std::size_t kQmSlotBase = 16;
constexpr int kQmSlots = 9;

}  // namespace

// Gives back a table of the same length in which the destination slots point at the payloads of
// their source slots. `table` must hold exactly the header and the records; `container_size` is
// the size of the whole container, against which the payload extents are checked.
Result<Bytes> adapt_qm_table(std::span<const std::uint8_t> table, std::uint64_t container_size) {
  if (table.size() < kQmHeaderBytes) return fail(invalid("truncated QM header"));
  const std::uint32_t count = ra_u32(table.data() + 8);
  if (std::memcmp(table.data(), "QM\0\0", 4) != 0 || ra_u32(table.data() + 4) != 4 || ra_u32(table.data() + 12) != 0 ||
      count == 0 || count > kMaxQmRecords)
    return fail(invalid("unsupported QM container"));
  // Computed in 64 bits so that the product of two 32-bit values cannot wrap.
  const std::uint64_t table_length = kQmHeaderBytes + std::uint64_t{kQmRecordBytes} * count;
  if (table.size() != table_length || container_size < table_length) return fail(invalid("invalid QM record table"));

  Bytes out(table.begin(), table.end());
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::size_t record = kQmHeaderBytes + std::size_t{kQmRecordBytes} * r;
    const std::uint8_t* slots = table.data() + record + kQmSlotBase;
    for (int k = 0; k < kQmSlots; ++k) {
      // Both values are held in 64 bits, so the sum below keeps its carry: 0xFFFFFFF0 + 0x20 is
      // 0x100000010, not 0x10, and is seen to be too large.
      const std::uint64_t offset = ra_u32(slots + 8 * k);
      const std::uint64_t size = ra_u32(slots + 8 * k + 4);
      // A slot is either empty, with both values zero, or filled, with neither zero. A filled one
      // must lie behind the record table and inside the container.
      if ((offset == 0) != (size == 0)) return fail(invalid("QM payload is outside file"));
      if (offset != 0 && (offset < table_length || offset + size > container_size))
        return fail(invalid("QM payload is outside file"));
    }
    // Only offset and size are copied, so two slots then share one payload and no payload has to
    // move.
    for (const auto& [destination, source] : kQmSlotCopies) {
      const std::uint8_t* from = slots + 8 * source;
      const std::uint8_t* to = slots + 8 * destination;
      static constexpr std::uint8_t kEmptySlot[8] = {};
      // A destination that already equals its source is accepted, so adapting an adapted table
      // changes nothing. One with other content is refused, as the copy would lose it.
      if (std::memcmp(to, kEmptySlot, 8) != 0 && std::memcmp(to, from, 8) != 0)
        return fail(invalid("QM destination language is already populated"));
      std::memcpy(out.data() + record + kQmSlotBase + 8 * destination, from, 8);
    }
  }
  return out;
}

namespace {

// ---- the image

// The open input and where its Level-3 part begins. The size is signed: an "IVFC" file shorter
// than its Level-3 offset has a negative one, so that every read of it is refused.
struct RaImage {
  os::File file;
  // Added in `read` and used as the start of the copy; other code works with Level-3 offsets.
  std::uint64_t base = 0;
  std::int64_t size = 0;

  bool fits(std::uint64_t offset, std::uint64_t length) const {
    // Written as a subtraction because offset + length could wrap. With size 100, offset 90 and
    // length 20, the test is 20 <= 10 and fails.
    return size >= 0 && offset <= static_cast<std::uint64_t>(size) && length <= static_cast<std::uint64_t>(size) - offset;
  }

  Result<Bytes> read(std::uint64_t offset, std::uint64_t length) {
    // Tested before the buffer is made, so a damaged length cannot ask for more memory than the
    // image has bytes.
    if (!fits(offset, length)) return fail(invalid("RomFS extent outside image"));
    Bytes out(static_cast<std::size_t>(length));
    auto got = os::read_exactly_at(file, base + offset, out.data(), out.size());
    if (!got || *got != out.size()) return fail(invalid("truncated RomFS extent"));
    return out;
  }
};

using RaSpan = std::pair<std::uint64_t, std::uint64_t>;

struct RaName {
  // Kept beside the text because ra_name_hash works on the stored bytes.
  Bytes raw;  // UTF-16LE as stored
  std::string text;
};

struct DirectoryRecord {
  Bytes raw_name;
  std::string path;
  // The entry offset of the parent's record, not an index. It goes into the name hash; the root
  // has 0, its own offset.
  std::uint32_t parent = 0;
};

struct FileRecord {
  Bytes raw_name;
  std::string path;
  std::uint32_t parent = 0;
  // Counted from the start of the file data, h[9] in normalize_romfs, not from the start of the
  // image.
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
};

// Strict UTF-16LE to UTF-8: an unpaired surrogate gives none.
std::optional<std::string> ra_decode_utf16(const std::uint8_t* p, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = static_cast<char32_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char32_t low = static_cast<char32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    kelvo_base::utf8::append(out, u);
  }
  return out;
}

// One record of a metadata table: its name, and the space it takes noted in `spans`.
Result<RaName> ra_record(const Bytes& table, std::uint32_t entry, std::uint32_t fixed, std::vector<RaSpan>& spans) {
  // The sum is formed in 64 bits, so an entry offset near the 32-bit limit cannot wrap round and
  // pass.
  if (entry % 4 != 0 || std::uint64_t{entry} + fixed > table.size()) return fail(invalid("invalid RomFS record offset"));
  // The name length is the last word of the fixed part in both kinds of record, which lets one
  // function read both. It counts bytes, so it must be even for UTF-16.
  const std::uint32_t name_length = ra_u32(table.data() + entry + fixed - 4);
  const std::uint64_t end = std::uint64_t{entry} + fixed + name_length;
  if (name_length % 2 != 0 || end > table.size()) return fail(invalid("invalid RomFS record name"));
  // Records are aligned to 4 bytes, so the padding counts as part of the space. Entry 24 with a
  // fixed part of 24 and a name of 6 bytes ends at 54 and is noted as 24 to 56.
  spans.emplace_back(entry, (end + 3) / 4 * 4);
  auto text = ra_decode_utf16(table.data() + entry + fixed, name_length / 2);
  if (!text) return fail(invalid("invalid RomFS record name"));
  RaName name;
  name.raw.assign(table.begin() + entry + fixed, table.begin() + static_cast<std::ptrdiff_t>(end));
  name.text = std::move(*text);
  return name;
}

// Neighbours in start order are enough: any overlap shows between two of them.
Status ra_check_extents(std::vector<RaSpan>& spans) {
  std::sort(spans.begin(), spans.end());
  // Records that merely touch are allowed: one may start exactly where the previous one ends.
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return fail(invalid("overlapping RomFS records"));
  return {};
}

std::uint32_t ra_name_hash(std::uint32_t parent, const std::uint8_t* name, std::size_t bytes) {
  // The parent offset seeds the hash, so equal names in different folders usually fall into
  // different buckets. For each UTF-16 unit the value is rotated right by 5 bits and the unit is
  // mixed in. A reader of the image finds names by the same calculation, so any change here makes
  // them unreachable.
  std::uint32_t h = parent ^ 123456789u;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    h = (h >> 5) | (h << 27);
    h ^= static_cast<std::uint32_t>(name[i] | name[i + 1] << 8);
  }
  return h;
}

Bytes ra_utf16le(std::string_view ascii) {
  Bytes out;
  // Correct for ASCII only: each character becomes one unit with a zero high byte.
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// `source` is a full path while `new_name` is the bare file name. Both file names must have the
// same length, since the new one is written over the old one in place.
struct RaHintMovie {
  std::string_view source;
  std::string_view new_name;
};
constexpr std::array<RaHintMovie, 3> kRaHintMovies{{
    {"misc/hint/movie/hint182.moflex", "hint183.moflex"},
    {"misc/hint/movie/hint186.moflex", "hint185.moflex"},
    {"misc/hint/movie/hint188.moflex", "hint187.moflex"},
}};
constexpr std::string_view kRaMessageContainer = "message/us/us.qm";
constexpr std::string_view kRaMessageContainerNewName = "eu.qm";
// The directory step of normalize_romfs refers to both elements by index, so a third folder would
// have to be added there too.
constexpr std::array<std::string_view, 2> kRaUsaFolders{"message/us", "misc/us"};
constexpr std::array<std::string_view, 2> kRaEuFolders{"message/eu", "misc/eu"};

struct RaPatch {
  // Counted from the start of the Level-3 part, which is also the start of the output file.
  std::uint64_t offset = 0;
  Bytes bytes;
};

std::string ra_quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : os::path_to_utf8(p)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Copies the Level-3 part of the image to a ".partial" sibling of the output, writes the patches
// over it, flushes it and renames it onto the output. Nothing is left behind on failure.
Status write_service_view(RaImage& image, const fs::path& output, const std::vector<RaPatch>& patches,
                          const CancelToken& cancel) {
  fs::path folder = output.parent_path();
  // An output given as a bare file name has no parent path; the current folder is meant.
  if (folder.empty()) folder = ".";
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  const std::string write_context = "Cannot write " + os::path_to_utf8(output);
  // Made in the output's own folder, so that the final rename does not have to cross file systems.
  auto created = kelvo_base::fsutil::TempSibling::create_in(folder, ".tmp", ".partial");
  if (!created) return fail(KelvoError::io(write_context, std::move(created).error()));
  kelvo_base::fsutil::TempSibling temp = std::move(*created);
  const auto temp_error = [&](const os::OsError& e) {
    return KelvoError::io(write_context, os::OsError::custom(e.klass, e.text + " at path " + ra_quoted(temp.path())));
  };

  Bytes buffer(kRaChunk, 0);
  // Reading starts at the Level-3 part and writing at 0, so whatever precedes that part in an
  // "IVFC" file is not copied.
  std::uint64_t position = image.base;
  std::uint64_t written = 0;
  for (;;) {
    // Asked before each block of at most 4 MiB, and again before an interrupted read is retried.
    KELVO_TRY(cancel.check());
    auto got = image.file.read_at(position, buffer.data(), buffer.size());
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    // The copy runs to the end of the input file, not to a length taken from the header.
    if (*got == 0) break;
    if (auto w = temp.file().write_at(written, buffer.data(), *got); !w) return fail(temp_error(w.error()));
    position += *got;
    written += *got;
  }
  // The patches must come after the copy, which would otherwise put the old bytes back.
  for (const RaPatch& patch : patches)
    if (auto w = temp.file().write_at(patch.offset, patch.bytes.data(), patch.bytes.size()); !w)
      return fail(temp_error(w.error()));
  // Flushed before the rename, so a write error shows up while the output name is still unused.
  if (auto flushed = temp.file().flush(); !flushed) return fail(temp_error(flushed.error()));
  temp.close();
  // Never over something that appeared at the output since the checks.
  if (auto moved = os::rename_noreplace(temp.path(), output); !moved)
    return fail(KelvoError::io(write_context, std::move(moved).error()));
  // Done only after the rename has succeeded; on the failure paths above, `temp` still owns the
  // partial file.
  temp.release();
  (void)os::sync_folder(folder);
  return {};
}

// Everything read from the image that the rewrite needs.
struct RaWalk {
  // Keyed by entry offset. An ordered map is needed because the hash chains are rebuilt in
  // ascending entry order.
  std::map<std::uint32_t, DirectoryRecord> directories;
  std::map<std::uint32_t, FileRecord> files;
};

// Follows the tree from the root with a stack of its own, so deep nesting cannot exhaust the call
// stack. It fails at the first record that is malformed, is reached twice or disagrees with the
// link that led to it.
Result<RaWalk> ra_walk(const Bytes& dir_meta, const Bytes& file_meta, std::uint64_t data_base,
                       std::uint64_t level3_size, const CancelToken& cancel) {
  struct Item {
    std::string path;
    std::uint32_t entry;
    std::uint32_t parent;
  };
  RaWalk walk;
  std::vector<RaSpan> dir_spans, file_spans;
  // The root is entry 0 and names itself as parent.
  std::vector<Item> stack{{"", 0, 0}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    KELVO_TRY(cancel.check());
    // An entry reached a second time means a loop or a shared record; without this test a loop
    // would never end.
    if (walk.directories.contains(item.entry)) return fail(invalid("cyclic or duplicate RomFS directory"));
    RaName name = KELVO_TRY(ra_record(dir_meta, item.entry, kRaDirFixed, dir_spans));
    const std::uint8_t* e = dir_meta.data() + item.entry;
    const std::uint32_t parent = ra_u32(e), sibling = ra_u32(e + 4), child = ra_u32(e + 8);
    std::uint32_t file = ra_u32(e + 12);
    const bool root = item.entry == 0;
    // The stored parent must be the directory through which the record was reached. The root must
    // have an empty name and no sibling, and other directories must have a name.
    if (parent != item.parent || bad_name(name.text) || (root && (sibling != kRaNone || !name.text.empty())) ||
        (!root && name.text.empty()))
      return fail(invalid("invalid RomFS directory ancestry"));
    std::string path = join(item.path, name.text);
    walk.directories.emplace(item.entry, DirectoryRecord{std::move(name.raw), path, item.parent});
    // A sibling lies in the same folder and so gets the parent's path and entry; a child gets the
    // path and entry of this directory.
    if (sibling != kRaNone) stack.push_back({item.path, sibling, item.parent});
    if (child != kRaNone) stack.push_back({path, child, item.entry});

    // Follows the directory's files from the first along their sibling links, with the same tests
    // for repeats and for the parent.
    while (file != kRaNone) {
      if (walk.files.contains(file)) return fail(invalid("cyclic or duplicate RomFS file"));
      RaName file_name = KELVO_TRY(ra_record(file_meta, file, kRaFileFixed, file_spans));
      const std::uint8_t* f = file_meta.data() + file;
      if (ra_u32(f) != item.entry || file_name.text.empty() || bad_name(file_name.text))
        return fail(invalid("invalid RomFS file ancestry"));
      const std::uint64_t data_offset = ra_u64(f + 8), data_size = ra_u64(f + 16);
      // Offset and size can each fill 64 bits, so a 64-bit sum could wrap to a small value and
      // pass the test. 128 bits hold it in full.
      const unsigned __int128 end = static_cast<unsigned __int128>(data_base) + data_offset + data_size;
      if (end > level3_size) return fail(invalid("RomFS file outside image"));
      walk.files.emplace(file, FileRecord{std::move(file_name.raw), join(path, file_name.text), item.entry,
                                          data_offset, data_size});
      file = ra_u32(f + 4);
    }
  }
  // Checked after the walk, when the extents of all records reached are known.
  KELVO_TRY(ra_check_extents(dir_spans));
  KELVO_TRY(ra_check_extents(file_spans));
  return walk;
}

JsonObject ra_report(std::uint64_t files, std::uint32_t qm_records) {
  JsonObject report;
  report.append_new("files", JsonValue(static_cast<unsigned long long>(files)));
  // The counts can be fixed: normalize_romfs refuses an image without both USA folders, the
  // message container and the three hint movies, which makes two directories and 1 + 3 = 4 files.
  report.append_new("renamed_directories", JsonValue(2ull));
  report.append_new("renamed_files", JsonValue(4ull));
  report.append_new("qm_records", JsonValue(static_cast<unsigned long long>(qm_records)));
  JsonObject slots;
  // Destination is the key and source the value: "2" to 1, "4" to 5 and "6" to 7.
  for (const auto& [destination, source] : kQmSlotCopies)
    slots.append_new(std::to_string(destination), JsonValue(static_cast<unsigned long long>(source)));
  report.append_new("language_slots", JsonValue(std::move(slots)));
  // New number to old number. These repeat kRaHintMovies by hand, so the two must be changed
  // together.
  report.append_new("hint_movies", JsonValue(JsonObject{{"183", JsonValue(182ull)},
                                                        {"185", JsonValue(186ull)},
                                                        {"187", JsonValue(188ull)}}));
  report.append_new("output_format", JsonValue("romfs_level3_service_view"));
  report.append_new("payloads_replaced", JsonValue(0ull));
  return report;
}

}  // namespace

// Each numbered step relies on the ones before it: the header bounds the tables, the tables give
// the tree, and the tree tells what may be renamed. Failures up to step 15 leave the file system
// untouched, because the output folder and file are first created in write_service_view.
Result<JsonValue> normalize_romfs(const fs::path& source, const fs::path& output, const CancelToken& cancel) {
  // 1. A regular input and a new output.
  {
    auto attributes = os::attributes_nofollow(source);
    if (!attributes || attributes->is_directory || attributes->is_link || os::status_follow(output) ||
        paths::same_path(paths::resolve(source), paths::resolve(output)))
      return fail(invalid("normalization requires a regular input and a new output"));
  }
  // 2-3. Open it and tell the IVFC form from the bare one.
  const std::string read_context = "Cannot read " + os::path_to_utf8(source);
  RaImage image;
  {
    auto opened = os::File::open_read(source);
    if (!opened) return fail(KelvoError::io(read_context, std::move(opened).error()));
    image.file = std::move(*opened);
  }
  const auto file_size = image.file.size();
  if (!file_size) return fail(KelvoError::io(read_context, file_size.error()));
  std::uint8_t magic[4] = {};
  auto have = os::read_exactly_at(image.file, 0, magic, sizeof magic);
  if (!have) return fail(KelvoError::io(read_context, std::move(have).error()));
  // A file with fewer than four bytes counts as the bare form; the header read below then refuses
  // it for its size.
  image.base = *have == 4 && std::memcmp(magic, "IVFC", 4) == 0 ? kRaIvfcLevel3 : 0;
  image.size = static_cast<std::int64_t>(*file_size) - static_cast<std::int64_t>(image.base);

  // 4-7. The header and the placement of the tables.
  const Bytes header = KELVO_TRY(image.read(0, kRaHeaderLength));
  // h[1] to h[8] are offset and length of four tables in turn: directory buckets, directory
  // records, file buckets and file records. h[9] is where the file data starts. The 32-bit words
  // are widened to 64 bits so that the sums below cannot wrap.
  std::uint64_t h[10];
  for (int i = 0; i < 10; ++i) h[i] = ra_u32(header.data() + 4 * i);
  // The bucket tables must hold at least one whole 4-byte word, since their number of buckets is
  // the divisor when a hash is placed.
  if (h[0] != kRaHeaderLength || h[2] == 0 || h[2] % 4 != 0 || h[6] == 0 || h[6] % 4 != 0)
    return fail(invalid("invalid Level-3 header"));
  if (std::max({h[2], h[4], h[6], h[8]}) > kRaMaxTable) return fail(invalid("RomFS metadata exceeds limits"));
  const std::int64_t size = image.size;
  const auto within = [size](std::uint64_t end) { return size >= 0 && end <= static_cast<std::uint64_t>(size); };
  // The four tables must follow one another in this order; gaps are allowed, overlaps are not.
  // With h[1] = 40 and h[2] = 12, for example, the directory records may start at 52 or later.
  if (!(h[1] >= kRaHeaderLength && h[1] % 4 == 0 && within(h[1] + h[2]) && h[4] != 0 && h[3] >= h[1] + h[2] &&
        h[3] % 4 == 0 && within(h[3] + h[4]) && h[5] >= h[3] + h[4] && h[5] % 4 == 0 && within(h[5] + h[6]) &&
        h[7] >= h[5] + h[6] && h[7] % 4 == 0 && h[8] != 0 && within(h[7] + h[8])))
    return fail(invalid("invalid or overlapping RomFS metadata extents"));
  if (!(h[9] >= h[7] + h[8] && within(h[9]) && h[9] % 16 == 0)) return fail(invalid("invalid RomFS data extent"));

  // 8-11. The metadata tables and the tree they describe.
  Bytes dir_meta = KELVO_TRY(image.read(h[3], h[4]));
  Bytes file_meta = KELVO_TRY(image.read(h[7], h[8]));
  RaWalk walk = KELVO_TRY(ra_walk(dir_meta, file_meta, h[9], static_cast<std::uint64_t>(size), cancel));
  std::unordered_set<std::string> dir_paths, file_paths;
  for (const auto& [entry, d] : walk.directories)
    if (!dir_paths.insert(d.path).second) return fail(invalid("duplicate RomFS path"));
  for (const auto& [entry, f] : walk.files)
    if (!file_paths.insert(f.path).second) return fail(invalid("duplicate RomFS path"));

  // 12. The USA resources are there and their European names are free.
  for (std::string_view folder : kRaUsaFolders)
    if (!dir_paths.contains(std::string(folder))) return fail(invalid("missing USA resource directories"));
  for (std::string_view folder : kRaEuFolders)
    if (dir_paths.contains(std::string(folder))) return fail(invalid("EU resource directories already exist"));
  for (const RaHintMovie& movie : kRaHintMovies)
    if (!file_paths.contains(std::string(movie.source))) return fail(invalid("missing USA hint movies"));
  for (const RaHintMovie& movie : kRaHintMovies) {
    // The new name goes into the folder of the old one, so "misc/hint/movie/hint183.moflex" has to
    // be free for the first movie.
    const std::string_view folder = movie.source.substr(0, movie.source.rfind('/'));
    if (file_paths.contains(join(folder, movie.new_name))) return fail(invalid("EU hint movies already exist"));
  }
  // Points into walk.files, which is not changed after this, so the pointer stays valid for the
  // steps below.
  const FileRecord* container = nullptr;
  for (const auto& [entry, f] : walk.files)
    if (f.path == kRaMessageContainer) container = &f;
  if (container == nullptr) return fail(invalid("missing USA message container"));
  // The container takes the name "eu.qm" in its own folder: a file of that name already there
  // would leave two files of one name in the renamed folder.
  if (file_paths.contains(join("message/us", kRaMessageContainerNewName)))
    return fail(invalid("EU message container already exists"));

  // 13. The message container's record table.
  const std::uint64_t qm_position = h[9] + container->data_offset;
  const std::uint64_t qm_size = container->data_size;
  const Bytes qm_header = KELVO_TRY(image.read(qm_position, kQmHeaderBytes));
  const std::uint32_t qm_count = ra_u32(qm_header.data() + 8);
  const std::uint64_t qm_table_length = kQmHeaderBytes + std::uint64_t{kQmRecordBytes} * qm_count;
  // The count is limited before it decides how much is read, and the container must be large
  // enough to hold the whole table.
  if (qm_count == 0 || qm_count > kMaxQmRecords || qm_size < qm_table_length) return fail(invalid("invalid QM count"));
  const Bytes qm_table = KELVO_TRY(image.read(qm_position, qm_table_length));
  Bytes adapted_qm = KELVO_TRY(adapt_qm_table(qm_table, qm_size));

  // 14. Directory names and hash chains, rebuilt by head insertion in ascending entry order.
  const Bytes eu = ra_utf16le("eu");
  std::vector<std::uint32_t> dir_buckets(h[2] / 4, kRaNone);
  for (const auto& [entry, d] : walk.directories) {
    const bool renamed = d.path == kRaUsaFolders[0] || d.path == kRaUsaFolders[1];
    if (renamed) std::memcpy(dir_meta.data() + entry + kRaDirFixed, eu.data(), eu.size());
    // The bucket must be chosen by the new name, as that is what a lookup will hash. Entry offsets
    // do not change, so the parent values stored in the children, and used in their hashes, stay
    // right.
    const Bytes& name = renamed ? eu : d.raw_name;
    std::uint32_t& bucket = dir_buckets[ra_name_hash(d.parent, name.data(), name.size()) % dir_buckets.size()];
    // The record is linked to the previous head and then becomes the head. If entries 24 and 80
    // share a bucket, 24 gets "no entry" as its next, 80 gets 24, and the bucket ends up holding
    // 80.
    ra_put32(dir_meta.data() + entry + 16, bucket);
    bucket = entry;
  }
  // 15. File names and hash chains.
  std::vector<std::uint32_t> file_buckets(h[6] / 4, kRaNone);
  for (const auto& [entry, f] : walk.files) {
    std::optional<Bytes> renamed;
    if (f.path == kRaMessageContainer) renamed = ra_utf16le(kRaMessageContainerNewName);
    for (const RaHintMovie& movie : kRaHintMovies)
      if (f.path == movie.source) renamed = ra_utf16le(movie.new_name);
    // Every new name has as many code units as the one it replaces, so the record keeps its size.
    if (renamed) std::memcpy(file_meta.data() + entry + kRaFileFixed, renamed->data(), renamed->size());
    const Bytes& name = renamed ? *renamed : f.raw_name;
    std::uint32_t& bucket = file_buckets[ra_name_hash(f.parent, name.data(), name.size()) % file_buckets.size()];
    // The same head insertion as for directories, but the link of a file record is at byte 24,
    // after the two 64-bit values.
    ra_put32(file_meta.data() + entry + 24, bucket);
    bucket = entry;
  }
  const auto table_bytes = [](const std::vector<std::uint32_t>& buckets) {
    Bytes out(buckets.size() * 4);
    for (std::size_t i = 0; i < buckets.size(); ++i) ra_put32(out.data() + 4 * i, buckets[i]);
    return out;
  };

  // 16. The output.
  std::vector<RaPatch> patches;
  patches.push_back({h[1], table_bytes(dir_buckets)});
  patches.push_back({h[3], std::move(dir_meta)});
  patches.push_back({h[5], table_bytes(file_buckets)});
  patches.push_back({h[7], std::move(file_meta)});
  patches.push_back({qm_position, std::move(adapted_qm)});
  KELVO_TRY(write_service_view(image, output, patches, cancel));
  return JsonValue(ra_report(walk.files.size(), qm_count));
}

}  // namespace kelvo_catalog::region_assets
