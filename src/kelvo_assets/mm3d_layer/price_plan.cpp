// Doubled-price variants of messages: reviewed price rules of a language specification, and
// the price plan that doubles numerals before a currency word and the price fields of the
// metadata word by rule.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "kelvo_assets/mm3d_layer/message_rows.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_assets::mm3d_messages {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// Builds message rows whose prices are doubled, by two routes. reviewed_prices follows the exact
// replacements of a specification and first proves that the native message is the one reviewed;
// planned_prices takes ids from a plan and lets price_tokens find the numerals, asking suffix and
// currency whether a currency word follows. Both routes compute new price fields from the native
// metadata word through doubled_field, and check the edited tokens by encoding them before a row
// is made. The first failure ends the whole call, so a caller gets all rows or none.
std::unexpected<KelvoError> price_failure(std::string_view text) { return std::unexpected(bad(text)); }

// An inclusive range of code points that share one class.
struct TextClassRange {
  char32_t first, last;
  std::uint8_t text_class;
};
// text_class_of searches this table by bisection, so its ranges must ascend by `first` and must
// not overlap.
constexpr TextClassRange kTextClassRanges[] = {
#include "kelvo_assets/mm3d_layer/text_classes_table.inc"
};
constexpr std::uint8_t kAlnumClass = 1;
constexpr std::uint8_t kSpaceClass = 2;

// Finds the first range that starts after `cp` and steps back to the one before it. A code point
// ahead of the first range or in a gap between ranges has class 0, neither alphanumeric nor space.
std::uint8_t text_class_of(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kTextClassRanges), std::end(kTextClassRanges), cp,
                                   [](char32_t value, const TextClassRange& r) { return value < r.first; });
  if (it == std::begin(kTextClassRanges)) return 0;
  const TextClassRange& range = *(it - 1);
  return cp <= range.last ? range.text_class : 0;
}

// Compared as prefixes of lower-cased text, so "rupee" also covers "Rupees". The longest word has
// seven characters, and currency lower-cases only eight, so a longer word would need that limit
// raised too.
constexpr std::array<std::string_view, 6> kCurrencyWords = {"rupee", "rubin", "rubis", "rupia", "rupie", "rrrupia"};

// Planned messages that may keep every numeral: their prices stand in the metadata only.
constexpr std::array<std::uint16_t, 10> kPlannedWithoutLiteral = {0x0670, 0x109b, 0x1d03, 0x1d04, 0x278e,
                                                                  0x279a, 0x2b5d, 0x3471, 0x3478, 0x3528};
// The German wording of 0a2a states its price in a form the numeral rule cannot double.
constexpr std::uint32_t kGermanMask = 32;
constexpr std::uint16_t kGermanPriceMessage = 0x0a2a;

// Leading white space of a suffix never decides the currency test, and only the first few
// characters after it can: the suffix keeps at most this many bytes once it has begun.
constexpr std::size_t kSuffixKeep = 64;
// Counts the bytes of the text passed over, dropped white space included, so a long stretch of
// blanks also ends the search.
constexpr std::size_t kSuffixStop = 80;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Appends `piece` to the suffix as the currency test reads it: leading white space dropped,
// and no more than kSuffixKeep bytes kept. Whether the suffix is full.
bool append_suffix_piece(std::string& kept, std::string_view piece) {
  // Holds for every piece until something is kept, so blanks spread over several tokens are all
  // dropped.
  if (kept.empty()) {
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t next = pos;
      const char32_t cp = kelvo_base::legacy_json::next_code_point(piece, next);
      if (text_class_of(cp) != kSpaceClass) break;
      pos = next;
    }
    piece.remove_prefix(pos);
  }
  // The inner minimum keeps the subtraction from wrapping. The cut is by bytes and may split a
  // character, but the eight characters currency reads take at most 32 bytes of UTF-8, well short
  // of 64.
  kept.append(piece.substr(0, kSuffixKeep - std::min(kept.size(), kSuffixKeep)));
  return kept.size() >= kSuffixKeep;
}

// The first form of a plural: its argument bytes after the value, up to the first zero byte.
std::string plural_first_form(ByteView arguments) {
  // Stays empty when the arguments hold no more than the two-byte value.
  std::string_view raw;
  if (arguments.size() > 2) {
    raw = std::string_view(reinterpret_cast<const char*>(arguments.data()) + 2, arguments.size() - 2);
    raw = raw.substr(0, raw.find('\0'));
  }
  std::string text;
  // decode checks the UTF-8 of text runs but not of plural forms, so the form is read code point
  // by code point and written out again instead of being copied.
  for (std::size_t pos = 0; pos < raw.size();) kelvo_base::utf8::append(text, kelvo_base::legacy_json::next_code_point(raw, pos));
  return text;
}

