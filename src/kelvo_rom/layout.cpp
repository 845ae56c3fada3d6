/*
 * Finds the partition to extract by reading headers and checking offsets, without reading the code
 * section or the RomFS body. find_title_layout looks at the magic in the first 0x200 bytes: a bare
 * NCCH goes to parse_ncch as one partition, while an NCSD has its eight table slots tried in order
 * until one passes. Each region named by a partition header goes through checked_region before
 * read_at touches it. Failures carry a mark until find_title_layout drops it: Unusable lets the
 * walk go on to the next slot, Fatal ends it.
 */
#include "kelvo_rom/layout.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_rom/bytes.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_rom::layout {
namespace {

using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

constexpr std::size_t kReadChunk = 0x400000;
// Used for the container header and for each NCCH header. Fields are loaded from the buffer
// without further bounds checks, so it must cover the highest one, the u32 at 0x1B4.
constexpr std::uint64_t kHeaderSize = 0x200;
constexpr std::uint64_t kExeFsHeaderSize = 0x200;

// The kind matters beyond the message: a single EncryptedInput among the partitions decides the
// kind of the final error.
std::unexpected<LayoutFailure> unusable(ErrorKind kind, std::string message) {
  return std::unexpected(LayoutFailure{KelvoError::make(kind, std::move(message)), FailureMark::Unusable});
}

std::unexpected<LayoutFailure> unusable(std::string message) {
  return unusable(ErrorKind::InvalidInput, std::move(message));
}

std::unexpected<LayoutFailure> fatal(KelvoError e) {
  return std::unexpected(LayoutFailure{std::move(e), FailureMark::Fatal});
}

std::string partition_label(std::uint32_t index) { return "partition " + std::to_string(index); }

// An entry of the ExeFS header is the code section when its name, up to the first NUL, is
// exactly ".code"; bytes 6 and 7 of the name field are not examined.
bool names_code(const std::uint8_t* entry) {
  return std::memcmp(entry, ".code", 5) == 0 && entry[5] == 0;
}

// Media units to bytes; a u32 count of 0x200-byte units cannot wrap a u64 (sums of such
// values can, in principle, and are added with checked_add).
std::uint64_t units(std::uint32_t media_units) { return static_cast<std::uint64_t>(media_units) * kMediaUnit; }

}  // namespace

// A short read is Unusable but a read error is Fatal, so a partition cut off by the end of the
// file does not stop the search for another one.
LayoutResult<std::vector<std::uint8_t>> read_at(RomSource& file, std::uint64_t offset, std::uint64_t length,
                                                std::string_view context, const kelvo_base::CancelToken& cancel) {
  std::vector<std::uint8_t> out;
  if (length == 0) return out;
  // Lengths come from the image; nothing this code reads is ever larger than a whole code
  // section, so anything beyond that is refused before a byte is reserved.
  if (length > kMaxReadLength) {
    return fatal(KelvoError::make(ErrorKind::PreparationFailed, "Not enough memory to read " + std::string(context)));
  }
  // The limit still allows 512 MiB, so the allocation can fail; the exception is turned into a
  // Fatal result here.
  try {
    out.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return fatal(KelvoError::make(ErrorKind::PreparationFailed, "Not enough memory to read " + std::string(context)));
  }
  // In chunks, so that a cancellation is seen between them.
  std::uint64_t done = 0;
  // A length of 0x900000 is read as 0x400000, 0x400000 and 0x100000.
  while (done < length) {
    if (cancel.is_cancelled()) return fatal(KelvoError::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - done));
    // Both the start and the end of the chunk are checked for wrapping, which keeps the sum at +
    // read in the callback below from wrapping too.
    const auto position = checked_add(offset, done);
    if (!position || !checked_add(*position, want)) {
      return unusable("the ROM is truncated while reading " + std::string(context));
    }
    auto got = os::read_exactly(out.data() + done, want, [&file, at = *position](std::size_t read, void* to,
                                                                                  std::size_t size) {
      return file.read_at(at + read, to, size);
    });
    if (!got) return fatal(KelvoError::io("Cannot read " + std::string(context), std::move(got).error()));
    if (*got < want) return unusable("the ROM is truncated while reading " + std::string(context));
    done += want;
  }
  return out;
}

