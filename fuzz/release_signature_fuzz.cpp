// libFuzzer target: the publisher signature check over any key, signature and manifest. The
// first byte picks the form of the rest:
// - even: 32 bytes of public key, 64 bytes of signature, then the manifest; the signature file
//   is made around them (right format, digest and key id), so that every input reaches the
//   Ed25519 arithmetic;
// - odd: 32 bytes of public key, then the signature file's text and the manifest, split at the
//   first line "--".
// The key is the one trusted key. Nothing may stop the process; a refusal is a refusal of the
// package; an acceptance names the trusted key; and where the message is short enough for
// libgcrypt's own verification, that verification must accept what this check accepts.
#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace sig = kelvo_core::release_signature;

namespace {

// libgcrypt's own verification; only asked about keys this check accepted, which libgcrypt
// can decode without stopping.
bool libgcrypt_verifies(const sig::PublicKey& key, std::string_view message, const sig::Signature& signature) {
  gcry_sexp_t public_key = nullptr;
  gcry_sexp_t value = nullptr;
  gcry_sexp_t data = nullptr;
  bool ok = gcry_sexp_build(&public_key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                            key.data()) == 0 &&
            gcry_sexp_build(&value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                            signature.data() + 32) == 0 &&
            gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                            static_cast<int>(message.size()), message.data()) == 0 &&
            gcry_pk_verify(value, data, public_key) == 0;
  gcry_sexp_release(data);
  gcry_sexp_release(value);
  gcry_sexp_release(public_key);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 32) return 0;
  kelvo_base::random::ensure_gcrypt();
  const bool raw = (data[0] & 1) == 0;
  sig::TrustedKey key;
  std::memcpy(key.public_key.data(), data + 1, 32);
  key.key_id = sig::key_id(key.public_key);
  const sig::Trust trust{{key}, false};
  std::string_view rest(reinterpret_cast<const char*>(data + 33), size - 33);

  std::string text;
  std::string_view manifest;
  std::optional<sig::Signature> raw_signature;
  if (raw) {
    if (rest.size() < 64) return 0;
    raw_signature.emplace();
    std::memcpy(raw_signature->data(), rest.data(), 64);
    manifest = rest.substr(64);
    text = R"({"format": "ostrelin_release_signature_v1", "algorithm": "ed25519", "key_id": ")" + key.key_id +
           R"(", "manifest_sha256": ")" + kelvo_base::hashing::sha256_hex(manifest) + R"(", "signature": ")" +
           kelvo_base::hashing::hex(std::span<const std::uint8_t>(raw_signature->data(), 64)) + "\"}";
  } else {
    const std::size_t cut = rest.find("\n--\n");
    text = std::string(rest.substr(0, cut));
    manifest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
  }

  auto verified = sig::verify(manifest, text, trust);
  if (!verified) {
    const kelvo_base::KelvoError& e = verified.error();
    if (e.kind != kelvo_base::ErrorKind::ArtifactIntegrity || e.reason != kelvo_base::ErrorReason::InvalidSignature)
      std::abort();
    // A signature file made around the bytes fails only in the arithmetic.
    if (raw && e.message != "The package's publisher signature does not verify") std::abort();
    return 0;
  }
  const auto* accepted = std::get_if<sig::Authenticity::Signed>(&verified->value);
  if (accepted == nullptr || accepted->key_id != key.key_id) std::abort();
  if (raw) {
    std::string message(sig::kDomainLine);
    message += manifest;
    if (message.size() <= 60000 && !libgcrypt_verifies(key.public_key, message, *raw_signature)) std::abort();
  }
  return 0;
}
