// What stands at the tool's own folder names in a data root and an activation root: a file, a
// FIFO, a link to nothing or to a device is named by status with the repair as its remedy and
// removed as itself by the install and the repair, which then end "ready"; a link to a folder
// is the user's handing over and kept; a folder that cannot be read is named with its remedy,
// access to it, and never removed. Nothing outside the installation changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core_test_helpers.hpp"
#include "desktop_installation.hpp"
#include "installed_title.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_core/install/own_folders.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/state.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/paired_runs.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace own_folders_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using core_test::member;
using kelvo_base::JsonObject;
using kelvo_core::install::OwnFolderRoots;

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

const std::string kRepairRemedy = "Check the installation: Kelvo recovers an interrupted activation, otherwise repair it.";

// The folder beside the installation that nothing may change: a file a link can lead to and
// a folder a link can hand over.
struct Outside {
  kelvo_test::TempDir dir;
  Outside() {
    kelvo_test::write_file(dir / "file.bin", "the user's own file");
    fs::create_directories(dir / "folder");
    kelvo_test::write_file(dir / "folder" / "kept.txt", "the user's own folder");
  }
  std::map<std::string, std::string> digests() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : kelvo_test::kill_points::tree(dir.path()))
      out[name] = kelvo_base::hashing::sha256_hex(std::string_view(bytes));
    return out;
  }
};

// What is planted at a name instead of the folder.
enum class Kind { File, Fifo, DanglingLink, DeviceLink, FileLink, FolderLink, Unreadable };

const char* name_of(Kind k) {
  switch (k) {
    case Kind::File: return "a file";
    case Kind::Fifo: return "a FIFO";
    case Kind::DanglingLink: return "a link to nothing";
    case Kind::DeviceLink: return "a link to /dev/zero";
    case Kind::FileLink: return "a link to a file outside";
    case Kind::FolderLink: return "a link to a folder outside";
    case Kind::Unreadable: return "a folder that cannot be read";
  }
  return "?";
}

// Puts the kind at the name (whose parent exists and whose own name is free); empty on
// success, else why this system cannot make it.
std::string plant(Kind k, const fs::path& at, const Outside& outside) {
  switch (k) {
    case Kind::File:
      kelvo_test::write_file(at, "not a folder");
      return {};
    case Kind::Fifo: return kelvo_test::make_fifo(at);
    case Kind::DanglingLink: return kelvo_test::make_symlink(outside.dir / "missing", at);
    case Kind::DeviceLink:
#ifdef _WIN32
      return "Windows has no /dev/zero";
#else
      return kelvo_test::make_symlink("/dev/zero", at);
#endif
    case Kind::FileLink: return kelvo_test::make_symlink(outside.dir / "file.bin", at);
    case Kind::FolderLink: return kelvo_test::make_symlink(outside.dir / "folder", at);
    case Kind::Unreadable:
#ifdef _WIN32
      return "no permission bits that refuse the owner on Windows";
#else
      fs::create_directories(at / "inside");
      fs::permissions(at, fs::perms::none);
      return {};
#endif
  }
  return "unknown kind";
}

// Root reads every folder whatever its permissions: while this is held, the calling thread
// goes without the capabilities that let it, so that a folder without permissions is one it
// cannot read. Empty `why_not` when held (or not needed).
class WithoutAccessOverride {
 public:
  WithoutAccessOverride() {
#ifndef _WIN32
    if (::geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      why_not = "the capabilities of this thread cannot be read";
      return;
    }
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof lowered);
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, lowered) != 0) {
      why_not = "this thread cannot give up its file access override";
      return;
    }
    lowered_ = true;
#endif
  }
  ~WithoutAccessOverride() {
#ifndef _WIN32
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
#endif
  }
  WithoutAccessOverride(const WithoutAccessOverride&) = delete;
  WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;
  std::string why_not;

 private:
#ifndef _WIN32
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
#endif
};

bool absent(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(p, ec));
}

