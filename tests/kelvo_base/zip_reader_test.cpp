// The ZIP reader against archives of the fixtures' own writer: every layout it must read, and a
// table of damaged archives, each refused with the right class of error and never read past.
// Archives of an independent writer (Python's zipfile) are checked by tests/oracles.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/zip_builder.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = kelvo_base::zip;
namespace zf = kelvo_fixtures::zipfix;
using kelvo_base::os::IoClass;
using kz::ZipErrorKind;

// Two kinds of failure are kept apart: a file that can't be opened throws, as the test's own setup
// is broken, while a refusal by Archive::open comes back as the result for the test to examine.
// Calls that keep the default name write to the same path, so a loop lets one archive go out of
// scope before it builds the next.
kz::ZipResult<kz::Archive> zr_open(const kelvo_test::TempDir& dir, const std::string& bytes,
                                   const std::string& name = "a.zip") {
  const fs::path p = dir / name;
  kelvo_test::write_file(p, bytes);
  auto file = kelvo_base::os::File::open_read(p);
  if (!file) throw std::runtime_error("cannot open " + p.string());
  return kz::Archive::open(std::move(*file));
}

// The whole content in reads of `chunk` bytes, or the read error.
kelvo_base::os::OsResult<std::string> zr_read_all(kz::EntryReader& reader, std::size_t chunk = 1000) {
  // A read of zero bytes is the only sign of a clean end. An error drops what was gathered so far,
  // so a caller sees either the complete content or the error, never a part that looks whole. The
  // chunk must be above zero, or a read with no room could not be told from the end.
  std::string out;
  std::string buffer(chunk, '\0');
  while (true) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// The fields not set here keep the fixture's defaults; a test that needs a mode, a ZIP64 form or
// another host sets them on the returned member before it builds the archive.
zf::ZipMember zr_member(std::string name, std::string data, bool deflate = false) {
  zf::ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.deflate = deflate;
  return m;
}

// A linear congruential generator modulo 2^32, so one seed gives the same bytes on each run.
// Shifting by 23 and keeping eight bits takes bits 23 to 30, because the low bits of such a
// generator repeat after short periods and would let deflate shrink the result.
std::string zr_noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

TEST(ZipReader, ReadsEveryLayoutInDirectoryOrder) {
  kelvo_test::TempDir dir;
  // 500000 bytes in two parts, one that deflate can hardly shrink and one that it shrinks to
  // almost nothing, so a reader meets both a slow and a very fast growth of its output within one
  // member.
  const std::string big = zr_noise(300000, 7) + std::string(200000, 'x');
  std::vector<zf::ZipMember> members = {
      zr_member("pack/", ""),
      zr_member("pack/stored.txt", "plain bytes"),
      zr_member("pack/deflated.bin", big, true),
      zr_member("pack/zip64.bin", big, true),
      zr_member("pack/link", "stored.txt"),
      zr_member("pack/caf\xe9.txt", "", true),
      zr_member("dos\\", ""),
  };
  // The upper 16 bits hold the Unix mode, here the directory type 040000 with permissions 0755;
  // the low byte holds the MS-DOS attributes, where 0x10 marks a directory.
  members[0].external_attributes = (040755u << 16) | 0x10;
  members[3].zip64 = true;
  members[4].external_attributes = 0120777u << 16;
  // The high byte of this field is the host and the low byte a version, so 20 means host 0,
  // MS-DOS. That is why unix_mode() must give nothing for this member below, while is_dir() must
  // still be true.
  members[6].made_by = 20;
  members[6].external_attributes = 0x10;
  // A comment that holds an end-record signature of its own must not be taken for the record.
  const std::string comment = std::string("note PK\x05\x06", 8) + std::string(30, 'z');
  // The same members are built with and without ZIP64 end records, and the whole list of checks
  // runs on both, since the form of the end of the archive must not change what is read.
  for (bool zip64_end : {false, true}) {
    SCOPED_TRACE(zip64_end);
    auto archive = zr_open(dir, zf::build_zip(members, comment, zip64_end).bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    ASSERT_EQ(archive->size(), members.size());
    EXPECT_EQ(archive->comment(), comment);
    for (std::size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE(i);
      // The first star unwraps the result, the second the pointer inside it. The size check above
      // has already shown that the index is in range.
      const kz::Entry& e = **archive->entry(i);
      EXPECT_EQ(e.raw_name, members[i].name);
      EXPECT_EQ(e.size, members[i].data.size());
      EXPECT_EQ(e.method, members[i].deflate ? 8 : 0);
      auto reader = archive->open_entry(i);
      ASSERT_TRUE(reader) << reader.error().text;
      // Member 2 is read with a buffer of 1048576 bytes, larger than its content, and the others
      // in pieces of 777. Member 3 has the same 500000 bytes and so takes at least 644 reads,
      // which makes the reader keep its state between calls.
      auto content = zr_read_all(*reader, i == 2 ? 1 << 20 : 777);
      ASSERT_TRUE(content) << content.error().text;
      EXPECT_EQ(*content, members[i].data);
    }
    const kz::Entry& folder = **archive->entry(0);
    EXPECT_TRUE(folder.is_dir());
    EXPECT_EQ(folder.unix_mode(), 040755u);
    EXPECT_FALSE(folder.is_symlink());
    EXPECT_TRUE((**archive->entry(4)).is_symlink());
    EXPECT_FALSE((**archive->entry(1)).is_dir());
    EXPECT_TRUE((**archive->entry(6)).is_dir());
    EXPECT_EQ((**archive->entry(6)).unix_mode(), std::nullopt);
    // The offsets come from a second build without the comment or the ZIP64 end records. They
    // still match, because local headers and data stand before the central directory and nothing
    // written after them can move them.
    EXPECT_EQ((**archive->entry(3)).local_header_offset, zf::build_zip(members).local_offsets[3]);
    // A name that is not UTF-8 is still found by its bytes, but gives no text.
    auto latin = (**archive->entry(5)).name();
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(*(**archive->entry(1)).name(), "pack/stored.txt");
    EXPECT_EQ(archive->index_of("pack/caf\xe9.txt"), 5u);
    // Lookup compares bytes exactly, so a name that differs only in case is not found.
    auto missing = archive->open_entry(std::string_view("pack/STORED.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ZipErrorKind::FileNotFound);
    auto by_name = archive->open_entry(std::string_view("pack/stored.txt"));
    ASSERT_TRUE(by_name);
    EXPECT_EQ(*zr_read_all(*by_name), "plain bytes");
  }
}

TEST(ZipReader, EntryReadersCopyThroughTheHashingCopy) {
  kelvo_test::TempDir dir;
  // 5 MiB and 3 bytes, so the content can't fill a whole number of power-of-two buffers and the
  // copy has to deal with a short last piece. The digest is compared with that of the plain data,
  // which shows that the inflated bytes are hashed and not the stored ones.
  const std::string data = zr_noise(5 * 1024 * 1024 + 3, 11);
  auto archive = zr_open(dir, zf::build_zip({zr_member("x", data, true)}).bytes);
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  auto copied = kelvo_base::hashing::copy_hashing(*reader, nullptr, kelvo_base::hashing::kNoLimit,
                                                  kelvo_base::CancelToken());
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->size, data.size());
  EXPECT_EQ(copied->digest, kelvo_base::hashing::sha256_bytes(data));
}

// Where a damaged archive is refused: when it is opened, when an entry is opened, or when the
// entry's bytes are read (a read error of this class).
struct ZipDamage {
  const char* what;
  std::function<std::string()> make;
  // A row sets exactly one of these three, and the test looks at them in this order. With none set
  // it would reach the read stage and dereference an empty optional.
  std::optional<ZipErrorKind> open_error;
  std::optional<ZipErrorKind> entry_error;
  std::optional<IoClass> read_error;
};

// Damage can be done at two moments. `change` edits the members before the build, so the fixture
// writes the wrong field itself; `patch` edits the finished bytes, using the offsets the layout
// recorded. An empty `patch` is skipped.
std::string zr_with(std::function<void(std::vector<zf::ZipMember>&)> change,
                    std::function<void(zf::ZipLayout&)> patch = {}) {
  // The content is 5004 bytes long, which is what the declared sizes of 4000 and 6000 in the table
  // lie below and above.
  std::vector<zf::ZipMember> members = {zr_member("a.txt", std::string(5000, 'a') + "tail", true)};
  change(members);
  auto layout = zf::build_zip(members);
  if (patch) patch(layout);
  return layout.bytes;
}

TEST(ZipReader, DamagedArchivesAreRefusedWithTheirClass) {
  // For the rows that damage only the finished bytes. The rows' functions hold it by reference, so
  // it has to live as long as the table.
  const auto same = [](std::vector<zf::ZipMember>&) {};
  const std::vector<ZipDamage> cases = {
      {"empty file", [] { return std::string(); }, ZipErrorKind::InvalidArchive, {}, {}},
      {"not a zip", [] { return std::string(5000, 'q'); }, ZipErrorKind::InvalidArchive, {}, {}},
      {"cut at the end",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { l.bytes.resize(l.bytes.size() - 5); }); },
       ZipErrorKind::InvalidArchive, {}, {}},
      {"cut inside the central directory",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { l.bytes.erase(l.directory_offset + 10, 30); }); },
       ZipErrorKind::InvalidArchive, {}, {}},
      {"cut inside the data",
       [&] {
         return zr_with(same, [](zf::ZipLayout& l) {
           // Remove data bytes but keep the directory's offsets: the data now overlaps it.
           l.bytes.erase(l.local_offsets[0] + 40, 10);
           // The layout's offsets date from before the erase, so the end record now stands 10
           // bytes earlier. Its field at 16, the directory's offset, is lowered by the same 10, so
           // that the archive still opens and the refusal comes from the entry.
           zf::put_le32(l.bytes, l.end_offset - 10 + 16, static_cast<std::uint32_t>(l.directory_offset - 10));
         });
       },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"central directory past the end",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { zf::put_le32(l.bytes, l.end_offset + 16, 0x7FFFFFF0); }); },
       ZipErrorKind::InvalidArchive, {}, {}},
      {"a huge entry count",
       [&] {
         return zr_with(same, [](zf::ZipLayout& l) {
           // The fields at 8 and 10 are the entry counts for this disk and in total. 0xFFFE is the
           // largest count that is not the ZIP64 marker 0xFFFF, so it is taken at its word: 65534
           // entries in a directory that holds one.
           zf::put_le16(l.bytes, l.end_offset + 8, 0xFFFE);
           zf::put_le16(l.bytes, l.end_offset + 10, 0xFFFE);
         });
       },
       ZipErrorKind::InvalidArchive, {}, {}},
      {"split over disks",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { zf::put_le16(l.bytes, l.end_offset + 4, 1); }); },
       ZipErrorKind::UnsupportedArchive, {}, {}},
      {"an entry past the end",
       [&] {
         // The field at 42 of a central header is the local header's offset. The directory itself
         // stays well formed, so the archive opens and only opening the entry fails.
         return zr_with(same, [](zf::ZipLayout& l) { zf::put_le32(l.bytes, l.central_offsets[0] + 42, 0x10000000); });
       },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"compressed size past the directory",
       [&] {
         return zr_with(same, [](zf::ZipLayout& l) { zf::put_le32(l.bytes, l.central_offsets[0] + 20, 0x10000000); });
       },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"local header damaged",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { l.bytes[l.local_offsets[0]] = 'X'; }); },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"bad CRC", [&] { return zr_with([](auto& m) { m[0].crc = 0x12345678; }); }, {}, {}, IoClass::InvalidData},
      {"bad CRC, stored",
       [&] { return zr_with([](auto& m) { m[0].crc = 1, m[0].deflate = false; }); }, {}, {}, IoClass::InvalidData},
      {"declared size smaller than the stream",
       [&] { return zr_with([](auto& m) { m[0].declared_size = 4000; }); }, {}, {}, IoClass::InvalidData},
      {"declared size larger than the stream",
       [&] { return zr_with([](auto& m) { m[0].declared_size = 6000; }); }, {}, {}, IoClass::InvalidData},
      {"stored sizes that differ",
       [&] { return zr_with([](auto& m) { m[0].declared_size = 6000, m[0].deflate = false; }); },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"deflate stream cut short",
       [&] {
         return zr_with(same, [](zf::ZipLayout& l) {
           const std::uint64_t at = l.central_offsets[0] + 20;
           // Only the low two bytes of the four-byte size are read, which is enough for a stream
           // this short. The casts keep a byte of 0x80 or more from turning negative and setting
           // the higher bits.
           const std::uint32_t csize = static_cast<std::uint8_t>(l.bytes[at]) |
                                       (static_cast<std::uint8_t>(l.bytes[at + 1]) << 8);
           // The size is lowered only in the central directory, while the local header keeps the
           // old one. The reader goes by the directory, runs out of input three bytes early and
           // must report an unexpected end, not damaged data.
           zf::put_le32(l.bytes, at, csize - 3);
         });
       },
       {}, {}, IoClass::UnexpectedEof},
      {"deflate stream damaged",
       [&] { return zr_with(same, [](zf::ZipLayout& l) { l.bytes[l.local_offsets[0] + 30 + 5] = '\xFF'; }); },
       {}, {}, IoClass::InvalidData},
      {"encrypted", [&] { return zr_with([](auto& m) { m[0].flags = 1; }); }, {}, ZipErrorKind::UnsupportedArchive, {}},
      {"unknown method", [&] { return zr_with([](auto& m) { m[0].method = 14; }); },
       {}, ZipErrorKind::UnsupportedCompressionMethod, {}},
      {"two entries at one offset",
       [&] {
         // The copy gives the archive a second entry, whose offset is then pointed at 0, the first
         // member's local header. The entry opened by the test is the first one, so the clash must
         // be noticed from either side.
         return zr_with([](auto& m) { m.push_back(m[0]); },
                        [](zf::ZipLayout& l) { zf::put_le32(l.bytes, l.central_offsets[1] + 42, 0); });
       },
       {}, ZipErrorKind::InvalidArchive, {}},
      {"ZIP64 field missing its offset",
       [&] {
         // 46 bytes of fixed header, 5 of name and 2 of field id lead to the length of the ZIP64
         // field. A length of 16 has room for the two 8-byte sizes but not for the offset that
         // should follow.
         return zr_with([](auto& m) { m[0].zip64 = true; },
                        [](zf::ZipLayout& l) { zf::put_le16(l.bytes, l.central_offsets[0] + 46 + 5 + 2, 16); });
       },
       ZipErrorKind::InvalidArchive, {}, {}},
  };
  kelvo_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = zr_open(dir, c.make());
    // Each stage also proves the earlier ones: a row that expects an entry or read error must
    // first open without complaint, so damage refused too early fails the case as well.
    if (c.open_error) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().kind, *c.open_error) << archive.error().text;
      EXPECT_FALSE(archive.error().text.empty());
      continue;
    }
    ASSERT_TRUE(archive) << archive.error().text;
    auto reader = archive->open_entry(0);
    if (c.entry_error) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind, *c.entry_error) << reader.error().text;
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().text;
    auto content = zr_read_all(*reader);
    ASSERT_FALSE(content) << "read " << content->size() << " bytes";
    EXPECT_EQ(content.error().klass, *c.read_error) << content.error().text;
    // A failed reader stays failed: it never hands out more bytes, nor a clean end.
    char byte = 0;
    auto again = reader->read(&byte, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().klass, *c.read_error);
  }
}

