// Backup, restore and the support bundle, run as the real program on an installed package whose
// launch profile or environment names a title id that is not one, whose save folder or settings
// file the user linked to a folder of their own, or whose profile routes into a user folder:
// every file outside the installation's own places stays byte for byte, and none is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_files.hpp"
#include "cli_program.hpp"
#include "support/installable_package.hpp"
#include "support/installed_package_suite.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace outside_places_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_cli_test::inventory_path;
using kelvo_cli_test::kept_file;
using kelvo_cli_test::KeptFile;
using kelvo_cli_test::member_text;
using kelvo_cli_test::profile_with;
using kelvo_cli_test::put_file;
using kelvo_cli_test::run_cli_document;
using kelvo_cli_test::zip_members;

class OutsidePlaces : public kelvo_test::InstalledPackageSuite<OutsidePlaces> {};

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

// Every regular file below the folders, by path, as found; the paths skipped with everything
// below them.
std::map<std::string, KeptFile> files_below(const std::vector<fs::path>& folders,
                                            const std::vector<fs::path>& skipped) {
  std::map<std::string, KeptFile> out;
  for (const fs::path& folder : folders) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      bool skip = false;
      for (const fs::path& s : skipped) skip = skip || it->path() == s;
      if (skip) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->is_symlink()) continue;
      out[u8(it->path())] = kept_file(it->path());
    }
  }
  return out;
}

// What is done to the files in some folders (opened, read, written, made, removed, renamed),
// as the system reports it; listing a folder is not counted. Linux only: elsewhere it reports
// nothing.
class FileWatch {
 public:
  FileWatch(const std::vector<fs::path>& folders, std::function<bool(const fs::path&)> allowed)
      : allowed_(std::move(allowed)) {
#if defined(__linux__)
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    for (const fs::path& folder : folders) {
      watch(folder);
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink()) watch(it->path());
    }
#else
    (void)folders;
#endif
  }
  ~FileWatch() {
#if defined(__linux__)
    if (fd_ >= 0) close(fd_);
#endif
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The paths touched since the watch began, other than the allowed ones.
  std::set<std::string> touched() {
    std::set<std::string> out;
#if defined(__linux__)
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        const bool changes_names = (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
        if ((event->mask & IN_ISDIR) && !changes_names) continue;
        const fs::path path = folders_.at(event->wd) / event->name;
        if (!allowed_(path)) out.insert(u8(path));
      }
    }
#endif
    return out;
  }

 private:
#if defined(__linux__)
  void watch(const fs::path& folder) {
    const int wd = inotify_add_watch(fd_, folder.c_str(),
                                     IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_ATTRIB | IN_DONT_FOLLOW);
    EXPECT_GE(wd, 0) << u8(folder);
    folders_[wd] = folder;
  }
  int fd_ = -1;
  std::map<int, fs::path> folders_;
#endif
  std::function<bool(const fs::path&)> allowed_;
};

std::string status_of(const std::string& package) {
  return member_text(run_cli_document({"status", "--package-root", package}).doc, "status");
}


// Each case changes the installation (and puts it back), names what it hands over outside
// (read and written legitimately) and the status it then has.
struct Case {
  std::string name;
  std::function<bool(const fs::path& out)> arrange;  // false: links cannot be made here
  std::function<void(const fs::path& out)> undo;
  std::vector<std::string> handed_over;  // relative to the outside folder
  std::string status;                    // empty: not checked
  bool texture_only = false;             // the damage reaches the texture folders alone
};

