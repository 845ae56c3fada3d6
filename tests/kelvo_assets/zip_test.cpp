/*
 * Checks a writer of ZIP archives with uncompressed members against the format's byte layout.
 * Members go in through add, in order, and finish, called on an rvalue, gives the whole archive,
 * whose fields are then read back with le16 and le32 at fixed offsets. Limits are tested through
 * add_limit_fault with bare numbers, so sizes of 4 GiB need no memory, and through add, which
 * throws std::logic_error when one is broken.
 */
#include "kelvo_assets/zip.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_assets/le_fields.hpp"

namespace {

namespace zip = kelvo_assets::zip;
using Bytes = std::vector<std::uint8_t>;
using kelvo_assets::le16;
using kelvo_assets::le32;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StoredZip, EmptyArchiveIsTheEndRecordAlone) {
  const Bytes got = zip::StoredZip().finish();
  // The signature and 18 zero bytes: no members, a directory of size 0 at offset 0, no comment.
  const Bytes want = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(got, want);
}

TEST(StoredZip, Crc32IsTheZipChecksum) {
  EXPECT_EQ(zip::crc32(text_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(zip::crc32({}), 0u);
  EXPECT_EQ(zip::crc32(text_bytes("a")), 0xE8B7BE43u);
}

// Walks the archive from its end record the way a reader does and checks every field that
// the writer fixes, whatever the member.
TEST(StoredZip, HeadersPointAtEachOtherAndCarryFixedFields) {
  // 70,000 does not fit in 16 bits, so a size or offset cut to that width shows.
  const std::string big(70000, 'x');
  const struct {
    std::string name;
    std::string data;
  } members[] = {{"coverage/a.qbf", "QBF1 data"}, {"empty", ""}, {"native/b.qbf", big}, {"manifest.json", "{}"}};
  zip::StoredZip writer;
  for (const auto& m : members) writer.add(m.name, m.data);
  const Bytes z = std::move(writer).finish();

  ASSERT_GE(z.size(), 22u);
  // The end record is exactly the last 22 bytes because the archive has no comment, which the
  // check at e + 20 confirms.
  const std::size_t end = z.size() - 22;
  const std::uint8_t* e = z.data() + end;
  ASSERT_EQ(le32(e), 0x06054B50u);
  EXPECT_EQ(le16(e + 8), 4);
  EXPECT_EQ(le16(e + 10), 4);
  EXPECT_EQ(le16(e + 20), 0);
  const std::uint32_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
  EXPECT_EQ(std::size_t{cd_offset} + cd_size, end);

  std::size_t c = cd_offset;
  // c walks the directory while expected_local adds up the local headers and data, so the stored
  // offsets are checked against a separate count.
  std::size_t expected_local = 0;
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    const std::uint8_t* h = z.data() + c;
    ASSERT_EQ(le32(h), 0x02014B50u);
    EXPECT_EQ(h[4], 20);  // specification version
    EXPECT_EQ(h[5], 0);   // host system
    EXPECT_EQ(le16(h + 6), 20);
    EXPECT_EQ(le16(h + 8), 0);
    EXPECT_EQ(le16(h + 10), 0);
    EXPECT_EQ(le16(h + 12), 0);
    // A DOS date with year 0, month 1 and day 1, that is 1 January 1980. With the time at 0 the
    // archive does not depend on the clock.
    EXPECT_EQ(le16(h + 14), 0x0021);
    const Bytes data = text_bytes(m.data);
    EXPECT_EQ(le32(h + 16), zip::crc32(data));
    EXPECT_EQ(le32(h + 20), data.size());
    EXPECT_EQ(le32(h + 24), data.size());
    EXPECT_EQ(le16(h + 28), m.name.size());
    for (int off : {30, 32, 34, 36}) EXPECT_EQ(le16(h + off), 0) << off;
    // The upper half, 0x0180, is octal 600: read and write for the owner in Unix mode bits.
    EXPECT_EQ(le32(h + 38), 0x01800000u);
    EXPECT_EQ(std::string(h + 46, h + 46 + m.name.size()), m.name);
    // The local header sits right after the previous member's data.
    const std::uint32_t local = le32(h + 42);
    EXPECT_EQ(local, expected_local);
    const std::uint8_t* l = z.data() + local;
    ASSERT_EQ(le32(l), 0x04034B50u);
    EXPECT_EQ(le16(l + 4), 20);
    EXPECT_EQ(le16(l + 6), 0);
    EXPECT_EQ(le16(l + 8), 0);
    EXPECT_EQ(le16(l + 10), 0);
    EXPECT_EQ(le16(l + 12), 0x0021);
    EXPECT_EQ(le32(l + 14), le32(h + 16));
    EXPECT_EQ(le32(l + 18), data.size());
    EXPECT_EQ(le32(l + 22), data.size());
    EXPECT_EQ(le16(l + 26), m.name.size());
    EXPECT_EQ(le16(l + 28), 0);
    EXPECT_EQ(std::string(l + 30, l + 30 + m.name.size()), m.name);
    EXPECT_EQ(std::string(l + 30 + m.name.size(), l + 30 + m.name.size() + data.size()), m.data);
    // The first member gives 0 + 30 + 14 + 9 = 53, where the second local header starts; the empty
    // member adds 30 + 5 and makes it 88.
    expected_local = local + 30 + m.name.size() + data.size();
    c += 46 + m.name.size();
  }
  EXPECT_EQ(expected_local, cd_offset);
  EXPECT_EQ(c, end);
}

TEST(StoredZip, SameMembersGiveIdenticalArchives) {
  auto build = [] {
    zip::StoredZip w;
    w.add("b", "second");
    w.add("a", std::string_view{});
    w.add("dir/c.bin", std::string(1000, '\0'));
    return std::move(w).finish();
  };
  EXPECT_EQ(build(), build());
}

TEST(StoredZip, LimitsAreRefusedWithTheirTexts) {
  const std::uint64_t k4g = 0x100000000ull;
  // Where several limits break, the name's characters are reported first, then the member's size,
  // then the archive's. The count is the one before the add, so 65534 is accepted and 65535
  // refused.
  const struct {
    std::string name;
    std::uint64_t data, archive;
    std::size_t members;
    const char* fault;  // nullptr: accepted
  } cases[] = {
      {"plain/name.qbf", 0, 0, 0, nullptr},
      {"~\x7f", 0, 0, 0, nullptr},
      {"caf\xc3\xa9", 0, 0, 0, "stored ZIP member names are ASCII"},
      {"\x80", k4g, k4g, 70000, "stored ZIP member names are ASCII"},
      {"m", k4g - 1, 0, 0, nullptr},
      {"m", k4g, 0, 0, "member below 4 GiB"},
      {"m", k4g, k4g, 0, "member below 4 GiB"},
      {"m", 0, k4g - 1, 0, nullptr},
      {"m", 0, k4g, 0, "archive below 4 GiB"},
      {std::string(65535, 'n'), 0, 0, 0, nullptr},
      {std::string(65536, 'n'), 0, 0, 0, "stored ZIP member names are at most 65,535 bytes"},
      {"m", 0, 0, 65534, nullptr},
      {"m", 0, 0, 65535, "stored ZIP archives hold at most 65,535 members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name.substr(0, 20) << " data " << c.data << " archive " << c.archive);
    const auto fault = zip::add_limit_fault(c.name, c.data, c.archive, c.members);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
      EXPECT_EQ(fault, std::optional<std::string>(c.fault));
    }
  }
}

TEST(StoredZip, AddStopsOnABrokenLimitAndWritesNothing) {
  zip::StoredZip w;
  w.add("ok", "1");
  try {
    w.add("na\xefve", "2");
    FAIL() << "a name outside ASCII was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "stored ZIP member names are ASCII");
  }
  // A writer that never saw the refused name gives the expected bytes, so w must keep nothing of
  // it and stay usable.
  zip::StoredZip one;
  one.add("ok", "1");
  EXPECT_EQ(std::move(w).finish(), std::move(one).finish());
}

TEST(StoredZip, TheMemberCountFitsItsField) {
  zip::StoredZip w;
  // Repeated names are accepted, so one name serves for every member.
  for (int i = 0; i < 65535; ++i) w.add("m", std::string_view{});
  EXPECT_THROW(w.add("m", std::string_view{}), std::logic_error);
  const Bytes z = std::move(w).finish();
  EXPECT_EQ(le16(z.data() + z.size() - 22 + 10), 65535);
}

}  // namespace
