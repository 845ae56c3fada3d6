// Where each managed path of an installation is: the roots, the launch profile that can move
// saves, logs, caches and settings elsewhere, the runtime's own settings, the emulator's texture
// folders and the older locations that must still be found; then sizes and parent links.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "kelvo_native/installed_runtime.hpp"
#include "kelvo_prepare/path_rules.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::inventory {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace paths = kelvo_prepare::paths;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Status;
using layout::HostPlatform;

constexpr std::string_view kResolverProfileFormat = "dir3o_native_game_launch_profile_v1";
constexpr std::string_view kResolverDefaultTitle = "0004000000033600";

bool resolver_is_folder(const fs::path& p) {
  auto s = os::status_follow(p);
  return s && s->type == os::FileType::Directory;
}

bool resolver_is_file(const fs::path& p) {
  auto s = os::status_follow(p);
  return s && s->type == os::FileType::Regular;
}

// A text from a file the runtime reads, as a path; none for a text holding a NUL, which would
// name another file than it says.
std::optional<fs::path> resolver_text_path(std::string_view text) {
  if (kelvo_base::outside_path::has_nul(text)) return std::nullopt;
  return os::path_from_utf8(text);
}

std::optional<JsonObject> resolver_load_object(const fs::path& p) {
  auto loaded = kelvo_base::fsutil::load_json_object(p);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

const JsonObject* resolver_object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

const std::string* resolver_text_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_string() : nullptr;
}

std::string resolver_ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The size and file count of a path, never following a link or junction: a link counts as
// nothing, a folder as every file below it, anything else as one file.
std::pair<std::uint64_t, std::uint64_t> resolver_measure(const fs::path& p) {
  const auto own = os::attributes_nofollow(p);
  if (!own || own->is_link) return {0, 0};
  if (!own->is_directory) {
    const auto s = os::status_follow(p);
    return s ? std::pair<std::uint64_t, std::uint64_t>{s->size, 1} : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  std::vector<fs::path> pending{p};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const fs::path child = it->path();
      const auto attributes = os::attributes_nofollow(child);
      if (!attributes || attributes->is_link) continue;
      if (attributes->is_directory) {
        pending.push_back(child);
        continue;
      }
      const auto s = os::status_follow(child);
      if (!s) continue;
      files += 1;
      size += s->size;
    }
  }
  return {size, files};
}

// How the inventory came to a place. Whether the place is the installation's follows from this
// alone, in Resolver::owns: no place sets or inherits the answer itself.
struct Reach {
  enum class Way : std::uint8_t {
    // One of the installation's own names in its roots. A link the user made there hands over
    // what it leads to, whole.
    Own,
    // A route the launch profile gives, in place of one of the installation's own names.
    Route,
    // A place the environment, or a settings document of the runtime's, names for the runtime.
    Named,
    // The folder holding a place reached otherwise, or a place beside it.
    Beside,
    // A place inside one reached otherwise, by the names joined to it.
    Inside,
  };
  Way way = Way::Own;
  // Route and Beside: the installation's own name for the place, if it has one.
  std::optional<fs::path> own = std::nullopt;
  // Route: the profile is sound. Beside: what it lies beside was reached through nothing
  // damaged. Named: what names it is the installation's. Inside: the place it lies in is the
  // installation's.
  bool sound = true;
  // Inside: the names joined are plain names, each one component that stays inside.
  bool plain = true;
};

Reach own_name() { return Reach{}; }
Reach inside(bool base_owned, bool plain = true) { return Reach{Reach::Way::Inside, std::nullopt, base_owned, plain}; }

struct Routed {
  fs::path path;
  EntryOrigin origin;
  Reach reach;
};

struct Profile {
  std::vector<std::string> arguments;

  // The argument after the first one equal to the flag; none when absent or last.
  std::optional<std::string> value(std::string_view flag) const {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == flag) {
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Whether every title id the profile gives has the runtime's form. One that does not names
  // texture folders elsewhere than the installation's: the profile is damaged as a whole.
  bool sound() const {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
      if (arguments[i] == "--title-id" && !kelvo_native::installed_runtime::title_id_form(arguments[i + 1]))
        return false;
    return true;
  }
};

class Resolver {
 public:
  Resolver(Roots roots, const Installation& installation, EntryOrigin data_origin)
      : roots_(std::move(roots)), runtime_home_(roots_.activation), installation_(installation),
        data_origin_(data_origin) {}

  Status resolve_all();
  Roots& roots() { return roots_; }
  std::vector<Entry>& entries() { return entries_; }
  std::string& texture_title() { return texture_title_; }

