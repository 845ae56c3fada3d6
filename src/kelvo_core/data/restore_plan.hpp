#pragma once
// What restoring a backup into an installation would do: its units mapped onto the
// installation's locations, the units refused with a reason, the destination groups with every
// file sorted into replaced, added, unchanged or removed, and the byte counts that the space
// check and progress rest on. Planning reads only; it writes nothing and takes no lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/data/backup_manifest.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::restore {

using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_core::backup::ManifestEntry;
using kelvo_core::backup::UnitKind;
using kelvo_core::inventory::Category;

struct RestoreOptions {
  // None: every unit of the backup. A list: only these units; an empty list wants none.
  std::optional<std::vector<std::string>> units;
};

enum class Mode : std::uint8_t { Replace = 0, Overlay = 1 };
// "replace" or "overlay".
std::string_view code(Mode mode);

// One file a group receives: a backup member, or bytes the planner rewrote.
struct Incoming {
  std::variant<ManifestEntry, std::string> source;

  const ManifestEntry* member() const { return std::get_if<ManifestEntry>(&source); }
  const std::string* content() const { return std::get_if<std::string>(&source); }
  std::uint64_t size() const;
  // 64 lowercase hexadecimal digits: the manifest's for a member, computed for content.
  std::string sha256() const;
};

// A file of the installation as the plan found it.
struct CurrentFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// A link below a directory group's destination: what it stores, and whether it leads to a
// folder.
struct CurrentLink {
  std::filesystem::path target;
  bool folder = false;
};

struct Group {
  std::string name;
  Category category = Category::Saves;
  UnitKind kind = UnitKind::Directory;
  std::filesystem::path destination;
  Mode mode = Mode::Replace;
  bool exists = false;
  // What stands at the installation's own name for a settings file is no regular file (a link
  // to a device or FIFO, or one standing there itself): the restore exchanges it as itself,
  // moved aside and never read or written through, so that the settings go back where the
  // tool and the runtime read them. `exists` is then true and `existing` empty.
  bool replaces_odd = false;
  // For such a link, the text it stores; the journal keeps it.
  std::optional<std::string> odd_link;
  // Nothing goes to the destination: at the installation's own name for a settings document
  // the backup does not hold stands something that is no document of the user's (a link to a
  // file that does not load as that document or to no file at all, or such a file itself). The
  // exchange moves it aside as itself and puts nothing in its place, and the commit removes it
  // with the previous contents. `replaces_odd` is set as well; `incoming` is empty.
  bool takes_away = false;
  std::vector<std::string> units;
  // Keys are "/"-separated relative paths ordered by their bytes; "" is a file group's file.
  std::map<std::string, Incoming> incoming;
  std::map<std::string, CurrentFile> existing;
  std::map<std::string, CurrentFile> kept;
  // What a directory group's destination holds besides files, which no file copy carries: its
  // links (never followed) and its empty folders, by relative path. The exchange leaves them
  // with the previous contents; the snapshot keeps them as themselves.
  std::map<std::string, CurrentLink> links;
  std::vector<std::string> empty_folders;
  std::vector<std::string> replaced;
  std::vector<std::string> added;
  std::vector<std::string> unchanged;
  std::vector<std::string> removed;

  // The group object of the preview and the restore result.
  JsonValue to_value() const;
  // The sum of the incoming sizes.
  std::uint64_t incoming_bytes() const;
};

struct Skipped {
  std::string unit;
  std::string reason;
};

struct RestorePlan {
  std::filesystem::path backup_path;
  backup::Manifest manifest;
  std::vector<Group> groups;
  std::vector<Skipped> skipped;
  std::vector<JsonObject> warnings;
  std::vector<std::string> kept_settings;
  std::filesystem::path data_root;
  std::optional<ManifestEntry> touch_preferences;
  bool same_platform = false;

  // The bytes of current files that a restore copies into its snapshot.
  std::uint64_t snapshot_bytes() const;
  // Everything a restore writes: the snapshot and the complete new contents of every group.
  std::uint64_t required_bytes() const;
  // The preview document ("ostrelin_restore_preview_v1"), the free space measured now.
  JsonValue to_value() const;
  // The same with the free space given (none shows as null).
  JsonValue to_value_with(std::optional<std::uint64_t> available_bytes) const;
};

// The {"unit", "reason"} objects of the skipped units, in plan order.
kelvo_base::JsonArray skipped_value(const RestorePlan& plan);

// Works out what restoring the opened backup into the inventoried installation would do.
Result<RestorePlan> plan_restore(const inventory::Inventory& inventory, const backup::OpenedBackup& opened,
                                 const RestoreOptions& options, const CancelToken& cancel);

}  // namespace kelvo_core::restore
