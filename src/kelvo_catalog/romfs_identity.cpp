/*
 * Computes one digest for the directory tree and file contents of a RomFS image, refusing an image
 * whose structure is inconsistent. fingerprint drives it all: it bounds the metadata areas, walks
 * the tree from the root into two Records sets, checks those sets against the lookup tables and
 * for overlaps, then hashes each file's data. The digest covers only kinds, paths, sizes and
 * content hashes, so moving records or data around in a valid image leaves it unchanged. The order
 * matters, since later steps rely on bounds and uniqueness proved earlier.
 */
#include "kelvo_catalog/romfs_identity.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_catalog::romfs_identity {

using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace os = kelvo_base::os;
namespace hashing = kelvo_base::hashing;

namespace {

// Ends every kind of link read here: child, sibling, first file and hash chain, and also marks an
// empty bucket. Zero cannot serve, because it is the root's offset.
constexpr std::uint32_t kNoLink = 0xFFFFFFFFu;
constexpr std::uint64_t kLevel3InIvfc = 0x1000;
// Ten 32-bit words; also the lowest offset at which the first metadata area may start.
constexpr std::uint32_t kHeaderLength = 40;
// Caps each metadata area at 16 MiB, so a length word taken from the input cannot ask for a huge
// buffer.
constexpr std::uint32_t kMaxArea = 0x1000000;
// Bytes before the name: five link words and the name length, 6 x 4 = 24. A file record has two
// 64-bit fields and four words, 2 x 8 + 4 x 4 = 32.
constexpr std::uint32_t kDirFixed = 24;
constexpr std::uint32_t kFileFixed = 32;

// Little-endian whatever the host. There is no bounds check, so the caller must have shown that at
// + 4 bytes lie inside the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
}

// The open input and where its Level-3 part begins. The length is signed: an "IVFC" file
// shorter than its Level-3 offset has a negative length, so that every read of it fails.
struct Image {
  os::File file;
  std::uint64_t base = 0;
  std::int64_t length = 0;

  // Offsets are relative to the Level-3 part, not to the file. Comparing size with length -
  // offset, after offset itself is checked, avoids a sum that could wrap. A failed read and a
  // short one give the same refusal.
  Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t size) {
    if (length < 0 || offset > static_cast<std::uint64_t>(length) ||
        size > static_cast<std::uint64_t>(length) - offset)
      return fail(invalid("RomFS extent outside image"));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    auto got = os::read_exactly_at(file, base + offset, out.data(), out.size());
    if (!got || *got != out.size()) return fail(invalid("Truncated RomFS"));
    return out;
  }
};

// Streams a window of the input from a moving position, for hashing one file's data.
class WindowReader final : public hashing::ByteReader {
 public:
  // Borrows the file, which must outlive the reader. Nothing here ends the window: the caller
  // limits how much is read.
  WindowReader(os::File& file, std::uint64_t position) : file_(file), position_(position) {}
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    auto got = file_.read_at(position_, buffer, size);
    if (got) position_ += *got;
    return got;
  }

 private:
  os::File& file_;
  std::uint64_t position_;
};

// Serves directories and files alike. data_offset counts from the start of the data region, and
// both data fields stay 0 for a directory. parent is the offset of the parent's directory record,
// needed again for the name hash.
struct Record {
  std::u16string name;  // as stored
  std::string path;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
  std::uint32_t parent = 0;
  std::uint32_t next_in_bucket = kNoLink;
};

