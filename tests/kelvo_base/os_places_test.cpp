// What the OS layer tells of a folder before it is moved aside or filled: whether it is a
// system folder (a whole tree, or only the folder itself), a volume's root, and whose it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/places.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace os = kelvo_base::os;
namespace fs = std::filesystem;

// A folder counts by whole components, never by a shared beginning of a name; a tree counts with
// everything in it, a folder of everyone's places only as itself, and a users' folder inside a
// tree (the deepest folder decides) leaves what lies in it to them; the tests' own folders count
// with everything in them, whatever separator-joined list names them.
TEST(SystemFolders, AreMatchedByWholeComponents) {
  const kelvo_test::TempDir dir;
  const fs::path real = *os::final_path(dir.path());
  fs::create_directories(real / "sys" / "inner");
  fs::create_directories(real / "system");
#ifdef _WIN32
  const std::string separator = ";";
#else
  const std::string separator = ":";
#endif
  kelvo_test::ScopedEnv env;
  env.set("KELVO_TEST_SYSTEM_FOLDERS", separator + os::path_to_utf8(real / "sys") + separator);
  struct Case {
    fs::path place;
    std::optional<fs::path> system;
  };
  std::vector<Case> cases = {
      {real / "sys", real / "sys"},
      {real / "sys" / "inner", real / "sys"},
      {real / "sys" / "inner" / "", real / "sys"},
      {real / "system", std::nullopt},
      {real, std::nullopt},
  };
#ifndef _WIN32
  cases.insert(cases.end(), {
                                {"/", fs::path("/")},
                                {"/etc", fs::path("/etc")},
                                {"/usr/share/doc", fs::path("/usr")},
                                {"/usrx", std::nullopt},
                                {"/home", fs::path("/home")},
                                {"/home/someone/saves", std::nullopt},
                                {"/run/media/someone/STICK", std::nullopt},
                                {"/var/lib/app", fs::path("/var/lib")},
                                {"/var/home/someone", std::nullopt},
                                {"/dev/disk", fs::path("/dev")},
                                {"/dev/shm", fs::path("/dev/shm")},
                                {"/dev/shm/scratch/saves", std::nullopt},
                                {"/run/lock", fs::path("/run")},
                                {"/run/user/1000/saves", std::nullopt},
                            });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place.string());
    const auto found = os::system_folder_of(c.place);
    ASSERT_EQ(found.has_value(), c.system.has_value()) << (found ? found->string() : "none");
    if (c.system) {
      EXPECT_EQ(*found, *c.system);
    }
  }
}

TEST(VolumeRoot, IsTheRootOrAMountPointAndNothingBelow) {
  const kelvo_test::TempDir dir;
  fs::create_directories(dir / "folder");
  EXPECT_EQ(os::is_volume_root(dir / "folder"), false);
  EXPECT_EQ(os::is_volume_root(dir.path().root_path()), true);
  // What is there counts, links followed; nothing there is a failure, never an answer.
  EXPECT_FALSE(os::is_volume_root(dir / "missing").has_value());
#ifndef _WIN32
  EXPECT_EQ(os::is_volume_root("/proc"), true);
  EXPECT_EQ(os::ownership(dir / "folder"), os::Ownership::CurrentUser);
#endif
}

}  // namespace
