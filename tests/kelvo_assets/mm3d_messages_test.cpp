/*
 * Checks the reader and the codec for GMSG message archives against bytes that a separate fixture
 * writer builds. The archive tests describe a file as a spec, let the writer turn it into bytes,
 * and then expect either a map of borrowed message spans or one exact error. The codec tests take
 * single messages and go both ways between bytes and tokens, where a token is a run of text or a
 * control with its arguments. Damaged input is built by changing one thing in a good spec or
 * message, so each expected error points at one rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "gmsg_test_support.hpp"

namespace gmsg_codec_test {

using namespace gmsg_test;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::ErrorKind;

// Offset, size and the reserved fields keep their defaults here; tests that need a particular
// layout or a damaged record set those fields afterwards.
gx::Entry entry(std::uint16_t id, gx::Bytes allocation, std::uint32_t metadata = 0) {
  gx::Entry e;
  e.id = id;
  e.metadata = metadata;
  e.allocation = std::move(allocation);
  return e;
}

TEST(GmsgArchive, ReadsMessagesWithTheirMetadataInIdOrder) {
  gx::Archive spec;
  spec.mask = 64;
  spec.gap = 3;
  spec.trailing = 5;
  spec.entries = {entry(0x0003, gx::text_message("one"), 0xC0000000u), entry(0x003e, gx::text_message("two"), 7),
                  entry(0xffff, gx::text_message("three"), 0x3FF)};
  // Values in the reserved fields, like the gap and the trailing bytes above, must not make the
  // reader refuse the archive.
  spec.entries[1].reserved_a = 0xBEEF;
  spec.entries[1].reserved_b = 0xDEADBEEF;
  const gx::Bytes bytes = gx::build(spec);
  const auto messages = mm::archive(bytes, 64);
  ASSERT_TRUE(messages) << messages.error().message;
  ASSERT_EQ(messages->size(), 3u);
  std::vector<std::uint16_t> ids;
  // Walking the result itself, instead of looking ids up, is what shows the order.
  for (const auto& [id, message] : *messages) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x0003, 0x003e, 0xffff}));
  EXPECT_EQ(messages->at(0x0003).metadata, 0xC0000000u);
  EXPECT_EQ(messages->at(0x003e).metadata, 7u);
  // Messages borrow the archive's bytes: no copy.
  const auto& two = messages->at(0x003e).bytes;
  // Because the spans point into bytes, that vector has to outlive messages and must not be
  // resized while they are in use.
  EXPECT_GE(two.data(), bytes.data());
  EXPECT_EQ(gx::Bytes(two.begin(), two.end()), gx::text_message("two"));
}

TEST(GmsgArchive, SingleMessageDirectlyAfterItsTableWithPadding) {
  gx::Bytes allocation = gx::text_message("Hi");
  // The padding belongs to the allocation, so the span handed out includes the ten zeros, and it
  // is decode that ignores them by stopping at the terminator.
  allocation.resize(allocation.size() + 10, 0);
  gx::Archive spec;
  spec.entries = {entry(1, allocation)};
  const gx::Bytes bytes = gx::build(spec);
  const auto messages = mm::archive(bytes, 16);
  ASSERT_TRUE(messages) << messages.error().message;
  // The first byte after the table is 16 bytes of header plus one 20-byte record, so 36.
  EXPECT_EQ(messages->at(1).bytes.data() - bytes.data(), 36);
  EXPECT_EQ(messages->at(1).bytes.size(), allocation.size());
  EXPECT_EQ(mm::decode(messages->at(1).bytes), (mm::Tokens{T("Hi"), C(0)}));
}

TEST(GmsgArchive, SizeLimitIsSixteenMebibytes) {
  gx::Archive spec;
  spec.entries = {entry(1, gx::text_message("x"))};
  // The size without trailing bytes is measured first, so that the second build can be filled up
  // to exactly the limit.
  const std::size_t base = gx::build(spec).size();
  spec.trailing = mm::kMaxArchiveBytes - base;
  gx::Bytes bytes = gx::build(spec);
  ASSERT_EQ(bytes.size(), mm::kMaxArchiveBytes);
  EXPECT_TRUE(mm::archive(bytes, 16));
  // One byte over the limit gets the same error as a wrong magic, although the header itself is
  // still good.
  bytes.push_back(0);
  EXPECT_TRUE(fails_plainly(mm::archive(bytes, 16), ErrorKind::InvalidInput, messages_error("invalid GMSG language/header")));
}

TEST(GmsgArchive, AcceptsTwentyThousandMessagesAndNoMore) {
  gx::Archive spec;
  // The loop index doubles as the id, which keeps the ids strictly ascending as the table
  // requires. Each allocation is only a bare terminator of four bytes.
  for (std::uint32_t i = 0; i < mm::kMaxMessages; ++i) spec.entries.push_back(entry(static_cast<std::uint16_t>(i), {0x7F, 0, 0, 0}));
  gx::Bytes bytes = gx::build(spec);
  const auto messages = mm::archive(bytes, 16);
  ASSERT_TRUE(messages) << messages.error().message;
  EXPECT_EQ(messages->size(), mm::kMaxMessages);
  // Only the count in the header changes. The message data behind the table leaves room for one
  // more 20-byte record, so it has to be the limit on the count that refuses, not the end of the
  // file.
  spec.count = mm::kMaxMessages + 1;
  EXPECT_TRUE(fails_plainly(mm::archive(gx::build(spec), 16), ErrorKind::InvalidInput, messages_error("invalid table")));
}

TEST(GmsgArchive, RefusesDamagedArchives) {
  const gx::Bytes message = gx::text_message("ok");
  gx::Archive two;
  two.entries = {entry(1, message), entry(2, message)};
  const gx::Bytes good = gx::build(two);
  // Two records of 20 bytes after the 16-byte header end at 56, which is where the first message
  // lies.
  const std::size_t table_end = 16 + 20 * 2;

  struct Case {
    std::string name;
    gx::Bytes bytes;
    // This is the mask the caller asks for; it differs from the one in the file only in the "other
    // language" case.
    std::uint32_t expected_mask;
    std::string error;
  };
  std::vector<Case> cases;
  // The spec is copied for each case, so damage done for one case never carries over into the
  // next.
  auto with = [&](auto change) {
    gx::Archive spec = two;
    change(spec);
    return gx::build(spec);
  };
  // Seven bytes cannot hold the eight-byte magic, so this is a header error. The prefixes below
  // contain the whole magic and fail later, when a u32 of the header cannot be read in full.
  cases.push_back({"seven bytes", gx::Bytes(good.begin(), good.begin() + 7), 16, "invalid GMSG language/header"});
  for (std::size_t n : {8u, 12u, 15u})
    cases.push_back({"magic and " + std::to_string(n) + " bytes", gx::Bytes(good.begin(), good.begin() + n), 16, "truncated u32"});
  // Flipping one bit in each position in turn shows that all eight bytes of the magic are
  // compared.
  for (std::size_t i = 0; i < 8; ++i) {
    gx::Bytes bad = good;
    bad[i] ^= 0x01;
    cases.push_back({"magic byte " + std::to_string(i), bad, 16, "invalid GMSG language/header"});
  }
  cases.push_back({"other language", good, 32, "invalid GMSG language/header"});
  // File and caller agree on the mask here, so the refusal can only come from the mask value
  // itself.
  for (std::uint32_t mask : {0u, 3u, 16384u})
    cases.push_back({"mask " + std::to_string(mask) + " in file and expected", with([&](gx::Archive& a) { a.mask = mask; }), mask,
                     "invalid GMSG language/header"});
  cases.push_back({"count 0", with([](gx::Archive& a) { a.count = 0; }), 16, "invalid table"});
  // Three records would need 16 + 60 = 76 bytes, more than the file has with its two short
  // messages.
  cases.push_back({"table beyond the data", with([](gx::Archive& a) { a.count = 3; }), 16, "invalid table"});
  {
    gx::Archive one;
    one.entries = {entry(1, message)};
    const gx::Bytes full = gx::build(one);
    // Thirty bytes are the header and 14 of the 20 bytes of the only record.
    cases.push_back({"ends inside the table", gx::Bytes(full.begin(), full.begin() + 30), 16, "invalid table"});
  }
  // Ids must rise strictly: 1 then 1 is refused here, and 3 then 2 in the next case.
  cases.push_back({"equal ids", with([](gx::Archive& a) { a.entries[1].id = 1; }), 16, "invalid record"});
  cases.push_back({"descending ids", with([](gx::Archive& a) { a.entries[0].id = 3; }), 16, "invalid record"});
  cases.push_back({"odd offset after the table",
                   with([&](gx::Archive& a) { a.entries[0].offset = static_cast<std::uint32_t>(table_end + 1); }), 16,
                   "invalid record"});
  // Offset 20 is even but lies inside the table, which covers the bytes from 16 to 56.
  cases.push_back({"offset into the table", with([](gx::Archive& a) { a.entries[1].offset = 20; }), 16, "invalid record"});
  cases.push_back({"size 0", with([](gx::Archive& a) { a.entries[1].size = 0; }), 16, "invalid record"});
  // The second message ends where the file ends, so one more byte in its size already runs past
  // it.
  cases.push_back({"allocation beyond the end",
                   with([&](gx::Archive& a) { a.entries[1].size = static_cast<std::uint32_t>(message.size() + 1); }), 16,
                   "allocation outside archive"});
  // The offset is even, so it passes the parity rule. Adding a size of 2 or more would wrap to a
  // small number in 32 bits, and the record must be refused all the same.
  cases.push_back({"offset far beyond the end", with([](gx::Archive& a) { a.entries[1].offset = 0xFFFFFFFE; }), 16,
                   "allocation outside archive"});
  cases.push_back({"same offset", with([&](gx::Archive& a) { a.entries[1].offset = static_cast<std::uint32_t>(table_end); }),
                   16, "overlapping messages"});
  // Now the first record moves onto the second one's place, so the overlap has to be found
  // whichever of the two was moved.
  cases.push_back({"same offset, table order reversed",
                   with([&](gx::Archive& a) { a.entries[0].offset = static_cast<std::uint32_t>(table_end + message.size()); }),
                   16, "overlapping messages"});
  // The first message reaches one byte into the second, the smallest overlap there can be.
  cases.push_back({"one byte shared",
                   with([&](gx::Archive& a) { a.entries[0].size = static_cast<std::uint32_t>(message.size() + 1); }), 16,
                   "overlapping messages"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_plainly(mm::archive(c.bytes, c.expected_mask), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

TEST(GmsgArchive, AllocationsMayTouchOutOfTableOrder) {
  gx::Archive spec;
  spec.entries = {entry(1, gx::text_message("ab")), entry(2, gx::text_message("cd"))};
  // Out of table order, touching: the second message's allocation ends where the first's begins.
  const std::uint32_t table_end = 16 + 40;
  // The second message starts at 56 and the first one right behind it. An overlap check that
  // compared neighbours in table order would refuse this, and so would one that counted an end
  // equal to the next start as shared.
  spec.entries[1].offset = table_end;
  spec.entries[0].offset = table_end + static_cast<std::uint32_t>(spec.entries[1].allocation.size());
  gx::Bytes bytes = gx::build(spec);
  EXPECT_TRUE(mm::archive(bytes, 16));
}

TEST(GmsgCodec, ByteForms) {
  struct Case {
    std::string name;
    mm::Tokens tokens;
    mm::Bytes bytes;  // exactly the encoding
  };
  // Codes sit at even positions and extended arguments at multiples of four. After "AB" the escape
  // is at 2, a zero fills 3, the code is at 4 and two zeros move the arguments from 6 to 8; after
  // "A" the escape is at 1, the code at 2 and the arguments follow at 4 with no filling. A plural
  // that ends odd gets one zero, which is not part of the token's arguments. A zero byte within
  // text does not end the message; only control 0 does.
  const std::vector<Case> cases = {
      {"text and terminator", {T("Hi"), C(0)}, {0x48, 0x69, 0x7F, 0x00, 0x00, 0x00}},
      {"extended after one byte", {T("A"), C(0x32, {1, 2, 3, 4}), C(0)},
       {0x41, 0x7F, 0x32, 0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x00, 0x00, 0x00}},
      {"extended after two bytes", {T("AB"), C(0x32, {1, 2, 3, 4}), C(0)},
       {0x41, 0x42, 0x7F, 0x00, 0x32, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x00, 0x00, 0x00}},
      {"extended first", {C(0x32, {1, 2, 3, 4}), C(0)},
       {0x7F, 0x00, 0x32, 0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x00, 0x00, 0x00}},
      {"extended with the escape at an odd position", {T("ABC"), C(0x32, {1, 2, 3, 4}), C(0)},
       {0x41, 0x42, 0x43, 0x7F, 0x32, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0x00, 0x00, 0x00}},
      {"plural ending even", {C(0x20, {1, 0, 'a', 0, 'b', 0}), C(0)},
       {0x7F, 0x00, 0x20, 0x00, 0x01, 0x00, 0x61, 0x00, 0x62, 0x00, 0x7F, 0x00, 0x00, 0x00}},
      {"plural ending odd", {C(0x20, {1, 0, 'a', 0, 'b', 'c', 0}), C(0)},
       {0x7F, 0x00, 0x20, 0x00, 0x01, 0x00, 0x61, 0x00, 0x62, 0x63, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00}},
      {"escape at position 1", {T("A"), C(0x25, {2, 0}), C(0)},
       {0x41, 0x7F, 0x25, 0x00, 0x02, 0x00, 0x7F, 0x00, 0x00, 0x00}},
      {"text with U+0000", {T(std::string("a\0b", 3)), C(0)}, {0x61, 0x00, 0x62, 0x7F, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding is compared byte for byte, so filling zeros count too, and decoding must give back
    // the same tokens without them.
    EXPECT_EQ(mm::encode(c.tokens), c.bytes);
    const auto decoded = mm::decode(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.tokens);
  }
}

TEST(GmsgCodec, DecodeStopsAtTheTerminator) {
  // The escape at 1 is followed by code 0 at 2, which ends the message. The rest would be
  // malformed if it were read, since its last escape has no complete code.
  const mm::Bytes bytes = {0x48, 0x7F, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0x03};
  EXPECT_EQ(mm::decode(bytes), (mm::Tokens{T("H"), C(0)}));
}

TEST(GmsgCodec, RefusesMalformedMessages) {
  struct Case {
    std::string name;
    mm::Bytes bytes;
    std::string error;
  };
  // Text that runs to the end without an escape is "unterminated message", while data that ends
  // between two elements is "missing terminator". Codes are little endian and are printed in hex
  // with at least two digits, so the bytes 00 01 give "100" and 03 00 gives "03".
  const std::vector<Case> cases = {
      {"empty", {}, "missing terminator"},
      {"text without escape", {'a', 'b'}, "unterminated message"},
      {"text then control without terminator", {'a', 0x7F, 0x01, 0x00}, "missing terminator"},
      {"bad UTF-8", {0xC3, 0x28, 0x7F, 0x00, 0x00, 0x00}, "invalid UTF8"},
      {"surrogate", {0xED, 0xA0, 0x80, 0x7F, 0x00, 0x00}, "invalid UTF8"},
      {"escape at 0 without zero", {0x7F, 0x01, 0x00, 0x00}, "control alignment"},
      {"escape at the end", {'a', 'b', 0x7F}, "control alignment"},
      {"code cut off", {'a', 0x7F, 0x00}, "truncated u16"},
      {"extended without zeros", {'a', 'b', 0x7F, 0x00, 0x32, 0x00, 0x01, 0x00, 1, 2, 3, 4}, "extended alignment"},
      {"extended cut before zeros", {'a', 'b', 0x7F, 0x00, 0x32, 0x00, 0x00}, "extended alignment"},
      {"extended arguments cut", {0x7F, 0x00, 0x32, 0x00, 1, 2, 3}, "truncated control"},
      {"icon arguments cut", {0x7F, 0x00, 0x25, 0x00, 1}, "truncated control"},
      {"plural value cut", {0x7F, 0x00, 0x20, 0x00, 1}, "truncated u16"},
      {"plural first form open", {0x7F, 0x00, 0x20, 0x00, 1, 0, 'a', 'b'}, "plural terminator"},
      {"plural second form open", {0x7F, 0x00, 0x20, 0x00, 1, 0, 'a', 0, 'b'}, "plural terminator"},
      {"plural alignment missing", {0x7F, 0x00, 0x20, 0x00, 1, 0, 'a', 0, 'b', 'c', 0}, "plural alignment"},
      {"plural alignment not zero", {0x7F, 0x00, 0x20, 0x00, 1, 0, 'a', 0, 'b', 'c', 0, 5, 0x7F, 0, 0, 0},
       "plural alignment"},
      {"code 03", {0x7F, 0x00, 0x03, 0x00}, "unsupported control 03"},
      {"code 3b", {0x7F, 0x00, 0x3B, 0x00}, "unsupported control 3b"},
      {"code 100", {0x7F, 0x00, 0x00, 0x01}, "unsupported control 100"},
      {"code ffff", {0x7F, 0x00, 0xFF, 0xFF}, "unsupported control ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_plainly(mm::decode(c.bytes), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

TEST(GmsgCodec, RandomMessagesRoundTrip) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    // The arguments run from 0 to 96 and over 0, 2 and 4, so the seeds cover many combinations;
    // the trace names the seed of a failing round.
    const gx::RandomMessage message = gx::random_message(seed, seed % 97, seed % 3 * 2);
    const auto tokens = mm::decode(message.bytes);
    ASSERT_TRUE(tokens) << tokens.error().message;
    // The independent writer's elements, token for token.
    ASSERT_EQ(tokens->size(), message.elements.size());
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      const gx::Element& e = message.elements[i];
      EXPECT_EQ((*tokens)[i], e.control ? C(e.code, e.arguments) : T(e.text));
    }
    const mm::Bytes encoded = mm::encode(*tokens);
    // Only the encoded length is compared, because decode drops whatever follows the terminator
    // and encode cannot bring it back.
    EXPECT_EQ(encoded, mm::Bytes(message.bytes.begin(), message.bytes.begin() + static_cast<std::ptrdiff_t>(encoded.size())));
    EXPECT_EQ(mm::decode(encoded), *tokens);
  }
}

TEST(GmsgCodec, AdjacentTextTokensDoNotSurviveTheRoundTrip) {
  // Nothing in the bytes marks where one text token ends and the next begins, so decode returns
  // the whole run up to the escape as one token.
  const mm::Tokens tokens = {T("a"), T("b"), C(0)};
  const mm::Bytes bytes = mm::encode(tokens);
  EXPECT_EQ(bytes, (mm::Bytes{'a', 'b', 0x7F, 0x00, 0x00, 0x00}));
  EXPECT_EQ(mm::decode(bytes), (mm::Tokens{T("ab"), C(0)}));
}

TEST(GmsgCodec, LittleEndianFields) {
  const mm::Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  // Position 3 is the last at which a word fits into five bytes, and position 1 the last for a
  // dword.
  EXPECT_EQ(mm::word(bytes, 3), 0x0504);
  EXPECT_EQ(mm::dword(bytes, 1), 0x05040302u);
  EXPECT_TRUE(fails_plainly(mm::word(bytes, 4), ErrorKind::InvalidInput, messages_error("truncated u16")));
  EXPECT_TRUE(fails_plainly(mm::dword(bytes, 2), ErrorKind::InvalidInput, messages_error("truncated u32")));
  // The position lies beyond the end, where an unsigned "size minus position" would wrap to a huge
  // number and let the read through.
  EXPECT_TRUE(fails_plainly(mm::word(bytes, 9), ErrorKind::InvalidInput, messages_error("truncated u16")));
}

TEST(GmsgCodec, MessageIds) {
  // Ids are hex with at most one plus sign. Leading zeros do not count against a length, since six
  // digits are accepted here.
  for (const char* text : {"003e", "3E", "+3e", "00003e", "+0003E"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mm::message_id(json(std::string(R"({"id": ")") + text + "\"}")), 0x3E);
  }
  EXPECT_EQ(mm::message_id(json(R"({"id": "ffff"})")), 0xFFFF);
  // "10000" is 65536, one more than a 16-bit id can hold. Signs other than a single plus, spaces
  // and a 0x prefix are refused as well.
  for (const char* text : {"", "+", "-1", "10000", "3g", " 3e", "0x3e", "++3"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fails_plainly(mm::message_id(json(std::string(R"({"id": ")") + text + "\"}")), ErrorKind::InvalidInput,
                              messages_error("message id")));
  }
  // The number 62 equals 0x3E but is still refused, as an id has to be a string. A missing key and
  // a rule that is not an object give the same error.
  for (const char* rule : {R"({"id": 62})", R"({})", R"({"id": null})", R"(["003e"])"}) {
    SCOPED_TRACE(rule);
    EXPECT_TRUE(fails_plainly(mm::message_id(json(rule)), ErrorKind::InvalidInput, messages_error("expected string")));
  }
}

}  // namespace gmsg_codec_test
