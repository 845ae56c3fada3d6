/*
 * Turns a JsonValue into JSON text, and checks and decodes UTF-8. dumps appends to one growing
 * string: write_value switches on the kind, recurses through arrays itself and through objects by
 * way of write_members, and hands text to write_string and floats to format_float. step_at is the
 * one place that judges a multi-byte UTF-8 sequence: check_utf8 reports its verdict as an error,
 * while write_string and next_code_point replace an invalid sequence with U+FFFD and go on. No
 * state is kept between calls, so the output depends only on the value and the options.
 */
#include "kelvo_base/legacy_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvo_base::legacy_json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---- UTF-8 sequences ----------------------------------------------------------------------

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step of UTF-8 decoding at `i`. A valid sequence gives its length; an invalid one gives
// the length of its maximal invalid prefix (1 to 3), or, when the input ends inside a
// sequence that could still have been valid, `incomplete` and the rest of the input.
struct Step {
  std::size_t length;
  bool valid;
  bool incomplete;
};

// `i` must lie inside the input. The length returned is at least 1, so a caller that adds it moves
// on. E2 82 at the end gives incomplete with length 2; E2 82 41 gives invalid with length 2, which
// leaves 41 to be read as a letter.
Step step_at(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return {1, true, false};
  const auto bad = [](std::size_t len) { return Step{len, false, false}; };
  const Step cut{n - i, false, true};

  std::size_t width = 0;
  // C0 and C1 could only begin overlong forms, and F5 to FF only code points above 10FFFF, so they
  // fail at once, as does a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) width = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) width = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) width = 4;
  else return bad(1);

  // The end is tested before each further byte is read, but a byte already seen to be wrong counts
  // first: E0 80 at the end is invalid, not incomplete.
  if (i + 1 >= n) return cut;
  const unsigned char b1 = at(i + 1);
  if (width == 2) return is_continuation(b1) ? Step{2, true, false} : bad(1);

  bool second_ok;
  if (width == 3) {
    // The second byte's range is narrower after four lead bytes: E0 and F0 shut out overlong
    // forms, ED the surrogates D800 to DFFF, and F4 what lies above 10FFFF. ED A0 80, which would
    // be D800, fails here.
    second_ok = (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                (b0 >= 0xE1 && b0 <= 0xEC && is_continuation(b1)) ||
                (b0 == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                (b0 >= 0xEE && is_continuation(b1));
  } else {
    second_ok = (b0 == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                (b0 >= 0xF1 && b0 <= 0xF3 && is_continuation(b1)) ||
                (b0 == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
  }
  if (!second_ok) return bad(1);
  if (i + 2 >= n) return cut;
  if (!is_continuation(at(i + 2))) return bad(2);
  if (width == 3) return {3, true, false};
  if (i + 3 >= n) return cut;
  if (!is_continuation(at(i + 3))) return bad(3);
  return {4, true, false};
}

// `length` must come from a valid step_at at the same `i`; nothing is checked again here. E2 82 AC
// gives 2000 | 80 | 2C, which is 20AC.
char32_t decode_valid(std::string_view s, std::size_t i, std::size_t length) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (length) {
    case 1: return at(i);
    case 2: return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3: return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
      return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
             (at(i + 3) & 0x3F);
  }
}

// ---- Writing ------------------------------------------------------------------------------

void append_u_escape(std::string& out, unsigned unit) {
  // Only the low 16 bits are written, so a code point above FFFF has to be split by the caller
  // first.
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(esc, 6);
}

// The float text without allocating: at most 24 bytes ("-1.7976931348623157e+308").
std::size_t format_float(char* out, double value) {
  char* p = out;
  const auto put = [&](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  // Tested ahead of the sign, so a NaN whose sign bit is set still gives plain NaN.
  if (std::isnan(value)) {
    put("NaN");
    return static_cast<std::size_t>(p - out);
  }
  if (std::isinf(value)) {
    put(value < 0 ? "-Infinity" : "Infinity");
    return static_cast<std::size_t>(p - out);
  }
  // The sign bit is read instead of comparing with 0, so that negative zero comes out as -0.0.
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    put("0.0");
    return static_cast<std::size_t>(p - out);
  }

  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t e_pos = text.find('e');
  // The shortest round-trip form of a 64-bit float has at most 17 digits, so they fit.
  char digits[20];
  std::size_t n = 0;
  for (std::size_t k = 0; k < e_pos; ++k) {
    if (text[k] != '.') digits[n++] = text[k];
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars accepts no leading '+', so the sign is taken off here and applied by hand.
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  // Exponents from -4 to 15 are written out positionally. Outside that range 1e16 becomes 1e+16
  // and 0.00001 becomes 1e-05, the exponent padded to two digits.
  if (exponent < -4 || exponent > 15) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = std::copy(digits + 1, digits + n, p);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, magnitude).ptr;
  } else if (exponent >= 0) {
    // 1234.5 has the digits 12345 and exponent 3, so four digits go before the point. 100 has the
    // single digit 1 and exponent 2: zeros fill the whole part, and a 0 after the point keeps the
    // text a float.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t k = 0; k < whole; ++k) *p++ = k < n ? digits[k] : '0';
    *p++ = '.';
    if (n > whole) p = std::copy(digits + whole, digits + n, p);
    else *p++ = '0';
  } else {
    *p++ = '0';
    *p++ = '.';
    // 0.00015 has the digits 15 and exponent -4, hence three zeros between the point and the
    // digits.
    for (int k = 0; k < -exponent - 1; ++k) *p++ = '0';
    p = std::copy(digits, digits + n, p);
  }
  return static_cast<std::size_t>(p - out);
}

// In the indented layout a line break follows the comma, so a space here would trail at the end of
// the line.
const char* item_separator(DumpLayout layout) { return layout == DumpLayout::Spaced ? ", " : ","; }
const char* key_separator(DumpLayout layout) { return layout == DumpLayout::Compact ? ":" : ": "; }

void newline_indent(std::string& out, int level) {
  out += '\n';
  // A negative level counts as 0; the cast would otherwise turn it into a huge number of spaces.
  out.append(static_cast<std::size_t>(2 * std::max(level, 0)), ' ');
}

void write_members(std::string& out, const JsonObject& object, const DumpOptions& options,
                   int level) {
  using Member = JsonObject::Member;
  const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Members already in order are written straight from the object. Otherwise pointers to them are
  // sorted, which leaves the object as it is and copies no key or value.
  const bool reorder = options.sort_keys && !std::is_sorted(object.begin(), object.end(), by_key);
  std::vector<const Member*> sorted;
  if (reorder) {
    sorted.reserve(object.size());
    for (const Member& m : object) sorted.push_back(&m);
    // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return a->first < b->first; });
  }
  const bool indented = options.layout == DumpLayout::Indented;
  for (std::size_t k = 0; k < object.size(); ++k) {
    const Member& m = reorder ? *sorted[k] : object.begin()[k];
    if (k > 0) out += item_separator(options.layout);
    if (indented) newline_indent(out, level + 1);
    write_string(out, m.first, options.ensure_ascii);
    out += key_separator(options.layout);
    write_value(out, m.second, options, level + 1);
  }
  if (indented) newline_indent(out, level);
}

}  // namespace

// ---- UTF-8 ---------------------------------------------------------------------------------

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step s = step_at(bytes, i);
    if (!s.valid) {
      Utf8Error e;
      e.valid_up_to = i;
      // Without error_len the input merely stopped early, and further bytes could still complete
      // the sequence.
      if (!s.incomplete) e.error_len = s.length;
      return e;
    }
    i += s.length;
  }
  return std::nullopt;
}

