// The update signing keys this build trusts, as the build was configured: the bytes of the key
// list document named by KELVO_UPDATE_SIGNING_KEYS_FILE reach this one source as hexadecimal
// text. Without one the list is empty, and every signed package is refused as signed by a key
// this build does not trust.
#include <string>
#include <string_view>

#include "kelvo_core/update/release_signature.hpp"

#ifndef KELVO_UPDATE_SIGNING_KEYS_HEX
#define KELVO_UPDATE_SIGNING_KEYS_HEX ""
#endif

namespace kelvo_core::release_signature {
namespace {

int signing_keys_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string signing_keys_document() {
  constexpr std::string_view hex = KELVO_UPDATE_SIGNING_KEYS_HEX;
  if (hex.empty())
    return R"({"format": "ostrelin_update_signing_keys_v1", "comment": "No publisher key was configured for this build.", "keys": []})";
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(signing_keys_hex_digit(hex[i]) * 16 + signing_keys_hex_digit(hex[i + 1]));
  return out;
}

}  // namespace

std::string_view builtin_keys_document() {
  static const std::string document = signing_keys_document();
  return document;
}

}  // namespace kelvo_core::release_signature
