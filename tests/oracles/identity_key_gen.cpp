// Writes random cache identities and their keys for identity_key_oracle.py: one line per
// identity, "K", the key, then one field per member in insertion order: the key's bytes in hex,
// a type letter (N null, T true, F false, I integer, S text) and the value (decimal, or the
// text's bytes in hex). Usage: identity_key_gen SEED COUNT, or --skip MESSAGE.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/json.hpp"

namespace {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

std::string identity_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class IdentityGenerator {
 public:
  explicit IdentityGenerator(std::uint64_t seed) : random_(seed) {}

  std::string text() {
    // Quotes of both kinds, the backslash, the escaped controls, U+0001, U+007F and letters.
    static const std::string_view pool[] = {"'", "\"", "\\", "\t", "\n", "\r", "\x01", "\x7f", "\x1f", " ",
                                            "a", "Z", "_", "0", "9", "-", "/", "~", "romfs", "sha256"};
    std::string out;
    const int n = pick(0, 8);
    for (int i = 0; i < n; ++i) out += pool[pick(0, std::size(pool) - 1)];
    return out;
  }

  JsonValue value() {
    switch (pick(0, 9)) {
      case 0: return JsonValue(nullptr);
      case 1: return JsonValue(true);
      case 2: return JsonValue(false);
      case 3: return JsonValue(pick(0, 1) ? 1 : 0);
      case 4: return JsonValue(static_cast<std::uint64_t>(random_()));
      case 5: return JsonValue(-1 - static_cast<std::int64_t>(random_() >> 1));
      case 6: return JsonValue(static_cast<long long>(pick(0, 2000)) - 1000);
      default: return JsonValue(text());
    }
  }

  JsonObject identity() {
    JsonObject out;
    const int n = pick(0, 7);
    for (int i = 0; i < n; ++i) out.insert_or_assign(text(), value());
    return out;
  }

  int pick(int lo, std::size_t hi) { return std::uniform_int_distribution<int>(lo, static_cast<int>(hi))(random_); }

 private:
  std::mt19937_64 random_;
};

std::string describe(const JsonValue& v) {
  std::string out;
  switch (v.kind()) {
    case JsonValue::Kind::Null: out = "N"; break;
    case JsonValue::Kind::Bool: out = *v.as_bool() ? "T" : "F"; break;
    case JsonValue::Kind::UInt: out = "I"; out += std::to_string(*v.as_u64()); break;
    case JsonValue::Kind::NegInt: out = "I"; out += std::to_string(*v.as_i64()); break;
    default: out = "S"; out += identity_hex(*v.as_string()); break;
  }
  return out;
}

void emit(const JsonObject& identity) {
  auto key = kelvo_assets::pyvalue::identity_key(identity);
  std::string line = "K\t";
  line += key ? *key : "error: " + key.error().message;
  for (const auto& [k, v] : identity) {
    line += '\t';
    line += identity_hex(k);
    line += ':';
    line += describe(v);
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
    std::fprintf(stderr, "usage: identity_key_gen SEED COUNT\n");
    return 2;
  }
  IdentityGenerator gen(std::strtoull(argv[1], nullptr, 10));
  const long count = std::strtol(argv[2], nullptr, 10);
  // Fixed cases first: the empty identity, True against 1, and every special character alone.
  emit(JsonObject());
  emit(JsonObject{{"v", JsonValue(true)}});
  emit(JsonObject{{"v", JsonValue(1)}});
  emit(JsonObject{{"v", JsonValue(false)}, {"w", JsonValue(0)}, {"x", JsonValue(nullptr)}});
  for (const char* special : {"it's", "say \"hi\"", "both ' and \"", "a\\b", "tab\there", "\x01", "\x7f", ""})
    emit(JsonObject{{special, JsonValue(special)}, {"Z", JsonValue(-9223372036854775807LL - 1)},
                    {"a_b", JsonValue(std::uint64_t{18446744073709551615ULL})}});
  for (long n = 0; n < count; ++n) emit(gen.identity());
  return 0;
}
