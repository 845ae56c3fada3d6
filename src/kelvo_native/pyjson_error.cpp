/*
 * Walks a JSON text by position to find the first place where the grammar breaks, and words that
 * place as line, column and character. describe converts the text to code points, skips leading
 * space, runs Scanner::value once, and treats anything but space after the value as a fault.
 * Scanner::value keeps open containers on its own stack and calls Scanner::string for keys and
 * string values. A fault is returned at once through each caller, so the first one met is the one
 * reported.
 */
#include "kelvo_native/pyjson_error.hpp"

#include <vector>

#include "kelvo_native/utf8.hpp"

namespace kelvo_native::pyjson_error {

namespace {

// A Fault holds only a view of its message, so these texts must have static storage, as literals
// do.
constexpr std::string_view kExpectingValue = "Expecting value";
constexpr std::string_view kExpectingDelimiter = "Expecting ',' delimiter";
constexpr std::string_view kExpectingColon = "Expecting ':' delimiter";
constexpr std::string_view kExpectingName = "Expecting property name enclosed in double quotes";
constexpr std::string_view kTrailingCommaArray = "Illegal trailing comma before end of array";
constexpr std::string_view kTrailingCommaObject = "Illegal trailing comma before end of object";
constexpr std::string_view kControl = "Invalid control character at";
constexpr std::string_view kUnicodeEscape = "Invalid \\uXXXX escape";
constexpr std::string_view kEscape = "Invalid \\escape";
constexpr std::string_view kUnterminated = "Unterminated string starting at";

std::unexpected<Fault> fault(std::string_view message, std::size_t position) {
  return std::unexpected(Fault{message, position});
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Returns -1 for a character that is not a hex digit, which the callers test before adding it in.
int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

// Near the end substr gives a shorter piece, which compares unequal. `i` must not exceed the
// text's size, or substr throws; the scanner checks that first.
bool matches(std::u32string_view text, std::size_t i, std::u32string_view word) {
  return text.substr(i, word.size()) == word;
}

// A number at i; std::nullopt when no integer digit follows the optional sign.
std::optional<std::size_t> number(std::u32string_view t, std::size_t i) {
  const std::size_t n = t.size();
  if (i < n && t[i] == U'-') ++i;
  if (i >= n) return std::nullopt;
  if (t[i] >= U'1' && t[i] <= U'9') {
    ++i;
    while (i < n && is_digit(t[i])) ++i;
  } else if (t[i] == U'0') {
    // A leading zero is a whole integer part. "01" therefore ends after the "0", and the "1" is
    // reported by the caller: as extra data at the top level, as a missing delimiter inside an
    // array.
    ++i;
  } else {
    return std::nullopt;
  }
  // The point belongs to the number only when a digit follows; "1.x" ends after the "1".
  if (i + 1 < n && t[i] == U'.' && is_digit(t[i + 1])) {
    i += 2;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i + 1 < n && (t[i] == U'e' || t[i] == U'E')) {
    const std::size_t e_start = i;
    ++i;
    // A sign is stepped over only when something follows it. For "1e+" the sign stays, no digit is
    // found, and the number ends before the "e".
    if (i + 1 < n && (t[i] == U'-' || t[i] == U'+')) ++i;
    const std::size_t digits = i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == digits) i = e_start;  // no exponent digit: the "e" is not part of the number
  }
  return i;
}

enum class Frame { Array, Object };

}  // namespace

bool is_json_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// Returns the text's size when only space remains, so callers must test the result before indexing
// with it.
std::size_t skip_space(std::u32string_view text, std::size_t position) {
  while (position < text.size() && is_json_space(text[position])) ++position;
  return position;
}

Outcome Scanner::string(std::u32string_view t, std::size_t b) {
  const std::size_t n = t.size();
  // The index of the opening quotation mark, where an unterminated string is reported however far
  // the scan got. `b` must be at least 1.
  const std::size_t begin = b - 1;
  std::size_t end = b;
  for (;;) {
    // `end` is where the next stretch of the string begins: the start of the string at first, then
    // just after the last escape.
    std::size_t i = end;
    while (i < n && t[i] != U'"' && t[i] != U'\\') {
      // Only characters below 0x20 are refused, so a raw line feed or tab inside a string is a
      // fault at its own position.
      if (t[i] < 0x20) return fault(kControl, i);
      ++i;
    }
    if (i >= n) return fault(kUnterminated, begin);
    if (t[i] == U'"') return i + 1;
    // A backslash at i.
    if (i + 1 >= n) return fault(kUnterminated, begin);
    const char32_t c = t[i + 1];
    if (c != U'u') {
      switch (c) {
        case U'"': case U'\\': case U'/': case U'b': case U'f': case U'n': case U'r': case U't':
          end = i + 2;
          continue;
        default:
          return fault(kEscape, i);
      }
    }
    // "\u" at i: four hex digits, and the decoder wants at least one character after them.
    const std::size_t u = i + 1;
    end = u + 5;
    if (end >= n) return fault(kUnicodeEscape, u);
    int value = 0;
    for (std::size_t k = u + 1; k < end; ++k) {
      const int h = hex_value(t[k]);
      if (h < 0) return fault(kUnicodeEscape, u);
      value = value * 16 + h;
    }
    if (value >= 0xD800 && value <= 0xDBFF && end + 6 < n && t[end] == U'\\' && t[end + 1] == U'u') {
      int low = 0;
      for (std::size_t k = end + 2; k < end + 6; ++k) {
        const int h = hex_value(t[k]);
        if (h < 0) return fault(kUnicodeEscape, end + 1);
        low = low * 16 + h;
      }
      // A trailing surrogate completes the pair; anything else is read again on its own.
      if (low >= 0xDC00 && low <= 0xDFFF) end += 6;
    }
  }
}

Outcome Scanner::value(std::u32string_view t, std::size_t start) {
  const std::size_t n = t.size();
  // One entry for each container still open, innermost last. `i` is where the next value must
  // start; for an object, its key and colon have already been consumed.
  std::vector<Frame> stack;
  std::size_t i = start;
  for (;;) {
    // Scan one value at i, or open a container and go on with its first value.
    std::size_t end = 0;
    if (i >= n) return fault(kExpectingValue, i);
    const char32_t c = t[i];
    if (c == U'"') {
      auto s = string(t, i + 1);
      if (!s) return s;
      end = *s;
    } else if (c == U'[') {
      const std::size_t k = skip_space(t, i + 1);
      // An empty array is closed here without a stack entry. A "]" met where a later element is
      // due can then only follow a comma.
      if (k < n && t[k] == U']') {
        end = k + 1;
      } else {
        stack.push_back(Frame::Array);
        i = k;
        continue;
      }
    } else if (c == U'{') {
      const std::size_t k = skip_space(t, i + 1);
      if (k < n && t[k] == U'}') {
        end = k + 1;
      } else {
        // The first key and its colon are read before the object goes on the stack, so a fault in
        // them needs no unwinding.
        if (k >= n || t[k] != U'"') return fault(kExpectingName, k);
        auto key = string(t, k + 1);
        if (!key) return key;
        const std::size_t m = skip_space(t, *key);
        if (m >= n || t[m] != U':') return fault(kExpectingColon, m);
        stack.push_back(Frame::Object);
        i = skip_space(t, m + 1);
        continue;
      }
    } else if (matches(t, i, U"null") || matches(t, i, U"true")) {
      end = i + 4;
    } else if (matches(t, i, U"false")) {
      end = i + 5;
    } else if (matches(t, i, U"NaN")) {
      // NaN and the infinities are accepted, so a text refused by the strict reader only for them
      // yields no fault from this scan.
      end = i + 3;
    } else if (matches(t, i, U"Infinity")) {
      end = i + 8;
    } else if (matches(t, i, U"-Infinity")) {
      // Must be tested before the number branch, where a "-" without a digit after it is a fault.
      end = i + 9;
    } else if (c == U'-' || is_digit(c)) {
      const auto e = number(t, i);
      if (!e) return fault(kExpectingValue, i);
      end = *e;
    } else {
      return fault(kExpectingValue, i);
    }

    // A value ended at `end`: close the containers it completes.
    for (;;) {
      // The outermost value is complete. What follows it is left to the caller, which decides
      // whether that is an error.
      if (stack.empty()) return end;
      const std::size_t j = skip_space(t, end);
      const bool array = stack.back() == Frame::Array;
      if (j >= n) return fault(kExpectingDelimiter, j);
      if (t[j] == (array ? U']' : U'}')) {
        stack.pop_back();
        end = j + 1;
        // A closed container is itself a finished value of the one around it, so the check
        // repeats: in "[[1]]" the single "1" leads to both closings.
        continue;
      }
      if (t[j] != U',') return fault(kExpectingDelimiter, j);
      const std::size_t k = skip_space(t, j + 1);
      if (array) {
        if (k < n && t[k] == U']') return fault(kTrailingCommaArray, j);
        i = k;
      } else {
        if (k < n && t[k] == U'}') return fault(kTrailingCommaObject, j);
        if (k >= n || t[k] != U'"') return fault(kExpectingName, k);
        auto key = string(t, k + 1);
        if (!key) return key;
        const std::size_t m = skip_space(t, *key);
        if (m >= n || t[m] != U':') return fault(kExpectingColon, m);
        i = skip_space(t, m + 1);
      }
      // Leaves the closing loop only; the outer loop then scans the value at `i`.
      break;
    }
  }
}

std::optional<std::string> describe(std::string_view text) {
  // Converted first so that positions count characters and not bytes: "é" advances them by one,
  // although it is two bytes long.
  const std::u32string cps = utf8::to_code_points(text);
  const std::u32string_view t = cps;
  auto at = [&](std::string_view message, std::size_t pos) {
    // Lines count line feeds before the position; columns count from the last one.
    std::size_t line = 1, last_feed = 0;
    // Needed because a `last_feed` of 0 is also a real position, that of a line feed opening the
    // text.
    bool feed = false;
    for (std::size_t k = 0; k < pos && k < t.size(); ++k) {
      if (t[k] == U'\n') {
        ++line;
        last_feed = k;
        feed = true;
      }
    }
    const std::size_t column = feed ? pos - last_feed : pos + 1;
    std::string out(message);
    out += ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
           std::to_string(pos) + ")";
    return out;
  };
  const std::size_t start = skip_space(t, 0);
  const Outcome scanned = Scanner::value(t, start);
  if (!scanned) return at(scanned.error().message, scanned.error().position);
  const std::size_t rest = skip_space(t, *scanned);
  if (rest < t.size()) return at("Extra data", rest);
  return std::nullopt;
}

}  // namespace kelvo_native::pyjson_error