// Every own name of a ready installation (parents with what they hold, the catalogue's
// revision and plugin folders among them) under every kind: status names the state and its
// remedy, and the clearing the install and the repair begin with leaves a name a folder can be
// made at (the prepared games' and the kept game data's folders made there at once), a
// handed-over folder as it is, and an unreadable folder with its files.
TEST(OwnFolders, StatusNamesWhatStandsAtEachNameAndTheClearingLeavesItForAFolder) {
  const std::vector<Kind> kinds = {Kind::File,     Kind::Fifo,       Kind::DanglingLink, Kind::DeviceLink,
                                   Kind::FileLink, Kind::FolderLink,
#ifndef _WIN32
                                   // Windows has no permission bits that lock the owner out.
                                   Kind::Unreadable
#endif
  };
  std::string skipped;
  core_test::DesktopInstallation probe;
  const std::string plugin_digest =
      *probe.package.title("demo-eur").find("plugin")->as_object()->find("sha256")->as_string();
  const std::vector<std::string> data_names = {"config", "cache",          "cache/water", "titles",
                                               "titles/demo-eur", "mods", "mods/topscreen", "sources",
                                               "interior-sun"};
  std::vector<std::pair<bool, std::string>> names;  // (in the activation root, relative name)
  for (const std::string& n : data_names) names.emplace_back(false, n);
  names.emplace_back(true, "private-plugins");
  names.emplace_back(true, "private-plugins/" + plugin_digest);

  for (const auto& [in_activation, relative] : names) {
    core_test::DesktopInstallation inst;
    const OwnFolderRoots roots{inst.data, inst.activation, inst.package.root, true};
    const fs::path name = (in_activation ? inst.activation : inst.data) / os::path_from_utf8(relative);
    // Each name is one of the list the install and the repair clear.
    const auto listed = kelvo_core::install::own_folder_names(roots);
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << u8(name);
    fs::create_directories(name.parent_path());
    // What the installation holds at the name waits aside while each kind stands there.
    fs::path aside = name;
    aside += ".aside";
    const bool held = fs::exists(name);
    if (held) fs::rename(name, aside);
    for (Kind kind : kinds) {
      SCOPED_TRACE(relative + " as " + name_of(kind));
      Outside outside;
      const auto outside_before = outside.digests();
      // A folder the installation holds is itself made unreadable, with what it holds.
      const bool own_folder_unreadable = kind == Kind::Unreadable && held;
      if (own_folder_unreadable) fs::rename(aside, name);
      if (const std::string why = own_folder_unreadable ? std::string() : plant(kind, name, outside); !why.empty()) {
        skipped = why;
        continue;
      }
#ifndef _WIN32
      if (own_folder_unreadable) fs::permissions(name, fs::perms::none);
#endif
      const bool game_data = !in_activation && (relative == "titles" || relative == "sources");
      // A link with nothing at its end where a link to a folder is kept is that folder's drive,
      // not connected: named, refused, kept.
      const bool away = kind == Kind::DanglingLink && !game_data;
      const bool misplaced = kind != Kind::FolderLink && kind != Kind::Unreadable && !away;
      {
        WithoutAccessOverride unprivileged;
        if (kind == Kind::Unreadable && !unprivileged.why_not.empty()) {
          skipped = unprivileged.why_not;
        } else if (kind == Kind::FolderLink) {
          // A folder handed over is the installation's: no finding of its own, whatever the
          // folder holds.
          for (const auto& finding : kelvo_core::install::own_folder_findings(roots))
            EXPECT_NE(finding.path, name) << u8(finding.path);
        } else {
          const JsonObject doc = inst.document();
          const std::string text = kelvo_base::legacy_json::dumps(doc, {});
          if (away) {
            EXPECT_EQ(member(doc, "status"), "failed") << text;
            EXPECT_TRUE(member(doc, "explanation.details")
                            .starts_with(u8(name) + " is a link to " + u8(outside.dir / "missing") + ", which is missing"))
                << text;
            EXPECT_NE(member(doc, "explanation.details").find("the link is kept"), std::string::npos) << text;
          } else if (kind == Kind::Unreadable) {
            // The tool's own folder that lost its owner's rights is named with the repair, which
            // gives them back; nothing is removed or installed into it.
            EXPECT_EQ(member(doc, "status"), "repair_needed") << text;
            EXPECT_TRUE(member(doc, "explanation.details").starts_with(u8(name) + " has lost your rights"))
                << text;
          } else if (relative == "sources") {
            // What took the kept data's place is left to the kept data's own check, which this
            // installation's title does not need.
            EXPECT_EQ(member(doc, "status"), "ready") << text;
          } else {
            EXPECT_EQ(member(doc, "status"), "repair_needed") << text;
            EXPECT_EQ(member(doc, "reason.kind"), "receipt_mismatch") << text;
            const std::string said = " is not a folder: the repair removes what stands there and makes the folder anew";
#ifdef _WIN32
            // Status shows the path with the user's name redacted and in the host's separators.
            EXPECT_TRUE(member(doc, "details").ends_with(name.filename().string() + said)) << text;
#else
            EXPECT_EQ(member(doc, "details"), u8(name) + said) << text;
#endif
            EXPECT_EQ(member(doc, "explanation.next_action"), kRepairRemedy) << text;
          }
        }
        if (away) {
          const auto refused = kelvo_core::install::clear_own_folder_names(roots);
          ASSERT_FALSE(refused.has_value());
          EXPECT_TRUE(refused.error().message.starts_with(u8(name) + " is a link to ")) << refused.error().message;
        } else {
          ASSERT_TRUE(kelvo_core::install::clear_own_folder_names(roots));
        }
      }
      if (game_data && kind != Kind::Unreadable) {
        // The prepared games' and the kept game data's folders are made anew at once, in place
        // of a link to a folder too: the sweep and the publishing work there next.
        const auto left = fs::symlink_status(name);
        EXPECT_TRUE(fs::is_directory(left) && !fs::is_symlink(left)) << "no folder of its own";
      } else if (away) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name))) << "the link to the drive was removed";
      } else if (misplaced) {
        EXPECT_TRUE(absent(name)) << "still standing";
      } else {
        EXPECT_FALSE(absent(name)) << "removed";
      }
      if (kind == Kind::Unreadable) {
        // The remedy: access given back, and nothing inside was lost; status ends ready.
        fs::permissions(name, fs::perms::owner_all);
        EXPECT_FALSE(fs::is_empty(name));
        EXPECT_EQ(member(inst.document(), "status"), "ready");
      }
      EXPECT_EQ(outside.digests(), outside_before);
      EXPECT_TRUE(absent(outside.dir / "missing"));
      if (own_folder_unreadable) {
        fs::rename(name, aside);
      } else {
        std::error_code ec;
        kelvo_test::remove_all(name, ec);
        fs::remove(name, ec);
      }
    }
    if (held) fs::rename(aside, name);
    EXPECT_EQ(member(inst.document(), "status"), "ready") << relative;
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make every case: " << skipped;
}

