#pragma once
// An installation with a release inventory and a downloaded package that may update it, for
// the plan, staging, hand-off and update job tests. Both are fixture packages of one revision
// ("demo-eur"); the installation's catalogue targets this host, so that it inspects as
// "not_installed", and the package's targets the Windows release every update is for. Both
// carry the tool, the update helper, a read-me and a large document that the update leaves
// unchanged; the package changes the tool, the helper and the read-me and adds one document.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/signing_keys.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/plan.hpp"
#include "kelvo_core/update/release_signature.hpp"
#include "support/temp_dir.hpp"
#include "core_test_helpers.hpp"

namespace update_package {

namespace fs = std::filesystem;

// A path below `root` as a "/"-separated text.
inline std::string member_text(const fs::path& path, const fs::path& root) {
  std::string text = kelvo_base::os::path_to_utf8(fs::relative(path, root));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The role a member of a fixture package has in its manifest.
inline std::string role_of(const std::string& path) {
  if (path.starts_with("titles/")) return "precompiled_title";
  if (path == "recipes/precompiled-titles.json") return "recipe_catalog";
  if (path == "recipes/dir3o.json") return "recipes";
  if (path.starts_with("kelvo/")) return "tool";
  if (path.starts_with("runtime/")) return "runtime";
  return "doc";
}

struct ManifestOptions {
  std::optional<std::string> version = {};
  std::string target = "x86_64-w64-windows-gnu";
  std::vector<std::string> unlisted = {};  // files on disk the manifest leaves out
};

// The manifest text listing every file below `root` (but the manifest and its signature), in
// path order.
inline std::string manifest_listing(const std::map<std::string, std::string>& files, const ManifestOptions& options);

inline std::string manifest_for(const fs::path& root, const ManifestOptions& options) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = member_text(entry.path(), root);
    if (path == "docs/release-manifest.json" || path == "docs/release-signature.json") continue;
    if (path.starts_with("data/") || path.starts_with(".")) continue;
    if (std::find(options.unlisted.begin(), options.unlisted.end(), path) != options.unlisted.end()) continue;
    files[path] = kelvo_test::read_file(entry.path());
  }
  return manifest_listing(files, options);
}

// The manifest text listing the files (member path to content), in path order.
inline std::string manifest_listing(const std::map<std::string, std::string>& files, const ManifestOptions& options) {
  kelvo_base::JsonArray list;
  for (const auto& [path, content] : files) {
    kelvo_base::JsonObject record;
    record.append_new("path", kelvo_base::JsonValue(path));
    record.append_new("role", kelvo_base::JsonValue(role_of(path)));
    record.append_new("sha256", kelvo_base::JsonValue(kelvo_base::hashing::sha256_hex(content)));
    record.append_new("bytes", kelvo_base::JsonValue(static_cast<std::uint64_t>(content.size())));
    list.emplace_back(std::move(record));
  }
  kelvo_base::JsonObject release;
  if (options.version) release.append_new("version", kelvo_base::JsonValue(*options.version));
  release.append_new("target", kelvo_base::JsonValue(options.target));
  release.append_new("distribution_model", kelvo_base::JsonValue("precompiled_title_rom_import_v1"));
  kelvo_base::JsonObject doc;
  doc.append_new("format", kelvo_base::JsonValue("ostrelin_public_release_manifest_v1"));
  doc.append_new("release", kelvo_base::JsonValue(std::move(release)));
  doc.append_new("files", kelvo_base::JsonValue(std::move(list)));
  return kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(std::move(doc)));
}

inline const kelvo_fixtures::signing::TestSigningKey& publisher_key() {
  static const auto key = kelvo_fixtures::signing::TestSigningKey::generate();
  return key;
}

// Trusts the publisher key; with the developer override an unsigned package passes too.
inline kelvo_core::release_signature::Trust trust(bool developer_override = true) {
  auto keys = kelvo_core::release_signature::parse_keys(kelvo_fixtures::signing::keys_document({&publisher_key()}));
  return kelvo_core::release_signature::Trust{keys.value_or(std::vector<kelvo_core::release_signature::TrustedKey>{}),
                                              developer_override};
}

