/*
 * Walks the metadata tables of a RomFS view inside an image and maps each file path to its data
 * extent. read_records checks the header, loads the directory and file tables whole, then follows
 * the links from the directory at offset 0, with name_of decoding each entry's name. Its reads go
 * through read_view_range, which takes offsets relative to the view. Bad content comes back as a
 * refusal inside a successful Result and a failed read as an error, so callers unpack two layers;
 * romfs_file_records folds the first into the second.
 */
#include "kelvo_mods/romfs_records.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"

namespace kelvo_mods::overlay {

namespace os = kelvo_base::os;
using kelvo_assets::le32;
using kelvo_assets::le64;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// Ends a sibling, child or file chain. Zero could not do so, as it is the offset of a table's
// first entry.
constexpr std::uint32_t kRecordsNone = 0xFFFFFFFFu;
constexpr std::uint32_t kRecordsHeaderSize = 40;
// Caps the memory that a size field in the image can make read_records allocate for a table.
constexpr std::uint32_t kRecordsMaxTable = 0x1000000;

// a + b + c <= limit, computed without overflow.
bool records_sum_within(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t limit) {
  // Each step takes one term off the limit, so nothing can wrap. For 64 + 100 + 40 against 200,
  // 136 and then 36 remain, and 40 does not fit.
  if (a > limit) return false;
  limit -= a;
  if (b > limit) return false;
  limit -= b;
  return c <= limit;
}

}  // namespace

Result<Refusable<std::vector<std::uint8_t>>> read_view_range(os::File& image, std::uint64_t view_offset,
                                                             std::uint64_t view_size, std::uint64_t offset,
                                                             std::uint64_t length) {
  // Testing length first keeps view_size - length from wrapping. With a view of 100 bytes and a
  // length of 40, offset 60 passes and 61 is refused.
  if (length > view_size || offset > view_size - length) return refused<std::vector<std::uint8_t>>("RomFS extent outside the service view");
  // An image offset past 2^64 cannot be in any file.
  if (offset > UINT64_MAX - view_offset) return refused<std::vector<std::uint8_t>>("Truncated RomFS");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  auto got = os::read_exactly_at(image, view_offset + offset, bytes.data(), bytes.size());
  if (!got) return fail(KelvoError::io("Cannot read the RomFS", got.error()));
  if (*got != bytes.size()) return refused<std::vector<std::uint8_t>>("Truncated RomFS");
  return bytes;
}

Refusable<std::string> name_of(std::span<const std::uint8_t> table, std::uint64_t entry_offset,
                               std::uint32_t fixed_size) {
  // Proves that the fixed part lies in the table, which read_records relies on for its own field
  // reads. The length field is the last four bytes of that part: for a directory at 48 it is read
  // at 68 and the name starts at 72.
  if (entry_offset % 4 != 0 || entry_offset > table.size() || fixed_size > table.size() - entry_offset)
    return refuse("Invalid RomFS record");
  const std::uint32_t length = le32(table.data() + entry_offset + fixed_size - 4);
  const std::uint64_t name_start = entry_offset + fixed_size;
  // The length counts bytes, and a UTF-16 unit takes two, so an odd one is invalid.
  if (length % 2 != 0 || length > table.size() - name_start) return refuse("Invalid RomFS name");
  auto name = kelvo_assets::romfs::utf16_name(table.subspan(static_cast<std::size_t>(name_start), length));
  if (!name) return refuse("Invalid RomFS name");
  // Names become parts of "/"-joined paths, so one holding a separator could spell another entry's
  // path. The explicit length 3 keeps the leading NUL in the set; without it the view would be
  // empty. An empty name passes.
  if (name->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos || *name == "." || *name == "..")
    return refuse("Invalid RomFS name");
  return std::move(*name);
}

