#pragma once
// The publisher signature of a package: "release-signature.json" beside the release manifest
// carries an Ed25519 signature over a fixed domain line followed by the manifest's exact bytes.
// `verify` decides, before anything of a new package is used, whether the manifest comes from a
// key this build trusts. A developer override lets a package without a signature, or signed by
// an unknown key, pass; a signature that is present but wrong is never accepted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::release_signature {

inline constexpr std::string_view kSignatureFormat = "ostrelin_release_signature_v1";
inline constexpr std::string_view kKeysFormat = "ostrelin_update_signing_keys_v1";
inline constexpr std::string_view kAlgorithm = "ed25519";
// The line that precedes the manifest's bytes in the signed message: it names what is signed
// and the version of the scheme, so that a signature made for anything else never verifies
// here. The release's signing tool writes the same line.
inline constexpr std::string_view kDomainLine = "ostrelin_release_manifest_signature_v1\n";
static_assert(kDomainLine.size() == 39);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct TrustedKey {
  std::string key_id;  // 16 lowercase hexadecimal digits, see key_id()
  PublicKey public_key{};
};

// What one plan or update accepts.
struct Trust {
  std::vector<TrustedKey> keys;  // in list order
  bool developer_override = false;

  // The keys built into this program and the override as `override_requested` decides it for
  // the request's allow-unsigned flag. A built-in list that does not parse is a defect of the
  // build: the error (kind Internal) stops the caller.
  static kelvo_base::Result<Trust> publisher(bool allow_unsigned);
};

enum class OverrideReason {
  Unsigned,    // the package has no signature file
  UnknownKey,  // its key is not trusted
};

// "unsigned" or "unknown_key".
std::string_view code(OverrideReason reason);

struct Authenticity {
  struct Signed {
    std::string key_id;
  };
  struct UnsignedDeveloperOverride {
    OverrideReason reason = OverrideReason::Unsigned;
  };
  std::variant<Signed, UnsignedDeveloperOverride> value;

  // {"status": "signed", "key_id": ...} or
  // {"status": "unsigned_developer_override", "reason": "unsigned" | "unknown_key"}.
  kelvo_base::JsonObject to_value() const;
};

// The trusted keys of a key list document ("ostrelin_update_signing_keys_v1"). Failures are
// "Invalid update signing keys: " and a detail, kind Internal: the list is part of the build.
// The detail of a refused entry names it first, as the configure does: "key <n> of <count>",
// from 1, and " (key_id \"<id>\")" when its key_id is a text, then ": " and what is wrong.
// Beyond the entry's form, each key must be the canonical encoding of a point of prime order
// (y below 2^255 - 19, on the curve, its encoding exactly the key's bytes, not the neutral point,
// [L]A the neutral point): under a key of small order, or with a small-order part, signatures
// made without any secret verify. `verify` checks the same of the key it is given.
kelvo_base::Result<std::vector<TrustedKey>> parse_keys(std::string_view text);

// The first 16 lowercase hexadecimal digits of the key's SHA-256.
std::string key_id(const PublicKey& public_key);

// The 64 bytes of exactly 128 lowercase hexadecimal digits; none for anything else.
std::optional<Signature> unhex(std::string_view text);

// True only when the request asks for it and OSTRELIN_KELVO_ALLOW_UNSIGNED_UPDATE holds the
// confirmation text exactly.
bool override_requested(bool allow_unsigned);

// Decides whether the manifest's bytes come from a trusted key. `signature_text` is the text of
// the signature file beside the manifest, none when the package has none.
kelvo_base::Result<Authenticity> verify(std::string_view manifest_bytes, std::optional<std::string_view> signature_text,
                                        const Trust& trust);

// A refusal of the package's signature: kind ArtifactIntegrity, operation PackageVerify, subject
// Package, reason InvalidSignature.
kelvo_base::KelvoError refused(std::string message);

// The key list document built into this program (see release_signature_constants.cpp).
std::string_view builtin_keys_document();

}  // namespace kelvo_core::release_signature
