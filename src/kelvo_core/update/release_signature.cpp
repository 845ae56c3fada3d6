#include "kelvo_core/update/release_signature.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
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

// libgcrypt objects released on every path out of the check.
struct Ed25519Mpi {
  gcry_mpi_t value = nullptr;
  Ed25519Mpi() = default;
  explicit Ed25519Mpi(gcry_mpi_t v) : value(v) {}
  Ed25519Mpi(const Ed25519Mpi&) = delete;
  Ed25519Mpi& operator=(const Ed25519Mpi&) = delete;
  ~Ed25519Mpi() { gcry_mpi_release(value); }
};
struct Ed25519Point {
  gcry_mpi_point_t value = gcry_mpi_point_new(0);
  Ed25519Point() = default;
  explicit Ed25519Point(gcry_mpi_point_t v) : value(v) {}
  Ed25519Point(const Ed25519Point&) = delete;
  Ed25519Point& operator=(const Ed25519Point&) = delete;
  ~Ed25519Point() { gcry_mpi_point_release(value); }
};
struct Ed25519Curve {
  gcry_ctx_t value = nullptr;
  Ed25519Curve() = default;
  Ed25519Curve(const Ed25519Curve&) = delete;
  Ed25519Curve& operator=(const Ed25519Curve&) = delete;
  ~Ed25519Curve() { gcry_ctx_release(value); }
};
struct Ed25519Hash {
  gcry_md_hd_t value = nullptr;
  Ed25519Hash() = default;
  Ed25519Hash(const Ed25519Hash&) = delete;
  Ed25519Hash& operator=(const Ed25519Hash&) = delete;
  ~Ed25519Hash() { gcry_md_close(value); }
};

// The unsigned integer of little-endian bytes (Ed25519 writes its numbers that way; libgcrypt
// reads them most significant byte first). None when libgcrypt refuses.
std::optional<gcry_mpi_t> ed25519_number(const std::uint8_t* bytes, std::size_t size) {
  std::array<std::uint8_t, 64> reversed{};
  if (size > reversed.size()) return std::nullopt;
  std::reverse_copy(bytes, bytes + size, reversed.begin());
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, reversed.data(), size, nullptr) != 0) return std::nullopt;
  return value;
}

// The 32-byte encoding of a curve point: y little-endian, the low bit of x in the top bit.
std::optional<std::array<std::uint8_t, 32>> ed25519_encode(gcry_mpi_point_t point, gcry_ctx_t curve) {
  Ed25519Mpi x(gcry_mpi_new(0));
  Ed25519Mpi y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.value, y.value, point, curve) != 0) return std::nullopt;
  std::array<std::uint8_t, 32> big{};
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &written, y.value) != 0 || written > big.size()) return std::nullopt;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data() + (big.size() - written), written, &written, y.value) != 0)
    return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::reverse_copy(big.begin(), big.end(), out.begin());
  if ((out[31] & 0x80) != 0) return std::nullopt;  // y is below 2^255 on this curve
  if (gcry_mpi_test_bit(x.value, 0)) out[31] |= 0x80;
  return out;
}