// The records of one kind in the order the walk found them, with an index by offset.
class Records {
 public:
  // The offset must be new: emplace would keep the old index entry while the vector still grew.
  // The walk calls contains first for this reason.
  void insert(std::uint32_t offset, Record record) {
    index_.emplace(offset, items_.size());
    items_.push_back(std::move(record));
  }
  bool contains(std::uint32_t offset) const { return index_.contains(offset); }
  // The pointer goes into the vector, so a later insert may invalidate it. Lookups happen only
  // once the walk is complete.
  const Record* at(std::uint32_t offset) const {
    auto it = index_.find(offset);
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  const std::vector<Record>& items() const { return items_; }

 private:
  std::vector<Record> items_;
  std::unordered_map<std::uint32_t, std::size_t> index_;
};

struct Entry {
  bool is_file = false;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  // The array's element order and tags go into the digest, so changing them changes every
  // fingerprint.
  JsonValue to_value() const {
    JsonArray a;
    if (is_file) {
      a = {JsonValue("file"), JsonValue(path), JsonValue(static_cast<unsigned long long>(size)),
           JsonValue(sha256)};
    } else {
      a = {JsonValue("directory"), JsonValue(path)};
    }
    return JsonValue(std::move(a));
  }
};

using Extent = std::pair<std::uint64_t, std::uint64_t>;

// Strict UTF-16 to UTF-8: an unpaired surrogate gives none.
std::optional<std::string> decode_utf16(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) return std::nullopt;
      char32_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i then skips the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    kelvo_base::utf8::append(out, u);
  }
  return out;
}

// Both forms are kept because the lookup hash runs over the stored UTF-16 units, while paths are
// built from the UTF-8 text.
struct Name {
  std::u16string stored;
  std::string text;
};

}  // namespace

KelvoError invalid(const char* message) { return KelvoError::invalid(message); }

