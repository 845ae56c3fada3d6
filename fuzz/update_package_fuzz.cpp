// libFuzzer target: any bytes as a downloaded update package ZIP, through a scratch file. A
// refusal must be a package refusal. An archive that opens may map only safe member paths,
// unique when letter case is ignored, that it then contains; every member read whole must give
// at most its limit, and exactly its declared size when it fits. The new manifest is read with a
// trust holding one key whose secret nobody has: without the override nothing may pass, with
// it only as unsigned. A manifest that passes is compared with the archive, and an archive that
// passes that comparison must hold exactly the listed files at their listed sizes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <variant>

#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/downloaded_package.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace {

namespace update = kelvo_core::update;
namespace inventory = kelvo_core::package_inventory;
namespace sig = kelvo_core::release_signature;
using kelvo_base::ErrorKind;

const std::filesystem::path& update_package_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-update-package-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".zip");
  return path;
}

std::string update_package_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool package_refusal(const kelvo_base::KelvoError& e) {
  return e.kind == ErrorKind::ArtifactIntegrity && e.operation == kelvo_base::ErrorOperation::PackageVerify &&
         e.subject == kelvo_base::Subject::Package && !e.message.empty();
}

// A read may fail as a package refusal or as a read error of the archive's bytes.
bool read_failure(const kelvo_base::KelvoError& e) {
  return package_refusal(e) || (e.kind != ErrorKind::Internal && e.message.starts_with("Cannot read "));
}

sig::Trust update_package_trust(bool developer_override) {
  sig::TrustedKey key;
  for (std::size_t i = 0; i < key.public_key.size(); ++i) key.public_key[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  key.key_id = "0123456789abcdef";
  return sig::Trust{{key}, developer_override};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = update_package_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto opened = update::archive_members(path);
  if (!opened) {
    if (!package_refusal(opened.error())) std::abort();
    return 0;
  }
  update::Members& members = *opened;
  if (!members.is_zip()) std::abort();

  // The member map: safe, unique paths, each one contained; reads bounded.
  std::set<std::string> lowered;
  std::uint64_t read_total = 0;
  constexpr std::uint64_t kLimit = 1 << 20;
  for (const auto& [member, index] : members.zip_members()) {
    if (!inventory::check_member_path(member)) std::abort();
    if (!lowered.insert(update_package_lower(member)).second) std::abort();
    if (!members.contains(member)) std::abort();
    if (read_total > (16u << 20)) continue;
    const auto declared = members.zip_member_size(index);
    auto bytes = members.read_small(member, kLimit);
    if (!bytes) {
      if (!read_failure(bytes.error())) std::abort();
      continue;
    }
    if (bytes->size() > kLimit || !declared || bytes->size() != *declared) std::abort();
    read_total += bytes->size();
  }
  if (members.contains("") || members.contains("/")) std::abort();

  // Nobody can sign for the trusted key: without the override every package is refused.
  auto strict = update::read_new_manifest(members, update_package_trust(false));
  if (strict) std::abort();
  if (!read_failure(strict.error())) std::abort();
  auto next = update::read_new_manifest(members, update_package_trust(true));
  if (!next) {
    if (!read_failure(next.error())) std::abort();
  } else {
    if (!std::holds_alternative<sig::Authenticity::UnsignedDeveloperOverride>(next->authenticity.value)) std::abort();
    const inventory::ReleaseManifest& manifest = next->manifest;
    auto checked = update::check_archive_members(members, manifest, next->signature_bytes.has_value());
    if (!checked) {
      if (!package_refusal(checked.error())) std::abort();
    } else {
      const std::string signature = inventory::signature_relative(manifest.relative_path);
      for (const auto& [member, index] : members.zip_members()) {
        if (member != manifest.relative_path && !(next->signature_bytes && member == signature) &&
            manifest.file(member) == nullptr)
          std::abort();
      }
      for (const inventory::FileRecord& record : manifest.files) {
        const auto found = members.zip_members().find(record.path);
        if (found == members.zip_members().end()) std::abort();
        const auto declared = members.zip_member_size(found->second);
        if (!declared || *declared != record.bytes) std::abort();
      }
    }
  }

  auto recipes = update::catalogue_recipes(members);
  if (!recipes && !read_failure(recipes.error())) std::abort();
  return 0;
}