// Whether the character ending just before `at` in `text` is a letter or a number.
bool preceded_by_alnum(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  // Steps back over at most three continuation bytes to the lead byte of the character. The final
  // comparison with `at` then confirms that the decoded character ends exactly there; for a
  // two-byte character before the digit, `start` goes from 1 to 0 and `pos` comes back as 2.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t cp = kelvo_base::legacy_json::next_code_point(text.substr(0, at), pos);
  return pos == at && text_class_of(cp) == kAlnumClass;
}

// The new text regrouped with the numeral's separator: before every character but the first
// whose distance from the end, counting itself, is a multiple of three.
std::string regrouped(std::string_view text, char separator) {
  // Split into characters rather than bytes because a special mapping may supply any text, not
  // only digits.
  std::vector<std::string_view> characters;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    kelvo_base::legacy_json::next_code_point(text, pos);
    characters.push_back(text.substr(start, pos - start));
  }
  std::string out;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    // "2400" has four characters, so the separator goes before index 1, where three remain, giving
    // "2.400"; "240" would only get one at index 0, which is excluded.
    if (i != 0 && (characters.size() - i) % 3 == 0) out += separator;
    out += characters[i];
  }
  return out;
}

// Sets the price field at `offset` to twice its value in the native word; 1023 holds no price.
Result<std::uint32_t> doubled_field(std::uint32_t word, std::uint32_t native, unsigned offset,
                                    std::string_view overflow) {
  // The value comes from `native` and not from `word`, so doubling the same field twice still
  // gives twice the native price and not four times.
  const std::uint32_t value = (native >> offset) & 0x3FF;
  if (value == 0x3FF) return word;
  // 511 is the largest price that can be doubled: it gives 1022, which still fits ten bits and
  // stays clear of the 1023 that marks no price.
  if (value >= 512) return price_failure(overflow);
  return (word & ~(0x3FFu << offset)) | (value * 2) << offset;
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". `old` must not be empty,
// because the search would then never move on; the caller refuses an empty one first.
void count_occurrences(std::string_view text, std::string_view old, std::size_t& count) {
  for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + old.size())) ++count;
}

// Such bytes may not enter a text run: encode copies runs as they are, and decode would read 0x7F
// as the start of a control.
bool has_control_bytes(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\x7f') != std::string_view::npos;
}

// Gives null both for a missing key and for a value that is no object. string and number turn that
// null into a failure, while optional members are simply skipped.
const JsonValue* member_named(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object()->find(key) : nullptr;
}

}  // namespace

bool currency(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (text_class_of(kelvo_base::legacy_json::next_code_point(text, next)) != kSpaceClass) break;
    pos = next;
  }
  // Lowercasing maps character by character (a final sigma aside, which no currency word has),
  // so the first few characters decide.
  std::size_t end = pos;
  // Takes up to eight characters after the white space: " Rupees for" is cut to "Rupees f",
  // lower-cased, and matches "rupee".
  for (int n = 0; n < 8 && end < text.size(); ++n) kelvo_base::legacy_json::next_code_point(text, end);
  const std::string lowered = kelvo_base::unicode::lowercase(text.substr(pos, end - pos));
  return std::any_of(kCurrencyWords.begin(), kCurrencyWords.end(),
                     [&](std::string_view word) { return lowered.starts_with(word); });
}

std::string suffix(const Tokens& tokens, std::size_t index, std::size_t end) {
  std::string kept;
  const Text* own_token = index < tokens.size() ? std::get_if<Text>(&tokens[index]) : nullptr;
  if (own_token == nullptr) return kept;
  const std::string& own = own_token->text;
  // Clamped because substr throws when its start lies beyond the end of the text.
  if (append_suffix_piece(kept, std::string_view(own).substr(std::min(end, own.size())))) return kept;
  std::size_t held = own.size() - std::min(end, own.size());
  for (std::size_t i = index + 1; i < tokens.size(); ++i) {
    if (const Text* text = std::get_if<Text>(&tokens[i])) {
      if (append_suffix_piece(kept, text->text)) break;
      held += text->text.size();
      if (held > kSuffixStop) break;
      continue;
    }
    const Control& control = std::get<Control>(tokens[i]);
    // A colour change between a numeral and its currency word must not hide the price, so these
    // controls are stepped over.
    if (control.code == kColour || control.code == 0x38) continue;
    // A plural supplies its first form and ends the search. Every control not passed over above
    // ends it too, line breaks included, so a numeral at the end of one line is not joined to a
    // word on the next.
    if (control.code == kPlural) append_suffix_piece(kept, plural_first_form(control.arguments));
    break;
  }
  return kept;
}

