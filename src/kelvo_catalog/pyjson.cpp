/*
 * Looks up members and elements of parsed JSON values and turns a wrong shape into an error that
 * names what was found. Results point into the document passed in, so it must outlive them. The
 * failures of all three lookups are built through malformed, which puts the common prefix before
 * the detail.
 */
#include "kelvo_catalog/pyjson.hpp"

#include <cstdio>

namespace kelvo_catalog::pyjson {

namespace {

const JsonValue& shared_null() {
  // The static lives until the program ends, so attr_get can hand out its address without tying it
  // to a document.
  static const JsonValue null_value;
  return null_value;
}

KelvoError expected_object(const JsonValue& value, std::string_view key) {
  return malformed("expected an object with " + quoted_key(key) + ", found " +
                   std::string(type_name(value)));
}

}  // namespace

std::string_view type_name(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "NoneType";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::UInt:
    case JsonValue::Kind::NegInt: return "int";
    case JsonValue::Kind::Float: return "float";
    case JsonValue::Kind::String: return "str";
    case JsonValue::Kind::Array: return "list";
    case JsonValue::Kind::Object: return "dict";
  }
  // Reached only if kind() holds a value that is not one of the enumerators.
  return "NoneType";
}

std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    // Plain char may be signed; without the conversion, bytes from 0x80 up could compare below
    // 0x20 and be escaped. This way UTF-8 text passes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::span<const JsonValue>> list(const JsonValue& value, std::string_view what) {
  const auto* array = value.as_array();
  if (array == nullptr) return kelvo_base::fail(malformed(std::string(what) + " is not a list"));
  return std::span<const JsonValue>(array->data(), array->size());
}

Result<const JsonValue*> index(const JsonValue& value, std::string_view key) {
  const auto* object = value.as_object();
  if (object == nullptr) return kelvo_base::fail(expected_object(value, key));
  const JsonValue* member = object->find(key);
  if (member == nullptr) return kelvo_base::fail(malformed("missing " + quoted_key(key)));
  return member;
}

Result<const JsonValue*> attr_get(const JsonValue& value, std::string_view key) {
  const auto* object = value.as_object();
  if (object == nullptr) return kelvo_base::fail(expected_object(value, key));
  const JsonValue* member = object->find(key);
  // A caller cannot tell a missing member from one that is stored as null.
  return member != nullptr ? member : &shared_null();
}

KelvoError malformed(std::string detail) {
  return KelvoError::make(kelvo_base::ErrorKind::ArtifactIntegrity,
                          "Malformed catalog data: " + std::move(detail));
}

}  // namespace kelvo_catalog::pyjson
