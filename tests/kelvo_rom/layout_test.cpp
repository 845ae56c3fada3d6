/*
 * Checks how a 3DS image is turned into a title layout, the file positions of ExHeader, code and
 * RomFS in the first usable partition. The tests build a valid image in memory, damage chosen
 * header bytes at offsets taken from the image's own description, then run the scan and compare
 * messages, error kinds or layout fields. A fault that spoils one partition is collected while the
 * scan goes on to the next slot; a read error or a cancellation ends it at once. Further tests
 * call the chunked reader and the region check directly, and the last one checks invariants on
 * random header values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/procedural.hpp"
#include "fixtures/rom_image.hpp"
#include "kelvo_rom/layout.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_fixtures::ImageInfo;
using kelvo_fixtures::ImageParams;
using kelvo_fixtures::PartitionInfo;
using kelvo_fixtures::PartitionKind;
using kelvo_fixtures::poke_u32;
using kelvo_rom::MemorySource;
using kelvo_rom::layout::FailureMark;
using kelvo_rom::layout::find_title_layout;
using kelvo_rom::layout::TitleLayout;

// Opens the message when a card has no usable slot; the collected reasons follow it, joined by ";
// ". A bare NCCH fails without this prefix.
constexpr char kPrefix[] = "no usable decrypted application partition was found: ";

// The offsets in info describe the image as it was built. They stay valid after a test damages
// bytes, which is why a header can still be found once its fields are wrong.
struct Image {
  Bytes bytes;
  ImageInfo info;
};

const kelvo_fixtures::TitleParams& small_title() {
  static const kelvo_fixtures::TitleParams title = kelvo_fixtures::sample_title(0x6000, 0x8000);
  return title;
}

// Slots not named in the list stay empty, because the array is cleared before the named kinds are
// set. The index is used unchecked, so it must be a valid slot number.
Image card(std::initializer_list<std::pair<int, PartitionKind>> slots) {
  ImageParams params;
  params.slots = {};
  for (auto [i, kind] : slots) params.slots[static_cast<std::size_t>(i)] = kind;
  params.title = small_title();
  Image image;
  image.bytes = kelvo_fixtures::build_image(params, &image.info);
  return image;
}

Image bare() {
  ImageParams params;
  params.bare_ncch = true;
  params.title = small_title();
  Image image;
  image.bytes = kelvo_fixtures::build_image(params, &image.info);
  return image;
}

kelvo_base::Result<TitleLayout> layout_of(const Bytes& bytes, CancelToken cancel = CancelToken()) {
  MemorySource source(bytes);
  return find_title_layout(source, bytes.size(), cancel);
}

// Copies exactly n bytes with no bounds check and adds no NUL, so the caller decides whether the
// terminator belongs to the write: ".codf" with 5 leaves the byte behind the name alone, while
// ".code\0" with 6 writes the NUL too.
void poke_text(Bytes& b, std::uint64_t at, const char* text, std::size_t n) { std::memcpy(b.data() + at, text, n); }

// One way of breaking a usable partition, with the failure it must give.
struct SlotCase {
  const char* name;
  std::function<void(Bytes&, const PartitionInfo&)> breaks;
  ErrorKind kind;
  std::string message;  // "N" stands for the partition index
  bool card_only = false;  // the fault cannot be expressed in a bare NCCH
};

// Replaces the 11 characters of "partition N" once, so index 0 gives "partition 0 has no RomFS".
// Texts such as "RomFS lies outside the selected title partition" hold no placeholder and come
// back unchanged.
std::string with_index(std::string message, std::uint32_t index) {
  if (auto at = message.find("partition N"); at != std::string::npos) {
    message.replace(at, 11, "partition " + std::to_string(index));
  }
  return message;
}

std::vector<SlotCase> slot_cases() {
  const ErrorKind invalid = ErrorKind::InvalidInput;
  const ErrorKind encrypted = ErrorKind::EncryptedInput;
  // Converts an offset within the NCCH header to one in the whole image. The fault lambdas capture
  // it by value, since they are called after this function has returned.
  auto at = [](const PartitionInfo& p, std::uint64_t rel) { return p.offset + rel; };
  // The ExeFS and RomFS fields of the NCCH header count media units of 0x200 bytes: 0xFFFFFFFF
  // units are 0x1FFFFFFFE00 bytes, so the bounds have to be worked out in 64 bits. Entries in the
  // ExeFS header count plain bytes, with the name at 0, the offset at 8 and the size at 12 of a
  // 16-byte entry.
  return {
      {"NCCH magic wrong", [=](Bytes& b, const PartitionInfo& p) { poke_text(b, at(p, 0x100), "NCCX", 4); },
       invalid, "partition N is not an NCCH title", true},
      {"not executable", [=](Bytes& b, const PartitionInfo& p) { b[at(p, 0x18D)] = 0x01; }, invalid,
       "partition N is not executable"},
      {"ExHeader size 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x180), 0); }, invalid,
       "partition N has no ExHeader"},
      {"ExeFS offset 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1A0), 0); }, invalid,
       "partition N has no ExeFS"},
      {"ExeFS size 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1A4), 0); }, invalid,
       "partition N has no ExeFS"},
      {"ExeFS past the partition", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1A4), 0x100000); },
       invalid, "ExeFS lies outside the selected title partition"},
      {"ExeFS offset at the u32 limit",
       [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1A0), 0xFFFFFFFFu); }, invalid,
       "ExeFS lies outside the selected title partition"},
      {"no .code entry", [=](Bytes& b, const PartitionInfo& p) { poke_text(b, p.exefs_offset, ".codf", 5); },
       encrypted, "partition N has no readable ExeFS .code section; the ROM may still be encrypted"},
      {"sixth name byte not NUL", [=](Bytes& b, const PartitionInfo& p) { b[p.exefs_offset + 5] = 'x'; },
       encrypted, "partition N has no readable ExeFS .code section; the ROM may still be encrypted"},
      {"scrambled ExeFS header",
       [=](Bytes& b, const PartitionInfo& p) {
         auto noise = kelvo_fixtures::random_bytes(0x200, 99);
         std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(p.exefs_offset));
       },
       encrypted, "partition N has no readable ExeFS .code section; the ROM may still be encrypted"},
      {".code of size 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, p.exefs_offset + 12, 0); }, invalid,
       "ExeFS .code lies outside the selected title partition"},
      {".code past the ExeFS", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, p.exefs_offset + 8, 0x100000); },
       invalid, "ExeFS .code lies outside the selected title partition"},
      // The offset counts from the end of the ExeFS header, so the whole ExeFS size is too much.
      {".code as long as the ExeFS",
       [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, p.exefs_offset + 12, static_cast<std::uint32_t>(p.exefs_size)); },
       invalid, "ExeFS .code lies outside the selected title partition"},
      {".code claiming 4 GiB", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, p.exefs_offset + 12, 0xFFFFFFFFu); },
       invalid, "ExeFS .code lies outside the selected title partition"},
      {"RomFS offset 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1B0), 0); }, invalid,
       "partition N has no RomFS"},
      {"RomFS size 0", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1B4), 0); }, invalid,
       "partition N has no RomFS"},
      {"RomFS past the partition", [=](Bytes& b, const PartitionInfo& p) { poke_u32(b, at(p, 0x1B4), 0x100000); },
       invalid, "RomFS lies outside the selected title partition"},
      {"RomFS not IVFC", [=](Bytes& b, const PartitionInfo& p) { poke_text(b, p.romfs_offset, "IVFD", 4); },
       encrypted, "the selected title RomFS is not decrypted or has an invalid IVFC header"},
  };
}

// Runs each fault through up to three images: alone on a card, before a good slot, and in a bare
// NCCH. Every block builds a fresh image, because the fault is written into the bytes for good.
TEST(LayoutSlots, EachFaultIsCollectedForACardAndPlainForABareNcch) {
  for (const SlotCase& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    const std::string expected = with_index(c.message, 0);
    {
      // Alone on the card: the scan collects the message and finds nothing.
      Image image = card({{0, PartitionKind::Usable}});
      c.breaks(image.bytes, *image.info.slots[0]);
      auto r = layout_of(image.bytes);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, kPrefix + expected);
      EXPECT_EQ(r.error().kind, c.kind == ErrorKind::EncryptedInput ? c.kind : ErrorKind::InvalidInput);
      EXPECT_FALSE(r.error().reason.has_value());
    }
    {
      // Followed by a usable slot: the fault is not fatal, the scan takes slot 1.
      Image image = card({{0, PartitionKind::Usable}, {1, PartitionKind::Usable}});
      c.breaks(image.bytes, *image.info.slots[0]);
      auto r = layout_of(image.bytes);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->partition_index, 1u);
      EXPECT_EQ(r->program_id, image.info.slots[1]->program_id);
    }
    // With a wrong magic a bare file is not recognised as an image at all, so the partition checks
    // would not be reached.
    if (!c.card_only) {
      // A bare NCCH has no list: the message comes as it is.
      Image image = bare();
      c.breaks(image.bytes, *image.info.slots[0]);
      auto r = layout_of(image.bytes);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, expected);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

// Slot 0 of the table has its offset at 0x120 and its size at 0x124, both in media units. The
// header is checked before the partition end: with an offset at the end of the file both lie
// outside, and the header's message is the one given.
TEST(LayoutSlots, TableEntriesOutsideTheFileAreCollected) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> breaks;
    const char* message;
  };
  // Dividing the file length by 0x200 rounds down, yet less than one unit is then left, too little
  // for a header of 0x200 bytes. As a size the same number is too large, because slot 0 does not
  // start at offset 0. A partition of one unit holds its NCCH header exactly, and the ExHeader
  // would begin at its end.
  const Case cases[] = {
      {"header beyond the file",
       [](Bytes& b) { poke_u32(b, 0x120, static_cast<std::uint32_t>(b.size() / 0x200)); },
       "partition 0 NCCH header lies outside the selected title partition"},
      {"offset at the u32 limit", [](Bytes& b) { poke_u32(b, 0x120, 0xFFFFFFFFu); },
       "partition 0 NCCH header lies outside the selected title partition"},
      {"end beyond the file",
       [](Bytes& b) { poke_u32(b, 0x124, static_cast<std::uint32_t>(b.size() / 0x200)); },
       "partition 0 exceeds the ROM size"},
      {"size at the u32 limit", [](Bytes& b) { poke_u32(b, 0x124, 0xFFFFFFFFu); }, "partition 0 exceeds the ROM size"},
      // The partition ends before its ExHeader does.
      {"partition of one media unit", [](Bytes& b) { poke_u32(b, 0x124, 1); },
       "ExHeader lies outside the selected title partition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = card({{0, PartitionKind::Usable}});
    c.breaks(image.bytes);
    auto r = layout_of(image.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string(kPrefix) + c.message);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

// The kind is not taken from the last fault: slot 1 alone would give InvalidInput, but one
// collected EncryptedInput is enough to decide the kind for the whole card.
TEST(LayoutScan, MessagesAreJoinedInSlotOrderAndEncryptionWins) {
  Image image = card({{0, PartitionKind::Encrypted}, {1, PartitionKind::NotExecutable}});
  auto r = layout_of(image.bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string(kPrefix) +
                                   "partition 0 has no readable ExeFS .code section; the ROM may still be "
                                   "encrypted; partition 1 is not executable");
  EXPECT_EQ(r.error().kind, ErrorKind::EncryptedInput);
}

// A slot counts as used only if its offset and its size are both nonzero, so zeroing either one
// must leave no message about that slot.
TEST(LayoutScan, EmptyTableAndEmptySlots) {
  Image image = card({});
  auto r = layout_of(image.bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string(kPrefix) + "the partition table is empty");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);

  // A slot with an offset and no size is skipped without a word; slot 1 is used.
  Image skipped = card({{1, PartitionKind::Usable}});
  poke_u32(skipped.bytes, 0x120, 0x20);
  poke_u32(skipped.bytes, 0x124, 0);
  auto s = layout_of(skipped.bytes);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->partition_index, 1u);

  // Offset 0 with a size is empty too.
  Image only = card({});
  poke_u32(only.bytes, 0x124, 0x20);
  auto o = layout_of(only.bytes);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message, std::string(kPrefix) + "the partition table is empty");
}

TEST(LayoutScan, AnOutOfRangeSlotIsCollectedAndTheScanGoesOn) {
  Image image = card({{3, PartitionKind::OutOfRange}, {4, PartitionKind::Usable}});
  auto r = layout_of(image.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->partition_index, 4u);

  // The numbers in the joined message are table indexes, not a count of used slots: the empty
  // slots 0 to 2 and 4 leave no trace, and the texts name 3 and 5.
  Image alone = card({{3, PartitionKind::OutOfRange}, {5, PartitionKind::NotExecutable}});
  auto a = layout_of(alone.bytes);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, std::string(kPrefix) + "partition 3 exceeds the ROM size; partition 5 is not executable");
}

// The fill runs from slot 6 to the end of the file, so it relies on slot 6 being stored after slot
// 2; otherwise it would destroy the slot that has to win.
TEST(LayoutScan, TheFirstUsableSlotWinsAndLaterOnesAreNotRead) {
  Image image = card({{0, PartitionKind::NotExecutable}, {2, PartitionKind::Usable}, {6, PartitionKind::Usable}});
  // Slot 6 is wrecked: it must never be examined.
  std::fill(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.info.slots[6]->offset), image.bytes.end(), 0);
  auto r = layout_of(image.bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const PartitionInfo& p = *image.info.slots[2];
  EXPECT_EQ(r->partition_index, 2u);
  EXPECT_FALSE(r->bare_ncch);
  EXPECT_EQ(r->partition_offset, p.offset);
  EXPECT_EQ(r->partition_end, p.offset + p.size);
  EXPECT_EQ(r->program_id, p.program_id);
  EXPECT_EQ(r->exheader_offset, p.offset + 0x200);
  EXPECT_EQ(r->code_offset, p.code_offset);
  EXPECT_EQ(r->code_size, p.code_size);
  EXPECT_EQ(r->romfs_offset, p.romfs_offset);
  EXPECT_EQ(r->romfs_size, p.romfs_size);
  EXPECT_EQ(r->code_compressed, image.info.code_compressed);
}

// The name field of an ExeFS entry has 8 bytes, of which the first 6 decide: five characters and
// the NUL. slot_cases holds the opposite check, where a sixth byte other than NUL is refused.
TEST(LayoutExeFs, CodeEntryMatching) {
  {
    // ".code", NUL and two arbitrary bytes still name the code section.
    Image image = bare();
    const auto exefs = image.info.slots[0]->exefs_offset;
    image.bytes[exefs + 6] = 0xAB;
    image.bytes[exefs + 7] = 0xCD;
    auto r = layout_of(image.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->code_offset, exefs + 0x200) << "entry offset 0 is the end of the ExeFS header";
  }
  {
    // Two ".code" entries: the lower index wins.
    Image image = bare();
    const auto exefs = image.info.slots[0]->exefs_offset;
    // Entries are 16 bytes long, so this renames entry 1. The NUL must be written as well: with
    // five bytes over "banner" the name would read ".coder" and not match.
    poke_text(image.bytes, exefs + 16, ".code\0", 6);
    auto r = layout_of(image.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->code_offset, exefs + 0x200);
    EXPECT_EQ(r->code_size, image.info.stored_code.size());
    // With entry 0 renamed, entry 1 (the banner's place) is taken.
    poke_text(image.bytes, exefs, "xcode", 5);
    auto second = layout_of(image.bytes);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_NE(second->code_offset, exefs + 0x200);
  }
}

TEST(LayoutExeFs, CompressionFlagAndStoredSize) {
  for (bool compress : {true, false}) {
    ImageParams params;
    params.bare_ncch = true;
    params.title = kelvo_fixtures::sample_title(0x9000, 0x4000, compress);
    ImageInfo info;
    Bytes bytes = kelvo_fixtures::build_image(params, &info);
    auto r = layout_of(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->code_compressed, compress);
    EXPECT_EQ(info.code_compressed, compress);
    // code_size is the length as stored in the ExeFS, so a compressed section reports less than
    // its expanded length.
    EXPECT_EQ(r->code_size, info.stored_code.size());
    if (compress) {
      EXPECT_LT(r->code_size, 0x9000u);
    }
    EXPECT_TRUE(r->bare_ncch);
    EXPECT_EQ(r->partition_index, 0u);
    EXPECT_EQ(r->partition_offset, 0u);
    EXPECT_EQ(r->partition_end, bytes.size());
  }
}

TEST(LayoutContainer, HeaderFailures) {
  {
    // One byte short of the 0x200-byte header. The zeros carry no magic either, so this also shows
    // that the length is checked before the format.
    Bytes small(511, 0);
    auto r = layout_of(small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the ROM is truncated while reading container header");
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
  {
    Bytes other(0x1000, 0);
    poke_text(other, 0x100, "NCSE", 4);
    auto r = layout_of(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the selected file is not a Nintendo 3DS NCSD/NCCH image");
    EXPECT_EQ(r.error().kind, ErrorKind::UnsupportedFormat);
  }
  {
    // A bare NCCH of exactly one header: the ExHeader cannot fit.
    Image image = bare();
    // The header is still whole and readable, but for a bare file partition_end is the file
    // length, here 0x200, which is just where the ExHeader would start.
    image.bytes.resize(0x200);
    auto r = layout_of(image.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "ExHeader lies outside the selected title partition");
  }
}

// A source whose reads can fail, run short, be interrupted, or set a token.
class ScriptedSource final : public kelvo_rom::RomSource {
 public:
  explicit ScriptedSource(const Bytes& bytes) : inner_(bytes) {}
  // Given the read offset, returns the error to raise there, or nullopt to let the read through.
  std::function<std::optional<kelvo_base::os::OsError>(std::uint64_t)> fail_at;
  std::function<void(std::uint64_t)> on_read;
  std::size_t max_chunk = SIZE_MAX;
  int interrupt_first = 0;

  // The order matters: on_read sees every attempt, including those that are then interrupted or
  // fail; the interruptions are used up before fail_at is asked; and only a read that passes both
  // reaches the data.
  kelvo_base::os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (on_read) on_read(offset);
    if (interrupt_first > 0) {
      --interrupt_first;
      return std::unexpected(kelvo_base::os::OsError::from_errno(EINTR));
    }
    if (fail_at) {
      if (auto e = fail_at(offset)) return std::unexpected(*e);
    }
    return inner_.read_at(offset, buffer, std::min(size, max_chunk));
  }

 private:
  MemorySource inner_;
};

TEST(LayoutFatal, ReadErrorsAndCancellationEndTheScanAtOnce) {
  Image image = card({{0, PartitionKind::Encrypted}, {1, PartitionKind::Usable}, {2, PartitionKind::Usable}});
  const std::uint64_t slot1 = image.info.slots[1]->offset;
  const std::uint64_t slot2 = image.info.slots[2]->offset;
  {
    // Slot 0 has a collected fault before the read error, and slot 2 would be usable after it.
    // Neither may show in the result: no prefix, no text of slot 0, no layout of slot 2.
    ScriptedSource source(image.bytes);
    source.fail_at = [&](std::uint64_t offset) -> std::optional<kelvo_base::os::OsError> {
      if (offset == slot1) return kelvo_base::os::OsError::from_errno(EIO);
      return std::nullopt;
    };
    auto r = find_title_layout(source, image.bytes.size(), CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Cannot read partition 1 NCCH header: " + kelvo_base::os::OsError::from_errno(EIO).text);
    EXPECT_EQ(r.error().os_code, EIO);
  }
  {
    // Slot 1 broken (collected), the token set while slot 2 is read: the scan ends with the
    // cancellation alone.
    poke_u32(image.bytes, slot1 + 0x180, 0);
    CancelToken cancel;
    ScriptedSource source(image.bytes);
    // The token is set from within the read, and that read still returns its data, so the scan has
    // to look at the token again afterwards.
    source.on_read = [&](std::uint64_t offset) {
      if (offset == slot2) cancel.cancel();
    };
    auto r = find_title_layout(source, image.bytes.size(), cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.error().message, "The operation was cancelled");
  }
}

TEST(LayoutFatal, AFileThatShrankIsTruncatedAndCollected) {
  // The caller measured the whole file; the data ends inside slot 1 since then.
  Image image = card({{0, PartitionKind::Usable}, {1, PartitionKind::Usable}});
  const std::uint64_t measured = image.bytes.size();
  poke_u32(image.bytes, image.info.slots[0]->offset + 0x18D, 0);
  // Keeps 0x300 bytes of slot 1: the 0x200-byte header whole, and 0x100 bytes of an ExHeader that
  // needs 0x800.
  Bytes cut(image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(image.info.slots[1]->offset + 0x300));
  MemorySource source(cut);
  // With the old length the region checks pass, so the missing bytes are noticed only by the read.
  // That truncation counts as a fault of the slot and is joined to the list instead of ending the
  // scan.
  auto r = find_title_layout(source, measured, CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string(kPrefix) +
                                   "partition 0 is not executable; the ROM is truncated while reading ExHeader");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
}

TEST(LayoutReadAt, ChunkingShortReadsAndLimits) {
  const Bytes data = kelvo_fixtures::random_bytes(0x9000, 5);
  {
    ScriptedSource source(data);
    // 0x8000 bytes in pieces of 7 take 4681 full reads and a last one of a single byte, so a slip
    // in advancing the offset or the buffer would break the comparison.
    source.max_chunk = 7;
    source.interrupt_first = 3;
    auto r = kelvo_rom::layout::read_at(source, 0x100, 0x8000, "test", CancelToken());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::equal(r->begin(), r->end(), data.begin() + 0x100));
  }
  {
    // Length 0 needs no reading, so not even a set token stops it.
    CancelToken cancel;
    cancel.cancel();
    MemorySource source(data);
    auto r = kelvo_rom::layout::read_at(source, 0, 0, "test", cancel);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    auto c = kelvo_rom::layout::read_at(source, 0, 1, "test", cancel);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().mark, FailureMark::Fatal);
    EXPECT_EQ(c.error().error.kind, ErrorKind::Cancelled);
  }
  {
    // A read longer than one 4 MiB chunk sees a cancellation between its chunks.
    const Bytes big(0x400000 + 0x10, 0);
    CancelToken cancel;
    ScriptedSource source(big);
    std::vector<std::uint64_t> offsets;
    source.on_read = [&](std::uint64_t offset) {
      offsets.push_back(offset);
      cancel.cancel();
    };
    auto r = kelvo_rom::layout::read_at(source, 0, big.size(), "thing", cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mark, FailureMark::Fatal);
    EXPECT_EQ(r.error().error.message, "The operation was cancelled");
    EXPECT_EQ(offsets, std::vector<std::uint64_t>{0});
  }
  {
    MemorySource source(data);
    // The range ends at 0xA000 but the data at 0x9000, so the first 0x1000 bytes arrive and then
    // nothing.
    auto r = kelvo_rom::layout::read_at(source, 0x8000, 0x2000, "thing", CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mark, FailureMark::Unusable);
    EXPECT_EQ(r.error().error.message, "the ROM is truncated while reading thing");
  }
  {
    // A length no image part may have is refused before anything is reserved.
    MemorySource source(data);
    // 0x20000001 is one byte over 512 MiB. The source is far shorter, so a check made only while
    // reading would give the truncation message instead.
    auto r = kelvo_rom::layout::read_at(source, 0, 0x20000001ull, "thing", CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mark, FailureMark::Fatal);
    EXPECT_EQ(r.error().error.kind, ErrorKind::PreparationFailed);
    EXPECT_EQ(r.error().error.message, "Not enough memory to read thing");
  }
}

// checked_region accepts a nonempty range that lies within lower and upper and returns its
// exclusive end; 0x200 + 0x100 gives 0x300. The rows around kMax need care in the addition: kMax -
// 1 plus 2 wraps to 0, which a plain comparison with upper would accept.
TEST(LayoutCheckedRegion, Bounds) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::uint64_t start, size, lower, upper;
    bool ok;
  } cases[] = {
      {0x200, 0x100, 0x200, 0x300, true},   // exactly fills
      {0x200, 0x101, 0x200, 0x300, false},  // one past
      {0x1FF, 0x10, 0x200, 0x300, false},   // starts below
      {0x200, 0, 0x200, 0x300, false},      // empty
      {0x300, 1, 0x200, 0x300, false},      // starts at the end
      {0x301, 1, 0x200, 0x300, false},      // starts beyond
      {kMax - 1, 2, 0, kMax, false},        // start + size would wrap
      {1, kMax, 0, kMax, false},            // would wrap
      {1, kMax - 1, 0, kMax, true},         // ends exactly at the top
  };
  for (const auto& c : cases) {
    auto r = kelvo_rom::layout::checked_region(c.start, c.size, c.lower, c.upper, "Thing");
    EXPECT_EQ(r.has_value(), c.ok) << c.start << "+" << c.size;
    if (r) {
      EXPECT_EQ(*r, c.start + c.size);
    } else {
      EXPECT_EQ(r.error().error.message, "Thing lies outside the selected title partition");
      EXPECT_EQ(r.error().mark, FailureMark::Unusable);
    }
  }
}

// Random header fields must never crash the parser, and any layout it accepts must keep
// every region inside its partition and the partition inside the file.
TEST(LayoutRobustness, RandomHeaderFieldsKeepTheInvariants) {
  // Built once and copied in each round, so the changes of one round do not add to those of
  // earlier ones.
  Image base = card({{0, PartitionKind::Usable}, {1, PartitionKind::Usable}});
  kelvo_fixtures::Rng rng(1234);
  const std::uint64_t fields[] = {0x120, 0x124, 0x128, 0x12C};
  const std::uint64_t ncch_fields[] = {0x180, 0x1A0, 0x1A4, 0x1B0, 0x1B4};
  for (int round = 0; round < 1500; ++round) {
    Bytes b = base.bytes;
    const PartitionInfo& p = *base.info.slots[round % 2];
    for (int k = 0; k < 3; ++k) {
      // About one value in four is drawn from the whole 32-bit range and tests overflow; the
      // others stay below 0x400, small enough to have a chance of being accepted, so that the
      // checks after the scan can run.
      const std::uint32_t value = rng.below(4) == 0 ? static_cast<std::uint32_t>(rng.next())
                                                    : static_cast<std::uint32_t>(rng.below(0x400));
      switch (rng.below(3)) {
        case 0: poke_u32(b, fields[rng.below(4)], value); break;
        case 1: poke_u32(b, p.offset + ncch_fields[rng.below(5)], value); break;
        default: poke_u32(b, p.exefs_offset + 16 * rng.below(8) + 8 + 4 * rng.below(2), value); break;
      }
    }
    // Cutting has to come after the writes, since their offsets come from the uncut image and
    // could fall beyond a shorter buffer.
    if (rng.below(4) == 0) b.resize(static_cast<std::size_t>(rng.below(b.size())));
    auto r = layout_of(b);
    if (!r) continue;
    EXPECT_LE(r->partition_end, b.size());
    EXPECT_LE(r->partition_offset, r->exheader_offset);
    EXPECT_LE(r->exheader_offset + 0x800, r->partition_end);
    EXPECT_GE(r->code_offset, r->partition_offset);
    EXPECT_LE(r->code_offset + r->code_size, r->partition_end);
    EXPECT_GT(r->code_size, 0u);
    EXPECT_GE(r->romfs_offset, r->partition_offset);
    EXPECT_LE(r->romfs_offset + r->romfs_size, r->partition_end);
  }
}

}  // namespace