Result<PricedTokens> price_tokens(const Tokens& tokens, const JsonObject* special) {
  // The search reads the untouched `tokens` while edits go into this copy, so no decision depends
  // on a numeral already doubled. Tokens are changed in place and never added or removed, which
  // keeps the indices of both lists equal.
  PricedTokens result{tokens, 0};
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    const Text* text = std::get_if<Text>(&tokens[index]);
    if (text == nullptr) continue;
    const std::string_view in = text->text;
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < in.size()) {
      if (!is_ascii_digit(in[pos])) {
        ++pos;
        continue;
      }
      const std::size_t start = pos;
      // The numeral runs over digits, commas and dots and then gives back trailing punctuation, so
      // "20." yields "20". The digit at `start` stops the walk back.
      std::size_t end = pos;
      while (end < in.size() && (is_ascii_digit(in[end]) || in[end] == ',' || in[end] == '.')) ++end;
      while (!is_ascii_digit(in[end - 1])) --end;
      // Moves on before the tests below, so a numeral they reject is skipped whole and not tried
      // again from its second digit.
      pos = end;
      if (preceded_by_alnum(in, start)) continue;
      if (!currency(suffix(tokens, index, end))) continue;

      const std::string_view numeral = in.substr(start, end - start);
      std::string digits;
      std::uint64_t value = 0;
      for (char c : numeral) {
        if (!is_ascii_digit(c)) continue;
        digits += c;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow even on a very long
        // numeral. The limit also applies to numerals that a special mapping would replace.
        if (value > 0xFFFFFFFFull) return price_failure("price numeral overflow");
      }
      std::string replacement;
      if (special != nullptr) {
        // The key is the numeral without separators, so "1,200" is looked up as "1200". A numeral
        // the mapping does not name stays as it is and is not counted.
        const JsonValue* mapped = special->find(digits);
        if (mapped == nullptr) continue;
        replacement = std::string(KELVO_TRY(string(mapped)));
      } else {
        // Keeps the doubled price within 32 bits; the largest result is 4294967294.
        if (value >= 0x80000000ull) return price_failure("price numeral overflow");
        replacement = std::to_string(value * 2);
      }
      // Only a numeral that already had a separator is regrouped, with the first one it used:
      // "1,500" is read as 1500, doubled to 3000 and written "3,000", while "500" becomes "1000".
      const std::size_t separator = numeral.find_first_of(",.");
      if (separator != std::string_view::npos) replacement = regrouped(replacement, numeral[separator]);
      out.append(in.substr(copied, start - copied));
      out += replacement;
      copied = end;
      ++result.changes;
    }
    // `copied` is the end of the last replaced numeral and so never zero after a change. A run
    // without one keeps its text in the copy.
    if (copied != 0) {
      out.append(in.substr(copied));
      std::get<Text>(result.tokens[index]).text = std::move(out);
    }
  }
  return result;
}

Result<std::vector<std::uint16_t>> ids(const JsonValue& plan, std::string_view key) {
  const JsonValue* list = member_named(plan, key);
  if (list == nullptr || !list->is_array()) return price_failure("price plan list");
  // The set puts the ids in ascending order, which the binary search in planned_prices relies on.
  std::set<std::uint16_t> listed;
  for (const JsonValue& element : *list->as_array()) {
    const auto id = rows::parse_id(KELVO_TRY(string(&element)));
    if (!id) return price_failure("price plan id");
    listed.insert(*id);
  }
  return std::vector<std::uint16_t>(listed.begin(), listed.end());
}

