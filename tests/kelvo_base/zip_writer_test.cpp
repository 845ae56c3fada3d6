// The deflating ZIP writer, read back by our own reader and checked field by field in the raw
// bytes: fixed times, UTF-8 flags, patched local headers, ZIP64 records, zlib's own deflate,
// refusals and failures of the output. Python's zipfile and unzip read its archives in
// tests/oracles.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kelvo_base/zip_reader.hpp"
#include "kelvo_base/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = kelvo_base::zip;
using kelvo_base::ErrorKind;

namespace zipw_test {

// The casts matter where char is signed: a byte of 0x80 or more would otherwise turn negative and
// fill the upper bits with ones. There is no range check, so the caller must know that both bytes
// exist.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The upper half is widened before the shift, as a 16-bit value would be promoted to int and could
// be shifted into its sign bit. The bytes 50 4B 05 06 give 0x4B50 and 0x0605, together 0x06054B50.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | std::uint32_t{le16(b, at + 2)} << 16; }
std::uint64_t le64(const std::string& b, std::size_t at) { return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32; }

// Half noise, half repeated text, so that deflate has both kinds of work.
std::string mixed(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Blocks of 4096 bytes take turns, noise first. The noise uses the top eight bits of the
    // generator, the ones that repeat least.
    if ((i / 4096) % 2 == 0) {
      seed = seed * 1664525u + 1013904223u;
      s[i] = static_cast<char>(seed >> 24);
    } else {
      // The text is 23 characters long with its last space, so the index runs through it without
      // reaching the terminating null.
      s[i] = "ostrelin backup member "[i % 23];
    }
  }
  return s;
}

// Gives its bytes in uneven reads.
class PieceReader final : public kelvo_base::hashing::ByteReader {
 public:
  explicit PieceReader(std::string bytes) : bytes_(std::move(bytes)) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    // The cap of 77777 fits no usual buffer size, so the pieces don't line up with the writer's
    // own. `at_` never passes the end, which keeps the subtraction from wrapping; once it gets
    // there the read returns 0, the end of the input.
    const std::size_t n = std::min({size, bytes_.size() - at_, std::size_t{77777}});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Accepts `budget` bytes, then fails every append.
class FailingSink final : public kz::ZipSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  kelvo_base::os::OsResult<void> append(const void* data, std::size_t size) override {
    // An append that doesn't fit is refused whole: nothing is written and the budget stays as it
    // was, so a smaller one could still go through. A writer that keeps failing after this does so
    // because it remembers the failure itself.
    if (size > budget_) return std::unexpected(kelvo_base::os::OsError::custom(kelvo_base::os::IoClass::StorageFull, "disk full"));
    budget_ -= size;
    return inner_.append(data, size);
  }
  // Patching a local header rewrites bytes that were paid for when they were appended, so it costs
  // no budget.
  kelvo_base::os::OsResult<void> overwrite(std::uint64_t offset, const void* data, std::size_t size) override {
    return inner_.overwrite(offset, data, size);
  }

 private:
  std::size_t budget_;
  kz::MemorySink inner_;
};

// Unlike a refusal the reader tests look into, a refusal here throws, since the tests that call
// this expect a readable archive. The path is the same for each call, so an earlier archive in the
// same folder is overwritten.
kz::Archive open_archive(const kelvo_test::TempDir& dir, const std::string& bytes) {
  const fs::path p = dir / "out.zip";
  kelvo_test::write_file(p, bytes);
  auto file = kelvo_base::os::File::open_read(p);
  if (!file) throw std::runtime_error("cannot open the archive");
  auto archive = kz::Archive::open(std::move(*file));
  if (!archive) throw std::runtime_error("our reader refused the archive: " + archive.error().text);
  return std::move(*archive);
}

