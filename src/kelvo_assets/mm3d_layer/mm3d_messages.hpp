#pragma once
// The other edition's message archives ("GMSG", one per language) and what the interface layer
// makes of them: the archive reader, the token codec of one message, the reviewed dialogue
// edits, the doubled-price variants, and the repacked archive that gives every edited message
// room for both of its variants.
//
// Every failure is InvalidInput with "MM messages: " and a fixed text (bad), nothing else set.
// Everything here is a pure function of its arguments, run on the caller's thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::mm3d_messages {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Limits of an archive.
inline constexpr std::size_t kMaxArchiveBytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMaxMessages = 20000;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kEntryBytes = 20;

// Control codes the edits and prices treat by role; the codec knows codes only by layout.
inline constexpr std::uint16_t kTerminator = 0x00;
inline constexpr std::uint16_t kLineBreak = 0x01;
inline constexpr std::uint16_t kPlural = 0x20;
inline constexpr std::uint16_t kIcon = 0x25;
inline constexpr std::uint16_t kExtended = 0x32;
inline constexpr std::uint16_t kColour = 0x3A;

// One message of an archive: its whole allocation (terminator padding included), borrowed from
// the archive bytes, and the metadata word of its table entry.
struct Message {
  ByteView bytes;
  std::uint32_t metadata = 0;
};
// Messages by id, ascending: the i-th member belongs to the i-th table entry.
using Archive = std::map<std::uint16_t, Message>;

