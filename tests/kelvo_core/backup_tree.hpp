#pragma once
// Test-only: a hand-made inventory over a small tree for the backup tests: a package with a
// recipe catalog, a data root and entries added one by one, so that each rule of the planner
// and each step of the writer can be shown on its own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "support/temp_dir.hpp"

namespace core_test {

// A hand-made inventory over a small tree: a package with a recipe catalog, a data root and
// entries added one by one, so that each rule of the planner can be shown on its own.
struct PlanTree {
  kelvo_test::TempDir dir;
  kelvo_core::inventory::Inventory inventory;

  explicit PlanTree(const std::string& recipes = R"([{"id": "demo-eur"}, {"id": "demo-usa"}])") {
    inventory.roots.package = dir / "pkg";
    inventory.roots.activation = dir / "pkg";
    inventory.roots.data = dir / "data";
    inventory.roots.state = dir / "data";
    inventory.roots.platform = kelvo_core::inventory::InventoryPlatform::LinuxPortable;
    set_recipes(recipes);
  }

  void set_recipes(const std::string& recipes) {
    core_test::write(dir / "pkg" / "recipes" / "dir3o.json",
          R"({"format": "ostrelin_supported_revisions_v1", "recipes": )" + recipes + "}");
  }
  void set_active(const std::string& record) { core_test::write(inventory.roots.data / "active-title.json", record); }

  kelvo_core::inventory::Entry& add(std::string name, std::optional<std::string> parent, const std::filesystem::path& path, kelvo_core::inventory::EntryKind kind,
                  kelvo_core::inventory::BackupRule rule, kelvo_core::inventory::Category category, bool present = true) {
    kelvo_core::inventory::Entry e;
    e.logical_name = std::move(name);
    e.parent = std::move(parent);
    e.path = path;
    e.kind = kind;
    e.backup = rule;
    e.category = category;
    e.present = present;
    e.managed = true;
    e.size = 7;
    inventory.entries.push_back(std::move(e));
    return inventory.entries.back();
  }
  kelvo_core::inventory::Entry& folder(std::string name, std::optional<std::string> parent, const std::filesystem::path& path, kelvo_core::inventory::BackupRule rule,
                     kelvo_core::inventory::Category category) {
    std::filesystem::create_directories(path);
    return add(std::move(name), std::move(parent), path, kelvo_core::inventory::EntryKind::Directory, rule, category);
  }

  kelvo_base::Result<kelvo_core::backup::BackupPlan> plan(std::vector<std::string> chosen = {},
                                              std::optional<kelvo_base::JsonObject> touch = kelvo_base::JsonObject{}) const {
    return kelvo_core::backup::backup_plan(inventory, chosen, touch);
  }
};

}  // namespace core_test
