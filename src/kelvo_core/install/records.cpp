#include "kelvo_core/install/records.hpp"

#include "kelvo_base/fsutil.hpp"

namespace kelvo_core::transaction {

std::filesystem::path journal_path(const std::filesystem::path& root, layout::HostPlatform host) {
  return layout::installation_state(root, host) / ".kelvo-activation" / "journal.json";
}

}  // namespace kelvo_core::transaction

namespace kelvo_core::refresh {

namespace {

const kelvo_base::JsonValue* member(const kelvo_base::JsonObject& o, std::string_view key) { return o.find(key); }

std::string text(const kelvo_base::JsonObject& o, std::string_view key) {
  const auto* v = o.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// Equal members, a member missing on both sides counting as equal.
bool same(const kelvo_base::JsonObject& a, const kelvo_base::JsonObject& b, std::string_view key) {
  const auto* x = member(a, key);
  const auto* y = member(b, key);
  if (!x || !y) return !x && !y;
  return *x == *y;
}

}  // namespace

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

}  // namespace kelvo_core::refresh