Result<Refusable<RomfsRecords>> read_records(os::File& image, std::uint64_t view_offset, std::uint64_t view_size) {
  const auto read = [&](std::uint64_t offset, std::uint64_t length) {
    return read_view_range(image, view_offset, view_size, offset, length);
  };

  auto header_bytes = KELVO_TRY(read(0, kRecordsHeaderSize));
  if (!header_bytes) return refused<RomfsRecords>(std::move(header_bytes.error()));
  std::uint32_t words[10];
  for (int i = 0; i < 10; ++i) words[i] = le32(header_bytes->data() + 4 * i);
  RomfsRecords records;
  Level3Header& h = records.header;
  h = Level3Header{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9]};
  if (h.header_size != kRecordsHeaderSize) return refused<RomfsRecords>("Invalid RomFS Level-3 header");
  // Words 1 to 8 are four offset and size pairs; table 1, the directory metadata, is words 3 and
  // 4. The sum is taken in 64 bits because 0xFFFFFFFC + 0x10 would wrap to 0xC in 32.
  for (int table = 0; table < 4; ++table) {
    const std::uint32_t offset = words[1 + 2 * table];
    const std::uint32_t size = words[2 + 2 * table];
    if (offset % 4 != 0 || size < 1 || size > kRecordsMaxTable ||
        std::uint64_t{offset} + std::uint64_t{size} > view_size)
      return refused<RomfsRecords>("Invalid RomFS metadata bounds");
  }
  if (h.file_data_offset > view_size) return refused<RomfsRecords>("Invalid RomFS data offset");

  auto dirs = KELVO_TRY(read(h.dir_meta_offset, h.dir_meta_size));
  if (!dirs) return refused<RomfsRecords>(std::move(dirs.error()));
  auto files = KELVO_TRY(read(h.file_meta_offset, h.file_meta_size));
  if (!files) return refused<RomfsRecords>(std::move(files.error()));
  const std::span<const std::uint8_t> dir_table(*dirs);
  const std::span<const std::uint8_t> file_table(*files);

  std::unordered_set<std::uint32_t> seen_dirs;
  std::unordered_set<std::uint32_t> seen_files;
  // Pending directories, each with its parent's path. An explicit stack keeps deep nesting in the
  // image off the call stack.
  std::vector<std::pair<std::uint32_t, std::string>> stack;
  stack.emplace_back(0, std::string());
  while (!stack.empty()) {
    auto [dir, parent_path] = std::move(stack.back());
    stack.pop_back();
    // Also refuses a directory that is reachable through two different links, not just a true
    // loop.
    if (!seen_dirs.insert(dir).second) return refused<RomfsRecords>("Cyclic RomFS directory");
    auto name = name_of(dir_table, dir, kDirEntryFixedSize);
    if (!name) return refused<RomfsRecords>(std::move(name.error()));
    // Parent "UI" and name "Common" give "UI/Common"; an empty parent gives the bare name, and an
    // empty name keeps the parent's path.
    std::string path = parent_path.empty() ? *name : name->empty() ? parent_path : parent_path + "/" + *name;
    const std::uint8_t* entry = dir_table.data() + dir;
    const std::uint32_t sibling = le32(entry + 4);
    const std::uint32_t child = le32(entry + 8);
    const std::uint32_t first_file = le32(entry + 12);
    // A sibling shares this directory's parent, a child gets its path. parent_path is moved away
    // here, so path must be built before.
    if (sibling != kRecordsNone) stack.emplace_back(sibling, std::move(parent_path));
    if (child != kRecordsNone) stack.emplace_back(child, path);

    for (std::uint32_t at = first_file; at != kRecordsNone;) {
      // The set spans all directories, so a file entry linked from two of them is refused as well.
      if (!seen_files.insert(at).second) return refused<RomfsRecords>("Cyclic RomFS file");
      auto file_name = name_of(file_table, at, kFileEntryFixedSize);
      if (!file_name) return refused<RomfsRecords>(std::move(file_name.error()));
      const std::uint8_t* record = file_table.data() + at;
      const std::uint32_t parent = le32(record);
      const std::uint32_t next = le32(record + 4);
      const std::uint64_t data_offset = le64(record + 8);
      const std::uint64_t data_size = le64(record + 16);
      // Data offsets count from file_data_offset, so all three terms must fit in the view
      // together.
      if (parent != dir || !records_sum_within(h.file_data_offset, data_offset, data_size, view_size))
        return refused<RomfsRecords>("Invalid RomFS file record");
      std::string file_path = path.empty() ? std::move(*file_name) : path + "/" + *file_name;
      if (!records.files.emplace(std::move(file_path), FileExtent{data_offset, data_size, at}).second)
        return refused<RomfsRecords>("Duplicate RomFS path");
      at = next;
    }
  }
  return records;
}

Result<RomfsRecords> romfs_file_records(os::File& image, std::uint64_t view_offset, std::uint64_t view_size) {
  auto records = KELVO_TRY(read_records(image, view_offset, view_size));
  if (!records) return fail(KelvoError::invalid(std::move(records.error().sentence)));
  return std::move(*records);
}

}  // namespace kelvo_mods::overlay