 private:
  bool windows() const { return installation_.host == HostPlatform::Windows; }
  bool android() const { return installation_.host == HostPlatform::Android; }
  std::optional<std::string> env(std::string_view name) const {
    auto value = installation_.environment ? installation_.environment(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  const Entry* find(std::string_view name) const {
    for (const Entry& e : entries_)
      if (e.logical_name == name) return &e;
    return nullptr;
  }

  void load_profile();
  Result<fs::path> runtime_path(std::string_view text) const;
  Result<fs::path> runtime_name(std::string_view text) const;
  Result<Routed> routed(std::string_view flag, const fs::path& fallback) const;
  Result<std::optional<Routed>> managed(std::string_view flag, const fs::path& fallback) const;
  bool owns(const fs::path& path, const Reach& reach) const;
  void push(const fs::path& path, std::string name, EntryKind kind, bool active, EntryOrigin origin, BackupRule backup,
            Category category, const Reach& reach);

  Status crash_dumps();
  Status save_states(const fs::path& config, bool index_owned);
  Status textures(const fs::path& settings, bool settings_owned);
  Status game_logs();
  bool legacy_save_states_held(const fs::path& legacy) const;
  bool migration_completed(const fs::path& config, const fs::path& legacy, const fs::path& destination) const;

  Roots roots_;
  fs::path runtime_home_;
  // How the runtime home was reached: the activation root, or the folder ZADA_DAZA names.
  Reach runtime_home_reach_;
  // How the save folder was reached; the older save-state folder lies beside it.
  Reach save_data_reach_;
  std::vector<Entry> entries_;
  std::string texture_title_;
  std::optional<Profile> profile_;
  fs::path profile_path_;
  EntryOrigin profile_origin_ = EntryOrigin::Default;
  const Installation& installation_;
  EntryOrigin data_origin_;
};

void Resolver::load_profile() {
  if (android()) {
    profile_path_ = roots_.activation / "Ostrelin.android.launch.json";
    profile_origin_ = EntryOrigin::Default;
  } else {
    // The profile of the current name, where the install reads and writes it (beside the
    // runtime, else in the state folder), comes before any of the older name: a profile an
    // older package left behind must not stand in for the one the game is started with.
    const fs::path name = os::path_from_utf8(desktop_launch_profile());
    const fs::path legacy_name = os::path_from_utf8(kLegacyLaunchProfile);
    const struct {
      fs::path path;
      EntryOrigin origin;
    } candidates[] = {
        {roots_.activation / name, EntryOrigin::Legacy},
        {roots_.state / name, EntryOrigin::Default},
        {roots_.activation / legacy_name, EntryOrigin::Legacy},
        {roots_.state / legacy_name, EntryOrigin::Legacy},
    };
    profile_path_ = roots_.state / name;
    profile_origin_ = EntryOrigin::Default;
    for (const auto& candidate : candidates) {
      if (!resolver_is_file(candidate.path)) continue;
      profile_path_ = candidate.path;
      profile_origin_ = candidate.origin;
      break;
    }
  }
  // A profile that does not read as a whole is no profile: every path falls back to its default.
  const auto document = resolver_load_object(profile_path_);
  if (!document) return;
  const std::string* format = resolver_text_member(*document, "format");
  const JsonValue* arguments = document->find("arguments");
  if (format == nullptr || *format != kResolverProfileFormat || arguments == nullptr || !arguments->is_array()) return;
  Profile loaded;
  for (const JsonValue& argument : *arguments->as_array()) {
    const std::string* text = argument.as_string();
    if (text == nullptr || kelvo_base::outside_path::has_nul(*text)) return;
    auto expanded = paths::expand_profile_argument(*text, profile_path_, installation_.runtime_root);
    if (!expanded) return;
    loaded.arguments.push_back(std::move(*expanded));
  }
  profile_ = std::move(loaded);
}

Result<fs::path> Resolver::runtime_path(std::string_view text) const {
  return paths::resolve_reference(os::path_from_utf8(text), runtime_home_);
}

// The path as the runtime names it: the folders resolved, its last name kept as it is, so that
// a link at that name is not followed.
Result<fs::path> Resolver::runtime_name(std::string_view text) const {
  const auto style = kelvo_prepare::path_rules::host_style();
  if (kelvo_prepare::path_rules::is_absolute(style, text)) return paths::resolve_keeping_name(os::path_from_utf8(text));
  return paths::resolve_keeping_name(
      os::path_from_utf8(kelvo_prepare::path_rules::join(style, os::path_to_utf8(runtime_home_), text)));
}

// The one rule of what is the installation's to read, archive, replace or remove as a whole:
// - its own names in its roots, and what a link the user made at one of them leads to (the
//   folder is handed over whole);
// - a place the environment, or a settings document that is the installation's, names for the
//   runtime (the user's own choice for this runtime);
// - a place a launch profile routes to, the folder holding a place or a place beside it, only
//   where it lies inside the roots or is where the installation's own name for it leads: a
//   route elsewhere is one status refuses, and the neighbours of a handed-over folder (the
//   user's folder around a linked settings file, the folders beside a linked save folder) are
//   the user's;
// - a place inside one of the above, by plain names only;
// and nothing found through a damaged launch profile (one naming a title id that is not one).
bool Resolver::owns(const fs::path& path, const Reach& reach) const {
  switch (reach.way) {
    case Reach::Way::Own:
      return true;
    case Reach::Way::Named:
      return reach.sound;
    case Reach::Way::Inside:
      return reach.sound && reach.plain;
    case Reach::Way::Route:
    case Reach::Way::Beside:
      break;
  }
  if (!reach.sound) return false;
  for (const fs::path* root : {&roots_.data, &roots_.activation, &roots_.state})
    if (!root->empty() && is_within(path, *root)) return true;
  if (!reach.own) return false;
  if (const auto led = paths::resolve(*reach.own); led && same_path(path, *led)) return true;
  // The own name a link whose folder is away for a moment (a restore stopped between its
  // renames, a drive not plugged in) still hands that folder over.
  const auto named = dangling_link_target(*reach.own);
  return named && same_path(path, *named);
}

Result<Routed> Resolver::routed(std::string_view flag, const fs::path& fallback) const {
  if (profile_) {
    if (auto value = profile_->value(flag)) {
      fs::path p = KELVO_TRY(runtime_path(*value));
      const EntryOrigin origin = same_path(p, fallback) ? data_origin_ : EntryOrigin::Explicit;
      return Routed{std::move(p), origin, Reach{Reach::Way::Route, fallback, profile_->sound()}};
    }
  }
  return Routed{fallback, data_origin_, own_name()};
}

Result<std::optional<Routed>> Resolver::managed(std::string_view flag, const fs::path& fallback) const {
  if (!profile_) return std::optional<Routed>();
  auto value = profile_->value(flag);
  if (!value) return std::optional<Routed>();
  fs::path p = KELVO_TRY(runtime_path(*value));
  const fs::path resolved_default = KELVO_TRY(paths::resolve(fallback));
  const EntryOrigin origin = same_path(p, resolved_default) ? data_origin_ : EntryOrigin::Explicit;
  return std::optional<Routed>(Routed{std::move(p), origin, Reach{Reach::Way::Route, fallback, profile_->sound()}});
}

void Resolver::push(const fs::path& path, std::string name, EntryKind kind, bool active, EntryOrigin origin,
                    BackupRule backup, Category category, const Reach& reach) {
  Entry e;
  e.owned = owns(path, reach);
  e.path = path;
  e.logical_name = std::move(name);
  e.kind = kind;
  e.active = active;
  e.origin = origin;
  e.backup = backup;
  e.category = category;
  e.present = kind == EntryKind::Directory ? resolver_is_folder(path) : resolver_is_file(path);
  // A place that is not the installation's is not walked: nothing is read there.
  if (e.present && e.owned && installation_.sizes) std::tie(e.size, e.files) = resolver_measure(path);
  e.managed = (installation_.android_app && is_within(path, installation_.android_app->app_data_dir)) ||
              is_within(path, roots_.activation);
  entries_.push_back(std::move(e));
}

Status Resolver::crash_dumps() {
  const Entry& save_data = *find("save_data");
  const fs::path legacy = save_data.path / "crashes";
  const Reach legacy_reach = inside(save_data.owned);
  auto routed_folder = KELVO_TRY(managed("--crash-directory", log::logs_directory(roots_.data) / "crashes"));
  if (!routed_folder) {
    push(legacy, "crash_dumps", EntryKind::Directory, true, EntryOrigin::Legacy, BackupRule::Exclude, Category::Logs,
         legacy_reach);
    return {};
  }
  push(routed_folder->path, "crash_dumps", EntryKind::Directory, true, routed_folder->origin, BackupRule::Exclude,
       Category::Logs, routed_folder->reach);
  if (!same_path(routed_folder->path, legacy) && resolver_is_folder(legacy))
    push(legacy, "crash_dumps_legacy", EntryKind::Directory, false, EntryOrigin::Legacy, BackupRule::Exclude,
         Category::Logs, legacy_reach);
  return {};
}

// Whether the older save-state folder still holds states of its own: a file directly in it
// other than the note left behind when its states were moved.
bool Resolver::legacy_save_states_held(const fs::path& legacy) const {
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const auto attributes = os::attributes_nofollow(it->path());
    if (!attributes || attributes->is_link || attributes->is_directory) continue;
    if (it->path().filename() != fs::path("README-moved.txt")) return true;
  }
  return false;
}

bool Resolver::migration_completed(const fs::path& config, const fs::path& legacy, const fs::path& destination) const {
  const auto document = resolver_load_object(config / "migrations.json");
  if (!document) return false;
  const JsonValue* migrations = document->find("migrations");
  if (migrations == nullptr || !migrations->is_array()) return false;
  const auto resolves_to = [](const JsonObject& o, std::string_view key, const fs::path& expected) {
    const std::string* text = resolver_text_member(o, key);
    if (text == nullptr) return false;
    const auto p = resolver_text_path(*text);
    if (!p) return false;
    auto resolved = paths::resolve(*p);
    return resolved && same_path(*resolved, expected);
  };
  for (const JsonValue& element : *migrations->as_array()) {
    const JsonObject* o = element.as_object();
    if (o == nullptr) continue;
    const std::string* id = resolver_text_member(*o, "id");
    const std::string* status = resolver_text_member(*o, "status");
    if (id == nullptr || *id != "savestates_to_data_folder" || status == nullptr || *status != "completed") continue;
    if (resolves_to(*o, "source", legacy) && resolves_to(*o, "destination", destination)) return true;
  }
  return false;
}

Status Resolver::save_states(const fs::path& config, bool index_owned) {
  const Entry& save_data = *find("save_data");
  fs::path legacy_base;
  Reach legacy_reach;
  if (windows()) {
    // The runtime's own older folder beside it in the package.
    legacy_base = installation_.runtime_root / "savestates";
  } else {
    legacy_base = (save_data.path.has_relative_path() ? save_data.path.parent_path() : roots_.data) / "savestates";
    // Beside the save folder: where a link hands the save folder over, its neighbours stay the
    // user's unless the installation's own name leads there too.
    legacy_reach = Reach{Reach::Way::Beside, roots_.data / "savestates", save_data_reach_.sound};
  }
  const fs::path legacy = KELVO_TRY(paths::resolve(legacy_base));
  const auto routed_folder = KELVO_TRY(managed("--savestate-directory", roots_.data / "savestates"));

  Routed chosen;
  if (!routed_folder) {
    chosen = {legacy, windows() ? EntryOrigin::Legacy : save_data.origin, legacy_reach};
  } else if (same_path(routed_folder->path, legacy)) {
    chosen = *routed_folder;
  } else if (legacy_save_states_held(legacy) && !migration_completed(config, legacy, routed_folder->path)) {
    chosen = {legacy, EntryOrigin::Legacy, legacy_reach};
  } else {
    chosen = *routed_folder;
  }

  fs::path in_use = chosen.path;
  std::optional<fs::path> index_folder;
  if (const auto index = resolver_load_object(config / "savestates.json")) {
    if (const std::string* directory = resolver_text_member(*index, "Directory"); directory && !directory->empty())
      if (resolver_text_path(*directory)) index_folder = KELVO_TRY(runtime_path(*directory));
  }
  if (index_folder) {
    in_use = *index_folder;
    push(*index_folder, "save_states", EntryKind::Directory, true, EntryOrigin::Explicit, BackupRule::Include,
         Category::SaveStates, Reach{Reach::Way::Named, std::nullopt, index_owned});
    if (!same_path(*index_folder, chosen.path) && resolver_is_folder(chosen.path))
      push(chosen.path, "save_states_default", EntryKind::Directory, false, EntryOrigin::Default, BackupRule::Optional,
           Category::SaveStates, chosen.reach);
  } else {
    push(chosen.path, "save_states", EntryKind::Directory, true, chosen.origin, BackupRule::Include,
         Category::SaveStates, chosen.reach);
  }
  if (routed_folder && !same_path(legacy, in_use) && !same_path(legacy, chosen.path) && resolver_is_folder(legacy))
    push(legacy, "save_states_legacy", EntryKind::Directory, false, EntryOrigin::Legacy, BackupRule::Optional,
         Category::SaveStates, legacy_reach);
  return {};
}

Status Resolver::textures(const fs::path& settings, bool settings_owned) {
  // The environment's title id comes first, then the profile's; the runtime joins it to the
  // texture folders as one name, so a text of another form leads them elsewhere and nothing
  // found through it is the installation's.
  std::string title;
  if (auto from_env = env("DIR3O_AZAHAR_TITLE_ID")) {
    title = *from_env;
  } else if (auto from_profile = profile_ ? profile_->value("--title-id") : std::nullopt) {
    title = *from_profile;
  } else {
    title = std::string(kResolverDefaultTitle);
  }
  const bool title_plain = kelvo_native::installed_runtime::title_id_form(title);
  title = resolver_ascii_upper(std::move(title));
  if (env("DIR3O_AZAHAR_TITLE_ID") || (profile_ && profile_->value("--title-id"))) texture_title_ = title;
  const fs::path title_name = os::path_from_utf8(title);

  fs::path user_base;
  Reach user_reach{Reach::Way::Named};
  if (windows()) {
    if (auto appdata = env("APPDATA")) user_base = os::path_from_utf8(*appdata) / "Azahar";
  } else if (auto data_home = env("XDG_DATA_HOME")) {
    user_base = os::path_from_utf8(*data_home) / "azahar";
  } else if (auto home = env("HOME")) {
    user_base = os::path_from_utf8(*home) / ".local" / "share" / "azahar";
  }
  if (user_base.empty()) {
    user_base = runtime_home_ / "Azahar";
    user_reach = inside(owns(runtime_home_, runtime_home_reach_));
  }
  const fs::path user_folder = KELVO_TRY(paths::resolve(user_base));
  const bool user_owned = owns(user_folder, user_reach);

  // The runtime's texture settings count only from the schema that introduced them.
  const JsonObject* azahar_settings = nullptr;
  const auto settings_document = resolver_load_object(settings);
  if (settings_document) {
    if (const JsonObject* graphics = resolver_object_member(*settings_document, "Graphics")) {
      const JsonValue* schema = graphics->find("SchemaVersion");
      const auto version = schema && schema->is_uint() ? schema->as_u64() : std::nullopt;
      if (version && *version > 8)
        if (const JsonObject* packs = resolver_object_member(*graphics, "TexturePacks"))
          azahar_settings = resolver_object_member(*packs, "Azahar");
    }
  }

  struct TextureFolder {
    std::string_view variable, key, word, flag, name;
    bool load;
  };
  const TextureFolder folders[] = {
      {"DIR3O_AZAHAR_LOAD_DIRECTORY", "LoadDirectory", "load", "--texture-load-directory", "texture_load", true},
      {"DIR3O_AZAHAR_DUMP_DIRECTORY", "DumpDirectory", "dump", "--texture-dump-directory", "texture_dump", false},
  };
  for (const TextureFolder& folder : folders) {
    const fs::path word = os::path_from_utf8(folder.word);
    std::optional<Routed> found;
    if (auto variable = env(folder.variable)) {
      found = Routed{KELVO_TRY(runtime_path(*variable)), EntryOrigin::Explicit, Reach{Reach::Way::Named}};
    } else if (const std::string* setting = azahar_settings ? resolver_text_member(*azahar_settings, folder.key)
                                                            : nullptr;
               setting && !setting->empty() && resolver_text_path(*setting)) {
      found = Routed{KELVO_TRY(runtime_path(*setting)), EntryOrigin::Explicit,
                     Reach{Reach::Way::Named, std::nullopt, settings_owned}};
    } else if (auto user_directory = env("DIR3O_AZAHAR_USER_DIRECTORY")) {
      const fs::path base = KELVO_TRY(runtime_path(*user_directory));
      found = Routed{KELVO_TRY(paths::resolve(base / word / "textures" / title_name)), EntryOrigin::Explicit,
                     inside(owns(base, Reach{Reach::Way::Named}), title_plain)};
    } else {
      const fs::path emulator = KELVO_TRY(paths::resolve(user_folder / word / "textures" / title_name));
      const auto routed_folder = KELVO_TRY(managed(folder.flag, roots_.data / "textures" / word / title_name));
      if (!routed_folder) {
        found = Routed{emulator, EntryOrigin::Legacy, inside(user_owned, title_plain)};
      } else if (folder.load && resolver_is_folder(emulator) &&
                 kelvo_mods::user_textures::count_files(routed_folder->path, 1) == 0) {
        // Packs put into the emulator's own folder stay in use until the routed one holds any.
        found = Routed{emulator, EntryOrigin::Legacy, inside(user_owned, title_plain)};
      } else {
        found = *routed_folder;
      }
    }
    push(found->path, std::string(folder.name), EntryKind::Directory, true, found->origin,
         folder.load ? BackupRule::Optional : BackupRule::Exclude, Category::Textures, found->reach);
  }

  const Entry& load = *find("texture_load");
  const fs::path emulator_load = KELVO_TRY(paths::resolve(user_folder / "load" / "textures" / title_name));
  if (!same_path(emulator_load, load.path) && load.origin == EntryOrigin::Default &&
      kelvo_mods::user_textures::count_files(emulator_load, 1) == 1)
    push(emulator_load, "texture_load_legacy", EntryKind::Directory, false, EntryOrigin::Legacy, BackupRule::Exclude,
         Category::Textures, inside(user_owned, title_plain));
  return {};
}

Status Resolver::game_logs() {
  const fs::path legacy = runtime_home_ / "logs";
  const Reach legacy_reach = inside(owns(runtime_home_, runtime_home_reach_));
  const fs::path logs = log::logs_directory(roots_.data);
  auto routed_folder = KELVO_TRY(managed("--log-directory", logs));
  if (!routed_folder && android()) routed_folder = Routed{logs, data_origin_, own_name()};
  if (routed_folder) {
    push(routed_folder->path, "game_logs", EntryKind::Directory, true, routed_folder->origin, BackupRule::Exclude,
         Category::Logs, routed_folder->reach);
    if (!same_path(routed_folder->path, legacy) && resolver_is_folder(legacy))
      push(legacy, "game_logs_legacy", EntryKind::Directory, false, EntryOrigin::Legacy, BackupRule::Exclude,
           Category::Logs, legacy_reach);
    return {};
  }
  const EntryOrigin origin = same_path(runtime_home_, roots_.activation) ? EntryOrigin::Legacy : EntryOrigin::Explicit;
  push(legacy, "game_logs", EntryKind::Directory, true, origin, BackupRule::Exclude, Category::Logs, legacy_reach);
  return {};
}

Status Resolver::resolve_all() {
  load_profile();
  if (installation_.host == HostPlatform::Linux) {
    if (auto home = env("ZADA_DAZA")) {
      runtime_home_ = KELVO_TRY(paths::resolve(os::path_from_utf8(*home)));
      runtime_home_reach_ = Reach{Reach::Way::Named};
    }
  }

  using K = EntryKind;
  using O = EntryOrigin;
  using B = BackupRule;
  using C = Category;
  const fs::path& data = roots_.data;
  const fs::path config_default = data / "config";

  const Routed save_data = KELVO_TRY(routed("--save-data", data / "savedata"));
  save_data_reach_ = save_data.reach;
  push(save_data.path, "save_data", K::Directory, true, save_data.origin, B::Include, C::Saves, save_data.reach);
  if (windows()) KELVO_TRY(crash_dumps());

  const fs::path settings_name = android() ? "Ostrelin.android.json" : "Ostrelin.json";
  const Routed settings = KELVO_TRY(routed("--config", config_default / settings_name));
  // The runtime keeps its other settings documents in the folder its settings file is named
  // in, and the tool reads them there: the folder of the name the runtime is given, never the
  // folder a link at that name leads to (the user's folder around a settings file linked in
  // from elsewhere holds none of them).
  fs::path config = config_default;
  fs::path settings_named = config_default / settings_name;
  Reach config_reach = own_name();
  if (settings.reach.way == Reach::Way::Route) {
    settings_named = KELVO_TRY(runtime_name(*profile_->value("--config")));
    config = settings_named.has_relative_path() ? settings_named.parent_path() : data;
    config_reach = Reach{Reach::Way::Beside, config_default, settings.reach.sound};
  }
  const bool config_owned = owns(config, config_reach);
  const bool settings_owned = owns(settings.path, settings.reach);
  KELVO_TRY(save_states(config, config_owned));

  push(config, "config", K::Directory, true, settings.origin, B::Include, C::Settings, config_reach);
  push(settings.path, "runtime_config", K::File, true, settings.origin, B::Include, C::Settings, settings.reach);
  if (settings_named != settings.path) entries_.back().named = settings_named;
  const Routed topscreen = KELVO_TRY(routed("--topscreen-config", config_default / "topscreen_ui.json"));
  push(topscreen.path, "topscreen_config", K::File, true, topscreen.origin, B::Include, C::Settings, topscreen.reach);
  const Routed controls = KELVO_TRY(routed("--controls-config", config_default / "dir3o_controls.json"));
  if (controls.reach.way == Reach::Way::Route) {
    push(controls.path, "controls_config", K::File, true, O::Explicit, B::Include, C::Settings, controls.reach);
  } else {
    push(config / "dir3o_controls.json", "controls_config", K::File, true, settings.origin, B::Include, C::Settings,
         inside(config_owned));
  }
  push(config / "game_language.json", "game_language", K::File, true, settings.origin, B::Include, C::Settings,
       inside(config_owned));
  push(config_default / "romfs_mods.json", "romfs_mods", K::File, true, data_origin_, B::Include, C::Settings,
       own_name());
  push(config / "savestates.json", "savestates_index", K::File, true, settings.origin, B::Include, C::Settings,
       inside(config_owned));
  push(config / "migrations.json", "migrations", K::File, true, settings.origin, B::Include, C::Settings,
       inside(config_owned));
  push(config / "environments", "environments", K::Directory, true, settings.origin, B::Include, C::Settings,
       inside(config_owned));
  push(config / fs::path(settings_named.filename()).concat(".launching"), "launch_marker", K::File, true, O::Default,
       B::Exclude, C::State, inside(config_owned));

  const EntryOrigin runtime_origin = same_path(runtime_home_, roots_.activation) ? O::Default : O::Explicit;
  const bool home_owned = owns(runtime_home_, runtime_home_reach_);
  const fs::path home_data = runtime_home_ / "data";
  const fs::path home_layout = runtime_home_ / "imgui.ini";
  const bool home_data_folder = resolver_is_folder(home_data);
  push(home_data_folder ? home_data / "imgui.ini" : home_layout, "imgui_layout", K::File, true, runtime_origin,
       B::Include, C::Settings, inside(home_owned));
  if (home_data_folder && resolver_is_file(home_layout))
    push(home_layout, "imgui_layout_legacy", K::File, false, O::Legacy, B::Exclude, C::Settings, inside(home_owned));
  if (android()) {
    push(roots_.activation / "Ostrelin.android.host.json", "android_host_config", K::File, true, O::Default,
         B::Optional, C::Settings, own_name());
    // The application's own data folder is the installation's on Android.
    if (const auto& app = installation_.android_app)
      push(app->app_data_dir / "shared_prefs" / os::path_from_utf8(app->package_name + "_preferences.xml"),
           "touch_preferences", K::File, true, O::Default, B::Include, C::Settings, own_name());
  }

  KELVO_TRY(textures(settings.path, settings_owned));

  push(data / "mods", "mods", K::Directory, true, data_origin_, B::Optional, C::Enhancements, own_name());
  push(data / "downloads", "downloads", K::Directory, true, data_origin_, B::Optional, C::Enhancements, own_name());
  push(data / "sources", "sources", K::Directory, true, data_origin_, B::Exclude, C::Generated, own_name());
  push(data / "titles", "titles", K::Directory, true, data_origin_, B::Exclude, C::Generated, own_name());
  push(data / "cache", "cache", K::Directory, true, data_origin_, B::Exclude, C::Generated, own_name());
  push(data / "shader-seeds", "shader_seeds", K::Directory, true, data_origin_, B::Exclude, C::Generated, own_name());
  push(data / "interior-sun", "interior_sun", K::Directory, true, data_origin_, B::Exclude, C::Generated, own_name());
  const Routed renderer = KELVO_TRY(routed("--renderer-cache-directory", data / "cache" / "renderer"));
  push(renderer.path, "renderer_cache", K::Directory, true, renderer.origin, B::Exclude, C::Generated, renderer.reach);
  if (resolver_is_folder(data / "translator-cache"))
    push(data / "translator-cache", "translator_cache", K::Directory, true, data_origin_, B::Exclude, C::Generated,
         own_name());
  KELVO_TRY(game_logs());
  push(log::logs_directory(data), "kelvo_logs", K::Directory, true, data_origin_, B::Exclude, C::Logs, own_name());
  if (const auto& app = installation_.android_app)
    push(app->app_data_dir / "files" / "diagnostics", "android_diagnostics", K::Directory, true, O::Default,
         B::Exclude, C::Logs, own_name());
  push(profile_path_, "launch_profile", K::File, true, profile_origin_, B::Exclude, C::State, own_name());
  if (android()) {
    push(roots_.activation / "Ostrelin.android.title.json", "android_title_file", K::File, true, O::Default,
         B::Exclude, C::State, own_name());
  } else {
    push(roots_.activation / "private-plugins", "title_plugins", K::Directory, true, O::Default, B::Exclude,
         C::State, own_name());
  }
  push(roots_.state / ".kelvo-activation", "activation_records", K::Directory, true, O::Default, B::Exclude, C::State,
       own_name());
  push(roots_.state / ".kelvo-activation.lock", "installation_lock", K::File, true, O::Default, B::Exclude, C::State,
       own_name());
  push(data / "active-title.json", "active_title", K::File, true, data_origin_, B::Exclude, C::State, own_name());
  const Routed output = KELVO_TRY(routed("--output", data / "runtime-state.json"));
  push(output.path, "runtime_state", K::File, true, output.origin, B::Exclude, C::State, output.reach);
  if (output.reach.way == Reach::Way::Route)
    if (fs::path named = KELVO_TRY(runtime_name(*profile_->value("--output"))); named != output.path)
      entries_.back().named = std::move(named);
  push(data / "backups", "backups", K::Directory, true, data_origin_, B::Exclude, C::State, own_name());
  return {};
}

// Each entry's parent: the deepest directory entry of another name that strictly contains it;
// on equal depth the later one.
void resolver_link_parents(std::vector<Entry>& entries) {
  std::vector<std::size_t> depths;
  depths.reserve(entries.size());
  for (const Entry& e : entries) depths.push_back(component_count(e.path));
  for (Entry& e : entries) {
    const Entry* best = nullptr;
    std::size_t best_depth = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& candidate = entries[i];
      if (candidate.kind != EntryKind::Directory || &candidate == &e || candidate.logical_name == e.logical_name)
        continue;
      if (!is_within(e.path, candidate.path) || same_path(e.path, candidate.path)) continue;
      if (best == nullptr || depths[i] >= best_depth) {
        best = &candidate;
        best_depth = depths[i];
      }
    }
    if (best != nullptr) e.parent = best->logical_name;
  }
}

}  // namespace

