// The restore, run by the real program, where a link at the save folder's name or at the
// settings file's name leads to a place that is not the user's: a volume's root (a mount point
// the test makes), a system folder (a folder the test names as one, never a real one) or a
// place inside it, and another user's folder or file. Each is refused before the restore's
// journal exists, with the reason, and nothing is made, moved or changed anywhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "cli_files.hpp"
#include "cli_program.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/installed_package_suite.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace restore_destination_test {

namespace fs = std::filesystem;
using kelvo_cli_test::member_text;
using kelvo_cli_test::put_file;
using kelvo_cli_test::run_cli_document;

#ifndef _WIN32

class RestoreDestination : public kelvo_test::InstalledPackageSuite<RestoreDestination> {};

std::string u8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Everything below `root`, links never followed: each name with its kind, what a link names,
// a file's bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = u8(it->path().lexically_relative(root));
    const auto kind = fs::symlink_status(it->path()).type();
    if (kind == fs::file_type::symlink) {
      out[name] = "<link> " + u8(fs::read_symlink(it->path()));
    } else if (kind == fs::file_type::directory) {
      out[name] = "<folder>";
    } else if (kind == fs::file_type::regular) {
      out[name] = kelvo_test::read_file(it->path());
    } else {
      out[name] = "<special>";
    }
  }
  return out;
}

// A path as found, put back when the test ends however it ends: a file with its bytes, a
// folder with everything in it (moved aside meanwhile), or nothing.
class KeptAside {
 public:
  explicit KeptAside(fs::path path) : path_(std::move(path)), aside_(fs::path(path_).concat(".aside")) {
    std::error_code ec;
    kelvo_test::remove_all(aside_, ec);
    if (fs::exists(fs::symlink_status(path_))) fs::rename(path_, aside_);
  }
  KeptAside(const KeptAside&) = delete;
  KeptAside& operator=(const KeptAside&) = delete;
  ~KeptAside() {
    std::error_code ec;
    kelvo_test::remove_all(path_, ec);
    if (fs::exists(fs::symlink_status(aside_, ec))) fs::rename(aside_, path_, ec);
  }
  const fs::path& aside() const { return aside_; }

 private:
  fs::path path_, aside_;
};

