// The preview document of a restore plan, the group object it shares with the restore result,
// and the two byte counts on which the restore's space check and progress rest.
#include <algorithm>

#include "kelvo_base/hashing.hpp"
#include "kelvo_core/data/restore_plan.hpp"
#include "kelvo_native/system.hpp"

namespace kelvo_core::restore {

using kelvo_base::JsonArray;

namespace {

// Takes entries from the front in list order and stops at the shorter of the list and the limit,
// so an empty list gives an empty array. Ten names with a limit of 8 give the first eight.
JsonArray preview_texts(const std::vector<std::string>& texts, std::size_t limit) {
  JsonArray out;
  for (std::size_t i = 0; i < texts.size() && i < limit; ++i) out.push_back(texts[i]);
  return out;
}

// A key with no entry counts as 0 bytes instead of failing, and the lookup adds nothing to the
// map.
std::uint64_t preview_size_of(const std::map<std::string, CurrentFile>& files, const std::string& key) {
  auto found = files.find(key);
  return found == files.end() ? 0 : found->second.size;
}

}  // namespace

std::string_view code(Mode mode) { return mode == Mode::Overlay ? "overlay" : "replace"; }

// The variant holds one of two alternatives, so when member() is null, content() points to the
// string and can be dereferenced.
std::uint64_t Incoming::size() const {
  if (const auto* entry = member()) return entry->size;
  return content()->size();
}

std::string Incoming::sha256() const {
  if (const auto* entry = member()) return entry->sha256;
  // The digest is not stored: rewritten content is hashed again on each call.
  return kelvo_base::hashing::sha256_hex(*content());
}

// Unchanged files count too, because the sum runs over the whole incoming map and not over the
// sorted lists.
std::uint64_t Group::incoming_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [key, file] : incoming) sum += file.size();
  return sum;
}

// The counts are the full list sizes, while the examples stop at eight names per list: 20 added
// files show as 20 with eight examples.
JsonValue Group::to_value() const {
  JsonArray unit_names;
  for (const auto& unit : units) unit_names.push_back(unit);
  JsonObject object{
      {"name", name},
      {"category", inventory::code(category)},
      {"kind", backup::code(kind)},
      {"destination", inventory::lossy_text(destination)},
      {"mode", code(mode)},
      {"exists", exists},
      {"units", std::move(unit_names)},
      {"replaced", static_cast<std::uint64_t>(replaced.size())},
      {"removed", static_cast<std::uint64_t>(removed.size())},
      {"added", static_cast<std::uint64_t>(added.size())},
      {"unchanged", static_cast<std::uint64_t>(unchanged.size())},
      {"kept", static_cast<std::uint64_t>(kept.size())},
      {"bytes", incoming_bytes()},
      {"examples", JsonObject{{"replaced", preview_texts(replaced, 8)},
                              {"removed", preview_texts(removed, 8)},
                              {"added", preview_texts(added, 8)}}},
  };
  // Only a group that puts nothing in its destination's place says so.
  if (takes_away) object.append_new("takes_away", true);
  return object;
}

// Sizes come from the existing map, not from the incoming files. The replaced and removed lists
// must not share a key, or its bytes would count twice.
std::uint64_t RestorePlan::snapshot_bytes() const {
  std::uint64_t sum = 0;
  for (const Group& group : groups) {
    for (const auto& key : group.replaced) sum += preview_size_of(group.existing, key);
    for (const auto& key : group.removed) sum += preview_size_of(group.existing, key);
  }
  return sum;
}

// In Replace mode, a 100-byte file replaced by one of 150 bytes, beside a kept file of 30, needs
// 100 + 150 + 30 = 280 bytes.
std::uint64_t RestorePlan::required_bytes() const {
  std::uint64_t sum = snapshot_bytes();
  for (const Group& group : groups) {
    sum += group.incoming_bytes();
    // An overlay's complete contents include the existing files that nothing incoming covers. A
    // key in both maps counts once, at its incoming size.
    if (group.mode == Mode::Overlay) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) sum += file.size;
    } else {
      for (const auto& [key, file] : group.kept) sum += file.size;
    }
  }
  return sum;
}

JsonArray skipped_value(const RestorePlan& plan) {
  JsonArray out;
  for (const auto& skip : plan.skipped) out.push_back(JsonObject{{"unit", skip.unit}, {"reason", skip.reason}});
  return out;
}

JsonValue RestorePlan::to_value() const {
  return to_value_with(kelvo_native::system::available_space(data_root));
}

// Both byte counts are computed anew from the groups here. Unknown free space becomes null, which
// keeps it distinct from a measured 0.
JsonValue RestorePlan::to_value_with(std::optional<std::uint64_t> available_bytes) const {
  JsonArray group_values;
  for (const Group& group : groups) group_values.push_back(group.to_value());
  JsonArray warning_values;
  for (const auto& warning : warnings) warning_values.push_back(warning);
  JsonArray kept;
  for (const auto& text : kept_settings) kept.push_back(text);
  return JsonObject{
      {"format", "ostrelin_restore_preview_v1"},
      {"backup", manifest.summary()},
      {"same_platform", same_platform},
      {"groups", std::move(group_values)},
      {"skipped", skipped_value(*this)},
      {"warnings", std::move(warning_values)},
      {"kept_settings", std::move(kept)},
      {"touch_preferences", touch_preferences.has_value()},
      {"snapshot_bytes", snapshot_bytes()},
      {"required_bytes", required_bytes()},
      {"available_bytes", available_bytes ? JsonValue(*available_bytes) : JsonValue(nullptr)},
      {"snapshot_folder", inventory::lossy_text(data_root / "backups")},
  };
}

}  // namespace kelvo_core::restore
