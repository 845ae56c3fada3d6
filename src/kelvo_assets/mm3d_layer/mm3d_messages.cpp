// The GMSG archive reader and the token codec of one message.
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_assets/mm3d_layer/message_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace kelvo_assets::mm3d_messages {

using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// Turns a GMSG archive into a map of borrowed message spans, and a single message into tokens and
// back. archive proves the table and every allocation before handing out a span, so decode only
// has to distrust the bytes inside one message. decode and encode share one set of alignment
// rules, all measured from the start of the message, and a change to one must be made in the
// other. The JSON helpers at the end turn members of edit rules into checked values and report
// failures through the same bad text.
constexpr std::uint8_t kEscape = 0x7F;
constexpr std::uint8_t kGmsgMagic[8] = {'G', 'M', 'S', 'G', 0x01, 0x00, 0x00, 0x00};
// Exclusive upper limit for a language mask, so the highest accepted bit is bit 13 (0x2000).
constexpr std::uint32_t kMaskLimit = 1u << 14;

std::unexpected<KelvoError> gmsg_failure(std::string_view text) { return std::unexpected(bad(text)); }

// Argument bytes of a control with a fixed layout; -1 for the two codes laid out specially
// (0x20, 0x32) and -2 for codes outside the table.
int fixed_argument_length(std::uint16_t code) {
  // A code needs an entry here before decode accepts it, because without its length the walk could
  // not find where the next token starts. encode does not consult this table.
  switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x1E: case 0x27: case 0x28: case 0x2C: case 0x34: case 0x38:
      return 0;
    case 0x25: case 0x3A: case 0x26: case 0x29: case 0x2B: case 0x2F: case 0x31:
      return 2;
    case kPlural: case kExtended:
      return -1;
    default:
      return -2;
  }
}

// Lower-case hexadecimal with at least two digits: 0x5 gives "05" and 0x123 gives "123". Zero
// skips the digit loop and comes out of the padding as "00".
std::string hex_code_text(std::uint16_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  for (unsigned v = code; v != 0; v >>= 4) digits.insert(digits.begin(), kDigits[v & 15]);
  while (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

}  // namespace

KelvoError bad(std::string_view text) { return KelvoError::invalid("MM messages: " + std::string(text)); }

Result<std::uint16_t> word(ByteView bytes, std::size_t pos) {
  // Testing `pos` first keeps the subtraction from wrapping, and subtracting instead of adding 2
  // keeps a huge `pos` from wrapping past the check.
  if (pos > bytes.size() || bytes.size() - pos < 2) return gmsg_failure("truncated u16");
  return le16(bytes.data() + pos);
}

Result<std::uint32_t> dword(ByteView bytes, std::size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) return gmsg_failure("truncated u32");
  return le32(bytes.data() + pos);
}

Result<Archive> archive(ByteView data, std::uint32_t expected_mask) {
  if (data.size() > kMaxArchiveBytes || data.size() < sizeof kGmsgMagic ||
      std::memcmp(data.data(), kGmsgMagic, sizeof kGmsgMagic) != 0) {
    return gmsg_failure("invalid GMSG language/header");
  }
  const std::uint32_t mask = KELVO_TRY(dword(data, 12));
  // The bit count is taken of the caller's mask, so a mask with no bit or several bits fails even
  // when the archive holds the same value.
  if (mask != expected_mask || std::popcount(expected_mask) != 1 || expected_mask >= kMaskLimit)
    return gmsg_failure("invalid GMSG language/header");
  const std::uint32_t count = KELVO_TRY(dword(data, 8));
  // The sum is made in 64 bits because a hostile count times 20 would wrap in 32. Three entries,
  // for example, end the table at 16 + 60 = 76. Once this end is known to lie inside the data, the
  // loop reads entries without further bounds checks.
  const std::uint64_t table_end = kHeaderBytes + std::uint64_t{kEntryBytes} * count;
  if (count == 0 || count > kMaxMessages || table_end > data.size()) return gmsg_failure("invalid table");

  Archive messages;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> allocations;
  allocations.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = data.data() + kHeaderBytes + std::size_t{kEntryBytes} * i;
    const std::uint16_t id = le16(entry);
    const std::uint64_t offset = le32(entry + 12);
    const std::uint64_t size = le32(entry + 16);
    // Strictly rising ids rule out duplicates and make the end of the map the right insertion
    // hint. The test of `i` comes first because an empty map has no last element.
    if ((i != 0 && id <= messages.rbegin()->first) || offset < table_end || offset % 2 != 0 || size == 0)
      return gmsg_failure("invalid record");
    // Both values came from 32-bit fields, so their 64-bit sum cannot wrap.
    if (offset + size > data.size()) return gmsg_failure("allocation outside archive");
    allocations.emplace_back(offset, offset + size);
    messages.emplace_hint(messages.end(), id, Message{data.subspan(offset, size), le32(entry + 4)});
  }
  // Allocations may stand in another order than the ids, so they are sorted by start, after which
  // comparing neighbours is enough. [76, 90) followed by [88, 100) fails, while allocations that
  // merely touch pass. Two with the same start also fail, since no size is zero.
  std::sort(allocations.begin(), allocations.end());
  for (std::size_t i = 1; i < allocations.size(); ++i) {
    if (allocations[i - 1].second > allocations[i].first) return gmsg_failure("overlapping messages");
  }
  return messages;
}

