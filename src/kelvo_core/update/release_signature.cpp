#include "kelvo_core/update/release_signature.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <utility>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_core/update/developer_override.hpp"

namespace kelvo_core::release_signature {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

int signature_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case included: only the lowercase form is accepted
}

// Decodes exactly `out.size()` bytes from twice as many lowercase hexadecimal digits.
template <std::size_t N>
bool signature_decode_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = signature_hex_digit(text[2 * i]);
    const int low = signature_hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

bool signature_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return signature_hex_digit(c) >= 0; });
}

std::string signature_text_member(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

bool signature_text_is(const JsonObject& object, std::string_view key, std::string_view expected) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->is_string() && *value->as_string() == expected;
}

KelvoError signature_invalid_keys(std::string_view detail) {
  return KelvoError::internal("Invalid update signing keys: " + std::string(detail));
}

KelvoError signature_refusal(std::string message, ErrorReason reason) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message))
      .with_operation(kelvo_base::ErrorOperation::PackageVerify)
      .with_subject(kelvo_base::Subject::Package)
      .with_reason(reason);
}

// Pure Ed25519 (no pre-hashing) of the message under the public key.
bool ed25519_verifies(const PublicKey& public_key, std::string_view message, const Signature& signature) {
  kelvo_base::random::ensure_gcrypt();
  gcry_sexp_t key = nullptr;
  gcry_sexp_t sig = nullptr;
  gcry_sexp_t data = nullptr;
  bool ok = gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                            static_cast<int>(public_key.size()), public_key.data()) == 0 &&
            gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                            signature.data() + 32) == 0 &&
            gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                            static_cast<int>(message.size()), message.data()) == 0;
  if (ok) ok = gcry_pk_verify(sig, data, key) == 0;
  gcry_sexp_release(data);
  gcry_sexp_release(sig);
  gcry_sexp_release(key);
  return ok;
}

}  // namespace

std::string_view code(OverrideReason reason) {
  return reason == OverrideReason::Unsigned ? "unsigned" : "unknown_key";
}

JsonObject Authenticity::to_value() const {
  JsonObject o;
  if (const auto* s = std::get_if<Signed>(&value)) {
    o.append_new("status", "signed");
    o.append_new("key_id", s->key_id);
  } else {
    o.append_new("status", "unsigned_developer_override");
    o.append_new("reason", std::string(code(std::get<UnsignedDeveloperOverride>(value).reason)));
  }
  return o;
}

std::string key_id(const PublicKey& public_key) {
  return kelvo_base::hashing::sha256_hex(std::span<const std::uint8_t>(public_key.data(), public_key.size()))
      .substr(0, 16);
}

std::optional<Signature> unhex(std::string_view text) {
  Signature bytes{};
  if (!signature_decode_hex(text, bytes)) return std::nullopt;
  return bytes;
}

Result<std::vector<TrustedKey>> parse_keys(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  if (!parsed) return fail(signature_invalid_keys(parsed.error().text()));
  const JsonObject* document = parsed->value.as_object();
  if (document == nullptr || !signature_text_is(*document, "format", kKeysFormat))
    return fail(signature_invalid_keys("unsupported format"));
  const JsonValue* list = document->find("keys");
  if (list == nullptr || !list->is_array()) return fail(signature_invalid_keys("no key list"));

  std::vector<TrustedKey> keys;
  static const JsonObject no_members;
  for (const JsonValue& element : *list->as_array()) {
    const JsonObject& entry = element.is_object() ? *element.as_object() : no_members;
    if (!signature_text_is(entry, "algorithm", kAlgorithm)) return fail(signature_invalid_keys("only ed25519 keys are supported"));
    TrustedKey key;
    if (!signature_decode_hex(signature_text_member(entry, "public_key"), key.public_key))
      return fail(signature_invalid_keys("public_key must be 64 hex digits"));
    key.key_id = key_id(key.public_key);
    if (signature_text_member(entry, "key_id") != key.key_id)
      return fail(signature_invalid_keys("key_id does not match the public key"));
    keys.push_back(std::move(key));
  }
  return keys;
}

bool override_requested(bool allow_unsigned) {
  if (!allow_unsigned) return false;
  const auto value = kelvo_base::os::environment_variable(kelvo_core::update::kUnsignedUpdateVariable);
  return value && *value == kelvo_core::update::kUnsignedUpdateConfirmation;
}

Result<Trust> Trust::publisher(bool allow_unsigned) {
  Trust trust;
  trust.keys = KELVO_TRY(parse_keys(builtin_keys_document()));
  trust.developer_override = override_requested(allow_unsigned);
  return trust;
}

KelvoError refused(std::string message) { return signature_refusal(std::move(message), ErrorReason::InvalidSignature); }

Result<Authenticity> verify(std::string_view manifest_bytes, std::optional<std::string_view> signature_text,
                            const Trust& trust) {
  if (!signature_text) {
    if (trust.developer_override) return Authenticity{Authenticity::UnsignedDeveloperOverride{OverrideReason::Unsigned}};
    return fail(signature_refusal("This package has no publisher signature, so Kelvo cannot tell who made it",
                                  ErrorReason::UnsignedPackage));
  }
  auto document = kelvo_base::legacy_json::load_object(*signature_text);
  if (!document) return fail(refused("The package's signature file is not valid"));
  if (!signature_text_is(*document, "format", kSignatureFormat) || !signature_text_is(*document, "algorithm", kAlgorithm))
    return fail(refused("The package's signature has an unsupported format"));

  const std::string digest = signature_text_member(*document, "manifest_sha256");
  if (digest.size() != 64 || !signature_lower_hex(digest) || digest != kelvo_base::hashing::sha256_hex(manifest_bytes))
    return fail(refused("The package's signature belongs to another release manifest"));
  const auto signature = unhex(signature_text_member(*document, "signature"));
  if (!signature) return fail(refused("The package's signature is malformed"));

  const std::string signer = signature_text_member(*document, "key_id");
  const auto key = std::find_if(trust.keys.begin(), trust.keys.end(),
                                [&](const TrustedKey& k) { return k.key_id == signer; });
  if (key == trust.keys.end()) {
    if (trust.developer_override)
      return Authenticity{Authenticity::UnsignedDeveloperOverride{OverrideReason::UnknownKey}};
    return fail(refused("This package is signed with a key this Kelvo does not trust (" + signer + ")"));
  }

  std::string message;
  message.reserve(kDomainLine.size() + manifest_bytes.size());
  message += kDomainLine;
  message += manifest_bytes;
  if (!ed25519_verifies(key->public_key, message, *signature))
    return fail(refused("The package's publisher signature does not verify"));
  return Authenticity{Authenticity::Signed{key->key_id}};
}

}  // namespace kelvo_core::release_signature
