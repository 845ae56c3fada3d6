// Reviewed dialogue edits: rules that replace a stretch of a native message with new wording in
// a small markup, while every control that steers the message stays where it was.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <set>
#include <utility>

#include "kelvo_assets/mm3d_layer/message_rows.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_assets/texture_pack.hpp"
#include "kelvo_base/hashing.hpp"

namespace kelvo_assets::mm3d_messages {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

// Compiles the dialogue rules of one language into rows that hold a message's native and edited
// bytes with their hashes. The rules are grouped by message id; each message is decoded to tokens,
// its rules are applied one after the other, and the result must keep the native steering controls
// and survive an encode and decode round trip. Price rows come afterwards, told which ids dialogue
// already owns. A failure at any step abandons the whole language, so no partial list of rows is
// returned.
constexpr std::uint64_t kMaxRuleNumber = 20000;

std::unexpected<KelvoError> edit_failure(std::string_view text) { return std::unexpected(bad(text)); }

struct IconName {
  std::string_view name;
  std::uint16_t icon;
};
// Names must match exactly, including case: "{Dpad}" gives icon 10, while "{dpad}" is refused as
// unknown.
constexpr std::array<IconName, 8> kIconNames = {{
    {"A", 1}, {"B", 2}, {"X", 3}, {"Y", 4}, {"L", 5}, {"R", 6}, {"Dpad", 10}, {"Stick", 17},
}};

// The argument is stored low byte first: value 0x0102 becomes the bytes 02 01.
Control control_with_value(std::uint16_t code, std::uint16_t value) {
  return Control{code, Bytes{static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)}};
}

// The colour number of "{Color:N}": decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> colour_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also keeps the 32-bit sum from overflowing: it can reach at most
    // 65535 * 10 + 9 before it is refused. "65535" passes and "65536" fails at its last digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A text token matches no code, so callers can pass tokens of either kind.
bool is_control(const Token& token, std::initializer_list<std::uint16_t> codes) {
  const Control* control = std::get_if<Control>(&token);
  return control != nullptr && std::find(codes.begin(), codes.end(), control->code) != codes.end();
}

// A value that is not an object is treated like one without the key, so the selectors in replace
// need no type check first.
const JsonValue* member_of(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object()->find(key) : nullptr;
}

}  // namespace

namespace rows {

// Leading zeros are kept: 0x01F4 gives "01f4".
std::string id_text(std::uint16_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[id >> 12], kDigits[(id >> 8) & 15], kDigits[(id >> 4) & 15], kDigits[id & 15]};
}

std::string fnv_text(ByteView bytes) {
  const std::uint64_t hash = texture_pack::fnv1a64(bytes);
  std::array<std::uint8_t, 8> big_endian{};
  // The highest byte goes first so that the text reads as the number itself: a hash of 1 ends in
  // "01", whatever the host's byte order.
  for (int i = 0; i < 8; ++i) big_endian[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
  return kelvo_base::hashing::hex(big_endian);
}

// A mask of 4 gives language 2. The mask must have a bit set, because zero would give 32.
unsigned language_number(std::uint32_t mask) { return static_cast<unsigned>(std::countr_zero(mask)); }

// Longer input is never cut, so callers that need equal lengths must pass the larger of the two
// sizes.
Bytes padded(ByteView bytes, std::size_t size) {
  Bytes out(bytes.begin(), bytes.end());
  if (out.size() < size) out.resize(size, 0);
  return out;
}

// The round trip shows that the bytes read back as exactly the tokens that were meant, before
// anything is built on them.
Result<Bytes> encode_checked(const Tokens& tokens, std::string_view mismatch) {
  Bytes bytes = encode(tokens);
  const Tokens again = KELVO_TRY(decode(bytes));
  if (again != tokens) return edit_failure(mismatch);
  return bytes;
}

}  // namespace rows