// Reading up to the zero-byte end matters even where the content is short: the reader reports a
// wrong CRC or size as a read error, which becomes an exception here.
std::string read_entry(kz::Archive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) throw std::runtime_error("cannot open entry: " + reader.error().text);
  std::string out, buffer(65536, '\0');
  while (true) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) throw std::runtime_error("read failed: " + n.error().text);
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// zlib's own raw deflate of the bytes at level 6, from compress2's zlib stream without its
// two-byte header and four-byte checksum.
std::string zlib_raw_deflate(const std::string& data) {
  // compressBound gives the most room the result can need, and compress2 then puts the real length
  // in `size`. For empty data that is 8 bytes; without the 2 of the header and the 4 of the
  // checksum the raw stream is the two bytes 03 00.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), 6);
  if (rc != Z_OK) throw std::runtime_error("compress2 failed");
  return out.substr(2, size - 6);
}

}  // namespace zipw_test

TEST(ZipWriter, MembersReadBackWithFixedTimeFlagsAndPatchedLocalHeaders) {
  kelvo_test::TempDir dir;
  // Well over the 1 MiB at which the loop below turns to add_from, so this one member goes through
  // the streaming copy and the small ones through piecewise writes.
  const std::string big = zipw_test::mixed(3 * 1024 * 1024 + 17, 7);
  const std::string name_utf8 = "files/saves/r\xC3\xA9sum\xC3\xA9.sav";
  struct Added {
    std::string name, data;
  };
  const std::vector<Added> added = {
      {"files/empty", ""}, {"files/config/settings.json", "{\n  \"a\": 1\n}\n"}, {name_utf8, "caf\xC3\xA9"},
      {"files/big.bin", big}, {"manifest.json", "{}\n"}};

  // One archive in memory and the same written to a file through positioned writes.
  std::vector<std::string> archives;
  for (const bool to_file : {false, true}) {
    // The sinks and the file are declared before the writer, so they outlive it: the writer holds
    // on to its sink until it is destroyed at the end of the turn.
    kz::MemorySink memory;
    std::optional<kelvo_base::os::File> file;
    std::optional<kz::FileSink> file_sink;
    if (to_file) {
      file = *kelvo_base::os::File::create_truncate(dir / "direct.zip");
      file_sink.emplace(*file);
    }
    // The two sinks are of different types, so one side is cast to the common base for the
    // conditional to give a reference to either.
    kz::Writer writer(to_file ? static_cast<kz::ZipSink&>(*file_sink) : memory);
    for (const auto& a : added) {
      if (a.data.size() > 1024 * 1024) {
        zipw_test::PieceReader reader(a.data);
        auto copied = writer.add_from(a.name, reader, {}, kelvo_base::CancelToken{});
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ(copied->info.size, a.data.size());
        EXPECT_EQ(copied->sha256, kelvo_base::hashing::sha256_bytes(a.data));
        EXPECT_EQ(copied->info.crc32, kz::crc32_update(0, a.data.data(), a.data.size()));
      } else {
        // Written piecewise into a started member, as the bundle writer does.
        ASSERT_TRUE(writer.start_member(a.name));
        // Five bytes at a time: the 13 bytes of settings.json go in as 5, 5 and 3, and the empty
        // member gets no write at all. Nothing closes a member explicitly; starting the next one
        // or finishing the archive does that.
        for (std::size_t at = 0; at < a.data.size(); at += 5) ASSERT_TRUE(writer.write(a.data.substr(at, 5)));
      }
    }
    auto length = writer.finish();
    ASSERT_TRUE(length) << length.error().message;
    if (to_file) {
      // The file is closed before it is read back, so the comparison sees what really reached it.
      file->close();
      archives.push_back(kelvo_test::read_file(dir / "direct.zip"));
    } else {
      archives.push_back(memory.bytes());
    }
    EXPECT_EQ(*length, archives.back().size());
  }
  // Equal bytes from both sinks show that patching in memory and by positioned writes comes to the
  // same, so the checks that follow need only one of the two.
  ASSERT_EQ(archives[0], archives[1]);
  const std::string& bytes = archives[0];

  auto archive = zipw_test::open_archive(dir, bytes);
  ASSERT_EQ(archive.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(added[i].name);
    const kz::Entry& e = **archive.entry(i);
    EXPECT_EQ(e.raw_name, added[i].name);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.unix_mode(), std::optional<std::uint32_t>(0100644));
    EXPECT_EQ(zipw_test::read_entry(archive, i), added[i].data);
    // The local header: the fixed DOS time and date words, the UTF-8 flag only for a name
    // that is not ASCII, no data descriptor, and the real CRC and sizes patched in.
    const std::size_t at = static_cast<std::size_t>(e.local_header_offset);
    const std::uint16_t utf8 = added[i].name == name_utf8 ? 0x0800 : 0;
    EXPECT_EQ(zipw_test::le16(bytes, at + 6), utf8);
    EXPECT_EQ(e.flags, utf8);
    EXPECT_EQ(zipw_test::le16(bytes, at + 10), 0x0000);  // time
    // The date word is the years since 1980 shifted by 9, the month shifted by 5, and the day: 0 +
    // 32 + 1 = 0x21.
    EXPECT_EQ(zipw_test::le16(bytes, at + 12), 0x0021);  // date: 1980-01-01
    // The entry's values come from the central directory, written once the member's data is known.
    // Their equality with the local header shows that the header, written ahead of the data, was
    // filled in afterwards.
    EXPECT_EQ(zipw_test::le32(bytes, at + 14), e.crc32);
    EXPECT_EQ(zipw_test::le32(bytes, at + 18), e.compressed_size);
    EXPECT_EQ(zipw_test::le32(bytes, at + 22), e.size);
    // Level 6 output is exactly zlib's own deflate of the same bytes.
    const std::size_t data_at = at + 30 + added[i].name.size();
    EXPECT_EQ(bytes.substr(data_at, e.compressed_size), zipw_test::zlib_raw_deflate(added[i].data));
  }
  // The central headers carry the same time words.
  std::size_t central = bytes.find("PK\x01\x02");
  // The next search starts four bytes on, past the signature just found. The assertion comes
  // before the step, so the search never goes on from npos.
  for (std::size_t i = 0; i < added.size(); ++i, central = bytes.find("PK\x01\x02", central + 4)) {
    ASSERT_NE(central, std::string::npos);
    // The time words stand two bytes further on than in a local header, at 12 and 14, because a
    // central header begins with one more field, the version that made the entry.
    EXPECT_EQ(zipw_test::le16(bytes, central + 12), 0x0000);
    EXPECT_EQ(zipw_test::le16(bytes, central + 14), 0x0021);
  }
  // A small archive has no ZIP64 records at all.
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
}