// Writes the manifest (and, when `sign`, its signature) of the folder's files.
inline void write_manifest(const fs::path& root, const ManifestOptions& options, bool sign = false) {
  const std::string text = manifest_for(root, options);
  core_test::write(root / "docs" / "release-manifest.json", text);
  if (sign)
    core_test::write(root / "docs" / "release-signature.json",
                     kelvo_fixtures::signing::signature_text(kelvo_fixtures::signing::sign_manifest(
                         publisher_key(), kelvo_core::release_signature::kDomainLine, text)));
}

// A public package carries no ".bin" file: the title plugin becomes a ".dll".
inline void publishable(kelvo_fixtures::FixturePackage& p, const std::string& title = "demo-eur") {
  kelvo_base::JsonObject& plugin = *p.title(title)["plugin"].as_object();
  const std::string old_path = *plugin["path"].as_string();
  const std::string new_path = old_path.substr(0, old_path.size() - 4) + ".dll";
  fs::rename(p.root / kelvo_base::os::path_from_utf8(old_path), p.root / kelvo_base::os::path_from_utf8(new_path));
  plugin.insert_or_assign("path", kelvo_base::JsonValue(new_path));
  p.write_catalog();
}

// 300 KiB that neither side changes.
inline std::string large_document() { return std::string(300 * 1024, 'u'); }

struct UpdateSetup {
  kelvo_test::TempDir dir;
  fs::path install = dir / "Ostrelin";
  fs::path package = dir / "Ostrelin-1.1.0";

  explicit UpdateSetup(std::optional<std::string> installed_version = "1.0.0",
                 std::optional<std::string> new_version = "1.1.0") {
    const auto title = kelvo_fixtures::make_synthetic_title(7);
    auto installed = kelvo_fixtures::make_fixture_package(
        install, {kelvo_fixtures::exact_recipe("demo-eur", title)},
        {.target = std::string(kelvo_catalog::platform::host_row().target)});
    publishable(installed);
    core_test::write(install / "kelvo" / "ostrelin-kelvo.exe", "tool 1.0\n");
    core_test::write(install / "kelvo" / "ostrelin-update-helper.exe", "helper 1.0\n");
    core_test::write(install / "docs" / "README.txt", "read me 1.0\n");
    core_test::write(install / "docs" / "large.txt", large_document());
    write_manifest(install, {.version = installed_version});

    auto next = kelvo_fixtures::make_fixture_package(package, {kelvo_fixtures::exact_recipe("demo-eur", title)});
    publishable(next);
    core_test::write(package / "kelvo" / "ostrelin-kelvo.exe", "tool 1.1 (new)\n");
    core_test::write(package / "kelvo" / "ostrelin-update-helper.exe", "helper 1.1 (new)\n");
    core_test::write(package / "docs" / "README.txt", "read me 1.1\n");
    core_test::write(package / "docs" / "large.txt", large_document());
    core_test::write(package / "docs" / "added.txt", "added in 1.1\n");
    write_manifest(package, {.version = new_version});
    new_version_ = new_version;
  }

  // Rewrites the package's manifest after a test changed its files.
  void relist(const ManifestOptions& options, bool sign = false) const { write_manifest(package, options, sign); }
  void relist() const { write_manifest(package, {.version = new_version_}); }

  kelvo_core::update::UpdateRequest request() const {
    kelvo_core::update::UpdateRequest r;
    r.source = package;
    r.source_is_folder = true;
    r.package_root = install;
    r.relaunch = true;
    return r;
  }

  // The digests of the installation's files by path (staging folders left out), for
  // before/after comparisons.
  std::map<std::string, std::string> installation_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      const std::string path = member_text(entry.path(), install);
      if (entry.is_regular_file() && !path.starts_with(".update-"))
        out[path] = kelvo_base::hashing::sha256_hex(kelvo_test::read_file(entry.path()));
    }
    return out;
  }

 private:
  std::optional<std::string> new_version_;
};

}  // namespace update_package
