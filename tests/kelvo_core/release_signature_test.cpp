/*
 * Checks which release manifests and signature files the update code accepts, and the exact text,
 * kind and reason it gives when it refuses one. The tests sign a manifest with keys made at run
 * time, spoil one part of the signature fields or of the manifest, and compare the result of
 * `verify` with a fixed string. Key lists go through `parse_keys` in the same way, including keys
 * whose encoding or order makes them unusable. Two tests look outside the library: one recomputes
 * the small-order keys listed in a CMake file, and one exchanges signatures with the openssl
 * program. All tests share one pair of keys, made on first use, and the developer override is
 * tried both on and off where it could change the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fixtures/signing_keys.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/update/developer_override.hpp"
#include "kelvo_core/update/release_signature.hpp"
#include "support/build_tree.hpp"
#include "support/json_print.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace release_signature_test {

namespace fs = std::filesystem;
namespace sig = kelvo_core::release_signature;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::Subject;
using kelvo_fixtures::signing::SignatureFields;
using kelvo_fixtures::signing::TestSigningKey;

const std::string kVariable(kelvo_core::update::kUnsignedUpdateVariable);
const std::string kConfirmation(kelvo_core::update::kUnsignedUpdateConfirmation);

// Tests edit these bytes by position: index 1 has to be white space, and the text "1.0.0" has to
// occur just once, so a change here must keep both.
const std::string kManifest =
    "{\n  \"files\": [],\n  \"format\": \"ostrelin_public_release_manifest_v1\",\n  \"release\": {\"version\": \"1.0.0\"}\n}\n";

// Two keys made for this run; the first is trusted by the trust the tests build.
struct Keys {
  TestSigningKey trusted = TestSigningKey::generate();
  TestSigningKey stranger = TestSigningKey::generate();
};

// The pair is made on the first call and kept for the whole process. Tests store pointers such as
// `&k.trusted` in their tables, and these stay valid because the object is never rebuilt or moved.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Builds the trust through the real key list parser, so a key reaches `verify` in the form a
// parsed document gives it. An empty vector is a valid argument and gives a trust that knows no
// key.
sig::Trust trust_of(const std::vector<const TestSigningKey*>& trusted, bool developer_override) {
  auto parsed = sig::parse_keys(kelvo_fixtures::signing::keys_document(trusted));
  // The message after `<<` is evaluated only when the expectation fails, so `error()` is not read
  // on a successful result. An ASSERT cannot be used here, since it needs a function returning
  // void.
  EXPECT_TRUE(parsed) << parsed.error().message;
  return sig::Trust{*parsed, developer_override};
}

// Changes the lowest bit of one hexadecimal digit and leaves the length and the alphabet as they
// were, so the result still passes a check of its form. It expects lowercase digits and a `digit`
// inside the string.
std::string flip_hex_bit(std::string hex, std::size_t digit) {
  const char c = hex[digit];
  // XOR with 1 swaps neighbours and stays within 0 to 15: 'a' is 10 and becomes 11, 'b', while '9'
  // becomes '8'.
  const int value = (c <= '9' ? c - '0' : c - 'a' + 10) ^ 1;
  hex[digit] = static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
  return hex;
}

// Turns both results into one string, so a table can hold the expected outcome in a single column:
// the JSON of the authenticity on success, the error message otherwise. Keys are left unsorted,
// which is why the expected texts start with "status".
std::string outcome(const kelvo_base::Result<sig::Authenticity>& r) {
  if (r) return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(r->to_value()), {.sort_keys = false});
  return r.error().message;
}

TEST(ReleaseSignature, KeyListDocuments) {
  const TestSigningKey& key = keys().trusted;
  const std::string pk = key.public_key_hex();
  auto doc = [](const std::string& keys_json) {
    return R"({"format": "ostrelin_update_signing_keys_v1", "comment": "c", "keys": )" + keys_json + "}";
  };
  auto element = [&](const std::string& algorithm, const std::string& public_key, const std::string& id) {
    return R"({"key_id": ")" + id + R"(", "algorithm": ")" + algorithm + R"(", "public_key": ")" + public_key + "\"}";
  };
  std::string upper = pk;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good = element("ed25519", pk, key.key_id());
  // A refused entry is named by its place in the list and, when it has a text one, its key_id.
  const std::string first = "key 1 of 1 (key_id \"" + key.key_id() + "\"): ";

  struct Case {
    std::string name;
    std::string text;
    std::string detail;  // empty: accepted
  };
  // The empty list is the one accepted row. The rows with several keys show that the position is
  // counted from 1 over the whole list: a bad entry between two good ones is reported as "key 2 of
  // 3".
  const std::vector<Case> cases = {
      {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
      {"an array", "[]", "unsupported format"},
      {"another format", R"({"format": "ostrelin_update_signing_keys_v2", "keys": []})", "unsupported format"},
      {"no keys", R"({"format": "ostrelin_update_signing_keys_v1"})", "no key list"},
      {"keys not an array", doc("{}"), "no key list"},
      {"an empty list", doc("[]"), ""},
      {"another algorithm", doc("[" + element("Ed25519", pk, key.key_id()) + "]"),
       first + "only ed25519 keys are supported"},
      {"an element that is not an object", doc("[1]"), "key 1 of 1: only ed25519 keys are supported"},
      {"upper-case key", doc("[" + element("ed25519", upper, key.key_id()) + "]"),
       first + "public_key must be 64 hex digits"},
      {"63 digits", doc("[" + element("ed25519", pk.substr(1), key.key_id()) + "]"),
       first + "public_key must be 64 hex digits"},
      {"a key id of another key", doc("[" + element("ed25519", pk, keys().stranger.key_id()) + "]"),
       "key 1 of 1 (key_id \"" + keys().stranger.key_id() + "\"): key_id does not match the public key"},
      {"no key id", doc(R"([{"algorithm": "ed25519", "public_key": ")" + pk + "\"}]"),
       "key 1 of 1: key_id does not match the public key"},
      {"a key id that is not a text", doc(R"([{"key_id": 7, "algorithm": "ed25519", "public_key": ")" + pk + "\"}]"),
       "key 1 of 1: key_id does not match the public key"},
      {"the second key is bad", doc("[" + good + "," + element("ed25519", pk, "0000000000000000") + "]"),
       "key 2 of 2 (key_id \"0000000000000000\"): key_id does not match the public key"},
      {"the second of three is bad", doc("[" + good + "," + element("ed25519", upper, key.key_id()) + "," + good + "]"),
       "key 2 of 3 (key_id \"" + key.key_id() + "\"): public_key must be 64 hex digits"},
  };
  for (const Case& c : cases) {
    auto parsed = sig::parse_keys(c.text);
    if (c.detail.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      // An accepted document has no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, "Invalid update signing keys: " + c.detail) << c.name;
    EXPECT_EQ(parsed.error().kind, ErrorKind::Internal) << c.name;
    // A bad key list is an internal error of the program and not a fault of a package, so the
    // optional fields that describe a package operation stay unset.
    EXPECT_FALSE(parsed.error().operation || parsed.error().subject || parsed.error().reason) << c.name;
  }

  // The stranger comes first on purpose: the parsed list has to keep the order of the document,
  // not sort the keys or put a particular one first.
  auto two = sig::parse_keys(kelvo_fixtures::signing::keys_document({&keys().stranger, &keys().trusted}));
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].key_id, keys().stranger.key_id());
  EXPECT_EQ((*two)[0].public_key, keys().stranger.public_key());
  EXPECT_EQ((*two)[1].key_id, keys().trusted.key_id());
}

TEST(ReleaseSignature, KeyIdAndHexForms) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(sig::key_id(sig::PublicKey{}), "66687aadf862bd77");

  // 126 zeros and "ff" make 64 bytes whose last one is 0xff. Checking both ends shows that the
  // first two digits become byte 0 and that the order is not reversed.
  const std::string hex128 = std::string(126, '0') + "ff";
  ASSERT_TRUE(sig::unhex(hex128));
  EXPECT_EQ((*sig::unhex(hex128))[63], 0xff);
  EXPECT_EQ((*sig::unhex(hex128))[0], 0x00);
  // The refused forms are 127 digits, 129 digits, upper-case digits and a letter outside a to f.
  // Each of the last two keeps the length at 128, so only the alphabet can be the reason.
  EXPECT_FALSE(sig::unhex(hex128.substr(1)));
  EXPECT_FALSE(sig::unhex(hex128 + "0"));
  EXPECT_FALSE(sig::unhex(std::string(126, '0') + "FF"));
  EXPECT_FALSE(sig::unhex(std::string(126, '0') + "fg"));
}

TEST(ReleaseSignature, OverrideNeedsTheFlagAndTheExactConfirmation) {
  // Three lowercase words joined by hyphens, 26 characters, as the help prints it.
  ASSERT_EQ(kConfirmation.size(), 26u);
  ASSERT_EQ(std::count(kConfirmation.begin(), kConfirmation.end(), '-'), 2);

  std::string upper = kConfirmation;
  // Only the first letter changes, which is enough to show that the comparison respects case.
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  struct Case {
    bool flag;
    std::optional<std::string> value;
    bool expected;
  };
  // Only the flag together with the exact text gives true. The rows with a space before or after
  // the text show that the value is not trimmed, and "1" shows that a general truthy value does
  // not count.
  const Case cases[] = {
      {false, kConfirmation, false}, {true, std::nullopt, false},         {true, "", false},
      {true, upper, false},          {true, kConfirmation + " ", false}, {true, " " + kConfirmation, false},
      {true, "1", false},            {true, kConfirmation, true},
  };
  for (const Case& c : cases) {
    kelvo_test::ScopedEnv env;
    // An empty optional stands for a variable that is not set, which is a different case from the
    // row that sets it to an empty text.
    env.set(kVariable, c.value);
    EXPECT_EQ(sig::override_requested(c.flag), c.expected) << c.flag << " " << c.value.value_or("<unset>");
  }
}

TEST(ReleaseSignature, VerifyOutcomes) {
  const Keys& k = keys();
  const SignatureFields good = kelvo_fixtures::signing::sign_manifest(k.trusted, sig::kDomainLine, kManifest);
  const SignatureFields by_stranger = kelvo_fixtures::signing::sign_manifest(k.stranger, sig::kDomainLine, kManifest);
  // Each call starts from a fresh copy of the good fields, so a row differs from a valid signature
  // only in what its `spoil` function changes, and rows cannot affect each other.
  auto with = [&](std::function<void(SignatureFields&)> spoil) {
    SignatureFields f = good;
    spoil(f);
    return kelvo_fixtures::signing::signature_text(f);
  };
  std::string changed_manifest = kManifest;
  // Index 1 is the line break after the opening brace. The JSON means the same afterwards, but the
  // digest differs, so the signature is bound to the bytes and not to the parsed content.
  changed_manifest[1] = ' ';  // white space only
  std::string flipped_manifest = kManifest;
  // '1' is 0x31 and becomes 0x30, '0', so the version reads "0.0.0" and the manifest is still
  // well-formed JSON.
  flipped_manifest[kManifest.find("1.0.0")] ^= 0x01;

  const std::string signed_text = R"({"status":"signed","key_id":")" + k.trusted.key_id() + "\"}";
  const std::string unsigned_text = R"({"status":"unsigned_developer_override","reason":"unsigned"})";
  const std::string unknown_text = R"({"status":"unsigned_developer_override","reason":"unknown_key"})";
  const std::string not_trusted = "This package is signed with a key this Kelvo does not trust (" + k.stranger.key_id() + ")";
  const std::string no_signature = "This package has no publisher signature, so Kelvo cannot tell who made it";
  const std::string not_valid = "The package's signature file is not valid";
  const std::string unsupported = "The package's signature has an unsupported format";
  const std::string other_manifest = "The package's signature belongs to another release manifest";
  const std::string malformed = "The package's signature is malformed";
  const std::string not_verifying = "The package's publisher signature does not verify";

  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;
    std::vector<const TestSigningKey*> trusted;
    // The two columns differ only for a missing signature and for a key that is not trusted. In
    // the other rows they are equal: the override does not excuse a signature that is present but
    // damaged, unsupported or wrong.
    std::string without_override;
    std::string with_override;
  };
  const std::vector<const TestSigningKey*> one = {&k.trusted};
  const std::vector<const TestSigningKey*> both = {&k.stranger, &k.trusted};
  // In the bit rows, digits 0 to 63 are R and 64 to 127 are S, so digit 5 spoils R and digit 100
  // spoils S. Where the manifest itself is flipped, the digest is recomputed; otherwise the digest
  // comparison would refuse it first and the signature check would not be reached.
  const std::vector<Case> cases = {
      {"a good signature", kManifest, kelvo_fixtures::signing::signature_text(good), one, signed_text, signed_text},
      {"a good signature, second key of the list", kManifest, kelvo_fixtures::signing::signature_text(good), both,
       signed_text, signed_text},
      {"no signature file", kManifest, std::nullopt, one, no_signature, unsigned_text},
      {"a key not trusted", kManifest, kelvo_fixtures::signing::signature_text(by_stranger), one, not_trusted,
       unknown_text},
      {"an empty trusted list", kManifest, kelvo_fixtures::signing::signature_text(good), {},
       "This package is signed with a key this Kelvo does not trust (" + k.trusted.key_id() + ")", unknown_text},
      {"not JSON", kManifest, std::string("{\"format\":"), one, not_valid, not_valid},
      {"a JSON array", kManifest, std::string("[]"), one, not_valid, not_valid},
      {"another format", kManifest, with([](auto& f) { f.format = "ostrelin_release_signature_v2"; }), one, unsupported,
       unsupported},
      {"upper-case algorithm", kManifest, with([](auto& f) { f.algorithm = "Ed25519"; }), one, unsupported, unsupported},
      {"one whitespace byte of the manifest changed", changed_manifest, kelvo_fixtures::signing::signature_text(good),
       one, other_manifest, other_manifest},
      {"upper-case digest", kManifest, with([](auto& f) {
         for (char& c : f.manifest_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }), one, other_manifest, other_manifest},
      {"a digest of 63 digits", kManifest, with([](auto& f) { f.manifest_sha256.pop_back(); }), one, other_manifest,
       other_manifest},
      {"a signature of 127 digits", kManifest, with([](auto& f) { f.signature.pop_back(); }), one, malformed, malformed},
      {"a signature of 129 digits", kManifest, with([](auto& f) { f.signature += "0"; }), one, malformed, malformed},
      {"an upper-case signature", kManifest, with([](auto& f) {
         for (char& c : f.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }), one, malformed, malformed},
      {"one bit of the signature flipped", kManifest, with([](auto& f) { f.signature = flip_hex_bit(f.signature, 5); }),
       one, not_verifying, not_verifying},
      {"one bit of S flipped", kManifest, with([](auto& f) { f.signature = flip_hex_bit(f.signature, 100); }), one,
       not_verifying, not_verifying},
      {"one bit of the manifest flipped, digest made to match", flipped_manifest,
       with([&](auto& f) { f.manifest_sha256 = kelvo_base::hashing::sha256_hex(flipped_manifest); }), one, not_verifying,
       not_verifying},
      {"signed by another key under the trusted key's id", kManifest, with([&](auto& f) {
         f.signature = by_stranger.signature;
       }), one, not_verifying, not_verifying},
      {"signed without the domain line", kManifest, with([&](auto& f) {
         f.signature = kelvo_fixtures::signing::sign_manifest(k.trusted, "", kManifest).signature;
       }), one, not_verifying, not_verifying},
  };
  for (const Case& c : cases) {
    for (const bool developer_override : {false, true}) {
      const sig::Trust trust = trust_of(c.trusted, developer_override);
      std::optional<std::string_view> text;
      // The view points into the string held by the table row, which outlives the call. Leaving
      // `text` empty is how a package without a signature file is presented to `verify`.
      if (c.signature) text = *c.signature;
      auto verified = sig::verify(c.manifest, text, trust);
      EXPECT_EQ(outcome(verified), developer_override ? c.with_override : c.without_override)
          << c.name << (developer_override ? " (override)" : "");
      // From here on the checks read the error, which exists only for a refused package. They run
      // for both settings of the override.
      if (verified) continue;
      const kelvo_base::KelvoError& e = verified.error();
      EXPECT_EQ(e.kind, ErrorKind::ArtifactIntegrity) << c.name;
      EXPECT_EQ(e.operation, ErrorOperation::PackageVerify) << c.name;
      EXPECT_EQ(e.subject, Subject::Package) << c.name;
      // Kind, operation and subject are the same for each refusal; only the reason tells a package
      // without a signature from one whose signature was refused, including one made by an unknown
      // key.
      EXPECT_EQ(e.reason, c.signature ? ErrorReason::InvalidSignature : ErrorReason::UnsignedPackage) << c.name;
      EXPECT_FALSE(e.stage || e.os_code || !e.paths.empty()) << c.name;
    }
  }
}

// A manifest listing `members` tiny files, in the form a release writes.
std::string manifest_of_size(std::size_t members) {
  std::string text = "{\n  \"files\": [";
  for (std::size_t i = 0; i < members; ++i) {
    // The separator is written before an entry and not after it, so the last entry has no trailing
    // comma and the text stays valid JSON.
    text += i == 0 ? "\n" : ",\n";
    text += R"(    {"bytes": 1, "path": "docs/m/)" + std::to_string(i) + R"(.txt", "role": "doc", "sha256": ")" +
            std::string(64, 'a') + "\"}";
  }
  text += "\n  ],\n  \"format\": \"ostrelin_public_release_manifest_v1\",\n  \"release\": {\"version\": \"1.0.0\"}\n}\n";
  return text;
}

TEST(ReleaseSignature, TheSignerAgreesWithLibgcryptsOwnSigning) {
  // The test signer works for messages of any length; below libgcrypt's own limit the two give
  // the same deterministic signature, and libgcrypt's is verified as well.
  const Keys& k = keys();
  // Length 0 is included because an empty message has no data block to walk through, and 64999
  // covers a long message near the upper end of what this comparison uses.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{39}, std::size_t{64999}}) {
    const std::string message(size, 'm');
    EXPECT_EQ(k.trusted.sign(message), k.trusted.sign_short(message)) << size;
  }
}

TEST(ReleaseSignature, ManifestsOfEverySizeThePartsAllowVerify) {
  // A manifest past 64 KiB once ended the process inside libgcrypt; the largest list of files a
  // manifest may hold is 20000.
  const Keys& k = keys();
  const sig::Trust trust = trust_of({&k.trusted}, false);
  const std::string signed_text = R"({"status":"signed","key_id":")" + k.trusted.key_id() + "\"}";
  const std::string not_verifying = "The package's publisher signature does not verify";
  // An entry takes about 135 bytes, so 400 files give roughly 55 KB, still under 64 KiB, and 20000
  // give about 2.8 MB, far past it.
  for (const std::size_t members : {std::size_t{1}, std::size_t{400}, std::size_t{20000}}) {
    SCOPED_TRACE(members);
    const std::string manifest = manifest_of_size(members);
    const SignatureFields good = kelvo_fixtures::signing::sign_manifest(k.trusted, sig::kDomainLine, manifest);
    EXPECT_EQ(outcome(sig::verify(manifest, kelvo_fixtures::signing::signature_text(good), trust)), signed_text);

    // Changed after signing, with the digest made to match: the signature no longer verifies.
    std::string changed = manifest;
    // The text ends in a brace, a line break, a brace and a line break, so the third character
    // from the end is a line break. Replacing it with a space changes the bytes but not the JSON.
    changed[changed.size() - 3] = ' ';
    SignatureFields moved = good;
    // Without the new digest, `verify` would answer that the signature belongs to another
    // manifest, and the Ed25519 check on a large message would not be exercised.
    moved.manifest_sha256 = kelvo_base::hashing::sha256_hex(changed);
    EXPECT_EQ(outcome(sig::verify(changed, kelvo_fixtures::signing::signature_text(moved), trust)), not_verifying);
    // A bogus signature naming the trusted key's id, and one by another key under that id.
    SignatureFields bogus = good;
    // This has the right form of 128 digits, so it gets past the check for a malformed signature.
    // S is little-endian, so its final "01" is the top byte and S is 2^248, below the group order
    // of a little over 2^252: its range is no reason to refuse it.
    bogus.signature = std::string(64, '1') + std::string(62, '0') + "01";
    EXPECT_EQ(outcome(sig::verify(manifest, kelvo_fixtures::signing::signature_text(bogus), trust)), not_verifying);
    bogus.signature = kelvo_fixtures::signing::sign_manifest(k.stranger, sig::kDomainLine, manifest).signature;
    EXPECT_EQ(outcome(sig::verify(manifest, kelvo_fixtures::signing::signature_text(bogus), trust)), not_verifying);
  }
}

// Little-endian hexadecimal of a number given in big-endian hexadecimal (64 digits).
std::string little_endian_hex(const std::string& big) {
  std::string out;
  // Takes the digits in pairs from the back, so "0102" becomes "0201"; the two digits of a byte
  // keep their order. Stopping at 2 keeps the unsigned index from passing below zero.
  for (std::size_t i = big.size(); i >= 2; i -= 2) out += big.substr(i - 2, 2);
  return out;
}

TEST(ReleaseSignature, SignaturesOfEveryWrongSizeOrShapeAreRefused) {
  const Keys& k = keys();
  const SignatureFields good = kelvo_fixtures::signing::sign_manifest(k.trusted, sig::kDomainLine, kManifest);
  // An Ed25519 signature is R followed by S, 32 bytes each, so the 128 digits split in the middle.
  // The rows below replace one half and keep the other valid.
  const std::string r = good.signature.substr(0, 64);
  const std::string s = good.signature.substr(64);
  // The group order L and the field prime p, most significant digit first.
  const std::string order = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";
  const std::string prime = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  const std::string malformed = "The package's signature is malformed";
  const std::string not_verifying = "The package's publisher signature does not verify";

  struct SignatureCase {
    std::string name;
    std::string signature;
    std::string expected;
  };
  // A wrong length or a character that is not a lowercase hexadecimal digit is "malformed".
  // Anything with 128 proper digits has to reach the signature check and fail there. The rows with
  // "g" and with a space replace one character instead of adding one, so their length stays right.
  const std::vector<SignatureCase> signatures = {
      {"empty", "", malformed},
      {"two digits", "00", malformed},
      {"64 digits (R alone)", r, malformed},
      {"126 digits", good.signature.substr(2), malformed},
      {"130 digits", good.signature + "00", malformed},
      {"256 digits", good.signature + good.signature, malformed},
      {"a non-hexadecimal digit", "g" + good.signature.substr(1), malformed},
      {"a space inside", good.signature.substr(0, 64) + " " + good.signature.substr(65), malformed},
      {"all zeros", std::string(128, '0'), not_verifying},
      {"all ones", std::string(128, 'f'), not_verifying},
      {"S equal to the group order", r + little_endian_hex(order), not_verifying},
      {"S plus the group order (the same residue)", "", not_verifying},  // filled below
      {"S of all ones", r + std::string(64, 'f'), not_verifying},
      {"R not a point of the curve", std::string(62, '0') + "02" + s, not_verifying},
      {"R with y equal to p", little_endian_hex(prime) + s, not_verifying},
      {"R and S swapped", s + r, not_verifying},
  };
  // The override is on, so the test also shows that it does not let any of these signatures
  // through.
  const sig::Trust trust = trust_of({&k.trusted}, true);
  // The row is copied, since one of them gets its signature filled in below while the table is
  // const.
  for (SignatureCase c : signatures) {
    // Two rows have an empty signature. The expected text tells them apart: the one that expects
    // "malformed" really tests the empty string, the other is waiting for its computed value.
    if (c.signature.empty() && c.expected == not_verifying) {
      // S + L: the same scalar modulo L, which a verifier that reduces S would accept.
      std::array<std::uint8_t, 32> sum{};
      const auto sig_bytes = *sig::unhex(good.signature);
      // `unhex` takes exactly 128 digits, so the 64 digits of the order are padded with zeros;
      // only the first 32 bytes are used below.
      const auto order_bytes = *sig::unhex(little_endian_hex(order) + std::string(64, '0'));
      unsigned carry = 0;
      for (std::size_t i = 0; i < 32; ++i) {
        // Byte 0 is the lowest, so the carry moves towards higher indexes: 0xf0 + 0x20 is 0x110,
        // which stores 0x10 and carries 1. S is below L, so the sum is below 2L, less than 2^254,
        // and nothing is carried out of the last byte.
        const unsigned total = sig_bytes[32 + i] + order_bytes[i] + carry;
        sum[i] = static_cast<std::uint8_t>(total);
        carry = total >> 8;
      }
      c.signature = r + kelvo_base::hashing::hex(std::span<const std::uint8_t>(sum.data(), sum.size()));
    }
    SignatureFields f = good;
    f.signature = c.signature;
    auto verified = sig::verify(kManifest, kelvo_fixtures::signing::signature_text(f), trust);
    EXPECT_EQ(outcome(verified), c.expected) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error().reason, ErrorReason::InvalidSignature) << c.name;
    }
  }
}

using kelvo_fixtures::signing::PointBytes;

// Expects 64 digits and keeps their order, so the first pair is the lowest byte of y and the last
// pair holds the sign bit of x in its top bit.
PointBytes point_bytes(const std::string& hex) {
  PointBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return kelvo_base::hashing::hex(bytes); }

// A trusted key that is no point of prime order, whether it comes from the key list or is lent
// to `verify` directly: the list refuses it, and `verify` refuses a signature forged for it.
// Where a lenient decoder (y modulo p, the sign bit ignored on x = 0) makes a point of the key
// whose small-order part is known, the forged signature satisfies [S]B = R + [k]A for that point,
// so a verifier that checked neither the encoding nor the order of the key would accept it.
TEST(ReleaseSignature, KeysThatAreNoPointOfPrimeOrderAreRefusedWithTheSignaturesForgedForThem) {
  namespace signing = kelvo_fixtures::signing;
  const PointBytes neutral = signing::neutral_point();
  const PointBytes order8 = point_bytes("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  const std::string not_a_point = "public_key is not the canonical encoding of a curve point";
  const std::string not_prime = "public_key is not a point of prime order";
  const std::uint64_t secret = 0x2c39ccc64ec7fd77;  // the prime-order part of the mixed key, [secret]B
  // This is 2^255 - 19 with its lowest byte, 0xed, first. Replacing that byte with "ee" gives p +
  // 1 with no carry, which the table uses for a y above p.
  const std::string prime_hex = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

  struct KeyCase {
    std::string name;
    PointBytes key;
    std::optional<PointBytes> torsion;  // the small-order part of the lenient point, when it has one
    std::uint64_t secret = 0;           // its prime-order part is [secret]B
    std::string detail;
  };
  // The expected detail follows the encoding: a non-canonical y, a sign bit set where x is 0, or a
  // y that fits no point gives `not_a_point`, while a proper encoding of a point of the wrong
  // order gives `not_prime`. The mixed key in the last row shows that excluding the small-order
  // points alone is not enough, since it is not one of them.
  const std::vector<KeyCase> cases = {
      {"the neutral point", neutral, neutral, 0, not_prime},
      {"the neutral point with the sign bit set", point_bytes("01" + std::string(60, '0') + "80"), neutral, 0,
       not_a_point},
      {"the point of order 2", point_bytes("ec" + std::string(60, 'f') + "7f"),
       point_bytes("ec" + std::string(60, 'f') + "7f"), 0, not_prime},
      {"the point of order 2 with the sign bit set", point_bytes(std::string(64, 'f').replace(0, 2, "ec")),
       point_bytes("ec" + std::string(60, 'f') + "7f"), 0, not_a_point},
      {"a point of order 4", PointBytes{}, PointBytes{}, 0, not_prime},
      {"a point of order 8", order8, order8, 0, not_prime},
      {"y equal to p (the point of order 4)", point_bytes(prime_hex), PointBytes{}, 0, not_a_point},
      {"y above p (p + 1, the neutral point)", point_bytes("ee" + prime_hex.substr(2)), neutral, 0, not_a_point},
      {"all ones (y = 2^255 - 1)", point_bytes(std::string(64, 'f')), std::nullopt, 0, not_a_point},
      {"not a point of the curve", point_bytes("02" + std::string(62, '0')), std::nullopt, 0, not_a_point},
      {"a prime-order point plus one of order 8", signing::base_times_plus(secret, order8), order8, secret, not_prime},
  };

  // The signed bytes are the domain line followed directly by the manifest. The forged signatures
  // must be computed over the same bytes, or they would fail for a reason that has nothing to do
  // with the key.
  const std::string message = std::string(sig::kDomainLine) + kManifest;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    sig::TrustedKey key;
    key.public_key = c.key;
    key.key_id = sig::key_id(key.public_key);

    const std::string document = kelvo_fixtures::signing::keys_document({&keys().trusted});
    const std::string entry = R"({"key_id": ")" + key.key_id + R"(", "algorithm": "ed25519", "public_key": ")" +
                              hex_of(key.public_key) + "\"}";
    // Cuts the document at its last "]" and closes it again after the new entry, so the list holds
    // one good key followed by the bad one. That is why the message below says "key 2 of 2".
    const std::string with_bad_key = document.substr(0, document.rfind(']')) + ", " + entry + "]}";
    auto parsed = sig::parse_keys(with_bad_key);
    if (parsed) {
      // A non-fatal failure is used so that the second half of the case, and the cases after it,
      // still run; an ASSERT would leave the whole test.
      ADD_FAILURE() << "the key list was accepted";
    } else {
      EXPECT_EQ(parsed.error().message,
                "Invalid update signing keys: key 2 of 2 (key_id \"" + key.key_id + "\"): " + c.detail);
      EXPECT_EQ(parsed.error().kind, ErrorKind::Internal);
    }

    std::array<std::uint8_t, 64> forged{};
    if (c.torsion) {
      forged = signing::forge_signature(c.key, c.secret, *c.torsion, message);
      // Proves that the signature does satisfy the equation for a lenient verifier. Without this,
      // the refusal below could come from a badly made signature and would say nothing about the
      // check of the key.
      EXPECT_TRUE(signing::lenient_equation_holds(c.key, message, forged));
    } else {
      std::copy(neutral.begin(), neutral.end(), forged.begin());  // R the neutral point, S = 0
    }
    SignatureFields fields;
    fields.key_id = key.key_id;
    fields.manifest_sha256 = kelvo_base::hashing::sha256_hex(kManifest);
    fields.signature = hex_of(forged);
    for (const bool developer_override : {false, true}) {
      // The key is put into the trust directly and does not pass through `parse_keys`, so `verify`
      // has to refuse it by its own check.
      const sig::Trust trust{{key}, developer_override};
      EXPECT_EQ(outcome(sig::verify(kManifest, kelvo_fixtures::signing::signature_text(fields), trust)),
                "The package's publisher signature does not verify");
    }
  }

  // The forger is sound: what it makes for the mixed key also holds for a verifier that checks
  // the key, once the key has no small-order part (the neutral point as its torsion).
  const PointBytes prime_order_key = signing::base_times_plus(secret, neutral);
  sig::TrustedKey good;
  good.public_key = prime_order_key;
  good.key_id = sig::key_id(good.public_key);
  SignatureFields fields;
  fields.key_id = good.key_id;
  fields.manifest_sha256 = kelvo_base::hashing::sha256_hex(kManifest);
  fields.signature = hex_of(signing::forge_signature(prime_order_key, secret, neutral, message));
  EXPECT_EQ(outcome(sig::verify(kManifest, kelvo_fixtures::signing::signature_text(fields), sig::Trust{{good}, false})),
            R"({"status":"signed","key_id":")" + good.key_id + "\"}");
}

// The configure refuses a key list that names any encoding of a point of small order. Its list
// must be exactly those encodings: the eight points whose eighth multiple is the neutral point,
// each with the encodings a lenient decoder takes for it (x = 0 with the sign bit, y + p).
TEST(ReleaseSignature, TheConfiguresSmallOrderKeysAreEveryEncodingOfTheEightPoints) {
  namespace signing = kelvo_fixtures::signing;
  const std::string text =
      kelvo_test::read_file(kelvo_test::build_tree_path(kelvo_test::source_dir() + "/cmake/kelvo_signing_keys.cmake"));
  const std::size_t from = text.find("set(kelvo_small_order_keys");
  // Has to stop the test here: `substr` throws when it is given npos as a start.
  ASSERT_NE(from, std::string::npos);
  // The list is taken to end at the first closing parenthesis after its start, so one inside a
  // comment of the list would cut it short.
  const std::string list = text.substr(from, text.find(')', from) - from);
  std::set<std::string> listed;
  // An entry is recognised only at the start of an indented line, as 64 lowercase digits followed
  // by a space. The layout of the CMake list has to keep to this form.
  const std::regex encoding("\\n +([0-9a-f]{64}) ");
  for (std::sregex_iterator it(list.begin(), list.end(), encoding), end; it != end; ++it) {
    EXPECT_TRUE(listed.insert((*it)[1]).second) << "listed twice: " << (*it)[1];
  }

  std::set<PointBytes> points;
  for (const std::string& hex : listed) {
    const auto point = signing::lenient_point(point_bytes(hex));
    ASSERT_TRUE(point) << hex;
    EXPECT_EQ(signing::multiply(8, *point), signing::neutral_point()) << hex;
    // Several encodings decode to the same point, and the set keeps one copy of it. This is how 14
    // listed texts come down to 8 points.
    points.insert(*point);
  }
  ASSERT_EQ(points.size(), 8u);  // the group has eight points of order dividing 8, so these are all

  // p = 2^255 - 19, little-endian.
  PointBytes prime = point_bytes("ed" + std::string(60, 'f') + "7f");
  std::set<std::string> expected;
  for (const PointBytes& point : points) {
    PointBytes above = point;  // y + p, when it stays below 2^255
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // The sign bit is masked out of byte 31, so only y is added. For y = 1 the low byte is 0x01
      // + 0xed = 0xee with no carry, giving p + 1, which fits in 255 bits.
      const unsigned total = (i == 31 ? point[i] & 0x7f : point[i]) + prime[i] + carry;
      above[i] = static_cast<std::uint8_t>(total);
      carry = total >> 8;
    }
    std::vector<PointBytes> candidates = {point};
    // A set top bit means that y + p reached 2^255 and has no encoding, as for y = p - 1.
    // Otherwise the sign of the point is put back before the candidate is kept.
    if ((above[31] & 0x80) == 0) {
      above[31] |= static_cast<std::uint8_t>(point[31] & 0x80);
      candidates.push_back(above);
    }
    // The count is fixed before the loop because the vector grows inside it. Each candidate is
    // added once more with the sign bit turned, so one becomes two and two become four.
    for (std::size_t n = candidates.size(), i = 0; i < n; ++i) {
      candidates.push_back(candidates[i]);
      candidates.back()[31] ^= 0x80;
    }
    // With x = 0 the turned sign bit still gives the same point and the candidate stays. For other
    // points it gives the negative, which is dropped here and counted when the loop reaches that
    // point itself.
    for (const PointBytes& candidate : candidates)
      if (signing::lenient_point(candidate) == point) expected.insert(hex_of(candidate));
  }
  EXPECT_EQ(listed, expected);
  // The neutral point has 4 encodings (two values of y, two signs), the point of order 2 has 2,
  // the two points of order 4 have 2 each, and the four of order 8 have 1 each: 4 + 2 + 4 + 4 =
  // 14.
  EXPECT_EQ(expected.size(), 14u);
}

TEST(ReleaseSignature, PublisherTrustOfThisBuild) {
  // The built-in list always parses; this run's keys are never in it.
  const std::string text =
      kelvo_fixtures::signing::signature_text(kelvo_fixtures::signing::sign_manifest(keys().trusted, sig::kDomainLine, kManifest));
  kelvo_test::ScopedEnv env;
  // The confirmation is set for both rounds, so the flag alone decides whether the override is in
  // force.
  env.set(kVariable, kConfirmation);
  for (const bool flag : {false, true}) {
    auto trust = sig::Trust::publisher(flag);
    ASSERT_TRUE(trust) << trust.error().message;
    EXPECT_EQ(trust->developer_override, flag);
    auto verified = sig::verify(kManifest, text, *trust);
    if (flag) {
      ASSERT_TRUE(verified);
      EXPECT_EQ(outcome(verified), R"({"status":"unsigned_developer_override","reason":"unknown_key"})");
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message,
                "This package is signed with a key this Kelvo does not trust (" + keys().trusted.key_id() + ")");
    }
  }
}

// ---- Oracle: OpenSSL's Ed25519 ------------------------------------------------------------

std::optional<fs::path> find_openssl() {
#ifdef _WIN32
  return std::nullopt;  // the Windows build runs under Wine, without a Windows OpenSSL
#else
  // Fixed paths are tried in order and PATH is not searched; the first one that exists is used.
  for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl"})
    if (fs::exists(candidate)) return fs::path(candidate);
  return std::nullopt;
#endif
}

std::string path_text(const fs::path& p) { return p.string(); }

TEST(ReleaseSignature, AgreesWithOpenSsl) {
  const auto openssl = find_openssl();
  // The test is reported as skipped and not as passed, so a run without the comparison can be seen
  // in the results.
  if (!openssl) GTEST_SKIP() << "openssl is not available: the Ed25519 oracle did not run";
  // A small manifest, and one of the largest list of files a manifest may hold (megabytes).
  for (const std::string& manifest : {kManifest, manifest_of_size(20000)}) {
    SCOPED_TRACE(manifest.size());
    kelvo_test::TempDir dir;
    const std::string message = std::string(sig::kDomainLine) + manifest;
    kelvo_test::write_file(dir / "message", message);

    // OpenSSL verifies what the test keys sign: the public key as an RFC 8410 SubjectPublicKeyInfo.
    const TestSigningKey& key = keys().trusted;
    // The length has to be given because the last of the 12 bytes is zero: built from the pointer
    // alone, the string would stop before it. With the 32 key bytes this makes 44, the size
    // checked for OpenSSL's own export below.
    std::string spki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    spki.append(reinterpret_cast<const char*>(key.public_key().data()), 32);
    kelvo_test::write_file(dir / "ours.der", spki);
    const auto ours = key.sign(message);
    kelvo_test::write_file(dir / "ours.sig", std::string(reinterpret_cast<const char*>(ours.data()), ours.size()));
    // Ed25519 signs the message itself, so `-rawin` is passed to have the file taken as the
    // message and not as a finished digest. An exit status of 0 means that the signature verified.
    auto verified = kelvo_test::run_program(*openssl, {"pkeyutl", "-verify", "-pubin", "-inkey", path_text(dir / "ours.der"),
                                                       "-keyform", "DER", "-rawin", "-in", path_text(dir / "message"),
                                                       "-sigfile", path_text(dir / "ours.sig")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // And `verify` accepts what OpenSSL signs with a key of its own making.
    auto made = kelvo_test::run_program(*openssl, {"genpkey", "-algorithm", "ed25519", "-out", path_text(dir / "theirs.pem")});
    // Each of the following steps reads a file written by the one before, so a failure ends the
    // test at once with the error output of the program.
    ASSERT_EQ(made.status, 0) << made.err;
    auto exported = kelvo_test::run_program(
        *openssl, {"pkey", "-in", path_text(dir / "theirs.pem"), "-pubout", "-outform", "DER", "-out", path_text(dir / "theirs.der")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    auto signed_run = kelvo_test::run_program(*openssl, {"pkeyutl", "-sign", "-rawin", "-inkey", path_text(dir / "theirs.pem"),
                                                         "-in", path_text(dir / "message"), "-out", path_text(dir / "theirs.sig")});
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    const std::string der = kelvo_test::read_file(dir / "theirs.der");
    const std::string signature = kelvo_test::read_file(dir / "theirs.sig");
    ASSERT_EQ(der.size(), 44u);
    ASSERT_EQ(signature.size(), 64u);

    sig::TrustedKey trusted;
    // The raw key is the last 32 of the 44 bytes, after the fixed 12-byte header, which is why the
    // size is checked first.
    std::copy(der.end() - 32, der.end(), trusted.public_key.begin());
    trusted.key_id = sig::key_id(trusted.public_key);
    SignatureFields fields;
    fields.key_id = trusted.key_id;
    fields.manifest_sha256 = kelvo_base::hashing::sha256_hex(manifest);
    fields.signature = kelvo_base::hashing::hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()));
    const sig::Trust trust{{trusted}, false};
    auto accepted = sig::verify(manifest, kelvo_fixtures::signing::signature_text(fields), trust);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(outcome(accepted), R"({"status":"signed","key_id":")" + trusted.key_id + "\"}");
    // The same signature over a manifest with one more byte is refused.
    fields.manifest_sha256 = kelvo_base::hashing::sha256_hex(manifest + " ");
    EXPECT_EQ(outcome(sig::verify(manifest + " ", kelvo_fixtures::signing::signature_text(fields), trust)),
              "The package's publisher signature does not verify");
  }
}

}  // namespace release_signature_test