Result<Inventory> resolve_inventory(const Installation& installation) {
  const fs::path activation = KELVO_TRY(paths::resolve(installation.layout.activation_root));
  const fs::path default_data = KELVO_TRY(paths::resolve(installation.layout.data()));
  const fs::path data = installation.data_root ? KELVO_TRY(paths::resolve(*installation.data_root)) : default_data;
  const fs::path package = KELVO_TRY(paths::resolve(installation.layout.package_root));

  Roots roots;
  switch (installation.host) {
    case HostPlatform::Windows:
      roots.platform = InventoryPlatform::WindowsPortable;
      break;
    case HostPlatform::Android:
      roots.platform = InventoryPlatform::Android;
      break;
    case HostPlatform::MacOs:
      roots.platform = InventoryPlatform::MacosApp;
      break;
    case HostPlatform::Linux:
      roots.platform = installation.layout.flatpak           ? InventoryPlatform::Flatpak
                       : same_path(activation, package) ? InventoryPlatform::LinuxPortable
                                                              : InventoryPlatform::AppImage;
      break;
  }
  roots.package = package;
  roots.activation = activation;
  roots.data = data;
  // The folder whose locks and journal the install, repair, refresh and update really hold,
  // whatever the kind of installation.
  roots.state = layout::state_folder(activation);

  Resolver resolver(std::move(roots), installation,
                    same_path(data, default_data) ? EntryOrigin::Default : EntryOrigin::Explicit);
  KELVO_TRY(resolver.resolve_all());
  Inventory out;
  out.entries = std::move(resolver.entries());
  out.texture_title = std::move(resolver.texture_title());
  resolver_link_parents(out.entries);
  out.roots = std::move(resolver.roots());
  out.activity = session::activity(out.roots.activation);
  return out;
}

std::optional<fs::path> dangling_link_target(const fs::path& location) {
  fs::path at = location;
  for (int hop = 0; hop < 40; ++hop) {
    const auto own = os::attributes_nofollow(at);
    if (!own || !own->is_link) return hop == 0 ? std::nullopt : std::optional<fs::path>(at);
    // A link that leads somewhere is resolved as any other path.
    if (os::status_follow(at)) return std::nullopt;
    auto target = os::link_target(at);
    if (!target || target->empty()) return std::nullopt;
    auto resolved = paths::resolve(target->is_absolute() ? *target : at.parent_path() / *target);
    if (!resolved) return std::nullopt;
    at = std::move(*resolved);
  }
  return std::nullopt;
}

}  // namespace kelvo_core::inventory