namespace {

// Checks and decodes one record's name and notes the space the record occupies.
Result<Name> record(const std::vector<std::uint8_t>& meta, std::uint32_t offset, std::uint32_t fixed,
                    std::vector<Extent>& extents) {
  const std::uint64_t size = meta.size();
  // Widened to 64 bits, since an offset near 0xFFFFFFFF plus the fixed part would wrap in 32 bits
  // and pass. After this check the caller may read every fixed field of the record.
  if (offset % 4 != 0 || std::uint64_t{offset} + fixed > size) return fail(invalid("Invalid RomFS record"));
  const std::uint32_t name_length = u32_at(meta, offset + fixed - 4);
  const std::uint64_t end = std::uint64_t{offset} + fixed + name_length;
  if (name_length % 2 != 0 || end > size) return fail(invalid("Invalid RomFS name bounds"));
  Name name;
  name.stored.resize(name_length / 2);
  for (std::uint32_t i = 0; i < name_length / 2; ++i)
    name.stored[i] = static_cast<char16_t>(meta[offset + fixed + 2 * i] | meta[offset + fixed + 2 * i + 1] << 8);
  auto text = decode_utf16(name.stored);
  // A separator inside a name would let one record pass for a deeper path, so that two different
  // trees could give the same description. An empty name passes here; the walk allows it for the
  // root only.
  if (!text || text->find('/') != std::string::npos || text->find('\\') != std::string::npos ||
      text->find('\0') != std::string::npos || *text == "." || *text == "..")
    return fail(invalid("Invalid RomFS name"));
  name.text = std::move(*text);
  // Records are padded to 4 bytes, and the padding counts as occupied: a directory at 0 with a
  // 6-byte name ends at 30 and is noted as 0 to 32.
  extents.emplace_back(offset, (end + 3) / 4 * 4);
  return name;
}

// Sorting by start makes comparison with the previous end enough: (0, 32), (32, 60) passes, while
// (0, 32), (28, 56) is refused. The caller's vector is left sorted.
Status check_extents(std::vector<Extent>& extents) {
  std::sort(extents.begin(), extents.end());
  std::uint64_t previous_end = 0;
  for (const auto& [start, end] : extents) {
    if (start < previous_end) return fail(invalid("Overlapping RomFS records"));
    previous_end = end;
  }
  return {};
}

// Rotates right by 5, then mixes in one unit at a time. For parent 0 and the name "A", 0x075BCD15
// rotates to 0xA83ADE68 and becomes 0xA83ADE29 after the XOR with 0x41.
std::uint32_t name_hash(std::uint32_t parent, const std::u16string& name) {
  std::uint32_t h = parent ^ 0x075BCD15u;
  for (char16_t u : name) h = ((h >> 5) | (h << 27)) ^ static_cast<std::uint32_t>(u);
  return h;
}

// Checks one lookup hash table against the records the tree walk found: every chain leads
// only to records of the walk, each record sits in the bucket its name hash gives, and every
// record is reachable.
Status verify_lookup(Image& image, const Records& records, std::uint32_t table_offset,
                     std::uint32_t table_length, const CancelToken& cancel) {
  std::unordered_set<std::string> paths;
  for (const auto& r : records.items())
    if (!paths.insert(r.path).second) return fail(invalid("Duplicate RomFS path"));
  auto table = KELVO_TRY(image.read(table_offset, table_length));
  const std::uint32_t buckets = table_length / 4;
  // Only the file set can be empty, as the walk always records the root. Every bucket must then be
  // vacant.
  if (records.items().empty()) {
    for (std::uint32_t i = 0; i < buckets; ++i) {
      KELVO_TRY(cancel.check());
      if (u32_at(table, 4 * std::size_t{i}) != kNoLink) return fail(invalid("Invalid RomFS hash chain"));
    }
    return {};
  }
  // Offsets already reached in this table; every record is reached at most once.
  std::unordered_set<std::uint32_t> reached;
  for (std::uint32_t i = 0; i < buckets; ++i) {
    KELVO_TRY(cancel.check());
    std::uint32_t w = u32_at(table, 4 * std::size_t{i});
    while (w != kNoLink) {
      const Record* r = records.at(w);
      // The reached set spans all buckets, so it stops a chain that loops as well as two chains
      // that merge.
      if (r == nullptr || !reached.insert(w).second) return fail(invalid("Invalid RomFS hash chain"));
      if (name_hash(r->parent, r->name) % buckets != i) return fail(invalid("Incorrect RomFS hash bucket"));
      w = r->next_in_bucket;
    }
  }
  // Everything reached is known to be a record of the walk, so equal counts mean equal sets.
  if (reached.size() != records.items().size()) return fail(invalid("RomFS traversal and lookup differ"));
  return {};
}

std::string join_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

JsonValue RomfsFingerprint::to_value() const {
  JsonObject o;
  o.insert_or_assign("sha256", JsonValue(sha256));
  o.insert_or_assign("files", JsonValue(static_cast<unsigned long long>(files)));
  o.insert_or_assign("directories", JsonValue(static_cast<unsigned long long>(directories)));
  o.insert_or_assign("payload_bytes", JsonValue(static_cast<unsigned long long>(payload_bytes)));
  return JsonValue(std::move(o));
}

Result<RomfsFingerprint> fingerprint(const std::filesystem::path& path, const CancelToken& cancel) {
  const auto cannot_read = [&](os::OsError e) {
    return KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(e));
  };

  // 1. The input and the image base.
  Image image;
  {
    auto file = os::File::open_read(path);
    if (!file) return fail(cannot_read(std::move(file).error()));
    image.file = std::move(*file);
  }
  auto file_size = image.file.size();
  if (!file_size) return fail(cannot_read(std::move(file_size).error()));
  std::uint8_t magic[4] = {};
  auto magic_read = os::read_exactly_at(image.file, 0, magic, sizeof magic);
  if (!magic_read) return fail(cannot_read(std::move(magic_read).error()));
  // An input shorter than four bytes counts as a bare image and then fails at the header read.
  image.base = (*magic_read == 4 && std::memcmp(magic, "IVFC", 4) == 0) ? kLevel3InIvfc : 0;
  image.length = static_cast<std::int64_t>(*file_size) - static_cast<std::int64_t>(image.base);

  // 2. The header.
  auto header_bytes = KELVO_TRY(image.read(0, kHeaderLength));
  std::uint32_t w[10];
  // Word 0 is the header length, words 1 to 8 are four offset and length pairs, and word 9 is the
  // data offset.
  for (int i = 0; i < 10; ++i) w[i] = u32_at(header_bytes, 4 * static_cast<std::size_t>(i));
  if (w[0] != kHeaderLength) return fail(invalid("Invalid RomFS Level-3 header"));