// `pos` must be below the text's size. It moves past a whole valid sequence or invalid prefix, so
// a loop that runs until the end of the text terminates.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const Step s = step_at(text, pos);
  const char32_t cp = s.valid ? decode_valid(text, pos, s.length) : U'\uFFFD';
  pos += s.length;
  return cp;
}

// ---- Writer --------------------------------------------------------------------------------

void write_string(std::string& buffer, std::string_view text, bool ensure_ascii) {
  buffer += '"';
  // Plain ASCII is only stepped over, then copied in one append when a byte that needs handling,
  // or the end, is reached.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    buffer.append(text.data() + run, i - run);
    if (b < 0x80) {
      switch (b) {
        case '"': buffer += "\\\""; break;
        case '\\': buffer += "\\\\"; break;
        case '\b': buffer += "\\b"; break;
        case '\t': buffer += "\\t"; break;
        case '\n': buffer += "\\n"; break;
        case '\f': buffer += "\\f"; break;
        case '\r': buffer += "\\r"; break;
        default: append_u_escape(buffer, b); break;
      }
      ++i;
    } else {
      const Step s = step_at(text, i);
      if (!s.valid) {
        // One replacement stands for the whole invalid prefix, so E2 82 41 gives U+FFFD and then
        // the letter A.
        if (ensure_ascii) append_u_escape(buffer, 0xFFFD);
        else buffer += "\xEF\xBF\xBD";
      } else if (!ensure_ascii) {
        buffer.append(text.data() + i, s.length);
      } else {
        const char32_t cp = decode_valid(text, i, s.length);
        if (cp >= 0x10000) {
          // A surrogate pair: 1F600 less 10000 is F600, whose upper bits 3D give D83D and whose
          // low ten bits 200 give DE00. The low half needs no subtraction, since 10000 has no bits
          // there.
          append_u_escape(buffer, 0xD800 + ((cp - 0x10000) >> 10));
          append_u_escape(buffer, 0xDC00 + (cp & 0x3FF));
        } else {
          append_u_escape(buffer, cp);
        }
      }
      i += s.length;
    }
    run = i;
  }
  buffer.append(text.data() + run, text.size() - run);
  buffer += '"';
}