namespace {

// Walks one message token by token, up to and including the terminator, and hands each token
// to `on_text` (the run's bytes) or `on_control` (code and argument bytes), both borrowed from
// the message. Run first to check the message and count its tokens, then again to build them,
// so that the token list is allocated once at its final size.
template <bool kCheck, typename OnText, typename OnControl>
kelvo_base::Status walk(ByteView message, OnText&& on_text, OnControl&& on_control) {
  std::size_t p = 0;
  const std::size_t n = message.size();
  while (p < n) {
    if (message[p] != kEscape) {
      const auto* start = message.data() + p;
      const void* escape = std::memchr(start, kEscape, n - p);
      // A text run has to be followed by an escape, because the terminator is itself a control.
      if (escape == nullptr) return gmsg_failure("unterminated message");
      const std::string_view run(reinterpret_cast<const char*>(start),
                                 static_cast<const std::uint8_t*>(escape) - start);
      if constexpr (kCheck) {
        if (kelvo_base::legacy_json::check_utf8(run)) return gmsg_failure("invalid UTF8");
      }
      on_text(run);
      p += run.size();
      continue;
    }
    ++p;
    // The code must start at an even offset, so a zero byte fills the gap when the escape stands
    // at an even one. With the escape at 0 the filler is byte 1 and the code bytes 2 and 3; with
    // the escape at 3 the code follows directly at 4.
    if (p % 2 == 1) {
      if (p >= n || message[p] != 0) return gmsg_failure("control alignment");
      ++p;
    }
    if (n - p < 2) return gmsg_failure("truncated u16");
    const std::uint16_t code = le16(message.data() + p);
    p += 2;
    std::size_t length = 0;
    const int fixed = fixed_argument_length(code);
    if (fixed >= 0) {
      length = static_cast<std::size_t>(fixed);
    } else if (code == kExtended) {
      // When the code ends at offset 4 the four argument bytes follow at once; anywhere else two
      // zero bytes stand between them. With the escape at 4, the filler is 5, the code 6 and 7,
      // the zeros 8 and 9, and the arguments 10 to 13. The zeros are not part of the arguments,
      // and encode writes them again by the same rule.
      if (p != 4) {
        if (n - p < 2 || message[p] != 0 || message[p + 1] != 0) return gmsg_failure("extended alignment");
        p += 2;
      }
      length = 4;
    } else if (code == kPlural) {
      // The arguments are a two-byte value and two zero-terminated forms. "rupee" and "rupees"
      // make 2 + 6 + 7 = 15 bytes, an odd length from an even start, so one zero byte follows that
      // is checked but not kept.
      if (n - p < 2) return gmsg_failure("truncated u16");
      const auto* forms = message.data() + p + 2;
      const auto* first_end = static_cast<const std::uint8_t*>(std::memchr(forms, 0, n - p - 2));
      if (first_end == nullptr) return gmsg_failure("plural terminator");
      const std::size_t after_first = static_cast<std::size_t>(first_end - message.data()) + 1;
      const void* second_end = std::memchr(message.data() + after_first, 0, n - after_first);
      if (second_end == nullptr) return gmsg_failure("plural terminator");
      length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(second_end) - message.data()) + 1 - p;
    } else {
      return gmsg_failure("unsupported control " + hex_code_text(code));
    }
    if (n - p < length) return gmsg_failure("truncated control");
    const ByteView arguments = message.subspan(p, length);
    p += length;
    if (code == kPlural && p % 2 == 1) {
      if (p >= n || message[p] != 0) return gmsg_failure("plural alignment");
      ++p;
    }
    on_control(code, arguments);
    if (code == kTerminator) return {};
  }
  return gmsg_failure("missing terminator");
}

}  // namespace