// The remedies themselves, on a title installed end to end: a kind or two at a few names, each
// named by status, mended by the remedy it names (the repair, or the image given again where
// the kept game data's folder was taken), and "ready" afterwards with a folder of the tool's
// own at the name and nothing outside changed.
TEST(OwnFolders, TheRemedyStatusNamesEndsReady) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  const fs::path activation = t.activation_root();
  auto catalog = *kelvo_catalog::precompiled::load_catalog(t.package.root);
  const std::string plugin_digest = *(*catalog.find("titles")->as_array())[0]
                                         .as_object()->find("plugin")->as_object()->find("sha256")->as_string();
  ASSERT_TRUE(fs::is_directory(activation / "private-plugins" / plugin_digest));
  const struct {
    fs::path name;
    Kind kind;
    const char* status;
    bool image;  // the remedy is the image given again, not the repair
  } rows[] = {
      {t.data / "config", Kind::File, "repair_needed", false},
      {t.data / "cache" / "water", Kind::Fifo, "repair_needed", false},
      {activation / "private-plugins" / plugin_digest, Kind::DeviceLink, "repair_needed", false},
      {t.data / "sources", Kind::File, "needs_game_input", true},
  };
  const auto status = [&] {
    const kelvo_base::JsonValue doc =
        kelvo_core::state::inspect(t.request()).to_value(kelvo_core::state::standard_explainer());
    return *doc.as_object();
  };
  std::string skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(u8(row.name) + " as " + name_of(row.kind));
    Outside outside;
    const auto outside_before = outside.digests();
    fs::create_directories(row.name.parent_path());
    kelvo_test::remove_all(row.name);
    if (const std::string why = plant(row.kind, row.name, outside); !why.empty()) {
      skipped = why;
      fs::create_directories(row.name);
      ASSERT_NO_FATAL_FAILURE(t.install());
      continue;
    }
    const JsonObject before = status();
    EXPECT_EQ(member(before, "status"), row.status) << kelvo_base::legacy_json::dumps(before, {});
    if (row.image) {
      ASSERT_NO_FATAL_FAILURE(t.install());
    } else {
      auto repaired = t.repair(t.request());
      ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    }
    const JsonObject after = status();
    EXPECT_EQ(member(after, "status"), "ready") << kelvo_base::legacy_json::dumps(after, {});
    // A folder of the tool's own, or nothing where the title needs none.
    const auto left = kelvo_core::install::own_folder_state(row.name).state;
    EXPECT_TRUE(left == kelvo_core::install::OwnFolderState::Folder || left == kelvo_core::install::OwnFolderState::Absent);
    EXPECT_EQ(outside.digests(), outside_before);
    EXPECT_TRUE(absent(outside.dir / "missing"));
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make every case: " << skipped;
}

