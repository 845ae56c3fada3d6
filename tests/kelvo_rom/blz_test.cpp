#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/blz_encoder.hpp"
#include "fixtures/procedural.hpp"
#include "kelvo_rom/blz.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_rom::blz::decompress_exefs_code;

void append_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A section of `prefix` raw bytes, then `stream` (given in the order the decoder reads it,
// from the top down) and an 8-byte footer whose region covers stream and footer.
Bytes section(const Bytes& prefix, const Bytes& stream, std::uint32_t extra) {
  Bytes b = prefix;
  b.insert(b.end(), stream.rbegin(), stream.rend());
  append_u32(b, static_cast<std::uint32_t>((stream.size() + 8) | (8u << 24)));
  append_u32(b, extra);
  return b;
}

Bytes footer_only(std::size_t body, std::uint32_t region, std::uint32_t footer, std::uint32_t extra) {
  Bytes b(body, 0xAB);
  append_u32(b, region | (footer << 24));
  append_u32(b, extra);
  return b;
}

struct FailCase {
  const char* name;
  Bytes input;
  const char* message;
};

TEST(BlzDecompress, MalformedSectionsAreRefusedWithTheirMessage) {
  const FailCase cases[] = {
      {"seven bytes", Bytes(7, 0), "compressed ExeFS .code is too small"},
      {"empty", Bytes(), "compressed ExeFS .code is too small"},
      {"output one byte above 512 MiB", footer_only(8, 16, 8, 0x20000000u - 16 + 1),
       "compressed ExeFS .code declares an invalid output size"},
      {"output claiming gigabytes", footer_only(8, 16, 8, 0xFFFFFFFFu),
       "compressed ExeFS .code declares an invalid output size"},
      {"footer length 7", footer_only(8, 16, 7, 0), "compressed ExeFS .code has an invalid footer"},
      {"footer length 0", footer_only(8, 16, 0, 0), "compressed ExeFS .code has an invalid footer"},
      {"region longer than the input", footer_only(8, 17, 8, 0), "compressed ExeFS .code has an invalid footer"},
      {"region shorter than the footer", footer_only(8, 9, 10, 0), "compressed ExeFS .code has an invalid footer"},
      {"footer longer than the input", footer_only(8, 16, 17, 0), "compressed ExeFS .code has an invalid footer"},
      // The first token is a back-reference, and nothing has been written above D yet.
      {"source at the output end", section(Bytes(4, 1), {0x80, 0x00, 0x00}, 0),
       "compressed ExeFS .code back-reference is out of range"},
      // The flag byte lies at position 1: only one byte remains below it.
      {"back-reference without two bytes", [] {
         Bytes b{0x00, 0x80};
         append_u32(b, 10 | (8u << 24));
         append_u32(b, 0);
         return b;
       }(),
       "compressed ExeFS .code back-reference is truncated"},
      // Three literals and an 18-byte copy leave D = 4; a copy of 5 does not fit.
      {"count larger than the room below D", section({}, {0x18, 1, 2, 3, 0xF0, 0x00, 0x20, 0x00}, 9),
       "compressed ExeFS .code output underflow"},
  };
  CancelToken cancel;
  for (const auto& c : cases) {
    auto r = decompress_exefs_code(c.input, cancel);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_FALSE(r.error().os_code.has_value()) << c.name;
    EXPECT_FALSE(r.error().reason.has_value()) << c.name;
  }
}

TEST(BlzDecompress, OutputOfExactly512MiBIsAccepted) {
  // Region equal to the footer: nothing to decode, the input followed by zeros.
  const Bytes input = footer_only(8, 8, 8, 0x20000000u - 16);
  auto r = decompress_exefs_code(input, CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 0x20000000u);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), r->begin()));
  EXPECT_EQ((*r)[16], 0);
  EXPECT_EQ(r->back(), 0);
}

TEST(BlzDecompress, NothingToDecodeGivesInputAndZeros) {
  const Bytes input = footer_only(5, 8, 8, 7);
  auto r = decompress_exefs_code(input, CancelToken());
  ASSERT_TRUE(r.has_value());
  Bytes expected = input;
  expected.resize(input.size() + 7, 0);
  EXPECT_EQ(*r, expected);
}