TEST(ZipReader, AStreamLongerThanDeclaredIsStoppedAtTheDeclaredSize) {
  // 64 MiB of zeros deflate to about 64 KiB; the header claims 10 bytes.
  kelvo_test::TempDir dir;
  auto archive = zr_open(dir, zr_with([](auto& m) {
                           m[0].data = std::string(64u << 20, '\0');
                           m[0].declared_size = 10;
                         }));
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  // The buffer has room for 1 MiB though the header allows 10 bytes, so the limit has to come from
  // the declared size and not from the space the caller offers.
  std::string buffer(1 << 20, '\1');
  std::uint64_t handed = 0;
  while (true) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) {
      EXPECT_EQ(n.error().klass, IoClass::InvalidData);
      break;
    }
    // Zero would mean a clean end, which would pass a cut-off stream as whole. Stopping here also
    // keeps the loop from running on.
    ASSERT_NE(*n, 0u) << "the stream ended without an error";
    handed += *n;
  }
  EXPECT_LE(handed, 10u);
}

TEST(ZipReader, EnclosedNamesStayInsideTheArchive) {
  // Both slashes separate parts, and empty and "." parts drop out. What counts is the depth on the
  // way: "a/b/../../c" goes 1, 2, 1, 0 and ends as "c", while "a/../../x" goes 1, 0 and then above
  // the root, so it has no enclosed name. A digit is no drive letter, so "1:/x" stays as it is.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c.png", "a/b/c.png"},
      {"a\\b\\c.png", "a/b/c.png"},
      {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"../x.png", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\..\\evil.dll", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:/Windows/x", std::nullopt},
      {"c:relative", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a:b/c", std::nullopt},  // drive-relative on Windows
      {"1:/x", "1:/x"},
  };
  for (const auto& [name, expected] : cases) {
    // The entry is filled by hand with nothing but its raw name, as no archive is needed to work
    // out the enclosed name.
    kz::Entry e;
    e.raw_name = name;
    EXPECT_EQ(e.enclosed_name(), expected) << name;
  }
}