  // 3. The four metadata areas, in file order, each inside the image.
  std::vector<std::uint8_t> dir_meta;
  std::vector<std::uint8_t> file_meta;
  {
    std::uint64_t minimum = kHeaderLength;
    for (int area = 0; area < 4; ++area) {
      const std::uint32_t offset = w[1 + 2 * area];
      const std::uint32_t length = w[2 + 2 * area];
      if (offset < minimum || offset % 4 != 0 || length < 1 || length > kMaxArea)
        return fail(invalid("Invalid RomFS metadata bounds"));
      // The two lookup tables (areas 0 and 2) are read here only to prove their bounds;
      // verify_lookup reads them again.
      auto bytes = KELVO_TRY(image.read(offset, length));
      if (area == 1) dir_meta = std::move(bytes);
      if (area == 3) file_meta = std::move(bytes);
      minimum = std::uint64_t{offset} + length;
    }
  }

  // 4. The data region.
  const std::uint32_t data_offset = w[9];
  // A table length that is at least 1 and a multiple of 4 gives at least one bucket, so the modulo
  // in verify_lookup never divides by zero.
  if (w[2] % 4 != 0 || w[6] % 4 != 0 || data_offset % 16 != 0 ||
      std::uint64_t{data_offset} < std::uint64_t{w[7]} + w[8] ||
      static_cast<std::int64_t>(data_offset) > image.length)
    return fail(invalid("Invalid RomFS data bounds"));

  // 5-6. The tree walk, depth first, a directory's children before its later siblings.
  Records dirs;
  Records files;
  std::vector<Extent> dir_extents;
  std::vector<Extent> file_extents;
  struct Pending {
    std::uint32_t offset;
    std::string parent_path;
    std::uint32_t expected_parent;
  };
  std::vector<Pending> stack;
  // The root sits at offset 0 and must name itself as its parent, hence the expected parent 0.
  stack.push_back({0, "", 0});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    KELVO_TRY(cancel.check());
    // Each offset is accepted once, so links that loop or share a directory end the walk instead
    // of repeating it.
    if (dirs.contains(item.offset)) return fail(invalid("Cyclic RomFS directory"));
    auto name = KELVO_TRY(record(dir_meta, item.offset, kDirFixed, dir_extents));
    const std::uint32_t parent = u32_at(dir_meta, item.offset);
    const std::uint32_t sibling = u32_at(dir_meta, item.offset + 4);
    const std::uint32_t child = u32_at(dir_meta, item.offset + 8);
    const std::uint32_t first_file = u32_at(dir_meta, item.offset + 12);
    const std::uint32_t next_in_bucket = u32_at(dir_meta, item.offset + 16);
    const bool root = item.offset == 0;
    if (parent != item.expected_parent || (root && (sibling != kNoLink || !name.text.empty())) ||
        (!root && name.text.empty()))
      return fail(invalid("Invalid RomFS ancestry"));
    std::string dir_path = root ? std::string() : join_path(item.parent_path, name.text);
    dirs.insert(item.offset, Record{std::move(name.stored), dir_path, 0, 0, parent, next_in_bucket});
    // The sibling goes on first so that the child, pushed last, is popped first. The sibling keeps
    // this directory's parent path and expected parent.
    if (sibling != kNoLink) stack.push_back({sibling, item.parent_path, item.expected_parent});
    if (child != kNoLink) stack.push_back({child, dir_path, item.offset});

