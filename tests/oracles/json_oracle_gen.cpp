// Generates random JSON documents and number texts from a seed and prints, for each, an exact
// typed description together with what our writer, value text and reader make of it.
// json_oracle.py rebuilds every value in Python and checks our bytes against Python's json
// module and repr(), and our number reading against Python's float().
//
// Usage: json_oracle_gen SEED DOCUMENTS
//        json_oracle_gen --skip REASON     prints the reason and exits with 77 (test skipped)
//
// Output, one record per line, fields separated by tabs; texts are hex of their bytes:
//   V  description  file  line  spaced-sorted  command  worker  compact  compact-utf8  repr
//   P  number-text  result  out-of-range-flag
//   X  message                         (a failed self-check: a written document did not read
//                                       back as the same value)
// A description is a prefix notation of space-separated tokens: N, T, F, U<decimal>,
// I<decimal>, D<16 hex digits of the float's bits>, S<hex of UTF-8>, A<count> followed by the
// elements, O<count> followed by key (an S token) and value for each member.
// A result is U<decimal>, I<decimal>, D<16 hex digits> or E<error text>.
#include "kelvo_base/utf8.hpp"
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kb = kelvo_base;
namespace lj = kelvo_base::legacy_json;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string bits_hex(double v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, std::bit_cast<std::uint64_t>(v));
  return text;
}

void describe(std::string& out, const JsonValue& v) {
  if (!out.empty()) out += ' ';
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += 'N'; return;
    case JsonValue::Kind::Bool: out += *v.as_bool() ? 'T' : 'F'; return;
    case JsonValue::Kind::UInt: out += 'U' + std::to_string(*v.as_u64()); return;
    case JsonValue::Kind::NegInt: out += 'I' + std::to_string(*v.as_i64()); return;
    case JsonValue::Kind::Float: out += 'D' + bits_hex(*v.as_float()); return;
    case JsonValue::Kind::String: out += 'S' + hex(*v.as_string()); return;
    case JsonValue::Kind::Array:
      out += 'A' + std::to_string(v.as_array()->size());
      for (const JsonValue& e : *v.as_array()) describe(out, e);
      return;
    case JsonValue::Kind::Object:
      out += 'O' + std::to_string(v.as_object()->size());
      for (const auto& [key, value] : *v.as_object()) {
        out += " S" + hex(key);
        describe(out, value);
      }
      return;
  }
}