// A tmpfs mounted on a folder for the test's length; why not, where this run cannot mount.
class MountedFolder {
 public:
  explicit MountedFolder(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::geteuid() != 0) {
      why_ = "only root can mount a volume for the test";
    } else if (::mount("kelvo-test", at_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_ = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
  }
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;
  ~MountedFolder() {
    if (why_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_; }

 private:
  fs::path at_;
  std::string why_;
};

// Gives `path` to another user; why not, where this run cannot.
std::string give_away(const fs::path& path) {
  if (::geteuid() != 0) return "only root can give a folder to another user";
  if (::chown(path.c_str(), 65534, 65534) != 0) return std::string("chown failed: ") + std::strerror(errno);
  return {};
}

// The names beside which a restore makes its own (".restore-" in the name) in `folder`.
std::vector<std::string> restore_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (u8(it->path().filename()).find(".restore-") != std::string::npos) out.push_back(u8(it->path()));
  return out;
}

TEST_F(RestoreDestination, ALinkToAPlaceThatIsNotTheUsersIsRefusedBeforeTheJournal) {
  const kelvo_test::TempDir scratch;
  const fs::path outside = *kelvo_prepare::paths::resolve(scratch.path());
  const fs::path data = setup_->package.root / "data";
  const fs::path saves = data / "savedata";
  const fs::path settings = data / "config" / "Ostrelin.json";
  const std::string package = package_text();
  ASSERT_TRUE(fs::is_regular_file(settings));
  const KeptAside saves_kept(saves);
  const KeptAside settings_kept(settings);
  fs::copy_file(settings_kept.aside(), settings);
  put_file(saves / "a.sav", "backed up");
  const KeptAside backups(data / "backups");
  const fs::path zip = outside / "backup.zip";
  const auto written = run_cli_document({"backup", u8(zip), "--package-root", package});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  kelvo_test::remove_all(data / "backups");

  // The folder the tests name as a system folder, with a save folder and a settings file in it.
  const fs::path system = outside / "system";
  put_file(system / "saves" / "a.sav", "system's");
  put_file(system / "Ostrelin.json", "{}");
  kelvo_test::ScopedEnv env;
  env.set("KELVO_TEST_SYSTEM_FOLDERS", u8(outside / "elsewhere") + ":" + u8(system));
  // A mount point with a file in it.
  const MountedFolder mounted(outside / "mounted");
  if (mounted.why_not().empty()) put_file(outside / "mounted" / "a.sav", "on the volume");
  // Another user's folder and file.
  put_file(outside / "theirs" / "a.sav", "theirs");
  put_file(outside / "their-settings" / "Ostrelin.json", "{}");
  const std::string not_given = give_away(outside / "theirs") + give_away(outside / "their-settings" / "Ostrelin.json");

  const std::string link_advice = ", or remove it, then restore again";
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    std::string unit;
    std::string why;  // the reason the refusal gives
    std::string skip;
  };
  const std::vector<Case> cases = {
      {"save folder linked to a mount point", saves, outside / "mounted", "save_data",
       "it is the root of a volume (a mount point). Make the link lead to a folder of your own", mounted.why_not()},
      {"save folder linked to a system folder", saves, system, "save_data",
       "it is a system folder. Make the link lead to a folder of your own", ""},
      {"save folder linked into a system folder", saves, system / "saves", "save_data",
       "it lies in the system folder " + u8(system) + ". Make the link lead to a folder of your own", ""},
      {"save folder linked to another user's folder", saves, outside / "theirs", "save_data",
       "it belongs to another user than the one running this tool. Make the link lead to a folder of your own",
       not_given},
      {"settings file linked into a system folder", settings, system / "Ostrelin.json", "config",
       "it lies in the system folder " + u8(system) + ". Make the link lead to a file of your own", ""},
      {"settings file linked to another user's file", settings, outside / "their-settings" / "Ostrelin.json",
       "config", "it belongs to another user than the one running this tool. Make the link lead to a file of your own",
       not_given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << c.skip << "\n";
      continue;
    }
    kelvo_test::remove_all(c.link);
    if (const std::string refused = kelvo_test::make_symlink(c.target, c.link); !refused.empty())
      GTEST_SKIP() << "links cannot be made here: " << refused;
    const auto outside_before = listing(outside);
    const auto data_before = listing(data);

    const auto refused = run_cli_document({"restore", u8(zip), "--only", c.unit, "--package-root", package});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(member_text(refused.doc, "error"), "The restore will not replace " + u8(c.target) + ", where the link " +
                                                     u8(c.link) + " leads: " + c.why + link_advice)
        << refused.out;
    EXPECT_EQ(listing(outside), outside_before);
    EXPECT_EQ(listing(data), data_before);
    EXPECT_FALSE(kelvo_core::restore::pending_restore(data));
    for (const fs::path& folder : {data, c.link.parent_path(), c.target.parent_path()})
      EXPECT_EQ(restore_names_in(folder), std::vector<std::string>{}) << folder;

    // The preview says the same and changes nothing either.
    const auto preview = run_cli_document({"restore", u8(zip), "--preview", "--only", c.unit, "--package-root", package});
    EXPECT_EQ(preview.status, 1) << preview.out << preview.err;
    EXPECT_EQ(member_text(preview.doc, "error"), member_text(refused.doc, "error")) << preview.out;
    EXPECT_EQ(listing(outside), outside_before);

    fs::remove(c.link);
    if (c.link == settings) fs::copy_file(settings_kept.aside(), settings);
  }

  // The same link to a folder of the user's own is restored into.
  kelvo_test::remove_all(saves);
  put_file(outside / "mine" / "a.sav", "since");
  ASSERT_EQ(kelvo_test::make_symlink(outside / "mine", saves), "");
  const auto restored = run_cli_document({"restore", u8(zip), "--only", "save_data", "--package-root", package});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(kelvo_test::read_file(outside / "mine" / "a.sav"), "backed up");
}

#else

TEST(RestoreDestination, ALinkToAPlaceThatIsNotTheUsersIsRefusedBeforeTheJournal) {
  GTEST_SKIP() << "the mount point, system folder and owner cases need a POSIX host";
}

#endif

}  // namespace restore_destination_test