// Splits the text at "{" and line breaks; a "}" without an opening brace stays plain text. "Hi
// {A}" followed by a line break gives the text "Hi ", an icon control with value 1 and a line
// break control. Empty text gives no tokens, which makes a rule a plain deletion.
Result<Tokens> markup(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.find('\x7f') != std::string_view::npos)
    return edit_failure("replacement introduces control bytes");
  Tokens tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t special = text.find_first_of("{\n", pos);
    const std::size_t plain_end = special == std::string_view::npos ? text.size() : special;
    // Text is added only when there is some, so markup at the start or two markups in a row leave
    // no empty text token for later rules to count.
    if (plain_end > pos) tokens.emplace_back(Text{std::string(text.substr(pos, plain_end - pos))});
    if (special == std::string_view::npos) break;
    if (text[special] == '\n') {
      tokens.emplace_back(Control{kLineBreak, {}});
      pos = special + 1;
      continue;
    }
    // The first "}" closes the markup, so braces cannot be nested.
    const std::size_t close = text.find('}', special + 1);
    if (close == std::string_view::npos) return edit_failure("unterminated markup");
    const std::string_view name = text.substr(special + 1, close - special - 1);
    if (name.starts_with("Color:")) {
      const auto colour = colour_number(name.substr(6));
      if (!colour) return edit_failure("color");
      tokens.emplace_back(control_with_value(kColour, *colour));
    } else {
      const auto icon = std::find_if(kIconNames.begin(), kIconNames.end(),
                                     [&](const IconName& entry) { return entry.name == name; });
      if (icon == kIconNames.end()) return edit_failure("unknown icon");
      tokens.emplace_back(control_with_value(kIcon, icon->icon));
    }
    pos = close + 1;
  }
  return tokens;
}

// Keeps the controls that wording must not disturb, in order. Line breaks, icons, 0x38 and colours
// are left out, because an edit may add, move or drop them freely.
Tokens flow(const Tokens& tokens) {
  Tokens controls;
  for (const Token& token : tokens) {
    if (std::holds_alternative<Control>(token) && !is_control(token, {kLineBreak, kIcon, 0x38, kColour}))
      controls.push_back(token);
  }
  return controls;
}

// Selects one text token by "section", else by "segment", else by its "start" text, and replaces
// everything from there to the next boundary control. The tokens change only after the selection
// and the new markup have succeeded, so a failing rule leaves them as they were.
Status replace(Tokens& tokens, const JsonValue& rule) {
  // The list's size stands for "nothing selected"; it also ends the search loops once a token is
  // chosen.
  std::size_t selected = tokens.size();
  std::string prefix;
  if (const JsonValue* section = member_of(rule, "section")) {
    const std::uint64_t wanted = KELVO_TRY(number(section, kMaxRuleNumber));
    // A section is the first text at the start or after control 0x02, 0x29 or 0x31; later texts of
    // that section are not counted. In text, icon, text, 0x02, text, section 1 is token 4.
    bool opens = true;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < tokens.size() && selected == tokens.size(); ++i) {
      if (std::holds_alternative<Text>(tokens[i])) {
        if (opens) {
          if (index == wanted) selected = i;
          ++index;
          opens = false;
        }
      } else if (is_control(tokens[i], {0x02, 0x29, 0x31})) {
        opens = true;
      }
    }
    if (selected == tokens.size()) return edit_failure("missing reviewed section");
  } else if (const JsonValue* segment = member_of(rule, "segment")) {
    const std::uint64_t wanted = KELVO_TRY(number(segment, kMaxRuleNumber));
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < tokens.size() && selected == tokens.size(); ++i) {
      // Segments count each text token, so in text, icon, text, 0x02, text, segment 1 is token 2.
      // The number advances only on text, since the left side is tested first.
      if (std::holds_alternative<Text>(tokens[i]) && index++ == wanted) selected = i;
    }
    if (selected == tokens.size()) return edit_failure("missing reviewed segment");
  } else {
    const std::string_view start = KELVO_TRY(string(member_of(rule, "start")));
    std::uint64_t occurrence = 0;
    if (const JsonValue* value = member_of(rule, "occurrence")) occurrence = KELVO_TRY(number(value, kMaxRuleNumber));
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < tokens.size() && selected == tokens.size(); ++i) {
      const Text* text = std::get_if<Text>(&tokens[i]);
      if (text == nullptr) continue;
      const std::size_t at = text->text.find(start);
      if (at == std::string::npos) continue;
      // Occurrences count tokens that contain the start text, not matches: a token holding it
      // twice counts once, at its first match.
      if (index++ == occurrence) {
        selected = i;
        // Wording before the match in the same token is not part of the edit and is put back in
        // front of the replacement.
        prefix = text->text.substr(0, at);
      }
    }
    if (selected == tokens.size()) return edit_failure("reviewed text does not match");
  }

  // The boundary control itself stays. Other controls in the span are erased with the old text,
  // and compile_inner refuses the message if flow counts one of them.
  std::size_t span_end = selected + 1;
  while (span_end < tokens.size() && !is_control(tokens[span_end], {kTerminator, 0x02, 0x2B, 0x31})) ++span_end;

  Tokens replacement = KELVO_TRY(markup(KELVO_TRY(string(member_of(rule, "text")))));
  if (!prefix.empty()) {
    // Joining the prefix to the first new text keeps them one token, so a later rule for the same
    // message counts them as one segment.
    if (!replacement.empty() && std::holds_alternative<Text>(replacement.front())) {
      std::get<Text>(replacement.front()).text.insert(0, prefix);
    } else {
      replacement.insert(replacement.begin(), Text{std::move(prefix)});
    }
  }
  const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(selected);
  // Erasing invalidates the old iterators, so the insertion has to use the position that erase
  // returns.
  const auto after = tokens.erase(first, tokens.begin() + static_cast<std::ptrdiff_t>(span_end));
  tokens.insert(after, std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
  return {};
}

