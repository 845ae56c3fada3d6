/*
 * Ties a package version to the title it installed, and says where the activation journal lies.
 * The version is stored beside the prepared title together with the runtime and plugin digests
 * copied from the title's receipt. On reading, both digests are compared with the receipt at hand,
 * so a receipt that has changed since makes the version unknown instead of wrong.
 */
#include "kelvo_core/install/records.hpp"

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_prepare/content.hpp"

namespace kelvo_core::transaction {

std::filesystem::path journal_path(const std::filesystem::path& root) {
  return layout::state_folder(root) / ".kelvo-activation" / "journal.json";
}

}  // namespace kelvo_core::transaction

namespace kelvo_core::refresh {

namespace {

const kelvo_base::JsonValue* member(const kelvo_base::JsonObject& o, std::string_view key) { return o.find(key); }

// Equal members, a member missing on both sides counting as equal.
bool same(const kelvo_base::JsonObject& a, const kelvo_base::JsonObject& b, std::string_view key) {
  const auto* x = member(a, key);
  const auto* y = member(b, key);
  // One side missing is a mismatch; the comparison below is reached only with both pointers set.
  if (!x || !y) return !x && !y;
  return *x == *y;
}

}  // namespace

std::string text(const kelvo_base::JsonObject& o, std::string_view key) {
  const auto* v = o.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// The digest comes from the receipt in every case. Each early return leaves the version empty,
// which callers must read as unknown, not as old.
state::PackageIdentity installed_package(const std::filesystem::path& folder, const kelvo_base::JsonObject& receipt) {
  state::PackageIdentity identity;
  identity.runtime_sha256 = text(receipt, "runtime_sha256");
  auto record = kelvo_base::fsutil::load_json_object(folder / "installed-package.json");
  if (!record) return identity;
  if (text(*record, "format") != "ostrelin_installed_package_v1") return identity;
  if (!same(*record, receipt, "runtime_sha256") || !same(*record, receipt, "plugin_sha256")) return identity;
  if (const auto* v = record->find("version"))
    if (const std::string* s = v->as_string()) identity.version = *s;
  return identity;
}

void record_installed_package(const std::filesystem::path& package_root, const std::filesystem::path& prepared_title) {
  auto content = kelvo_prepare::content::load_prepared_content(prepared_title, {}, kelvo_base::CancelToken());
  if (!content) return;
  const auto* runtime = content->state.find("runtime");
  const kelvo_base::JsonObject* receipt = runtime ? runtime->as_object() : nullptr;
  if (!receipt) return;
  auto copied = [&](std::string_view key) {
    const auto* v = receipt->find(key);
    // A digest the receipt lacks is stored as null, and same() does not take null for a missing
    // member, so such a record yields no version later.
    return v ? *v : kelvo_base::JsonValue();
  };
  kelvo_base::JsonObject record;
  record.insert_or_assign("format", "ostrelin_installed_package_v1");
  auto version = state::package_version(package_root);
  // An unknown package version is stored as null, which installed_package reads back as no
  // version.
  record.insert_or_assign("version", version ? kelvo_base::JsonValue(std::move(*version)) : kelvo_base::JsonValue());
  record.insert_or_assign("runtime_sha256", copied("runtime_sha256"));
  record.insert_or_assign("plugin_sha256", copied("plugin_sha256"));
  // A record that cannot be written only leaves the version unknown later on.
  (void)kelvo_base::fsutil::atomic_write_bytes(content->directory / "installed-package.json",
                                               kelvo_base::legacy_json::pretty_file_bytes(record));
}

}  // namespace kelvo_core::refresh
