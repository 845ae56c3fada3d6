// libFuzzer target: any bytes as a package's release manifest and signature file. The input up
// to a line "--" is the manifest (read as "docs/release-manifest.json" when its first byte is
// odd, else as the root manifest); the rest, when there is such a line, is the signature file.
// An accepted manifest must hold only what its rules allow, and the update rules must judge it
// without failing otherwise. The signature check trusts one key whose secret nobody has, so no
// input may ever pass as signed; without the override nothing passes at all.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace inventory = kelvo_core::package_inventory;
namespace sig = kelvo_core::release_signature;

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void check_manifest(std::string_view bytes) {
  const std::string relative(!bytes.empty() && (bytes[0] & 1) ? inventory::kDocsManifest : inventory::kRootManifest);
  auto parsed = inventory::parse_manifest(relative, std::string(bytes));
  if (!parsed) {
    if (parsed.error().kind != kelvo_base::ErrorKind::ArtifactIntegrity) std::abort();
    return;
  }
  const inventory::ReleaseManifest& m = *parsed;
  if (m.raw_bytes != bytes || m.relative_path != relative || m.files.size() > inventory::kMaxManifestFiles) std::abort();
  std::unordered_set<std::string> seen;
  unsigned __int128 total = 0;
  for (const inventory::FileRecord& r : m.files) {
    if (!inventory::check_member_path(r.path)) std::abort();
    if (r.path == inventory::signature_relative(relative) || r.path == inventory::kRootManifest ||
        r.path == inventory::kDocsManifest)
      std::abort();
    if (!seen.insert(lower_ascii(r.path)).second) std::abort();
    if (r.role.empty() || r.sha256.size() != 64) std::abort();
    for (char c : r.sha256)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    if (m.file(r.path) != &r) std::abort();
    total += r.bytes;
  }
  if (total > inventory::kMaxPackageBytes) std::abort();
  auto judged = inventory::check_update_manifest(m, "x86_64-w64-windows-gnu");
  if (!judged && judged.error().kind != kelvo_base::ErrorKind::ArtifactIntegrity &&
      judged.error().kind != kelvo_base::ErrorKind::IncompatibleTarget)
    std::abort();
}

void check_signature(std::string_view manifest, std::optional<std::string_view> signature) {
  // A public key made of a fixed pattern: no one knows a secret for it. Its id is the one the
  // seeds name, so that they reach the signature itself.
  sig::TrustedKey key;
  for (std::size_t i = 0; i < key.public_key.size(); ++i) key.public_key[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  key.key_id = "0123456789abcdef";
  for (const bool developer_override : {false, true}) {
    const sig::Trust trust{{key}, developer_override};
    auto verified = sig::verify(manifest, signature, trust);
    if (!verified) {
      if (verified.error().kind != kelvo_base::ErrorKind::ArtifactIntegrity) std::abort();
      continue;
    }
    if (!developer_override) std::abort();
    if (!std::holds_alternative<sig::Authenticity::UnsignedDeveloperOverride>(verified->value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find("\n--\n");
  const std::string_view manifest = all.substr(0, cut);
  std::optional<std::string_view> signature;
  if (cut != std::string_view::npos) signature = all.substr(cut + 4);
  check_manifest(manifest);
  check_signature(manifest, signature);
  return 0;
}