TEST_F(OutsidePlaces, BackupRestoreAndTheBundleLeaveEveryFileOutsideAlone) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const std::string package = package_text();
  const fs::path data = *kelvo_prepare::paths::resolve(setup_->package.root / "data");
  const fs::path config = data / "config";
  const fs::path profile = os::path_from_utf8(inventory_path(package, "launch_profile"));
  const std::string installed_profile = kelvo_test::read_file(profile);
  const fs::path share = out / "share";
  const fs::path user = out / "U";
  kelvo_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", u8(share)).set("APPDATA", u8(share)).unset("DIR3O_AZAHAR_TITLE_ID");
  for (const char* name : {"DIR3O_AZAHAR_LOAD_DIRECTORY", "DIR3O_AZAHAR_DUMP_DIRECTORY", "DIR3O_AZAHAR_USER_DIRECTORY"})
    env.unset(name);
  ASSERT_EQ(status_of(package), "ready");

  // The user's files outside: beside the emulator's folders, where a title id that is not one
  // leads them, beside a linked save folder, around a linked settings file, and in the folders a
  // profile route names.
  for (const auto& [relative, bytes] : std::map<std::string, std::string>{
           {"share/notes.txt", "my notes"},
           {"share/other-app/data.bin", std::string("\x00\x01\x02", 3)},
           {"share/azahar/load/keep.txt", "the emulator's own"},
           {"share/azahar/load/textures/00040000/00033600/tex1_8x8_00.png", "another pack"},
           {"U/sync/savestates/other-machine.state", "another machine's state"},
           {"U/sync/notes.txt", "synced notes"},
           {"U/sync/saves/slot/a.sav", "the linked saves"},
           {"U/dotfiles/.bashrc", "alias ll='ls -l'\n"},
           {"U/dotfiles/Ostrelin.json", "{}"},
           {"U/states/q.state", "a state of the user's"},
           {"U/logs/native-stderr.log", "a log of the user's"}})
    put_file(out / os::path_from_utf8(relative), bytes);

  // The installation's own data, and a backup of all of it.
  put_file(data / "savedata" / "slot" / "a.sav", "backed up");
  put_file(config / "game_language.json", R"({"selected": "deu"})");
  put_file(data / "mods" / "m.txt", "a mod");
  const fs::path texture_load = os::path_from_utf8(inventory_path(package, "texture_load"));
  put_file(texture_load / "tex1_8x8_01.png", "a pack");
  const fs::path full = out / "full.zip";
  const auto written = run_cli_document({"backup", u8(full), "--package-root", package, "--include", "texture_load",
                                         "--include", "mods", "--include", "downloads"});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  std::set<std::string> units;
  for (const std::string& name : zip_members(full))
    if (name.starts_with("files/")) units.insert(name.substr(6, name.find('/', 6) - 6));
  EXPECT_TRUE(units.contains("texture_load"));
  EXPECT_TRUE(units.contains("save_data"));

  const auto profile_case = [&](const std::string& name, const std::string& flag, const std::string& value,
                                const std::string& status) {
    return Case{name,
                [&, flag, value](const fs::path&) {
                  put_file(profile, profile_with(installed_profile, flag, value));
                  return true;
                },
                [&](const fs::path&) { put_file(profile, installed_profile); },
                {},
                status};
  };
  std::vector<Case> cases;
  // Upper-cased as every title id, an absolute path names a folder without lower-case letters.
  for (const std::string title : {"..", "../../..", "/", "00040000/00033600"}) {
    cases.push_back(profile_case("the profile's title id " + title, "--title-id", title, "repair_needed"));
    cases.push_back(Case{"the environment's title id " + title,
                         [&, title](const fs::path&) {
                           env.set("DIR3O_AZAHAR_TITLE_ID", title);
                           return true;
                         },
                         [&](const fs::path&) { env.unset("DIR3O_AZAHAR_TITLE_ID"); },
                         {},
                         "failed",
                         true});
  }
  cases.push_back(Case{"the save folder a link, another folder of save states beside its target",
                       [&](const fs::path& o) {
                         fs::rename(data / "savedata", o / "own-saves");
                         return kelvo_test::make_symlink(o / "U" / "sync" / "saves", data / "savedata").empty();
                       },
                       [&](const fs::path& o) {
                         fs::remove(data / "savedata");
                         fs::rename(o / "own-saves", data / "savedata");
                       },
                       {"U/sync/saves"},
                       ""});
  cases.push_back(Case{"the settings file a link into the user's folder",
                       [&](const fs::path& o) {
                         fs::rename(config / "Ostrelin.json", o / "U" / "dotfiles" / "Ostrelin.json");
                         return kelvo_test::make_symlink(o / "U" / "dotfiles" / "Ostrelin.json", config / "Ostrelin.json")
                             .empty();
                       },
                       [&](const fs::path& o) {
                         fs::remove(config / "Ostrelin.json");
                         fs::copy_file(o / "U" / "dotfiles" / "Ostrelin.json", config / "Ostrelin.json");
                       },
                       {"U/dotfiles/Ostrelin.json"},
                       ""});
  cases.push_back(profile_case("a profile route into a user folder", "--savestate-directory", u8(user / "states"), ""));
  cases.push_back(profile_case("a profile route of the logs into a user folder", "--log-directory", u8(user / "logs"), ""));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange(out)) {
      c.undo(out);
      GTEST_SKIP() << "links cannot be made here";
    }
    if (!c.status.empty()) {
      EXPECT_EQ(status_of(package), c.status);
    }
    std::vector<fs::path> handed;
    for (const std::string& h : c.handed_over) handed.push_back(out / os::path_from_utf8(h));
    // The emulator's folder for the installed title is the installation's texture folder.
    if (texture_load.string().starts_with(share.string())) handed.push_back(texture_load);
    const auto before = files_below({share, user}, handed);
    // A handed-over place is exchanged through siblings of its own name.
    FileWatch watch({share, user}, [&](const fs::path& p) {
      for (const fs::path& h : handed)
        if (p == h || p.parent_path() == h || u8(p).starts_with(u8(h) + "/") ||
            u8(p.filename()).starts_with(u8(h.filename()) + ".restore-"))
          return true;
      return false;
    });

    const fs::path again = out / "again.zip";
    fs::remove(again);
    const auto backed = run_cli_document({"backup", u8(again), "--package-root", package, "--include", "texture_load",
                                          "--include", "mods", "--include", "downloads"});
    EXPECT_EQ(backed.status, 0) << backed.out << backed.err;
    for (const std::string& name : zip_members(again))
      for (const char* foreign : {"notes.txt", "data.bin", "keep.txt", "tex1_8x8_00", "other-machine", ".bashrc",
                                  "q.state", "native-stderr.log"})
        EXPECT_EQ(name.find(foreign), std::string::npos) << name;
    const fs::path bundle = out / "bundle.zip";
    fs::remove(bundle);
    run_cli_document({"diagnostics", "--package-root", package, "--bundle", u8(bundle)});
    EXPECT_TRUE(fs::is_regular_file(bundle));
    for (const std::string& name : zip_members(bundle))
      for (const char* foreign : {"notes.txt", "other-machine", ".bashrc", "q.state"})
        EXPECT_EQ(name.find(foreign), std::string::npos) << name;
    // Every unit alone, and all of them; where only the texture folders' title id is damaged,
    // the texture folder alone and all of them.
    std::vector<std::vector<std::string>> restores = {{}};
    for (const std::string& unit : units)
      if (!c.texture_only || unit == "texture_load") restores.push_back({"--only", unit});
    for (const auto& only : restores) {
      std::vector<std::string> args = {"restore", u8(full), "--package-root", package};
      args.insert(args.end(), only.begin(), only.end());
      const auto restored = run_cli_document(args);
      // Nothing of the backup may have a place left here, which is a refusal.
      EXPECT_TRUE(restored.status == 0 ||
                  member_text(restored.doc, "error") == "Nothing in this backup can be restored here")
          << restored.out << restored.err;
    }
    EXPECT_EQ(watch.touched(), std::set<std::string>{});
    EXPECT_EQ(files_below({share, user}, handed), before);
    c.undo(out);
  }
  EXPECT_EQ(status_of(package), "ready");
}