// Two runs started together over a link or a file planted at one of the tool's own folder
// names, a few hundred times: each clears the name only of the object it saw there, never of
// the folder the other run made at the name a moment later, so the name ends a folder, what
// each run put in it stays, and nothing outside is made or changed through the link. Every
// other round both runs see the planted object before either clears it, and the one that comes
// second waits until the first has made the folder and put its file there: then both get in. A name whose link to a folder is kept as
// handed over ("config") and one where it is not ("titles").
TEST(OwnFolders, TwoRunsClearingAPlantedNameKeepTheFolderTheOtherMade) {
  kelvo_test::TempDir dir;
  const fs::path data = dir / "data";
  // A package without a catalogue: the fixed names alone.
  const OwnFolderRoots roots{data, dir / "activation", dir / "package", true};
  fs::create_directories(roots.package_root);
  Outside outside;
  const auto outside_before = outside.digests();
  // Where no link can be made, a file is planted in every round.
  const std::string no_links = kelvo_test::make_symlink(outside.dir / "file.bin", dir / "probe");
  if (!no_links.empty()) std::cout << "[  NOTE    ] files planted alone: " << no_links << "\n";
  for (const char* relative : {"config", "titles"}) {
    SCOPED_TRACE(relative);
    const fs::path name = data / relative;
    bool put[2] = {false, false};
    const auto rounds = kelvo_test::run_paired(
        200,
        [&](int round) {
          kelvo_test::remove_all(data);
          fs::create_directories(data);
          put[0] = put[1] = false;
          ASSERT_EQ(plant(no_links.empty() && round / 2 % 2 == 0 ? Kind::FileLink : Kind::File, name, outside), "");
        },
        [&](int run) -> std::shared_ptr<void> {
          if (!kelvo_core::install::clear_own_folder_names(roots)) return nullptr;
          // The work then makes the folder where it writes, as the install's steps do.
          if (!os::create_directories(name)) return nullptr;
          // A run whose folder the other has aside at this moment fails here; none loses what it
          // put.
          if (!os::File::create_new(name / ("run" + std::to_string(run)))) return nullptr;
          put[run] = true;
          return std::make_shared<int>(run);
        },
        [&](int round) {
          SCOPED_TRACE("round " + std::to_string(round));
          const auto status = fs::symlink_status(name);
          ASSERT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
          for (int run : {0, 1}) {
            if (put[run]) {
              EXPECT_TRUE(fs::exists(name / ("run" + std::to_string(run)))) << "run " << run;
            }
          }
          const bool ordered = round % 2 == 0;
          if (ordered) {
            EXPECT_TRUE(put[0] && put[1]) << "run 0 in: " << put[0] << ", run 1 in: " << put[1];
          }
          // Beside the folder, at most (in a round left to chance) an empty folder of one run
          // that the other's clearing could not put back because the first had made the name anew.
          for (const auto& entry : fs::directory_iterator(data)) {
            if (entry.path() == name) continue;
            EXPECT_FALSE(ordered) << u8(entry.path());
            EXPECT_TRUE(fs::is_directory(entry.symlink_status()) && fs::is_empty(entry.path())) << u8(entry.path());
          }
          EXPECT_EQ(outside.digests(), outside_before);
        },
        true);
    EXPECT_EQ(rounds.none_in, 0);
  }
}

}  // namespace own_folders_test