TEST(ZipWriter, Zip64MemberCarriesItsSizesInExtraFields) {
  kelvo_test::TempDir dir;
  const std::string data = zipw_test::mixed(100000, 3);
  kz::MemorySink sink;
  kz::Writer writer(sink);
  ASSERT_TRUE(writer.add_bytes("plain", "x"));
  // ZIP64 is asked for by the option and not forced by size, so the large form can be checked with
  // only 100000 bytes.
  auto info = writer.add_bytes("large.bin", data, {.zip64 = true});
  ASSERT_TRUE(info);
  ASSERT_TRUE(writer.finish());
  const std::string& bytes = sink.bytes();

  const std::size_t at = static_cast<std::size_t>(info->local_header_offset);
  EXPECT_EQ(zipw_test::le16(bytes, at + 4), 45);  // version needed
  // Both 32-bit sizes hold the marker that sends a reader to the extra field.
  EXPECT_EQ(zipw_test::le32(bytes, at + 18), 0xFFFFFFFFu);
  EXPECT_EQ(zipw_test::le32(bytes, at + 22), 0xFFFFFFFFu);
  // Two bytes of id, two of length and two 8-byte sizes: 2 + 2 + 16 = 20.
  ASSERT_EQ(zipw_test::le16(bytes, at + 28), 20);  // extra length
  // 30 bytes of fixed header and the 9 of "large.bin".
  const std::size_t extra = at + 30 + 9;
  EXPECT_EQ(zipw_test::le16(bytes, extra), 0x0001);
  EXPECT_EQ(zipw_test::le16(bytes, extra + 2), 16);
  // In the extra field the plain size comes first and the compressed size second, the reverse of
  // their order in the fixed header.
  EXPECT_EQ(zipw_test::le64(bytes, extra + 4), data.size());
  EXPECT_EQ(zipw_test::le64(bytes, extra + 12), info->compressed_size);

  auto archive = zipw_test::open_archive(dir, bytes);
  ASSERT_EQ(archive.size(), 2u);
  const kz::Entry& e = **archive.entry(1);
  EXPECT_EQ(e.size, data.size());
  EXPECT_EQ(e.compressed_size, info->compressed_size);
  EXPECT_EQ(zipw_test::read_entry(archive, 1), data);
  EXPECT_EQ(zipw_test::read_entry(archive, 0), "x");
}

