// The reader of legacy_json. Its messages and positions reproduce those of the reader whose
// texts earlier versions showed and logged, case by case: where it reports the byte it stopped
// at ("peek" positions) and where the byte after the last one it consumed ("next" positions)
// differ by one column, and users compare these texts.
#include "kelvo_base/utf8.hpp"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "kelvo_base/legacy_json.hpp"

namespace kelvo_base::legacy_json {

namespace {

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "invalid unicode code point" belongs to the same vocabulary but no text reaches it here: the
// bytes are checked as UTF-8 before parsing, a leading surrogate followed by a trailing one
// always makes a valid code point, and every other pairing is refused with the surrogate
// messages.
const char* message_of(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects with more members than this get a key index while they are read, so that a large
// object (or one repeating a key many times) costs linear time, not quadratic.
constexpr std::size_t kIndexFrom = 16;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<ParsedDocument, ParseError> run() {
    JsonValue value;
    if (!parse_value(value)) return std::unexpected(error_);
    if (peek_whitespace() >= 0) {
      fail_peek(Code::TrailingCharacters);
      return std::unexpected(error_);
    }
    return ParsedDocument{std::move(value), report_};
  }

 private:
  // ---- positions and failures ----

  // The failure at byte index `at`: the line holding the byte before it, and the count of that
  // line's bytes before `at`.
  bool fail_at(Code code, std::size_t at) {
    const std::string_view before = s_.substr(0, at);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    error_.message = message_of(code);
    error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    error_.column = at - line_start;
    return false;
  }
  // After the bytes consumed so far.
  bool fail(Code code) { return fail_at(code, i_); }
  // At the byte looked at but not consumed (the end of the input when there is none).
  bool fail_peek(Code code) { return fail_at(code, std::min(s_.size(), i_ + 1)); }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  int peek_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  // ---- values ----

  bool parse_value(JsonValue& out) {
    const int c = peek_whitespace();
    switch (c) {
      case -1: return fail_peek(Code::EofWhileParsingValue);
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-': ++i_; return parse_number(false, out);
      case '"': {
        ++i_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        // The opening bracket that would make kMaxNesting + 1 levels is refused before it
        // is consumed, which also bounds the recursion of this reader.
        if (depth_ == kMaxNesting) return fail_peek(Code::RecursionLimitExceeded);
        ++depth_;
        ++i_;
        const bool ok = c == '[' ? parse_array(out) : parse_object(out);
        --depth_;
        return ok;
      }
      default:
        if (is_digit(c)) return parse_number(true, out);
        return fail_peek(Code::ExpectedSomeValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
      if (s_[i_++] != expected) return fail(Code::ExpectedSomeIdent);
    }
    return true;
  }

  bool parse_array(JsonValue& out) {
    JsonArray array;
    for (bool first = true;; first = false) {
      const int c = peek_whitespace();
      if (c == -1) return fail_peek(Code::EofWhileParsingList);
      if (c == ']') {
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return fail_peek(Code::ExpectedListCommaOrEnd);
        ++i_;
        const int next = peek_whitespace();
        if (next == ']') return fail_peek(Code::TrailingComma);
        if (next == -1) return fail_peek(Code::EofWhileParsingValue);
      }
      array.emplace_back();
      if (!parse_value(array.back())) return false;
    }
    out = std::move(array);
    return true;
  }

  bool parse_object(JsonValue& out) {
    JsonObject object;
    std::unordered_map<std::string, std::size_t> index;  // key -> member position, once large
    for (bool first = true;; first = false) {
      const int c = peek_whitespace();
      if (c == -1) return fail_peek(Code::EofWhileParsingObject);
      if (c == '}') {
        ++i_;
        break;
      }
      if (first) {
        if (c != '"') return fail_peek(Code::KeyMustBeAString);
      } else {
        if (c != ',') return fail_peek(Code::ExpectedObjectCommaOrEnd);
        ++i_;
        const int next = peek_whitespace();
        if (next == '}') return fail_peek(Code::TrailingComma);
        if (next == -1) return fail_peek(Code::EofWhileParsingValue);
        if (next != '"') return fail_peek(Code::KeyMustBeAString);
      }
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      const int colon = peek_whitespace();
      if (colon == -1) return fail_peek(Code::EofWhileParsingObject);
      if (colon != ':') return fail_peek(Code::ExpectedColon);
      ++i_;
      JsonValue value;
      if (!parse_value(value)) return false;
      add_member(object, index, std::move(key), std::move(value));
    }
    out = std::move(object);
    return true;
  }

  // A repeated key keeps its first position and takes the later value.
  void add_member(JsonObject& object, std::unordered_map<std::string, std::size_t>& index,
                  std::string key, JsonValue value) {
    JsonValue* existing = nullptr;
    if (object.size() < kIndexFrom) {
      existing = object.find(key);
    } else {
      if (index.empty()) {
        for (std::size_t k = 0; k < object.size(); ++k) index.emplace(object.begin()[k].first, k);
      }
      const auto it = index.find(key);
      if (it != index.end()) existing = &object.begin()[it->second].second;
      else index.emplace(key, object.size());
    }
    if (existing != nullptr) {
      *existing = std::move(value);
      report_.repeated_key = true;
    } else {
      object.append_new(std::move(key), std::move(value));
    }
  }

  // ---- strings ----

  // After the opening quotation mark; appends the decoded text.
  bool parse_string(std::string& out) {
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const unsigned char b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return fail(Code::EofWhileParsingString);
      const char b = s_[i_];
      out.append(s_.data() + start, i_ - start);
      ++i_;
      if (b == '"') return true;
      if (b != '\\') return fail(Code::ControlCharacterWhileParsingString);
      if (!parse_escape(out)) return false;
      start = i_;
    }
  }

  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail(Code::EofWhileParsingString);
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(Code::InvalidEscape);
    }
  }