// Touching the upper bound is allowed: start 0x600 and size 0x200 with upper 0x800 leave room for
// exactly 0x200 and return 0x800. The test start <= upper must come before upper - start, which
// would otherwise wrap to a huge room.
LayoutResult<std::uint64_t> checked_region(std::uint64_t start, std::uint64_t size, std::uint64_t lower,
                                           std::uint64_t upper, std::string_view name) {
  // Written so that no sum can wrap: the size is compared with the room left above start.
  if (start >= lower && size != 0 && start <= upper && size <= upper - start) return start + size;
  return unusable(std::string(name) + " lies outside the selected title partition");
}

LayoutResult<TitleLayout> parse_ncch(RomSource& file, std::uint64_t file_size, const PartitionEntry& entry,
                                     const kelvo_base::CancelToken& cancel) {
  const std::string n = std::to_string(entry.index);
  const std::string label = partition_label(entry.index) + " NCCH header";
  // The first comparison protects the subtraction in the second. Only the file size is tested
  // here; an entry too small for its own headers fails at the ExHeader region check.
  if (file_size < entry.offset || file_size - entry.offset < kHeaderSize) {
    return unusable(label + " lies outside the selected title partition");
  }
  if (entry.size > file_size - entry.offset) return unusable("partition " + n + " exceeds the ROM size");
  const std::uint64_t begin = entry.offset;
  const std::uint64_t end = entry.offset + entry.size;  // cannot wrap: end <= file_size

  auto header = KELVO_TRY(read_at(file, begin, kHeaderSize, label, cancel));
  if (std::memcmp(header.data() + 0x100, "NCCH", 4) != 0) return unusable("partition " + n + " is not an NCCH title");
  // Bit 1 must be set: 0x03 passes, 0x01 does not.
  if ((header[0x18D] & 0x02) == 0) return unusable("partition " + n + " is not executable");
  // The field only tells whether an ExHeader is present; the length read is always kExheaderSize.
  if (load_u32(header.data() + 0x180) == 0) return unusable("partition " + n + " has no ExHeader");

  const std::uint64_t exheader_offset = begin + kHeaderSize;
  KELVO_TRY(checked_region(exheader_offset, kExheaderSize, begin, end, "ExHeader"));
  auto exheader = KELVO_TRY(read_at(file, exheader_offset, kExheaderSize, "ExHeader", cancel));

  const std::uint32_t exefs_units = load_u32(header.data() + 0x1A0);
  const std::uint32_t exefs_size_units = load_u32(header.data() + 0x1A4);
  // A zero offset has to be refused here, because it would place the ExeFS on the NCCH header
  // itself, which checked_region would accept.
  if (exefs_units == 0 || exefs_size_units == 0) return unusable("partition " + n + " has no ExeFS");
  // Offsets count from the partition, not the file: with begin 0x4000, 5 units give 0x4000 + 0xA00
  // = 0x4A00.
  auto exefs_start = checked_add(begin, units(exefs_units));
  if (!exefs_start) return unusable("ExeFS lies outside the selected title partition");
  const std::uint64_t exefs_end =
      KELVO_TRY(checked_region(*exefs_start, units(exefs_size_units), begin, end, "ExeFS"));
  // The region holds at least one media unit, so this read of 0x200 bytes stays inside it.
  auto exefs = KELVO_TRY(read_at(file, *exefs_start, kExeFsHeaderSize, "ExeFS", cancel));

  // Points into exefs, which must stay alive and unresized until the offset and size are loaded.
  const std::uint8_t* code_entry = nullptr;
  for (int i = 0; i < 8; ++i) {
    if (names_code(exefs.data() + 16 * i)) {
      code_entry = exefs.data() + 16 * i;
      break;
    }
  }
  if (!code_entry) {
    return unusable(ErrorKind::EncryptedInput,
                    "partition " + n + " has no readable ExeFS .code section; the ROM may still be encrypted");
  }
  // The section offset counts from the end of the ExeFS header. exefs_start + 0x200 cannot
  // wrap: the ExeFS region was checked to be non-empty inside the partition, and its size is a
  // whole number of media units.
  const std::uint64_t code_area = *exefs_start + kExeFsHeaderSize;
  // Unlike the header fields, these two are in bytes. With the ExeFS at 0x4A00 the area starts at
  // 0x4C00, and an entry offset of 0x200 gives 0x4E00.
  const std::uint64_t code_offset = code_area + load_u32(code_entry + 8);
  const std::uint64_t code_size = load_u32(code_entry + 12);
  // The lower bound is code_area, so the section cannot overlap the ExeFS header; a zero size
  // fails here as well.
  KELVO_TRY(checked_region(code_offset, code_size, code_area, exefs_end, "ExeFS .code"));

  const std::uint32_t romfs_units = load_u32(header.data() + 0x1B0);
  const std::uint32_t romfs_size_units = load_u32(header.data() + 0x1B4);
  if (romfs_units == 0 || romfs_size_units == 0) return unusable("partition " + n + " has no RomFS");
  auto romfs_start = checked_add(begin, units(romfs_units));
  if (!romfs_start) return unusable("RomFS lies outside the selected title partition");
  const std::uint64_t romfs_size = units(romfs_size_units);
  KELVO_TRY(checked_region(*romfs_start, romfs_size, begin, end, "RomFS"));
  auto magic = KELVO_TRY(read_at(file, *romfs_start, 4, "RomFS header", cancel));
  // A wrong magic here is also reported as EncryptedInput, although the .code name was readable.
  if (std::memcmp(magic.data(), "IVFC", 4) != 0) {
    return unusable(ErrorKind::EncryptedInput,
                    "the selected title RomFS is not decrypted or has an invalid IVFC header");
  }

  TitleLayout layout;
  layout.partition_offset = begin;
  layout.partition_end = end;
  layout.program_id = load_u64(header.data() + 0x118);
  layout.code_offset = code_offset;
  layout.code_size = code_size;
  layout.exheader_offset = exheader_offset;
  layout.romfs_offset = *romfs_start;
  layout.romfs_size = romfs_size;
  layout.partition_index = entry.index;
  layout.bare_ncch = entry.bare_ncch;
  // When bit 0 is set, code_size above is the compressed size.
  layout.code_compressed = (exheader[0x0D] & 0x01) != 0;
  return layout;
}