// A count of 0xFFFF is the ZIP64 marker in the end record, so it already takes the ZIP64 end
// records; one fewer does not.
TEST(ZipWriter, EntryCountsFromTheMarkerOnUseZip64EndRecords) {
  kelvo_test::TempDir dir;
  for (const std::size_t count : {std::size_t{0xFFFE}, std::size_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    kz::MemorySink sink;
    kz::Writer writer(sink);
    for (std::size_t i = 0; i < count; ++i) {
      // The index in each name keeps the names apart, since a repeated name is refused. One member
      // in a thousand holds its own number, so member 1000 can be checked by content while the
      // rest stay empty and quick.
      ASSERT_TRUE(writer.add_bytes("m/" + std::to_string(i), i % 1000 == 0 ? std::to_string(i) : std::string()));
    }
    ASSERT_TRUE(writer.finish());
    const std::string& bytes = sink.bytes();
    // The end record is 22 bytes long when there is no archive comment, so it starts exactly that
    // far from the end.
    const std::size_t end = bytes.size() - 22;
    ASSERT_EQ(zipw_test::le32(bytes, end), 0x06054b50u);
    const bool zip64 = count >= 0xFFFF;
    EXPECT_EQ(zipw_test::le16(bytes, end + 10), zip64 ? 0xFFFF : count);
    if (zip64) {
      // The ZIP64 locator takes the 20 bytes right before the end record. At 8 it holds the
      // position of the ZIP64 end record, whose field at 32 is the true total that the 16-bit
      // field can't express.
      ASSERT_EQ(zipw_test::le32(bytes, end - 20), 0x07064b50u);
      const std::uint64_t record = zipw_test::le64(bytes, end - 20 + 8);
      ASSERT_EQ(zipw_test::le32(bytes, static_cast<std::size_t>(record)), 0x06064b50u);
      EXPECT_EQ(zipw_test::le64(bytes, static_cast<std::size_t>(record) + 32), count);
    } else {
      EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
    }
    auto archive = zipw_test::open_archive(dir, bytes);
    ASSERT_EQ(archive.size(), count);
    EXPECT_EQ((*archive.entry(count - 1))->raw_name, "m/" + std::to_string(count - 1));
    EXPECT_EQ(zipw_test::read_entry(archive, 1000), "1000");
  }
}

TEST(ZipWriter, RefusedNamesLeaveTheArchiveUsable) {
  kelvo_test::TempDir dir;
  kz::MemorySink sink;
  kz::Writer writer(sink);
  ASSERT_TRUE(writer.add_bytes("a.txt", "first"));
  struct Case {
    std::string name, message;
  };
  // The name length is a 16-bit field, so 65536 bytes is one too many. C3 must be followed by a
  // byte from 80 to BF, and "(" is 28. ED A0 80 would encode U+D800, a surrogate, which UTF-8 does
  // not allow.
  const std::vector<Case> cases = {
      {"", "A member needs a name"},
      {"a.txt", "The archive already holds a member a.txt"},
      {std::string(65536, 'n'), "The member name is longer than 65535 bytes"},
      {"bad\xC3(", "A member name is not valid UTF-8"},
      {"surrogate\xED\xA0\x80", "A member name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto started = writer.start_member(c.name);
    // Cut to 20 bytes so that a failure doesn't print the name of 65536.
    ASSERT_FALSE(started) << c.name.substr(0, 20);
    EXPECT_EQ(started.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(started.error().message, c.message);
  }
  // The longest name the format holds is taken.
  ASSERT_TRUE(writer.add_bytes(std::string(65535, 'n'), "long"));
  ASSERT_TRUE(writer.add_bytes("b.txt", "second"));
  ASSERT_TRUE(writer.finish());
  auto archive = zipw_test::open_archive(dir, sink.bytes());
  ASSERT_EQ(archive.size(), 3u);
  EXPECT_EQ(zipw_test::read_entry(archive, 0), "first");
  EXPECT_EQ(zipw_test::read_entry(archive, 2), "second");
}

TEST(ZipWriter, CallsOutOfOrderAndOutputFailuresSpendTheWriter) {
  {
    kz::MemorySink sink;
    kz::Writer writer(sink);
    // A refused name leaves the writer usable, but a write with no member open does not: the add
    // and the finish that follow must both fail.
    auto wrote = writer.write("no member");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message, "No member is open for writing");
    EXPECT_FALSE(writer.add_bytes("late", "x"));
    EXPECT_FALSE(writer.finish());
  }
  {
    kz::MemorySink sink;
    kz::Writer writer(sink);
    ASSERT_TRUE(writer.add_bytes("a", "x"));
    ASSERT_TRUE(writer.finish());
    auto again = writer.start_member("b");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The archive is already finished");
  }
  // The output fails in the middle of a member's data and, separately, in the central directory.
  const std::string noise = zipw_test::mixed(2 * 1024 * 1024, 9);
  kz::MemorySink whole;
  kz::Writer whole_writer(whole);
  ASSERT_TRUE(whole_writer.add_bytes("noise", noise));
  ASSERT_TRUE(whole_writer.finish());
  // The noise blocks alone come to about 1 MiB, so 300000 runs out within the data. Ten bytes
  // short of the whole leaves room for the data, and since the end record takes 22, the failure
  // comes while finishing.
  for (const std::size_t budget : {std::size_t{300000}, whole.bytes().size() - 10}) {
    SCOPED_TRACE(budget);
    zipw_test::FailingSink sink(budget);
    kz::Writer writer(sink);
    auto first = writer.add_bytes("noise", noise);
    std::optional<kelvo_base::KelvoError> failure;
    if (!first) {
      failure = first.error();
    } else if (auto finished = writer.finish(); !finished) {
      failure = finished.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Cannot write the archive: disk full");
    // One byte of data could well fit the budget that is left, so the same message here has to
    // come from the writer's memory of its first failure.
    auto later = writer.add_bytes("more", "x");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "Cannot write the archive: disk full");
  }
}

TEST(ZipWriter, CancelledCopyStopsTheArchive) {
  kz::MemorySink sink;
  kz::Writer writer(sink);
  zipw_test::PieceReader reader(zipw_test::mixed(100, 1));
  kelvo_base::CancelToken cancel;
  // Cancelled before the copy begins, so the outcome doesn't depend on timing. The member was left
  // incomplete, and so finish must fail rather than close the archive around it.
  cancel.cancel();
  auto copied = writer.add_from("f", reader, {}, cancel);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(writer.finish());
}

}  // namespace