    for (std::uint32_t f = first_file; f != kNoLink;) {
      if (files.contains(f)) return fail(invalid("Cyclic RomFS file"));
      auto file_name = KELVO_TRY(record(file_meta, f, kFileFixed, file_extents));
      const std::uint32_t file_parent = u32_at(file_meta, f);
      const std::uint32_t file_sibling = u32_at(file_meta, f + 4);
      const std::uint64_t offset = u64_at(file_meta, f + 8);
      const std::uint64_t size = u64_at(file_meta, f + 16);
      const std::uint32_t file_next = u32_at(file_meta, f + 24);
      // Offset and size are 64-bit values from the input: 2^64 - 16 plus 32 would wrap to 16 and
      // look in range, so the sum is made in 128 bits.
      const unsigned __int128 end = static_cast<unsigned __int128>(data_offset) + offset + size;
      if (file_parent != item.offset || file_name.text.empty() ||
          end > static_cast<unsigned __int128>(image.length))
        return fail(invalid("Invalid RomFS file bounds or ancestry"));
      files.insert(f, Record{std::move(file_name.stored), join_path(dir_path, file_name.text), offset, size,
                             file_parent, file_next});
      f = file_sibling;
    }
  }

  // 7. No two records of one kind share metadata bytes.
  KELVO_TRY(check_extents(dir_extents));
  KELVO_TRY(check_extents(file_extents));

  // 8. Both lookup tables agree with the tree.
  KELVO_TRY(verify_lookup(image, dirs, w[1], w[2], cancel));
  KELVO_TRY(verify_lookup(image, files, w[5], w[6], cancel));

  // 9. No two files share data bytes; an empty file may touch another's edge.
  {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> payloads;
    payloads.reserve(files.items().size());
    for (const auto& r : files.items()) payloads.emplace_back(r.data_offset, r.data_size);
    // At equal offsets the smaller size sorts first, so an empty file at 16 passes before an
    // 8-byte file at 16. An empty file strictly inside another's data is refused.
    std::sort(payloads.begin(), payloads.end());
    for (std::size_t i = 1; i < payloads.size(); ++i) {
      const unsigned __int128 previous_end =
          static_cast<unsigned __int128>(payloads[i - 1].first) + payloads[i - 1].second;
      if (payloads[i].first < previous_end) return fail(invalid("Overlapping RomFS payloads"));
    }
  }

  // 10. The entries, with every file's bytes hashed as they stream past.
  RomfsFingerprint result;
  std::vector<Entry> entries;
  entries.reserve(dirs.items().size() + files.items().size());
  for (const auto& r : dirs.items()) entries.push_back(Entry{false, r.path, 0, {}});
  for (const auto& r : files.items()) {
    WindowReader reader(image.file, image.base + data_offset + r.data_offset);
    auto id = KELVO_TRY(hashing::copy_hashing(reader, nullptr, r.data_size, cancel));
    if (id.size < r.data_size) return fail(invalid("Truncated RomFS file"));
    entries.push_back(Entry{true, r.path, r.data_size, hashing::hex(id.digest)});
    // Cannot overflow: the payloads were shown to be disjoint and inside the image.
    result.payload_bytes += r.data_size;
  }

  // 11. Directories first, then files, each by the bytes of their paths.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.path < b.path;
  });

  // 12-13. The tagged digest of the canonical description.
  JsonArray description;
  description.reserve(entries.size());
  for (const auto& e : entries) description.push_back(e.to_value());
  // These dump options shape the hashed bytes, so changing one changes the fingerprints.
  const std::string text = kelvo_base::legacy_json::dumps(
      JsonValue(std::move(description)),
      kelvo_base::legacy_json::DumpOptions{true, true, kelvo_base::legacy_json::DumpLayout::Compact});
  hashing::Sha256 sha;
  // Must stay an array: with a pointer, sizeof would give the pointer's size instead of the tag's
  // length.
  static constexpr char kTag[] = "ostrelin-romfs-tree-v1";
  sha.update(kTag, sizeof kTag);  // the tag and its terminating zero byte
  sha.update(text);
  result.sha256 = hashing::hex(sha.finish());
  result.files = files.items().size();
  // Includes the root, so an image with no folders of its own reports 1.
  result.directories = dirs.items().size();
  return result;
}

}  // namespace kelvo_catalog::romfs_identity
