// Writes random JSON values with their value text and identity key for
// mods_value_text_oracle.py: one line per value, "V", the value's JSON text in hex (members in
// their own order), the value text in hex or "E:" and the error message, and for an object its
// identity key or "E:" and the message ("-" for other values).
// Usage: mods_value_text_gen SEED COUNT, or --skip MESSAGE.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_mods/util.hpp"

namespace {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

std::string value_text_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : random_(seed) {}

  std::string text() {
    // Both quotes, the backslash, escaped controls, U+007F, and now and then a letter above
    // ASCII, which must make the whole value fail.
    static const std::string_view pool[] = {"'", "\"", "\\", "\t", "\n", "\r", "\x01", "\x7f", "\x1f", " ", "a",
                                            "Z", "_", "0", "-", "/", "~", "id", "1.0", "{", "]", ","};
    std::string out;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) out += pool[pick(0, std::size(pool) - 1)];
    if (pick(0, 60) == 0) out += pick(0, 1) ? "\xC3\xA9" : "\xF0\x9F\x98\x80";
    return out;
  }

  double number() {
    switch (pick(0, 7)) {
      case 0: return static_cast<double>(pick(0, 2000) - 1000);
      case 1: return static_cast<double>(pick(0, 100000)) / 100.0;
      case 2: return -0.0;
      case 3: return std::ldexp(static_cast<double>(pick(1, 1 << 20)), pick(0, 120) - 60);
      case 4: return 1e16 * pick(1, 9);
      case 5: return 1e-5 * pick(1, 99);
      default: {
        double d;
        do d = std::bit_cast<double>(static_cast<std::uint64_t>(random_()));
        while (!std::isfinite(d));
        return d;
      }
    }
  }

  JsonValue value(int depth) {
    switch (pick(0, depth > 2 ? 8 : 10)) {
      case 0: return JsonValue(nullptr);
      case 1: return JsonValue(pick(0, 1) == 1);
      case 2: return JsonValue(static_cast<std::uint64_t>(random_()));
      case 3: return JsonValue(-1 - static_cast<std::int64_t>(random_() >> 1));
      case 4: return JsonValue(static_cast<long long>(pick(0, 20)) - 10);
      case 5:
      case 6: return JsonValue(number());
      case 7:
      case 8: return JsonValue(text());
      case 9: {
        JsonArray a;
        const int n = pick(0, 4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: return JsonValue(object(depth + 1));
    }
  }

  JsonObject object(int depth) {
    JsonObject o;
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) o.insert_or_assign(text(), value(depth + 1));
    return o;
  }

  int pick(int lo, std::size_t hi) { return std::uniform_int_distribution<int>(lo, static_cast<int>(hi))(random_); }

 private:
  std::mt19937_64 random_;
};

void emit(const JsonValue& value) {
  const kelvo_base::legacy_json::DumpOptions keep_order{.sort_keys = false, .ensure_ascii = true};
  std::string line = "V\t" + value_text_hex(kelvo_base::legacy_json::dumps(value, keep_order)) + "\t";
  auto text = kelvo_mods::util::python_value_repr(value);
  line += text ? value_text_hex(*text) : "E:" + text.error().message;
  line += '\t';
  if (value.is_object()) {
    auto key = kelvo_mods::util::identity_key(*value.as_object());
    line += key ? *key : "E:" + key.error().message;
  } else {
    line += '-';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--skip") {
    std::printf("%s\n", argv[2]);
    return 77;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: mods_value_text_gen SEED COUNT\n");
    return 2;
  }
  ValueGenerator gen(std::strtoull(argv[1], nullptr, 10));
  const long count = std::strtol(argv[2], nullptr, 10);
  // Fixed cases first: the empty forms, an integer against its float, nested member order and
  // the texts that choose the other quotation mark.
  emit(JsonValue(JsonObject()));
  emit(JsonValue(JsonArray()));
  emit(JsonValue(1));
  emit(JsonValue(1.0));
  emit(JsonValue(JsonObject{{"b", JsonValue(2)}, {"a", JsonValue("x")}}));
  emit(JsonValue(JsonObject{{"o", JsonValue(JsonObject{{"z", JsonValue(1)}, {"a", JsonValue(2.5)}})}}));
  for (const char* special : {"it's", "say \"hi\"", "both ' and \"", "a\\b", "tab\there", "\x01", "\x7f", "",
                              "caf\xC3\xA9"})
    emit(JsonValue(JsonObject{{special, JsonValue(special)}, {"B", JsonValue(JsonArray{JsonValue(special)})}}));
  for (long n = 0; n < count; ++n) emit(n % 3 == 0 ? gen.value(0) : JsonValue(gen.object(0)));
  return 0;
}