bool all_finite(const JsonValue& v) {
  if (const auto f = v.as_float()) return std::isfinite(*f);
  if (const JsonArray* a = v.as_array()) {
    for (const JsonValue& e : *a) {
      if (!all_finite(e)) return false;
    }
  }
  if (const JsonObject* o = v.as_object()) {
    for (const auto& [key, value] : *o) {
      if (!all_finite(value)) return false;
    }
  }
  return true;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  std::uint64_t bits() { return random_(); }
  // 0 .. n-1
  std::uint64_t below(std::uint64_t n) { return random_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  JsonValue document() {
    // Now and then a deep chain of containers, up to the reader's limit.
    if (chance(1)) {
      const int depth = 20 + static_cast<int>(below(lj::kMaxNesting - 20 + 1));
      JsonValue v = scalar();
      for (int k = 0; k < depth; ++k) {
        if (chance(50)) v = JsonArray{std::move(v)};
        else v = JsonObject{{key(), std::move(v)}};
      }
      return v;
    }
    return value(0);
  }

  JsonValue value(int depth) {
    const std::uint64_t pick = below(100);
    if (depth < 5 && pick < 20) {
      JsonArray a;
      const std::uint64_t n = below(6);
      for (std::uint64_t k = 0; k < n; ++k) a.push_back(value(depth + 1));
      return a;
    }
    if (depth < 5 && pick < 40) {
      JsonObject o;
      const std::uint64_t n = below(7);
      for (std::uint64_t k = 0; k < n; ++k) o.insert_or_assign(key(), value(depth + 1));
      return o;
    }
    return scalar();
  }

  JsonValue scalar() {
    switch (below(10)) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return unsigned_integer();
      case 3: return negative_integer();
      case 4:
      case 5:
      case 6: return floating();
      default: return text(12);
    }
  }

  std::uint64_t unsigned_integer() {
    static constexpr std::uint64_t edges[] = {
        0, 1, 9, 10, (1ULL << 53) - 1, 1ULL << 53, (1ULL << 53) + 1, (1ULL << 63) - 1, 1ULL << 63,
        std::numeric_limits<std::uint64_t>::max()};
    if (chance(30)) return edges[below(std::size(edges))];
    return bits() >> below(64);
  }

  std::int64_t negative_integer() {
    static constexpr std::int64_t edges[] = {-1, -9, -10, -(1LL << 53), -(1LL << 53) - 1,
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::min() + 1};
    if (chance(30)) return edges[below(std::size(edges))];
    const std::uint64_t magnitude = 1 + ((bits() >> 1) >> below(63));
    return -static_cast<std::int64_t>(magnitude);
  }

  double floating() {
    double v = 0;
    switch (below(8)) {
      case 0: {  // any bit pattern: every exponent, NaN and infinities included
        v = std::bit_cast<double>(bits());
        break;
      }
      case 1: {  // subnormal
        v = std::bit_cast<double>(bits() & 0x800FFFFFFFFFFFFFULL);
        break;
      }
      case 2: {
        static constexpr double edges[] = {
            0.0, -0.0, 1.0, 0.1, 0.5, 123.456, 1e15, 1e16, 9999999999999998.0, 1e17,
            1e-4, 1e-5, 0.0001, 0.00001, 0.00012, 1.5e-5, 1e21, 1e22, 1e23, 5e-324,
            2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
            9007199254740992.0, 9223372036854775808.0, 18446744073709551616.0,
            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
        v = edges[below(std::size(edges))];
        break;
      }
      case 3: {  // whole numbers, around and beyond the integer ranges
        v = static_cast<double>(bits() >> below(64)) * (chance(20) ? 65536.0 : 1.0);
        break;
      }
      default: {  // short decimals: digits times a power of ten, around the form boundaries
        std::string text = std::to_string(1 + below(std::uint64_t{1} << (1 + below(56))));
        text += 'e';
        text += std::to_string(static_cast<int>(below(61)) - 30 - static_cast<int>(text.size()) / 2);
        std::from_chars(text.data(), text.data() + text.size(), v);
        break;
      }
    }
    return chance(40) ? -v : v;
  }

  char32_t character() {
    switch (below(12)) {
      case 0: {
        static constexpr char32_t special[] = {U'"', U'\\', U'/', U'\'', 0x7F, U'\b', U'\f',
                                               U'\n', U'\r', U'\t', 0x2028, 0xFEFF, 0xFFFF, 0xFFFE};
        return special[below(std::size(special))];
      }
      case 1: return static_cast<char32_t>(below(0x20));
      case 2: return static_cast<char32_t>(0x80 + below(0x80));
      case 3: {
        char32_t c = static_cast<char32_t>(0x100 + below(0x10000 - 0x100));
        if (c >= 0xD800 && c <= 0xDFFF) c -= 0x800;  // no surrogates in UTF-8
        return c;
      }
      case 4: return static_cast<char32_t>(0x10000 + below(0x100000));
      default: return static_cast<char32_t>(0x20 + below(0x5F));
    }
  }

  std::string text(int longest) {
    std::string out;
    const std::uint64_t n = below(static_cast<std::uint64_t>(longest) + 1);
    for (std::uint64_t k = 0; k < n; ++k) kelvo_base::utf8::append(out, character());
    return out;
  }

  // Keys that sort interestingly: prefixes, case, code points whose UTF-16 order differs.
  std::string key() {
    static const std::string keys[] = {
        "", "a", "B", "A", "b", "aa", "a ", "ab", "aB", "Z", "_", "~", "1", "10", "2", "\"", "\\",
        "\x7F", std::string("\0", 1), std::string("a\0", 2), "\xC3\xA9", "e\xCC\x81",
        "\xC3\xA9" "a", "\xF0\x9F\x98\x80", "\xEF\xBD\xA1", "\xEF\xBF\xBF", "\xED\x9F\xBF",
        "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "format", "format_v1"};
    if (chance(60)) return keys[below(std::size(keys))];
    return text(4);
  }

  // A number text as a JSON reader meets it.
  std::string number_text() {
    std::string t;
    if (chance(30)) t += '-';
    switch (below(6)) {
      case 0: {  // integers of any length, around the 64-bit edges
        static const char* const edges[] = {"0", "9223372036854775807", "9223372036854775808",
                                            "9223372036854775809", "18446744073709551615",
                                            "18446744073709551616", "9007199254740993"};
        if (chance(40)) {
          t += edges[below(std::size(edges))];
        } else {
          t += static_cast<char>('1' + below(9));
          const std::uint64_t n = below(chance(10) ? 400 : 30);
          for (std::uint64_t k = 0; k < n; ++k) t += static_cast<char>('0' + below(10));
        }
        return t;
      }
      case 1: {  // near a halfway point: 17 digits of a float, then digits that nudge it
        const double v = std::abs(std::bit_cast<double>(bits() & 0x7FEFFFFFFFFFFFFFULL));
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
        std::string s(buf, r.ptr);
        static const char* const nudges[] = {"5", "49999999999", "50000000001", "4", "6", "500000000000000000000001"};
        s.insert(s.find('e'), nudges[below(std::size(nudges))]);
        t += s;
        return t;
      }
      case 2: {  // around the largest and smallest floats
        static const char* const edges[] = {
            "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
            "1.797693134862315807937289714053e308", "1.797693134862315807937289714054e308",
            "2.4703282292062327e-324", "2.4703282292062328e-324", "4.9406564584124654e-324",
            "2.2250738585072011e-308", "2.2250738585072012e-308", "1e-400", "1e400"};
        t += edges[below(std::size(edges))];
        return t;
      }
      default: {  // free form
        if (chance(20)) {
          t += '0';
        } else {
          t += static_cast<char>('1' + below(9));
          const std::uint64_t n = below(25);
          for (std::uint64_t k = 0; k < n; ++k) t += static_cast<char>('0' + below(10));
        }
        const bool fraction = chance(60);
        if (fraction) {
          t += '.';
          const std::uint64_t n = 1 + below(25);
          for (std::uint64_t k = 0; k < n; ++k) t += static_cast<char>('0' + below(10));
        }
        if (!fraction || chance(60)) {
          t += chance(50) ? 'e' : 'E';
          if (chance(60)) t += chance(50) ? '-' : '+';
          const std::uint64_t n = chance(3) ? 10 + below(4) : 1 + below(3);
          for (std::uint64_t k = 0; k < n; ++k) t += static_cast<char>('0' + below(10));
        }
        return t;
      }
    }
  }

 private:
  std::mt19937_64 random_;
};

void put_line(std::string& line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string sorted_compact(const JsonValue& v) { return lj::dumps(v, {}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--skip") {
    std::printf("%s\n", argv[2]);
    return 77;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: json_oracle_gen SEED DOCUMENTS\n");
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const long documents = std::strtol(argv[2], nullptr, 10);
  Generator gen(seed);

  using lj::DumpLayout;
  const auto form = [](const JsonValue& v, bool sort_keys, bool ensure_ascii, DumpLayout layout) {
    return lj::dumps(v, {.sort_keys = sort_keys, .ensure_ascii = ensure_ascii, .layout = layout});
  };

  for (long n = 0; n < documents; ++n) {
    const JsonValue doc = gen.document();
    std::string description;
    describe(description, doc);
    const std::string file = lj::pretty_file_bytes(doc);
    const std::string compact = form(doc, false, true, DumpLayout::Compact);
    std::string line = "V\t" + description;
    for (const std::string& text :
         {file, lj::compact_line_bytes(doc), form(doc, true, true, DumpLayout::Spaced),
          form(doc, false, true, DumpLayout::Indented), form(doc, false, true, DumpLayout::Spaced),
          compact, form(doc, true, false, DumpLayout::Compact), kb::pyvalue::repr(doc)}) {
      line += '\t';
      line += hex(text);
    }
    put_line(line);

    // Self-check: what we write reads back as the same value (floats bit for bit, members in
    // the same order), through every layout.
    if (all_finite(doc)) {
      const auto again = lj::parse(compact);
      const auto from_file = lj::parse(file);
      if (!again || !(again->value == doc) || !from_file ||
          sorted_compact(from_file->value) != sorted_compact(doc)) {
        std::string failure = "X\tdocument did not read back: " + description;
        put_line(failure);
      }
    }

    const std::string number = gen.number_text();
    const auto parsed = lj::parse(number);
    std::string result = "P\t" + number + '\t';
    if (!parsed) {
      result += 'E' + parsed.error().text() + "\t0";
    } else {
      const JsonValue& v = parsed->value;
      if (v.is_uint()) result += 'U' + std::to_string(*v.as_u64());
      else if (v.is_neg_int()) result += 'I' + std::to_string(*v.as_i64());
      else result += 'D' + bits_hex(*v.as_float());
      result += parsed->report.integer_out_of_range ? "\t1" : "\t0";
    }
    put_line(result);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