TEST(ZipReader, UnixModeComesFromTheHostThatMadeTheEntry) {
  struct Case {
    std::uint8_t host;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
    bool link;
  };
  // The host decides whether there is a mode at all: host 3 with attributes 0 has mode 0, not
  // none. The link test must compare the whole file type, since a socket, 0140000, shares its top
  // bit with a link, 0120000.
  const std::vector<Case> cases = {
      {3, 0120777u << 16, 0120777u, true},
      {3, 0100644u << 16, 0100644u, false},
      {3, 0, 0u, false},
      {0, 0120777u << 16, std::nullopt, false},    // MS-DOS: never a mode
      {19, 0120755u << 16, 0120755u, true},        // another host with a mode
      {11, 0x20, std::nullopt, false},             // another host, no mode bits
      {3, 0140755u << 16, 0140755u, false},        // a socket is not a link
  };
  for (const auto& c : cases) {
    kz::Entry e;
    // The host goes in the high byte and version 20 in the low one: host 3 gives 0x0314, host 19
    // gives 0x1314.
    e.version_made_by = static_cast<std::uint16_t>((c.host << 8) | 20);
    e.external_attributes = c.attributes;
    EXPECT_EQ(e.unix_mode(), c.mode) << int(c.host) << " " << c.attributes;
    EXPECT_EQ(e.is_symlink(), c.link) << int(c.host) << " " << c.attributes;
  }
}

}  // namespace