namespace rows {

Result<std::vector<JsonObject>> reviewed_prices(const Archive& messages, std::uint32_t mask, const JsonObject& spec,
                                                std::set<std::uint16_t>& owned) {
  const JsonValue* language_mask = spec.find("language_mask");
  // A specification written for another language is refused before any of its rules is read.
  if (language_mask == nullptr || !language_mask->is_uint() || *language_mask->as_u64() != mask)
    return price_failure("price spec language mismatch");
  const JsonValue* prices = spec.find("prices");
  if (prices == nullptr || !prices->is_array()) return price_failure("prices must be an array");

  std::vector<JsonObject> out;
  for (const JsonValue& rule : *prices->as_array()) {
    const std::uint16_t id = KELVO_TRY(message_id(rule));
    // `owned` belongs to the caller and carries the ids already taken. Each finished row adds its
    // own id, so a second rule for one message fails here as well.
    if (owned.contains(id)) return price_failure("duplicate/overlapping message owner");
    const auto found = messages.find(id);
    if (found == messages.end()) return price_failure("missing price message");
    const ByteView native = found->second.bytes;
    const std::uint32_t native_metadata = found->second.metadata;
    // The hash covers the message's whole allocation, padding included, so a rule applies only to
    // the exact bytes it was written for.
    if (KELVO_TRY(string(member_named(rule, "original_sha256"))) != kelvo_base::hashing::sha256_hex(native))
      return price_failure("unreviewed price source");
    if (KELVO_TRY(number(member_named(rule, "original_metadata"), 0xFFFFFFFFull)) != native_metadata)
      return price_failure("unreviewed price source");
    Tokens edited = KELVO_TRY(decode(native));

    if (const JsonValue* replacements = member_named(rule, "replacements")) {
      if (!replacements->is_array()) return price_failure("price replacements");
      for (const JsonValue& replacement : *replacements->as_array()) {
        const std::string_view old_text = KELVO_TRY(string(member_named(replacement, "old")));
        const std::string_view new_text = KELVO_TRY(string(member_named(replacement, "new")));
        if (old_text.empty() || has_control_bytes(new_text)) return price_failure("invalid price replacement");
        // Matches are counted over all text runs together, and exactly one is required. `holder`
        // is therefore the only run with the text when it is edited. A phrase broken by a control
        // does not match, and each replacement sees the result of those before it.
        std::size_t count = 0;
        Text* holder = nullptr;
        for (Token& token : edited) {
          Text* text = std::get_if<Text>(&token);
          if (text == nullptr) continue;
          const std::size_t before = count;
          count_occurrences(text->text, old_text, count);
          if (count != before) holder = text;
        }
        if (count != 1) return price_failure("price replacement must match exactly once");
        holder->text.replace(holder->text.find(old_text), old_text.size(), new_text);
      }
    }

    std::uint32_t edited_metadata = native_metadata;
    if (const JsonValue* fields = member_named(rule, "double_fields")) {
      if (!fields->is_array()) return price_failure("price fields");
      for (const JsonValue& field : *fields->as_array()) {
        const std::uint64_t offset = KELVO_TRY(number(&field, 20));
        // The word holds three ten-bit fields at these offsets; bits 30 and 31 are never altered.
        if (offset != 0 && offset != 10 && offset != 20) return price_failure("price field offset");
        edited_metadata = KELVO_TRY(
            doubled_field(edited_metadata, native_metadata, static_cast<unsigned>(offset), "price overflow"));
      }
    }

    const Bytes encoded = KELVO_TRY(encode_checked(edited, "price allocation/control mismatch"));
    // Padding comes before the row is built, so the edited hash describes the padded bytes.
    const Bytes edited_bytes = padded(encoded, native.size());
    JsonObject row;
    row.append_new("id", JsonValue(id));
    row.append_new("language", JsonValue(language_number(mask)));
    row.append_new("price", JsonValue(true));
    row.append_new("original", JsonValue(kelvo_base::hashing::hex(native)));
    row.append_new("edited", JsonValue(kelvo_base::hashing::hex(edited_bytes)));
    row.append_new("original_hash", JsonValue(fnv_text(native)));
    row.append_new("edited_hash", JsonValue(fnv_text(edited_bytes)));
    row.append_new("original_metadata", JsonValue(native_metadata));
    row.append_new("edited_metadata", JsonValue(edited_metadata));
    out.push_back(std::move(row));
    owned.insert(id);
  }
  return out;
}

}  // namespace rows

Result<std::vector<JsonObject>> planned_prices(ByteView archive_bytes, std::uint32_t mask) {
  return planned_prices(archive_bytes, mask, embedded_price_plan());
}