  // Four hex digits, taken as a group: a bad digit is reported after the fourth byte.
  bool decode_hex_escape(unsigned& unit) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail(Code::EofWhileParsingString);
    }
    unit = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]));
      ok = ok && v >= 0;
      unit = (unit << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
    }
    i_ += 4;
    return ok || fail(Code::InvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    unsigned first = 0;
    if (!decode_hex_escape(first)) return false;
    // A trailing surrogate first is reported with the leading-surrogate wording, as the
    // earlier reader did.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
    if (first < 0xD800 || first > 0xDBFF) {
      kelvo_base::utf8::append(out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail(Code::EofWhileParsingString);
      if (s_[i_++] != expected) return fail(Code::UnexpectedEndOfHexEscape);
    }
    unsigned second = 0;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
    kelvo_base::utf8::append(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
    return true;
  }

  // ---- numbers ----

  // At the first digit; for a negative number the "-" is already consumed.
  bool parse_number(bool positive, JsonValue& out) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
    const char first = s_[i_++];
    std::uint64_t magnitude = 0;
    bool wide = false;      // the integer part does not fit 64 bits
    bool all_zero = true;   // every digit of the significand is 0
    if (first == '0') {
      if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      magnitude = static_cast<std::uint64_t>(first - '0');
      all_zero = false;
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      while (is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(s_[i_++] - '0');
        if (!wide && magnitude > (max - digit) / 10) wide = true;
        if (!wide) magnitude = magnitude * 10 + digit;
      }
    } else {
      return fail(Code::InvalidNumber);
    }

    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits = i_;
      while (is_digit(peek())) {
        if (s_[i_] != '0') all_zero = false;
        ++i_;
      }
      if (i_ == digits) {
        return fail_peek(i_ < s_.size() ? Code::InvalidNumber : Code::EofWhileParsingValue);
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      bool positive_exponent = true;
      if (peek() == '+' || peek() == '-') positive_exponent = s_[i_++] == '+';
      if (i_ >= s_.size()) return fail(Code::EofWhileParsingValue);
      if (!is_digit(s_[i_++])) return fail(Code::InvalidNumber);
      std::int32_t exponent = s_[i_ - 1] - '0';
      constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
      while (is_digit(peek())) {
        const std::int32_t digit = s_[i_++] - '0';
        if (exponent > (max - digit) / 10) {
          // An exponent beyond 32 bits: refused where it overflows when the value would be
          // infinite, else the value is zero whatever digits follow.
          if (!all_zero && positive_exponent) return fail(Code::NumberOutOfRange);
          while (is_digit(peek())) ++i_;
          out = positive ? 0.0 : -0.0;
          return true;
        }
        exponent = exponent * 10 + digit;
      }
    }

    if (!is_float && !wide) {
      constexpr std::uint64_t neg_limit = std::uint64_t{1} << 63;
      // A number without a fraction or an exponent is an integer, "-0" included: it is the
      // integer 0 and writes back as 0, not as the float -0.0.
      if (positive || magnitude == 0) {
        out = magnitude;
      } else if (magnitude <= neg_limit) {
        out = magnitude == neg_limit ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
      } else {
        out = -static_cast<double>(magnitude);
        report_.integer_out_of_range = true;
      }
      return true;
    }

    double value = 0;
    const char* begin = s_.data() + start;
    const char* end = s_.data() + i_;
    const auto result = std::from_chars(begin, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(begin, end)) return fail(Code::NumberOutOfRange);
      value = positive ? 0.0 : -0.0;
    } else if (result.ec != std::errc() || result.ptr != end) {
      return fail(Code::InvalidNumber);  // not reached: the text was checked above
    }
    if (std::isinf(value)) return fail(Code::NumberOutOfRange);
    if (!is_float) report_.integer_out_of_range = true;
    out = value;
    return true;
  }

  // Whether a number text that the float conversion found out of range is too large (rather
  // than too small): its first non-zero digit stands at a power of ten of 0 or more.
  static bool magnitude_at_least_one(const char* begin, const char* end) {
    const char* p = begin;
    if (*p == '-') ++p;
    std::int64_t power = -1;  // power of ten of the first non-zero digit, once found
    bool found = false;
    std::int64_t integer_digits = 0;
    while (p < end && is_digit(*p)) {
      if (!found && *p != '0') {
        found = true;
        integer_digits = 0;
      }
      if (found) ++integer_digits;
      ++p;
    }
    if (found) power = integer_digits - 1;
    if (p < end && *p == '.') {
      ++p;
      std::int64_t position = -1;
      while (p < end && is_digit(*p)) {
        if (!found && *p != '0') {
          found = true;
          power = position;
        }
        --position;
        ++p;
      }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negative = false;
      if (*p == '+' || *p == '-') negative = *p++ == '-';
      std::int64_t exponent = 0;
      while (p < end && is_digit(*p)) exponent = exponent * 10 + (*p++ - '0');  // fits: < 2^31
      power += negative ? -exponent : exponent;
    }
    return found && power >= 0;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  ParseError error_;
  ParseReport report_;
};

}  // namespace

std::string ParseError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<ParsedDocument, ParseError> parse(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (const auto bad = check_utf8(bytes)) {
    return std::unexpected(ParseError{"not UTF-8: " + bad->message(), 0, 0});
  }
  return Parser(bytes).run();
}

std::expected<JsonObject, std::string> load_object(std::string_view bytes, ParseReport& report) {
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(parsed.error().text());
  report = parsed->report;
  JsonObject* object = parsed->value.as_object();
  if (object == nullptr) return std::unexpected(std::string("JSON document is not an object"));
  return std::move(*object);
}

std::expected<JsonObject, std::string> load_object(std::string_view bytes) {
  ParseReport ignored;
  return load_object(bytes, ignored);
}

}  // namespace kelvo_base::legacy_json