kelvo_base::Result<TitleLayout> find_title_layout(RomSource& file, std::uint64_t file_size,
                                                  const kelvo_base::CancelToken& cancel) {
  auto header = read_at(file, 0, kHeaderSize, "container header", cancel);
  if (!header) return kelvo_base::fail(std::move(header).error().error);
  const std::uint8_t* magic = header->data() + 0x100;

  if (std::memcmp(magic, "NCCH", 4) == 0) {
    // The whole file stands in as partition 0. There is no other candidate, so either mark ends
    // the search.
    auto layout = parse_ncch(file, file_size, PartitionEntry{0, file_size, 0, true}, cancel);
    if (!layout) return kelvo_base::fail(std::move(layout).error().error);
    return *layout;
  }
  if (std::memcmp(magic, "NCSD", 4) != 0) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::UnsupportedFormat,
                                             "the selected file is not a Nintendo 3DS NCSD/NCCH image"));
  }

  std::string details;
  bool examined = false;
  bool encrypted = false;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t offset_units = load_u32(header->data() + 0x120 + 8 * i);
    const std::uint32_t size_units = load_u32(header->data() + 0x124 + 8 * i);
    // Empty slots are skipped without counting as examined, and later slots keep their own index
    // in messages and in the layout.
    if (offset_units == 0 || size_units == 0) continue;
    auto layout = parse_ncch(file, file_size, PartitionEntry{units(offset_units), units(size_units), i, false}, cancel);
    if (layout) return *layout;
    LayoutFailure failure = std::move(layout).error();
    // Tested before the message is collected, so that a cancellation or a read error reaches the
    // caller unchanged instead of as one more unusable partition.
    if (failure.mark == FailureMark::Fatal) return kelvo_base::fail(std::move(failure.error));
    if (examined) details += "; ";
    details += failure.error.message;
    examined = true;
    // If partition 0 looks encrypted and partition 1 has no ExHeader, the result is EncryptedInput
    // with both reasons joined by "; ".
    encrypted = encrypted || failure.error.kind == ErrorKind::EncryptedInput;
  }
  if (!examined) details = "the partition table is empty";
  return kelvo_base::fail(KelvoError::make(encrypted ? ErrorKind::EncryptedInput : ErrorKind::InvalidInput,
                                           "no usable decrypted application partition was found: " + details));
}

kelvo_base::Result<TitleLayout> find_title_layout(os::File& file, std::uint64_t file_size,
                                                  const kelvo_base::CancelToken& cancel) {
  // The wrapper can be local because the returned layout holds only numbers and flags.
  FileSource source(file);
  return find_title_layout(source, file_size, cancel);
}

}  // namespace kelvo_rom::layout
