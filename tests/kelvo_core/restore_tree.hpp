#pragma once
// A data root with a group of every exchanged category and the backup that restores it, for
// the apply, settlement and crash tests and the crash scenario's restore mode. The plan is
// built here from the files themselves, so these tests do not depend on the planner.
//
// Groups: save_data (saves, replace: one file replaced, one added, one removed), save_states
// (one unchanged, one added), config (settings, overlay: one replaced, one added, the user's
// own file carried over), game_language (settings, a single file replaced), texture_load
// (textures, a folder that does not exist yet), mods (enhancements, one file replaced).
// "logs/x.log" and "textures/keep.txt" belong to no group. In the routed variant the save
// folder lies outside the data root, at routed_saves(), as a save folder routed elsewhere does.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_manifest.hpp"
#include "kelvo_core/data/restore_plan.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "fixtures/zip_builder.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace restore_tree {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using kelvo_core::inventory::Category;
namespace rs = kelvo_core::restore;

struct TreeUnit {
  std::string name;
  Category category;
  kelvo_core::backup::UnitKind kind;
  std::string destination;  // "/"-separated below the data root
  rs::Mode mode;
  Files files;  // what the backup holds for the unit
};

inline std::vector<TreeUnit> units() {
  using kelvo_core::backup::UnitKind;
  return {
      {"save_data", Category::Saves, UnitKind::Directory, "saves", rs::Mode::Replace,
       {{"slot1/a.sav", "new a"}, {"slot1/b.sav", "new b"}}},
      {"save_states", Category::SaveStates, UnitKind::Directory, "states", rs::Mode::Replace,
       {{"s1.st", "state one"}, {"s2.st", "state two"}}},
      {"config", Category::Settings, UnitKind::Directory, "config", rs::Mode::Overlay,
       {{"Ostrelin.json", "new cfg"}, {"environments/e.json", "env"}}},
      {"game_language", Category::Settings, UnitKind::File, "language.json", rs::Mode::Replace, {{"", "lang new"}}},
      {"texture_load", Category::Textures, UnitKind::Directory, "textures/load", rs::Mode::Replace,
       {{"t/x.png", "png"}}},
      {"mods", Category::Enhancements, UnitKind::Directory, "mods", rs::Mode::Replace, {{"m.bin", "new mod"}}},
  };
}

// The data root's files before the restore ("/"-separated path below the data root to bytes).
inline Files before() {
  return {{"saves/slot1/a.sav", "old a"}, {"saves/slot1/gone.sav", "gone"},  {"states/s1.st", "state one"},
          {"config/Ostrelin.json", "old cfg"}, {"config/mine.json", "mine"},   {"language.json", "lang old"},
          {"mods/m.bin", "old mod"},        {"logs/x.log", "log"},           {"textures/keep.txt", "keep"}};
}

// The same after a completed restore.
inline Files after() {
  Files f = before();
  f.erase("saves/slot1/gone.sav");
  f["saves/slot1/a.sav"] = "new a";
  f["saves/slot1/b.sav"] = "new b";
  f["states/s2.st"] = "state two";
  f["config/Ostrelin.json"] = "new cfg";
  f["config/environments/e.json"] = "env";
  f["language.json"] = "lang new";
  f["textures/load/t/x.png"] = "png";
  f["mods/m.bin"] = "new mod";
  return f;
}

// Files with every enclosing folder as "<folder>", the form kill_points::tree gives.
inline Files with_folders(const Files& files) {
  Files out = files;
  for (const auto& [path, bytes] : files) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      out[path.substr(0, slash)] = "<folder>";
  }
  return out;
}

inline fs::path data_root(const fs::path& root) { return root / "data"; }
inline fs::path routed_saves(const fs::path& root) { return root / "routed" / "saves"; }
// Where the single settings file (game_language) lies when it is routed too: beside the save
// folder, as a settings file linked to a folder on the same drive.
inline fs::path routed_settings(const fs::path& root) { return root / "routed" / "language.json"; }

// What a settlement of this tree may touch: the data root's contents.
inline rs::SettleBounds bounds(const fs::path& root) { return {{data_root(root)}, {}}; }
inline fs::path backup_zip(const fs::path& root) { return root / "backup.zip"; }

