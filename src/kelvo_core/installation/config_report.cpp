/*
 * Reads the config folder into memory, compares two such snapshots name by name, and sorts each
 * difference into a kind of change. `ConfigSnapshot::take` has to run once before and once after
 * the work being reported; `config_changes` then uses the snapshots alone and touches no disk. The
 * HUD preview goes another way: it reads the current file, computes the reset in memory and shares
 * only `changed_fields` with the comparison.
 */
#include "kelvo_core/installation/config_report.hpp"

#include <algorithm>
#include <set>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_core/install/publish.hpp"

namespace kelvo_core::config_report {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

namespace {

// Goes down folder by folder, with `prefix` carrying the path so far: `config/a/b.json` is stored
// as `a/b.json`. Folders leave no entry of their own, so an empty one that appears or vanishes is
// not reported as a change.
void walk(const fs::path& folder, const std::string& prefix, std::map<std::string, SnapshotEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    const std::string name = prefix + os::path_to_utf8(p.filename());
    auto attributes = os::attributes_nofollow(p);
    // Passing over links also keeps the recursion inside the config folder and free of loops.
    if (!attributes || attributes->is_link) continue;
    if (attributes->is_directory) {
      walk(p, name + "/", out);
      continue;
    }
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec) continue;
    SnapshotEntry entry;
    // Bounds what a snapshot holds in memory for each file: 1,048,576 bytes are still kept whole,
    // 1,048,577 are reduced to a digest.
    if (size > kContentLimit) {
      entry.kind = SnapshotEntry::Kind::Digest;
      auto identity = kelvo_base::hashing::sha256_file(p, kelvo_base::CancelToken());
      entry.data = identity ? kelvo_base::hashing::hex(identity->digest) : "unreadable: " + identity.error().message;
    } else {
      auto bytes = kelvo_base::fsutil::read_file(p, kelvo_base::fsutil::kDocumentLimit);
      if (bytes) {
        entry.data = std::move(*bytes);
      } else {
        // Marked as a digest so that `json` does not parse the reason as file content. The same
        // reason in both snapshots compares as equal, so such a file is reported as unchanged.
        entry.kind = SnapshotEntry::Kind::Digest;
        entry.data = "unreadable: " + bytes.error().text;
      }
    }
    out.emplace(name, std::move(entry));
  }
}

}  // namespace

ConfigSnapshot ConfigSnapshot::take(const fs::path& data_root) {
  ConfigSnapshot snapshot;
  walk(data_root / "config", "", snapshot.entries);
  return snapshot;
}

// Parses the stored bytes anew on each call. An unknown name, a digest entry and bytes that are no
// JSON object all give the same empty result.
std::optional<JsonObject> ConfigSnapshot::json(const std::string& name) const {
  auto it = entries.find(name);
  if (it == entries.end() || it->second.kind != SnapshotEntry::Kind::Content) return std::nullopt;
  auto parsed = kelvo_base::legacy_json::load_object(it->second.data);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string_view code(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Created: return "created";
    case ChangeKind::StandardHudLayout: return "standard_hud_layout";
    case ChangeKind::LanguageSelected: return "language_selected";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Unexpected: break;
  }
  return "unexpected";
}

JsonValue ConfigChange::to_value() const {
  JsonObject o;
  o.append_new("file", file);
  o.append_new("change", code(change));
  if (change == ChangeKind::StandardHudLayout) {
    kelvo_base::JsonArray list;
    for (const auto& f : fields) list.emplace_back(f);
    o.append_new("fields", std::move(list));
  }
  return o;
}

// The first pass finds members of `a` that `b` lacks or holds with another value, the second those
// only `b` has, so no difference is found twice. For example, {"x":1,"y":2} against {"x":1,"z":3}
// gives y and z.
std::vector<std::string> changed_fields(const JsonObject& a, const JsonObject& b) {
  std::vector<std::string> names;
  for (const auto& [key, value] : a) {
    const JsonValue* other = b.find(key);
    if (!other || !kelvo_base::pyvalue::py_eq(value, *other)) names.push_back(key);
  }
  for (const auto& [key, value] : b)
    if (!a.contains(key)) names.push_back(key);
  std::sort(names.begin(), names.end());
  return names;
}

// The two flags say which changes the caller expects. Without its flag, an edit to the same file
// is reported as unexpected.
std::vector<ConfigChange> config_changes(const ConfigSnapshot& before, const ConfigSnapshot& after,
                                         bool standard_hud_layout, bool game_language) {
  // The union of both sides, so created and removed files are met too; the set also puts the
  // changes in name order.
  std::set<std::string> names;
  for (const auto& [name, entry] : before.entries) names.insert(name);
  for (const auto& [name, entry] : after.entries) names.insert(name);
  std::vector<ConfigChange> changes;
  for (const std::string& name : names) {
    auto b = before.entries.find(name);
    auto a = after.entries.find(name);
    ConfigChange change;
    change.file = "config/" + name;
    if (b != before.entries.end() && a != after.entries.end()) {
      if (b->second == a->second) continue;
      change.change = ChangeKind::Unexpected;
      if (name == "topscreen_ui.json" && standard_hud_layout) {
        auto old_doc = before.json(name);
        auto new_doc = after.json(name);
        // Both versions must parse before the change counts as a layout reset. If either does not,
        // it stays unexpected and lists no fields.
        if (old_doc && new_doc) {
          change.change = ChangeKind::StandardHudLayout;
          change.fields = changed_fields(*old_doc, *new_doc);
        }
      } else if (name == "game_language.json" && game_language) {
        // Decided by file name and flag alone; the content is not looked into.
        change.change = ChangeKind::LanguageSelected;
      }
    } else {
      // Each name comes from at least one snapshot, so one missing from `after` was in `before`.
      // The flags play no part here: a new `topscreen_ui.json` is created, not a layout reset.
      change.change = a == after.entries.end() ? ChangeKind::Removed : ChangeKind::Created;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

kelvo_base::Result<std::vector<LayoutField>> hud_layout_preview(const fs::path& data_root) {
  const fs::path file = data_root / "config" / "topscreen_ui.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::vector<LayoutField>{};
  auto user = kelvo_base::fsutil::load_json_object(file);
  if (!user) return std::vector<LayoutField>{};
  auto standard = KELVO_TRY(publish::standard_topscreen());
  // The reset exists only in memory and the user's file is left as it is. Failing to get the
  // standard or to apply it is an error, unlike an unreadable user file.
  auto reset = KELVO_TRY(publish::standard_topscreen_layout(*user, standard));
  std::vector<LayoutField> fields;
  // Taken by non-const reference because the name is moved into the result below, so both lookups
  // have to come before that move.
  for (std::string& name : changed_fields(*user, reset)) {
    const JsonValue* yours = user->find(name);
    const JsonValue* theirs = reset.find(name);
    // A setting found on one side only gets a default-constructed value for the other.
    fields.push_back({std::move(name), yours ? *yours : JsonValue(), theirs ? *theirs : JsonValue()});
  }
  return fields;
}

JsonValue preview_value(const std::vector<LayoutField>& fields) {
  kelvo_base::JsonArray list;
  for (const LayoutField& f : fields) {
    JsonObject o;
    o.append_new("name", f.name);
    o.append_new("yours", f.yours);
    o.append_new("standard", f.standard);
    list.emplace_back(std::move(o));
  }
  JsonObject out;
  // Derived from the list itself, so the two members cannot disagree: no fields gives false beside
  // an empty array.
  out.append_new("differs", !fields.empty());
  out.append_new("fields", std::move(list));
  return out;
}

}  // namespace kelvo_core::config_report
