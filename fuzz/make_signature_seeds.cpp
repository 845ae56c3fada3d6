// Writes seeds for release_signature_fuzz: correct signatures of a test key over a small
// manifest and over one past 64 KiB, in both input forms, and a key that is no point.
// Usage: make_signature_seeds FOLDER (creates FOLDER/release_signature).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/signing_keys.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace {

// Binary mode keeps raw key and signature bytes unchanged, and writing a std::string covers its
// full length, zero bytes included.
void write_seed(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An entry takes about 130 bytes, so 2 members give a few hundred bytes and 500 give over 66000,
// just past 64 KiB.
std::string manifest_listing(std::size_t members) {
  std::string files;
  for (std::size_t i = 0; i < members; ++i)
    files += std::string(i ? ", " : "") + R"({"path": "docs/m/)" + std::to_string(i) +
             R"(.txt", "role": "doc", "sha256": ")" + std::string(64, 'a') + R"(", "bytes": 1})";
  return R"({"format": "ostrelin_public_release_manifest_v1", "release": {"version": "1.1.0"}, "files": [)" + files +
         "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_signature_seeds FOLDER\n");
    return 2;
  }
  namespace signing = kelvo_fixtures::signing;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "release_signature";
  std::filesystem::create_directories(folder);
  const auto key = signing::TestSigningKey::generate();
  const std::string public_key(reinterpret_cast<const char*>(key.public_key().data()), 32);
  int n = 0;
  for (const std::size_t members : {std::size_t{2}, std::size_t{500}}) {
    const std::string manifest = manifest_listing(members);
    // The signature covers the domain line followed by the manifest, although the seeds carry only
    // the manifest.
    const auto signature = key.sign(std::string(kelvo_core::release_signature::kDomainLine) + manifest);
    const std::string raw(reinterpret_cast<const char*>(signature.data()), signature.size());
    // Raw form: a zero byte, the 32-byte key, the signature, then the manifest. The zero byte
    // needs the count constructor, because a "\0" literal would convert to an empty string.
    write_seed(folder / ("raw-" + std::to_string(++n)), std::string(1, '\0') + public_key + raw + manifest);
    const std::string text = signing::signature_text(signing::sign_manifest(key, kelvo_core::release_signature::kDomainLine, manifest));
    // The text form starts with byte 1 and needs the "--" line to show where the signature text
    // ends. It reuses the number of its raw twin.
    write_seed(folder / ("text-" + std::to_string(n)), std::string(1, '\1') + public_key + text + "\n--\n" + manifest);
  }
  // Keeps the raw form's field lengths, 32 bytes of key and 64 of signature, so that the key's
  // value is what matters and not a short input.
  write_seed(folder / "no-point", std::string(1, '\0') + "\2" + std::string(31, '\0') + std::string(64, '\0') + "{}");
  return 0;
}