TEST(BlzDecompress, EightLiteralsLandAtTheTopInInputOrder) {
  // The stream ends above L's reach of D: the bytes between L and D keep the input.
  const Bytes literals{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  Bytes stream{0x00};
  stream.insert(stream.end(), literals.rbegin(), literals.rend());
  const Bytes input = section(Bytes{9, 9, 9}, stream, 0);
  auto r = decompress_exefs_code(input, CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), input.size());
  EXPECT_EQ(Bytes(r->end() - 8, r->end()), literals);
  EXPECT_EQ(Bytes(r->begin(), r->end() - 8), Bytes(input.begin(), input.end() - 8));
}

TEST(BlzDecompress, BackReferencesRepeatWhatWasJustWritten) {
  struct Case {
    std::uint8_t high;
    std::size_t copied;
  } cases[] = {{0x00, 3}, {0xF0, 18}};
  for (const auto& c : cases) {
    // Three literals a, b, c (written top down), then a copy with displacement 0.
    const Bytes input = section(Bytes(24, 0x77), {0x10, 'a', 'b', 'c', c.high, 0x00}, 0);
    auto r = decompress_exefs_code(input, CancelToken());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::size_t top = r->size();
    for (std::size_t k = 0; k < 3 + c.copied; ++k) {
      EXPECT_EQ((*r)[top - 1 - k], "abc"[k % 3]) << "count " << c.copied << " byte " << k;
    }
    const std::size_t below = top - 4 - c.copied;
    EXPECT_EQ((*r)[below], input[below]) << "nothing below the copy changes";
  }
}

TEST(BlzDecompress, BackReferenceBytesMayReachBelowTheRawLimit) {
  // L = 1: the copy's low byte is the raw byte at 0, which the format allows.
  Bytes b{0x00, 0x00, 'z', 'y', 'x', 0x10};
  append_u32(b, (5 + 8) | (8u << 24));
  append_u32(b, 0);
  auto r = decompress_exefs_code(b, CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::string(r->end() - 6, r->end()), "zyxzyx");
}

TEST(BlzDecompress, ACancelledTokenStopsTheFirstStep) {
  CancelToken cancel;
  cancel.cancel();
  auto r = decompress_exefs_code(section({}, {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 0), cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "The operation was cancelled");
}

// The encoder of the fixtures against the decoder, over code of every character and size.
TEST(BlzRoundTrip, EncoderOutputDecodesToTheOriginal) {
  using kelvo_fixtures::code_like_bytes;
  using kelvo_fixtures::random_bytes;
  using kelvo_fixtures::repetitive_bytes;
  struct Case {
    const char* name;
    Bytes plain;
    bool must_shrink;
  };
  auto noise_then_code = [] {
    Bytes b = random_bytes(200000, 3);
    Bytes tail = repetitive_bytes(300000, 4);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  std::vector<Case> cases;
  cases.push_back({"repetitive 16 bytes", repetitive_bytes(16, 1), false});
  cases.push_back({"random code 1000", code_like_bytes(1000, 2), true});
  cases.push_back({"random code 64 KiB", code_like_bytes(0x10000, 5), true});
  cases.push_back({"repetitive 1 MiB", repetitive_bytes(0x100000, 6), true});
  cases.push_back({"noise below repetitive code", noise_then_code(), true});
  cases.push_back({"noise 1 MiB", random_bytes(0x100000, 7), false});
  cases.push_back({"random code 16 MiB", code_like_bytes(0x1000000, 8), true});
  cases.push_back({"repetitive 16 MiB", repetitive_bytes(0x1000000, 9), true});
  for (const auto& c : cases) {
    auto packed = kelvo_fixtures::blz_compress(c.plain);
    if (!packed) {
      EXPECT_FALSE(c.must_shrink) << c.name << " was not compressed";
      continue;
    }
    EXPECT_LT(packed->size(), c.plain.size()) << c.name;
    auto r = decompress_exefs_code(*packed, CancelToken());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_TRUE(*r == c.plain) << c.name;
  }
}

}  // namespace
