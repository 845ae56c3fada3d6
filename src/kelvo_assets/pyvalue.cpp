/*
 * Reduces a flat JSON object to one canonical text and hashes that text, so two objects with the
 * same members give the same key in whatever order they were filled. The key function only adds
 * the hash; all checks happen while the text is built, and the first failure leaves no partial
 * result. The debug form serves the refusal message for text above ASCII. The recipe lookup stands
 * apart and only borrows from its argument.
 */
#include "kelvo_assets/pyvalue.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_assets::pyvalue {

using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

bool identity_is_ascii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Characters shown as escapes in the debug form: controls, separators of lines and paragraphs,
// invisible format characters, surrogates, private use and noncharacters.
bool identity_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E || c == 0xFEFF) return true;
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) ||
      (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000)
    return true;
  // The mask ignores the lowest bit and everything above 16 bits, so it catches the last two code
  // points of a plane, such as U+FFFE and U+1FFFF.
  return (c & 0xFFFE) == 0xFFFE;
}

KelvoError identity_not_ascii(std::string_view text) {
  return KelvoError::invalid("Cache identity is not ASCII: " + debug_text(text));
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  // Invalid UTF-8 cannot be shown as it is; it reads as U+FFFD.
  const std::u16string units = kelvo_base::os::utf8_to_utf16(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (identity_unprintable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      kelvo_base::utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

Result<std::string> identity_text(const JsonObject& identity) {
  std::vector<const JsonObject::Member*> pairs;
  pairs.reserve(identity.size());
  for (const auto& member : identity) pairs.push_back(&member);
  // Sorts pointers, so the caller's object keeps its own order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = *pairs[i];
    if (i > 0) text += ", ";
    text += '(';
    if (!identity_is_ascii(key)) return fail(identity_not_ascii(key));
    text += kelvo_base::pyvalue::repr_str(key);
    text += ", ";
    switch (value.kind()) {
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool:
      case JsonValue::Kind::UInt:
      case JsonValue::Kind::NegInt:
        text += kelvo_base::pyvalue::repr(value);
        break;
      case JsonValue::Kind::String:
        if (!identity_is_ascii(*value.as_string())) return fail(identity_not_ascii(*value.as_string()));
        text += kelvo_base::pyvalue::repr_str(*value.as_string());
        break;
      default:
        return fail(KelvoError::internal("Unsupported value in a cache identity"));
    }
    text += ')';
  }
  text += ']';
  return text;
}

Result<std::string> identity_key(const JsonObject& identity) {
  const std::string text = KELVO_TRY(identity_text(identity));
  return kelvo_base::hashing::sha256_hex(std::string_view(text));
}

// The result points into `recipe` and lives no longer than it does.
const JsonValue* recipe_romfs_source(const JsonValue& recipe) {
  const JsonValue* at = &recipe;
  for (const char* key : {"inputs", "romfs", "sha256"}) {
    const JsonObject* object = at->as_object();
    if (object == nullptr) return nullptr;
    at = object->find(key);
    if (at == nullptr) return nullptr;
  }
  return kelvo_base::pyvalue::truthy(*at) ? at : nullptr;
}

}  // namespace kelvo_assets::pyvalue
