// The renderer cache folder rules on both kinds of host.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/device.hpp"

namespace dev = kelvo_native::device;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using Path = std::filesystem::path;

namespace {

// An environment lookup backed by a map, so a case controls exactly which variables exist. A
// missing name gives nullopt while a name mapped to "" gives an empty string, and the empty
// explicit folder case needs that second state to reach the function.
struct Table {
  std::map<std::string, std::string> vars;
  std::optional<std::string> operator()(std::string_view name) const {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// An absolute folder of this build's platform.
std::string abs(const std::string& rest) {
  // The build's own platform decides here, not the host a case passes in, because std::filesystem
  // judges absoluteness by the build's path rules. abs("h") is "C:\h" on a Windows build and "/h"
  // elsewhere, so the Windows rules can also run on a Posix build.
  return os::host_family() == os::HostFamily::Windows ? "C:\\" + rest : "/" + rest;
}

}  // namespace

// The host family is an argument of the call, so both sets of rules are checked on one machine.
// Decoy variables such as HOME on Windows or APPDATA on Posix show which ones a host ignores.
TEST(RendererCacheDirectory, RulesOfEachHost) {
  struct Case {
    std::string name;
    os::HostFamily host;
    std::map<std::string, std::string> env;
    std::optional<Path> folder;
    // Compared only when folder is empty; cases that expect a folder leave it "".
    std::string error;
  };
  const auto W = os::HostFamily::Windows;
  const auto P = os::HostFamily::Posix;
  // Joined to the platform's data folder but not to an explicit one, which comes back unchanged.
  const Path tail = Path("dir3o_native_vulkan") / "shader_cache";
  const std::vector<Case> cases = {
      {"explicit folder, as given", P, {{"OSTRELIN_RENDERER_CACHE_DIR", abs("cache/x")}, {"HOME", abs("h")}},
       os::path_from_utf8(abs("cache/x")), ""},
      {"explicit folder on Windows", W, {{"OSTRELIN_RENDERER_CACHE_DIR", abs("c")}, {"APPDATA", abs("a")}},
       os::path_from_utf8(abs("c")), ""},
      {"explicit relative folder", P, {{"OSTRELIN_RENDERER_CACHE_DIR", "rel"}, {"HOME", abs("h")}}, std::nullopt,
       "OSTRELIN_RENDERER_CACHE_DIR must be absolute"},
      {"empty explicit folder falls through", W, {{"OSTRELIN_RENDERER_CACHE_DIR", ""}, {"APPDATA", abs("a")}},
       os::path_from_utf8(abs("a")) / tail, ""},
      {"Windows roaming data", W, {{"APPDATA", abs("Users/u/AppData/Roaming")}},
       os::path_from_utf8(abs("Users/u/AppData/Roaming")) / tail, ""},
      {"Windows relative roaming data", W, {{"APPDATA", "Roaming"}}, std::nullopt,
       "Renderer cache directory must be absolute"},
      {"Windows without roaming data", W, {{"HOME", abs("h")}}, std::nullopt,
       "Windows roaming application-data directory is unavailable"},
      {"Linux data home", P, {{"XDG_DATA_HOME", abs("xdg")}, {"HOME", abs("h")}, {"APPDATA", abs("a")}},
       os::path_from_utf8(abs("xdg")) / tail, ""},
      {"Linux relative data home falls back to HOME", P, {{"XDG_DATA_HOME", "xdg"}, {"HOME", abs("h")}},
       os::path_from_utf8(abs("h")) / ".local" / "share" / tail, ""},
      {"Linux without data home", P, {{"HOME", abs("h")}}, os::path_from_utf8(abs("h")) / ".local" / "share" / tail,
       ""},
      {"Linux with APPDATA only", P, {{"APPDATA", abs("a")}}, std::nullopt,
       "Renderer cache directory needs an absolute XDG_DATA_HOME or HOME"},
      {"Linux with a relative HOME", P, {{"HOME", "h"}}, std::nullopt,
       "Renderer cache directory needs an absolute XDG_DATA_HOME or HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Table table{c.env};
    const auto r = dev::renderer_cache_directory(table, c.host);
    if (c.folder) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.folder);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidSettings);
      // The message has to stand alone: these settings errors carry no operation, reason or
      // subject beside it.
      EXPECT_FALSE(r.error().operation || r.error().reason || r.error().subject);
    }
  }
}

TEST(RendererCacheDirectory, ProcessEnvironment) {
  // Whatever this process's environment holds, the answer is either a folder or one of the
  // three settings errors.
  const auto r = dev::renderer_cache_directory();
  if (r) {
    // The folder itself depends on the machine running the test, so being absolute is the one
    // property that can be checked.
    EXPECT_TRUE(r->is_absolute());
  } else {
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSettings);
  }
}