std::string python_float_repr(double value) {
  char text[32];
  return std::string(text, format_float(text, value));
}

void write_value(std::string& buffer, const JsonValue& value, const DumpOptions& options,
                 int level) {
  char number[32];
  // The kind decides which accessor holds a value, so each case dereferences its own without a
  // test.
  switch (value.kind()) {
    case JsonValue::Kind::Null: buffer += "null"; return;
    case JsonValue::Kind::Bool: buffer += *value.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::UInt:
      buffer.append(number, std::to_chars(number, number + sizeof number, *value.as_u64()).ptr);
      return;
    case JsonValue::Kind::NegInt:
      buffer.append(number, std::to_chars(number, number + sizeof number, *value.as_i64()).ptr);
      return;
    case JsonValue::Kind::Float:
      buffer.append(number, format_float(number, *value.as_float()));
      return;
    case JsonValue::Kind::String: write_string(buffer, *value.as_string(), options.ensure_ascii); return;
    case JsonValue::Kind::Array: {
      const JsonArray& array = *value.as_array();
      // Empty containers are closed at once in every layout; the indented one would otherwise put
      // line breaks between the brackets.
      if (array.empty()) {
        buffer += "[]";
        return;
      }
      buffer += '[';
      const bool indented = options.layout == DumpLayout::Indented;
      for (std::size_t k = 0; k < array.size(); ++k) {
        if (k > 0) buffer += item_separator(options.layout);
        if (indented) newline_indent(buffer, level + 1);
        write_value(buffer, array[k], options, level + 1);
      }
      if (indented) newline_indent(buffer, level);
      buffer += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& object = *value.as_object();
      if (object.empty()) {
        buffer += "{}";
        return;
      }
      buffer += '{';
      write_members(buffer, object, options, level);
      buffer += '}';
      return;
    }
  }
}

std::string dumps(const JsonValue& value, const DumpOptions& options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

std::string pretty_file_bytes(const JsonValue& value) {
  // With sorted keys, objects that hold the same members give the same bytes in whatever order
  // these were inserted.
  std::string out = dumps(value, {.sort_keys = true, .ensure_ascii = true, .layout = DumpLayout::Indented});
  out += '\n';
  return out;
}

std::string compact_line_bytes(const JsonValue& value) {
  // Line breaks inside strings are escaped and this layout adds none, so the newline appended
  // below is the only one: each value takes exactly one line.
  std::string out = dumps(value, {.sort_keys = true, .ensure_ascii = true, .layout = DumpLayout::Compact});
  out += '\n';
  return out;
}

}  // namespace kelvo_base::legacy_json