// A text run: UTF-8, never empty and without 0x7F when decoded.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// The argument bytes of a control. Every fixed layout takes at most four, held in place, so
// that decoding a message does not allocate once per control; a plural's forms go to the heap.
class ControlBytes {
 public:
  ControlBytes() = default;
  ControlBytes(ByteView bytes) { assign(bytes); }
  ControlBytes(const Bytes& bytes) { assign(bytes); }
  ControlBytes(const ControlBytes& other) { assign(other); }
  ControlBytes(ControlBytes&& other) noexcept { take(other); }
  ControlBytes& operator=(const ControlBytes& other) {
    if (this != &other) assign(other);
    return *this;
  }
  ControlBytes& operator=(ControlBytes&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ~ControlBytes() = default;

  const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  operator ByteView() const { return {data(), size_}; }
  friend bool operator==(const ControlBytes& a, const ControlBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  void assign(ByteView bytes) {
    heap_.reset();
    size_ = bytes.size();
    if (size_ > inline_.size()) heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    if (size_ != 0) std::memcpy(heap_ ? heap_.get() : inline_.data(), bytes.data(), size_);
  }
  void take(ControlBytes& other) noexcept {
    size_ = other.size_;
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    other.size_ = 0;
  }

  std::size_t size_ = 0;
  std::array<std::uint8_t, 8> inline_{};
  std::unique_ptr<std::uint8_t[]> heap_;
};

// A control code and its argument bytes, without alignment bytes.
struct Control {
  std::uint16_t code = 0;
  ControlBytes arguments;
  friend bool operator==(const Control&, const Control&) = default;
};
using Token = std::variant<Text, Control>;
using Tokens = std::vector<Token>;

// The module's error: InvalidInput with "MM messages: " + text.
kelvo_base::KelvoError bad(std::string_view text);

// The little-endian value at `pos`; "truncated u16" / "truncated u32" when it does not fit.
kelvo_base::Result<std::uint16_t> word(ByteView bytes, std::size_t pos);
kelvo_base::Result<std::uint32_t> dword(ByteView bytes, std::size_t pos);

// Checks an archive against its layout and the language mask the caller expects (one bit,
// below bit 14) and returns its messages, undecoded.
kelvo_base::Result<Archive> archive(ByteView data, std::uint32_t expected_mask);

// The tokens of one message, up to and including the terminator; bytes after it are ignored.
kelvo_base::Result<Tokens> decode(ByteView message);
// The bytes of a token list, exactly as given: nothing is checked, no terminator or padding is
// added. Callers that encode edited tokens decode the result again and compare.
Bytes encode(const Tokens& tokens);

// The message id named by a rule's "id" member: hexadecimal text, an optional "+", any number
// of leading zeros, at most ffff.
kelvo_base::Result<std::uint16_t> message_id(const kelvo_base::JsonValue& rule);

// ---- reviewed dialogue edits -------------------------------------------------------------

// An unsigned integer not above `max` (a missing value, a negative, a fraction, a boolean or a
// text fail with "integer outside range").
kelvo_base::Result<std::uint64_t> number(const kelvo_base::JsonValue* value, std::uint64_t max);
// A text value ("expected string" otherwise, a missing one included).
kelvo_base::Result<std::string_view> string(const kelvo_base::JsonValue* value);

// The replacement markup: plain text, line feeds as line breaks, "{A}" "{B}" "{X}" "{Y}" "{L}"
// "{R}" "{Dpad}" "{Stick}" as icons and "{Color:N}" as a colour.
kelvo_base::Result<Tokens> markup(std::string_view text);
// The controls that an edit must keep: every control but line breaks, icons, colours and 0x38.
Tokens flow(const Tokens& tokens);
// Applies one edit rule (selected by "section", else "segment", else "start" and "occurrence";
// replaced by "text") to the tokens in place.
kelvo_base::Status replace(Tokens& tokens, const kelvo_base::JsonValue& rule);

// The edit rows of one language archive: its dialogue edits in ascending id, then its reviewed
// price rules in document order. Each row is {"id", "language", "price", "original", "edited",
// "original_hash", "edited_hash"}, price rows with "original_metadata" and "edited_metadata".
kelvo_base::Result<std::vector<kelvo_base::JsonObject>> compile_inner(ByteView archive_bytes, std::uint32_t mask,
                                                                      const kelvo_base::JsonValue& spec);

// ---- price plan --------------------------------------------------------------------------

// The price plan and the default reviewed dialogue specification this build carries (the build
// settings KELVO_MM3D_PRICE_PLAN_FILE and KELVO_MM3D_MESSAGE_SPECS_FILE); empty without them,
// so that nothing is planned and no default dialogue exists.
std::string_view embedded_price_plan();
std::string_view default_message_specs();

// Whether the text, with leading white space removed and lower-cased, begins with a currency
// word.
bool currency(std::string_view text);
// What follows a numeral ending at byte `end` of the Text token `index`, as the currency test
// reads it: the rest of that token, then whole Text tokens (stopping once more than 80 bytes
// are held), colours and 0x38 passed over, the first form of a plural and then nothing. Leading
// white space is dropped and only the first bytes after it are kept, which is all the test
// reads. Empty when token `index` is not a text run.
std::string suffix(const Tokens& tokens, std::size_t index, std::size_t end);

struct PricedTokens {
  Tokens tokens;
  std::uint64_t changes = 0;
};
// Doubles the price numerals of a message, or with a special mapping (digits -> text) replaces
// only the numerals it names.
kelvo_base::Result<PricedTokens> price_tokens(const Tokens& tokens, const kelvo_base::JsonObject* special);

// The ids listed under `key` of a parsed price plan, ascending, repeats collapsed.
kelvo_base::Result<std::vector<std::uint16_t>> ids(const kelvo_base::JsonValue& plan, std::string_view key);

// The planned price rows of an archive in ascending id, by the embedded plan or the given one:
// {"id", "language", "price", "literal_changes", "original", "edited", "original_metadata",
// "edited_metadata"}, "edited" unpadded.
kelvo_base::Result<std::vector<kelvo_base::JsonObject>> planned_prices(ByteView archive_bytes, std::uint32_t mask);
kelvo_base::Result<std::vector<kelvo_base::JsonObject>> planned_prices(ByteView archive_bytes, std::uint32_t mask,
                                                                       std::string_view plan_text);

// ---- archive preparation -----------------------------------------------------------------

// Bytes from text of hexadecimal digit pairs.
kelvo_base::Result<Bytes> unhex(const kelvo_base::JsonValue* value);

struct PreparedMessages {
  Bytes archive;
  std::vector<kelvo_base::JsonObject> rows;
};
// The archive the prepared layer carries and the finished edit rows: the native messages in
// table order at even offsets, each edited one in an allocation large enough for both of its
// variants. Without a "prices" key the embedded plan (or the given one) adds its rows.
kelvo_base::Result<PreparedMessages> prepare(ByteView native, std::uint32_t mask, const kelvo_base::JsonValue& spec);
kelvo_base::Result<PreparedMessages> prepare(ByteView native, std::uint32_t mask, const kelvo_base::JsonValue& spec,
                                             std::string_view plan_text);

}  // namespace kelvo_assets::mm3d_messages