inline fs::path at(const fs::path& base, const std::string& relative) {
  fs::path out = base;
  std::size_t start = 0;
  while (start <= relative.size() && !relative.empty()) {
    const auto slash = relative.find('/', start);
    out /= kelvo_base::os::path_from_utf8(relative.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

inline void write_at(const fs::path& target, const std::string& bytes) {
  fs::create_directories(target.parent_path());
  kelvo_test::write_file(target, bytes);
}

inline void write_files(const fs::path& base, const Files& files) {
  for (const auto& [path, bytes] : files) write_at(at(base, path), bytes);
}

// The data root as before() describes it and the backup beside it; routed, "saves" lies at
// routed_saves() instead.
inline void prepare(const fs::path& root, bool routed = false, bool settings_routed = false) {
  kelvo_test::remove_all(root);
  write_files(data_root(root), before());
  if (routed) {
    fs::create_directories(routed_saves(root).parent_path());
    fs::rename(data_root(root) / "saves", routed_saves(root));
  }
  if (settings_routed) {
    fs::create_directories(routed_settings(root).parent_path());
    fs::rename(data_root(root) / "language.json", routed_settings(root));
  }
  std::vector<kelvo_fixtures::zipfix::ZipMember> members;
  for (const TreeUnit& unit : units()) {
    for (const auto& [path, bytes] : unit.files) {
      kelvo_fixtures::zipfix::ZipMember member;
      member.name = kelvo_core::backup::member_name(unit.name, path);
      member.data = bytes;
      member.deflate = true;
      members.push_back(std::move(member));
    }
  }
  write_at(backup_zip(root), kelvo_fixtures::zipfix::build_zip(members).bytes);
}

inline std::string read_bytes(const fs::path& p) { return kelvo_test::read_file(p); }

// A backup at `path` as the writer makes it, of the game the scenarios use: one directory unit
// named `unit` of `category` holding `files`, the manifest beside its members. Returns the
// opened form.
inline kelvo_core::backup::OpenedBackup write_backup(const fs::path& path, const std::string& unit,
                                                     const std::string& category, const Files& files,
                                                     kelvo_core::inventory::InventoryPlatform platform) {
  kelvo_core::backup::OpenedBackup opened;
  opened.path = path;
  opened.manifest.created = "2026-12-14T10:00:00Z";
  opened.manifest.engine_version = "0.1.0";
  opened.manifest.game = "dir3o";
  opened.manifest.recipe = "dir3o-usa";
  opened.manifest.platform = platform;
  opened.manifest.units = {{unit, kelvo_core::backup::UnitKind::Directory, category, "default", true, "/old/" + unit}};
  std::vector<kelvo_fixtures::zipfix::ZipMember> members;
  for (const auto& [name, bytes] : files) {
    opened.manifest.entries.push_back({unit, name, bytes.size(), kelvo_base::hashing::sha256_hex(bytes)});
    kelvo_fixtures::zipfix::ZipMember member;
    member.name = kelvo_core::backup::member_name(unit, name);
    member.data = bytes;
    members.push_back(std::move(member));
  }
  kelvo_fixtures::zipfix::ZipMember manifest;
  manifest.name = "manifest.json";
  manifest.data = kelvo_base::legacy_json::pretty_file_bytes(opened.manifest.to_value());
  members.push_back(std::move(manifest));
  write_at(path, kelvo_fixtures::zipfix::build_zip(members).bytes);
  return opened;
}

// The recipes of a package that serves the scenarios' game.
inline void write_recipes(const fs::path& package) {
  write_at(package / "recipes" / "dir3o.json",
           "{\"format\": \"ostrelin_supported_revisions_v1\", \"recipes\": [{\"id\": \"dir3o-usa\"}]}");
}

// The plan the planner would make for this tree, classified against the files on disk.
inline rs::RestorePlan plan(const fs::path& root, const std::vector<TreeUnit>& chosen = units(), bool routed = false,
                            bool settings_routed = false) {
  rs::RestorePlan plan;
  plan.backup_path = backup_zip(root);
  plan.data_root = data_root(root);
  plan.same_platform = true;
  plan.manifest.created = "2026-12-14T10:00:00Z";
  plan.manifest.engine_version = "0.1.0";
  plan.manifest.game = "dir3o";
  plan.manifest.recipe = "dir3o-usa";
  for (const TreeUnit& unit : chosen) {
    plan.manifest.units.push_back({unit.name, unit.kind, std::string(kelvo_core::inventory::code(unit.category)),
                                   "default", true, "/elsewhere/" + unit.name});
    rs::Group group;
    group.name = unit.name;
    group.category = unit.category;
    group.kind = unit.kind;
    group.destination =
        routed && unit.category == Category::Saves ? routed_saves(root) : at(plan.data_root, unit.destination);
    if (settings_routed && unit.name == "game_language") group.destination = routed_settings(root);
    group.mode = unit.mode;
    group.units = {unit.name};
    for (const auto& [path, bytes] : unit.files) {
      kelvo_core::backup::ManifestEntry entry{unit.name, path, bytes.size(), kelvo_base::hashing::sha256_hex(bytes)};
      plan.manifest.entries.push_back(entry);
      group.incoming.emplace(path, rs::Incoming{entry});
    }
    std::error_code ec;
    if (unit.kind == kelvo_core::backup::UnitKind::File) {
      group.exists = fs::is_regular_file(group.destination, ec);
      if (group.exists) group.existing[""] = {group.destination, fs::file_size(group.destination)};
    } else {
      group.exists = fs::is_directory(group.destination, ec);
      if (group.exists) {
        // Links are never followed: they and the empty folders go with the previous contents
        // as themselves, as the planner records them.
        for (const auto& item : fs::recursive_directory_iterator(group.destination)) {
          const std::string relative =
              kelvo_base::os::path_to_utf8(item.path().lexically_relative(group.destination).generic_u8string());
          if (item.is_symlink()) {
            group.links[relative] = {fs::read_symlink(item.path()), fs::is_directory(item.path(), ec)};
          } else if (item.is_directory() && fs::is_empty(item.path())) {
            group.empty_folders.push_back(relative);
          } else if (item.is_regular_file()) {
            group.existing[relative] = {item.path(), item.file_size()};
          }
        }
        std::sort(group.empty_folders.begin(), group.empty_folders.end());
      }
    }
    for (const auto& [key, incoming] : group.incoming) {
      auto current = group.existing.find(key);
      if (current == group.existing.end()) {
        group.added.push_back(key);
      } else if (read_bytes(current->second.path) == unit.files.at(key)) {
        group.unchanged.push_back(key);
      } else {
        group.replaced.push_back(key);
      }
    }
    if (group.mode == rs::Mode::Replace) {
      for (const auto& [key, file] : group.existing)
        if (!group.incoming.contains(key)) group.removed.push_back(key);
    }
    plan.groups.push_back(std::move(group));
  }
  return plan;
}

// The moment every scenario restore starts at.
inline std::chrono::system_clock::time_point start_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1796000000));
}

}  // namespace restore_tree