// Both parts of the specification are optional, and without "edits" and "prices" the result is an
// empty list. The archive is parsed first, so a bad one fails whatever the specification says.
Result<std::vector<JsonObject>> compile_inner(ByteView archive_bytes, std::uint32_t mask, const JsonValue& spec) {
  const Archive messages = KELVO_TRY(archive(archive_bytes, mask));
  if (!spec.is_object()) return edit_failure("language specification must be an object");
  const JsonObject& language = *spec.as_object();

  std::vector<JsonObject> out;
  std::set<std::uint16_t> owned;
  if (const JsonValue* edits = language.find("edits")) {
    const JsonValue* masks = language.find("language_masks");
    // With edits present, the mask must appear in "language_masks"; a missing list counts as a
    // mismatch, which keeps wording out of the wrong language.
    const bool listed = masks != nullptr && masks->is_array() &&
                        std::any_of(masks->as_array()->begin(), masks->as_array()->end(), [&](const JsonValue& m) {
                          return m.is_uint() && *m.as_u64() == mask;
                        });
    if (!listed) return edit_failure("dialogue spec language mismatch");
    if (!edits->is_array()) return edit_failure("edits must be an array");
    // Grouping yields one row per message however many rules it has, with rows ascending by id.
    // Within a message the rules keep the order of the specification.
    std::map<std::uint16_t, std::vector<const JsonValue*>> rules_by_id;
    for (const JsonValue& rule : *edits->as_array()) rules_by_id[KELVO_TRY(message_id(rule))].push_back(&rule);

    for (const auto& [id, rules] : rules_by_id) {
      const auto found = messages.find(id);
      if (found == messages.end()) return edit_failure("missing dialogue message");
      const ByteView native = found->second.bytes;
      const Tokens native_tokens = KELVO_TRY(decode(native));
      Tokens edited = native_tokens;
      // Each rule sees the tokens as the previous rule left them, so section, segment and
      // occurrence numbers depend on the order of the rules.
      for (const JsonValue* rule : rules) KELVO_TRY(replace(edited, *rule));
      if (flow(edited) != flow(native_tokens)) return edit_failure("dialogue flow changed");
      const Bytes encoded = KELVO_TRY(rows::encode_checked(edited, rows::id_text(id) + ": dialogue control round trip"));
      // A shorter edit is filled up to the native size, a longer one keeps its length: with 40
      // native bytes, 34 become 40 and 48 stay 48. The longer case is evened out in prepare.
      const Bytes edited_bytes = rows::padded(encoded, native.size());
      JsonObject row;
      row.append_new("id", JsonValue(id));
      row.append_new("language", JsonValue(rows::language_number(mask)));
      row.append_new("price", JsonValue(false));
      row.append_new("original", JsonValue(kelvo_base::hashing::hex(native)));
      row.append_new("edited", JsonValue(kelvo_base::hashing::hex(edited_bytes)));
      row.append_new("original_hash", JsonValue(rows::fnv_text(native)));
      // The hash covers the padding too, so it must be computed again whenever the padded size
      // changes.
      row.append_new("edited_hash", JsonValue(rows::fnv_text(edited_bytes)));
      out.push_back(std::move(row));
      owned.insert(id);
    }
  }
  if (language.contains("prices")) {
    // The ids owned by dialogue go along so that the price rules can tell which messages already
    // have a row.
    std::vector<JsonObject> prices = KELVO_TRY(rows::reviewed_prices(messages, mask, language, owned));
    std::move(prices.begin(), prices.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace kelvo_assets::mm3d_messages