// With the settings file linked into the user's folder, the language choice the tool keeps in
// the installation's settings folder is in the backup and comes back where the tool reads it.
TEST_F(OutsidePlaces, TheLanguageChoiceBesideALinkedSettingsFileIsBackedUpAndRestored) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const std::string package = package_text();
  const fs::path config = *kelvo_prepare::paths::resolve(setup_->package.root / "data" / "config");
  const fs::path user = out / "dotfiles";
  fs::create_directories(user);
  fs::rename(config / "Ostrelin.json", user / "Ostrelin.json");
  if (const std::string refused = kelvo_test::make_symlink(user / "Ostrelin.json", config / "Ostrelin.json");
      !refused.empty()) {
    fs::rename(user / "Ostrelin.json", config / "Ostrelin.json");
    GTEST_SKIP() << "links cannot be made here: " << refused;
  }
  const std::string chosen = R"({"selected": "fra"})";
  put_file(config / "game_language.json", chosen);
  EXPECT_EQ(inventory_path(package, "game_language"), u8(config / "game_language.json"));

  const fs::path zip = out / "b.zip";
  const auto written = run_cli_document({"backup", u8(zip), "--package-root", package});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  EXPECT_TRUE(zip_members(zip).contains("files/config/game_language.json"));

  for (const std::vector<std::string>& only : {std::vector<std::string>{}, std::vector<std::string>{"--only", "config"}}) {
    put_file(config / "game_language.json", R"({"selected": "eng"})");
    std::vector<std::string> args = {"restore", u8(zip), "--package-root", package};
    args.insert(args.end(), only.begin(), only.end());
    const auto restored = run_cli_document(args);
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(kelvo_test::read_file(config / "game_language.json"), chosen);
    EXPECT_FALSE(fs::exists(user / "game_language.json"));
    EXPECT_TRUE(fs::is_symlink(config / "Ostrelin.json"));
  }

  fs::remove(config / "Ostrelin.json");
  fs::rename(user / "Ostrelin.json", config / "Ostrelin.json");
}

}  // namespace outside_places_test