Result<std::vector<JsonObject>> planned_prices(ByteView archive_bytes, std::uint32_t mask,
                                               std::string_view plan_text) {
  const auto parsed = kelvo_base::legacy_json::parse(plan_text);
  if (!parsed) return price_failure("embedded price plan");
  const JsonValue& plan = parsed->value;
  const std::vector<std::uint16_t> metadata_ids = KELVO_TRY(ids(plan, "metadata_ids"));
  const std::vector<std::uint16_t> literal_ids = KELVO_TRY(ids(plan, "literal_ids"));
  const std::vector<std::uint16_t> exempt_ids = KELVO_TRY(ids(plan, "exempt_ids"));
  const JsonValue* specials = member_named(plan, "special_literals");
  if (specials == nullptr || !specials->is_object()) return price_failure("special price plan");

  // The union of all three sources; the set visits each id once and in ascending order, whichever
  // lists name it.
  std::set<std::uint16_t> planned(metadata_ids.begin(), metadata_ids.end());
  planned.insert(literal_ids.begin(), literal_ids.end());
  for (const auto& [key, mapping] : *specials->as_object()) {
    const auto id = rows::parse_id(key);
    if (!id) return price_failure("special id");
    planned.insert(*id);
  }
  // An id that is both planned and exempt is a contradiction in the plan and fails before the
  // archive is read.
  for (std::uint16_t id : exempt_ids) {
    if (planned.contains(id)) return price_failure("price plan touches exempt message");
  }
  const Archive messages = KELVO_TRY(archive(archive_bytes, mask));

  auto listed = [](const std::vector<std::uint16_t>& list, std::uint16_t id) {
    return std::binary_search(list.begin(), list.end(), id);
  };
  std::vector<JsonObject> out;
  for (std::uint16_t id : planned) {
    const auto found = messages.find(id);
    if (found == messages.end()) return price_failure("missing planned price message");
    const ByteView native = found->second.bytes;
    const std::uint32_t native_metadata = found->second.metadata;
    auto native_tokens = decode(native);
    if (!native_tokens)
      return price_failure("price " + rows::id_text(id) + ": " + native_tokens.error().message);

    const JsonValue* mapping = specials->as_object()->find(rows::id_text(id));
    if (mapping != nullptr && !mapping->is_object()) return price_failure("special price plan");
    const JsonObject* special = mapping != nullptr ? mapping->as_object() : nullptr;
    // An id listed only for its metadata keeps its text untouched.
    const bool literal = listed(literal_ids, id) || special != nullptr;

    PricedTokens priced{*native_tokens, 0};
    // This message bypasses price_tokens, even when the plan lists it or gives it a mapping. One
    // run must contain both "(20)" and "Rubine", and that whole run is replaced. None or several
    // such runs fail, since the wording is then not the one this branch expects.
    if (mask == kGermanMask && id == kGermanPriceMessage) {
      std::size_t replaced = 0;
      for (Token& token : priced.tokens) {
        Text* text = std::get_if<Text>(&token);
        if (text == nullptr || text->text.find("(20)") == std::string::npos ||
            text->text.find("Rubine") == std::string::npos) {
          continue;
        }
        text->text = "40 Rubine";
        ++replaced;
      }
      if (replaced != 1) return price_failure("German 0a2a price wording changed");
      priced.changes = 1;
    } else if (literal) {
      priced = KELVO_TRY(price_tokens(*native_tokens, special));
    }
    // A message planned for a text change in which no numeral was found stops the run, unless it
    // is listed as having its price in the metadata alone.
    if (literal && priced.changes == 0 &&
        std::find(kPlannedWithoutLiteral.begin(), kPlannedWithoutLiteral.end(), id) == kPlannedWithoutLiteral.end()) {
      return price_failure("price " + rows::id_text(id) + ": no reviewed currency literal matched");
    }

    std::uint32_t edited_metadata = native_metadata;
    if (listed(metadata_ids, id)) {
      // All three fields are doubled, each read from the native word; a field holding 1023 passes
      // through unchanged.
      for (unsigned offset : {0u, 10u, 20u}) {
        edited_metadata =
            KELVO_TRY(doubled_field(edited_metadata, native_metadata, offset, "planned price metadata overflow"));
      }
    }

    const Bytes encoded = encode(priced.tokens);
    const auto again = decode(encoded);
    if (!again) return std::unexpected(again.error());
    // Decoding the result must give back the same tokens. A mapping that emptied a run would fail,
    // because an empty run encodes to nothing, and so would one that brought in an escape byte.
    // The flow comparison then makes sure the controls that must survive are those of the native
    // message.
    if (*again != priced.tokens || flow(priced.tokens) != flow(*native_tokens))
      return price_failure("price changed native flow");

    JsonObject row;
    row.append_new("id", JsonValue(id));
    row.append_new("language", JsonValue(rows::language_number(mask)));
    row.append_new("price", JsonValue(true));
    row.append_new("literal_changes", JsonValue(priced.changes));
    row.append_new("original", JsonValue(kelvo_base::hashing::hex(native)));
    row.append_new("edited", JsonValue(kelvo_base::hashing::hex(encoded)));
    row.append_new("original_metadata", JsonValue(native_metadata));
    row.append_new("edited_metadata", JsonValue(edited_metadata));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kelvo_assets::mm3d_messages