// Whether the 255 low bits of the little-endian encoding, the y of a point, lie below the field
// prime 2^255 - 19. libgcrypt's curve arithmetic takes field elements it is given as reduced
// and stops the process on a larger one, so this is checked before it sees the bytes.
bool ed25519_canonical_y(const std::array<std::uint8_t, 32>& encoded) {
  if ((encoded[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i >= 1; --i)
    if (encoded[i] != 0xff) return true;
  return encoded[0] < 0xed;
}

enum class KeyShape {
  PrimeOrder,     // a key verification may use
  NotAPoint,      // not the canonical encoding of a point of the curve
  NotPrimeOrder,  // the neutral point, a point of small order, or one with a small-order part
  Unchecked,      // libgcrypt refused to compute
};

// What the 32 bytes of a public key are, and the decoded point in `point` when they are a key.
// A key is accepted only as the canonical encoding of a point of prime order, each condition
// checked in this order:
// - y, the 255 low bits, lies below the field prime p = 2^255 - 19 (before libgcrypt sees it);
// - y is not 0: its two points (x^2 = -1) are of order 4, and libgcrypt's decoding answers a
//   negative x for it whose square is 1;
// - the point libgcrypt decodes satisfies -x^2 + y^2 = 1 + d x^2 y^2 (mod p); libgcrypt's decoding
//   answers some x for every y, also where no point has that y, and its own curve test stops
//   the process on a decoded point, so the equation is checked here with its modular arithmetic;
// - x lies in 0 .. p - 1 and the encoding of the decoded point is the key's bytes: libgcrypt decodes
//   x = 0 with the sign bit set (0100..80, ecff..ff) to the unreduced x = p, which would pass the
//   other checks as the neutral point and the point of order 2;
// - the point is not the neutral point (0, 1), and [L]A is the neutral point for the group
//   order L. The curve's group is the prime-order group times a group of order 8, and L is odd,
//   so this refuses the eight points of order 1, 2, 4 and 8 and every prime-order point plus one
//   of them. Under such a key [S]B = R + [k]A holds for signatures made without any secret: with
//   the neutral key, R the neutral point and S = 0 satisfy it for every message.
KeyShape ed25519_key_shape(const PublicKey& public_key, gcry_ctx_t curve, gcry_mpi_point_t point) {
  if (!ed25519_canonical_y(public_key)) return KeyShape::NotAPoint;
  if (std::all_of(public_key.begin(), public_key.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
      (public_key.back() & 0x7f) == 0)
    return KeyShape::NotPrimeOrder;
  const Ed25519Mpi prime(gcry_mpi_ec_get_mpi("p", curve, 1));
  const Ed25519Mpi d(gcry_mpi_ec_get_mpi("b", curve, 1));
  const Ed25519Mpi order(gcry_mpi_ec_get_mpi("n", curve, 1));
  const Ed25519Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, public_key.data(), 8 * public_key.size()));
  const Ed25519Mpi x(gcry_mpi_new(0));
  const Ed25519Mpi y(gcry_mpi_new(0));
  if (prime.value == nullptr || d.value == nullptr || order.value == nullptr || encoded.value == nullptr ||
      x.value == nullptr || y.value == nullptr)
    return KeyShape::Unchecked;
  if (gcry_mpi_ec_decode_point(point, encoded.value, curve) != 0 ||
      gcry_mpi_ec_get_affine(x.value, y.value, point, curve) != 0)
    return KeyShape::NotAPoint;

  const Ed25519Mpi xx(gcry_mpi_new(0));
  const Ed25519Mpi yy(gcry_mpi_new(0));
  const Ed25519Mpi left(gcry_mpi_new(0));
  const Ed25519Mpi right(gcry_mpi_new(0));
  gcry_mpi_mulm(xx.value, x.value, x.value, prime.value);
  gcry_mpi_mulm(yy.value, y.value, y.value, prime.value);
  gcry_mpi_subm(left.value, yy.value, xx.value, prime.value);
  gcry_mpi_mulm(right.value, xx.value, yy.value, prime.value);
  gcry_mpi_mulm(right.value, right.value, d.value, prime.value);
  gcry_mpi_add_ui(right.value, right.value, 1);
  gcry_mpi_mod(right.value, right.value, prime.value);
  if (gcry_mpi_cmp(left.value, right.value) != 0) return KeyShape::NotAPoint;
  if (gcry_mpi_is_neg(x.value) || gcry_mpi_cmp(x.value, prime.value) >= 0 || ed25519_encode(point, curve) != public_key)
    return KeyShape::NotAPoint;

  if (gcry_mpi_cmp_ui(x.value, 0) == 0 && gcry_mpi_cmp_ui(y.value, 1) == 0) return KeyShape::NotPrimeOrder;
  const Ed25519Point multiple;
  if (multiple.value == nullptr) return KeyShape::Unchecked;
  gcry_mpi_ec_mul(multiple.value, order.value, point, curve);
  if (gcry_mpi_ec_get_affine(x.value, y.value, multiple.value, curve) != 0) return KeyShape::Unchecked;
  if (gcry_mpi_cmp_ui(x.value, 0) != 0 || gcry_mpi_cmp_ui(y.value, 1) != 0) return KeyShape::NotPrimeOrder;
  return KeyShape::PrimeOrder;
}

// Pure Ed25519 (RFC 8032, no pre-hashing) of the domain line followed by the manifest, under
// the public key. libgcrypt's public-key calls take the message inside an S-expression, whose
// elements hold at most 64 KiB, and libgcrypt aborts the process on a longer one; a manifest
// may be megabytes long. So the check is made here from libgcrypt's curve and SHA-512
// operations, with the message streamed into the hash: [S]B = R + [k]A with
// k = SHA-512(R || A || message) mod L, compared as the encoding of [S]B - [k]A against R.
// Sizes and shapes are checked before libgcrypt computes with them: S below the group order L,
// and the key a point of prime order in its canonical encoding (ed25519_key_shape), checked
// here again for a key that did not come through parse_keys. R needs no check of its own: it
// is compared by its bytes with the canonical encoding of a computed point. Any refusal of
// libgcrypt's is a failed verification.
bool ed25519_verifies(const PublicKey& public_key, std::string_view domain, std::string_view manifest,
                      const Signature& signature) {
  kelvo_base::random::ensure_gcrypt();
  Ed25519Curve curve;
  if (gcry_mpi_ec_new(&curve.value, nullptr, "Ed25519") != 0 || curve.value == nullptr) return false;
  const Ed25519Mpi order(gcry_mpi_ec_get_mpi("n", curve.value, 1));
  const Ed25519Point base(gcry_mpi_ec_get_point("g", curve.value, 1));
  if (order.value == nullptr || base.value == nullptr) return false;

  const auto s = ed25519_number(signature.data() + 32, 32);
  if (!s) return false;
  const Ed25519Mpi scalar(*s);
  if (gcry_mpi_cmp(scalar.value, order.value) >= 0) return false;

  const Ed25519Point key;
  if (key.value == nullptr || ed25519_key_shape(public_key, curve.value, key.value) != KeyShape::PrimeOrder)
    return false;

  Ed25519Hash hash;
  if (gcry_md_open(&hash.value, GCRY_MD_SHA512, 0) != 0 || hash.value == nullptr) return false;
  gcry_md_write(hash.value, signature.data(), 32);
  gcry_md_write(hash.value, public_key.data(), public_key.size());
  gcry_md_write(hash.value, domain.data(), domain.size());
  gcry_md_write(hash.value, manifest.data(), manifest.size());
  const unsigned char* digest = gcry_md_read(hash.value, GCRY_MD_SHA512);
  if (digest == nullptr) return false;
  const auto k = ed25519_number(digest, 64);
  if (!k) return false;
  const Ed25519Mpi challenge(*k);
  gcry_mpi_mod(challenge.value, challenge.value, order.value);

  const Ed25519Point sb;
  const Ed25519Point ka;
  const Ed25519Point r;
  if (sb.value == nullptr || ka.value == nullptr || r.value == nullptr) return false;
  gcry_mpi_ec_mul(sb.value, scalar.value, base.value, curve.value);
  gcry_mpi_ec_mul(ka.value, challenge.value, key.value, curve.value);
  gcry_mpi_ec_sub(r.value, sb.value, ka.value, curve.value);
  const auto encoded = ed25519_encode(r.value, curve.value);
  return encoded && std::equal(encoded->begin(), encoded->end(), signature.begin());
}

// The detail of a key list entry whose key is no key verification may use; none for a good one.
std::optional<std::string_view> signature_key_refusal(const PublicKey& public_key) {
  kelvo_base::random::ensure_gcrypt();
  Ed25519Curve curve;
  const Ed25519Point point;
  KeyShape shape = KeyShape::Unchecked;
  if (gcry_mpi_ec_new(&curve.value, nullptr, "Ed25519") == 0 && curve.value != nullptr && point.value != nullptr)
    shape = ed25519_key_shape(public_key, curve.value, point.value);
  switch (shape) {
    case KeyShape::PrimeOrder:
      return std::nullopt;
    case KeyShape::NotAPoint:
      return "public_key is not the canonical encoding of a curve point";
    case KeyShape::NotPrimeOrder:
      return "public_key is not a point of prime order";
    case KeyShape::Unchecked:
      break;
  }
  return "public_key could not be checked";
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
  const std::size_t count = list->as_array()->size();
  for (const JsonValue& element : *list->as_array()) {
    const JsonObject& entry = element.is_object() ? *element.as_object() : no_members;
    // A refused entry is named as the configure's check names it: its place and its key_id.
    const auto refuse = [&](std::string_view detail) {
      std::string named = "key " + std::to_string(keys.size() + 1) + " of " + std::to_string(count);
      const JsonValue* id = entry.find("key_id");
      if (id != nullptr && id->is_string()) named += " (key_id \"" + *id->as_string() + "\")";
      return fail(signature_invalid_keys(named + ": " + std::string(detail)));
    };
    if (!signature_text_is(entry, "algorithm", kAlgorithm)) return refuse("only ed25519 keys are supported");
    TrustedKey key;
    if (!signature_decode_hex(signature_text_member(entry, "public_key"), key.public_key))
      return refuse("public_key must be 64 hex digits");
    key.key_id = key_id(key.public_key);
    if (signature_text_member(entry, "key_id") != key.key_id) return refuse("key_id does not match the public key");
    if (const auto refusal = signature_key_refusal(key.public_key)) return refuse(*refusal);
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

  if (!ed25519_verifies(key->public_key, kDomainLine, manifest_bytes, *signature))
    return fail(refused("The package's publisher signature does not verify"));
  return Authenticity{Authenticity::Signed{key->key_id}};
}

}  // namespace kelvo_core::release_signature