Result<Tokens> decode(ByteView message) {
  std::size_t count = 0;
  KELVO_TRY(walk<true>(
      message, [&](std::string_view) { ++count; }, [&](std::uint16_t, ByteView) { ++count; }));
  // Tokens own copies of their bytes, so they may outlive the message and be edited freely.
  Tokens tokens;
  tokens.reserve(count);
  // The message passed the first walk, so this one fails nowhere.
  (void)walk<false>(
      message, [&](std::string_view run) { tokens.emplace_back(std::in_place_type<Text>, Text{std::string(run)}); },
      [&](std::uint16_t code, ByteView arguments) {
        tokens.emplace_back(std::in_place_type<Control>, Control{code, ControlBytes(arguments)});
      });
  return tokens;
}

Bytes encode(const Tokens& tokens) {
  // The exact length first, so that the bytes are written into one allocation.
  std::size_t length = 0;
  // This pass must count exactly what the second one writes, step for step, because the writes
  // below have no bounds check. "Hi" and a terminator come to 2 bytes of text, the escape, a
  // filler at offset 3 and the two code bytes, 6 in total.
  for (const Token& token : tokens) {
    if (const Text* text = std::get_if<Text>(&token)) {
      length += text->text.size();
      continue;
    }
    const Control& control = std::get<Control>(token);
    length += 1;
    if (length % 2 == 1) length += 1;
    length += 2;
    if (control.code == kExtended && length != 4) length += 2;
    length += control.arguments.size();
    if (control.code == kPlural && length % 2 == 1) length += 1;
  }
  Bytes out(length);
  std::uint8_t* o = out.data();
  std::size_t at = 0;
  for (const Token& token : tokens) {
    if (const Text* text = std::get_if<Text>(&token)) {
      if (!text->text.empty()) std::memcpy(o + at, text->text.data(), text->text.size());
      at += text->text.size();
      continue;
    }
    const Control& control = std::get<Control>(token);
    o[at++] = kEscape;
    if (at % 2 == 1) o[at++] = 0;
    o[at++] = static_cast<std::uint8_t>(control.code & 0xFF);
    o[at++] = static_cast<std::uint8_t>(control.code >> 8);
    if (control.code == kExtended && at != 4) {
      o[at++] = 0;
      o[at++] = 0;
    }
    if (!control.arguments.empty()) std::memcpy(o + at, control.arguments.data(), control.arguments.size());
    at += control.arguments.size();
    if (control.code == kPlural && at % 2 == 1) o[at++] = 0;
  }
  return out;
}

namespace rows {

std::optional<std::uint16_t> parse_id(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Checking after each digit keeps the value small enough never to overflow, however long the
    // text is, and still allows leading zeros: "+00a2A" gives 0x0a2a.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace rows

Result<std::uint16_t> message_id(const JsonValue& rule) {
  // A rule that is no object, or has no "id", leaves a null pointer here, which string turns into
  // "expected string".
  const JsonValue* id = rule.is_object() ? rule.as_object()->find("id") : nullptr;
  const auto parsed = rows::parse_id(KELVO_TRY(string(id)));
  if (!parsed) return gmsg_failure("message id");
  return *parsed;
}

Result<std::uint64_t> number(const JsonValue* value, std::uint64_t max) {
  if (value == nullptr || !value->is_uint() || *value->as_u64() > max) return gmsg_failure("integer outside range");
  return *value->as_u64();
}

Result<std::string_view> string(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return gmsg_failure("expected string");
  // The view borrows the JSON value's text, so the value must outlive it.
  return std::string_view(*value->as_string());
}

Result<Bytes> unhex(const JsonValue* value) {
  const std::string_view text = KELVO_TRY(string(value));
  if (text.size() % 2 != 0) return gmsg_failure("odd hex extent");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    // Both digits are tested before they are combined, since nibble marks a wrong character with
    // -1. "7F" becomes 7 * 16 + 15 = 127.
    if (high < 0 || low < 0) return gmsg_failure("hex digit");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace kelvo_assets::mm3d_messages
