/*
 * Checks how a package's folder, a host and its environment decide where an installation activates
 * and keeps its data, and how release rows, package roots and runtime files are looked up. A table
 * of cases runs through layout::for_package, and each row ends either in a set of roots or in an
 * exact error. The host is an argument and the environment a lookup object, so one build covers
 * the rules of every host without touching its own variables. Tests that need real folders make
 * them below the fixture's temporary folder, while the others compare literal paths and fixed
 * tables.
 */
#include <gtest/gtest.h>

#include <map>

#include "core_test_helpers.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace layout = kelvo_core::layout;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using layout::HostPlatform;
using kelvo_test::TempDir;

namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment. A variable that is missing gives nullopt while one set to
// "" gives an empty string, and the rows with an empty XDG_DATA_HOME or OSTRELIN_MACOS_DATA_ROOT
// need that difference to reach the layout code.
struct EnvTable {
  Env vars;
  std::optional<std::string> operator()(std::string_view name) const {
    // The map compares plain std::string keys, so the view has to be copied into one before the
    // lookup.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// u8string() gives UTF-8 on every host, whereas string() on Windows would go through the narrow
// code page. The cast copes with char8_t elements as well as char.
std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

using core_test::resolved;

// Every host's rules are pure functions of the environment and the folders, so each host is
// checked on every build with folders of this build's temporary folder.
class HostLayoutTest : public ::testing::Test {
 protected:
  // Creates the folder, and accepts one that is already there, so rows of one test may name the
  // same package.
  fs::path dir(const std::string& rel) {
    fs::path p = t_.path() / fs::path(rel);
    fs::create_directories(p);
    return p;
  }
  // Only forms the name and creates nothing, so a home or data folder named by a variable need not
  // exist when the layout is worked out.
  std::string abs(const std::string& rel) { return utf8(t_.path() / fs::path(rel)); }
  TempDir t_;
};

// One row of the table. A row with an error has a null activation, and its flatpak value is not
// looked at; a row without an error must have a non-null activation.
struct LayoutCase {
  const char* name;
  HostPlatform host;
  const char* package;  // below the temporary folder
  std::map<std::string, std::string> env;  // values beginning with "@" are below the temporary folder
  const char* activation;  // below the temporary folder; empty: portable; null: an error
  bool flatpak;
  const char* error;
  // Read only in rows with an error: true where the activation would land inside the package,
  // mount or bundle, false where a variable is missing or unusable.
  bool read_only_reason;
};

}  // namespace

TEST_F(HostLayoutTest, EveryHostAndEnvironmentCase) {
  const std::string ours(layout::kFlatpakAppId);
  // The rows also fix which rule wins. A relative XDG_DATA_HOME is an error under Flatpak but
  // falls back to HOME for an AppImage. On macOS an empty data root falls back to HOME while a
  // relative one is an error. With both APPDIR and our FLATPAK_ID set, the AppImage rule decides
  // and flatpak stays false.
  const LayoutCase cases[] = {
      {"windows portable", HostPlatform::Windows, "pkg", {}, "", false, nullptr, false},
      {"windows ignores linux variables", HostPlatform::Windows, "mnt/usr/lib/ostrelin",
       {{"APPDIR", "@mnt"}, {"FLATPAK_ID", ours}, {"XDG_DATA_HOME", "@xdg"}}, "", false, nullptr, false},
      {"android portable", HostPlatform::Android, "pkg", {{"HOME", "@home"}}, "", false, nullptr, false},
      {"linux portable", HostPlatform::Linux, "pkg", {}, "", false, nullptr, false},
      {"flatpak of another app", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", "org.other.App"}, {"XDG_DATA_HOME", "@xdg"}},
       "", false, nullptr, false},
      {"flatpak", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", ours}, {"XDG_DATA_HOME", "@xdg"}}, "xdg/Ostrelin", true,
       nullptr, false},
      {"flatpak relative data home", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", ours}, {"XDG_DATA_HOME", "xdg"}},
       nullptr, false, "Flatpak did not provide an absolute XDG_DATA_HOME", false},
      {"flatpak empty data home", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", ours}, {"XDG_DATA_HOME", ""}}, nullptr,
       false, "Flatpak did not provide an absolute XDG_DATA_HOME", false},
      {"flatpak without data home", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", ours}, {"HOME", "@home"}}, nullptr,
       false, "Flatpak did not provide an absolute XDG_DATA_HOME", false},
      {"flatpak data inside the package", HostPlatform::Linux, "pkg", {{"FLATPAK_ID", ours}, {"XDG_DATA_HOME", "@pkg/share"}},
       nullptr, false, "Flatpak activation must be outside the read-only package", true},
      {"appimage payload, data home", HostPlatform::Linux, "mnt/usr/lib/ostrelin", {{"XDG_DATA_HOME", "@xdg"}},
       "xdg/Ostrelin", false, nullptr, false},
      {"appimage payload, relative data home falls back to HOME", HostPlatform::Linux, "mnt/usr/lib/ostrelin",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", "@home"}}, "home/.local/share/Ostrelin", false, nullptr, false},
      {"appimage without homes", HostPlatform::Linux, "mnt/usr/lib/ostrelin", {{"HOME", "home"}}, nullptr, false,
       "AppImage requires an absolute HOME or XDG_DATA_HOME", false},
      {"appimage data inside the mount", HostPlatform::Linux, "mnt/usr/lib/ostrelin", {{"XDG_DATA_HOME", "@mnt/share"}},
       nullptr, false, "AppImage activation must be outside the read-only package", true},
      {"appimage named by APPDIR", HostPlatform::Linux, "appdir/opt/ostrelin", {{"APPDIR", "@appdir"}, {"HOME", "@home"}},
       "home/.local/share/Ostrelin", false, nullptr, false},
      {"appimage wins over flatpak", HostPlatform::Linux, "appdir/opt/ostrelin",
       {{"APPDIR", "@appdir"}, {"FLATPAK_ID", ours}, {"XDG_DATA_HOME", "@xdg"}}, "xdg/Ostrelin", false, nullptr, false},
      {"relative APPDIR is ignored", HostPlatform::Linux, "appdir/opt/ostrelin", {{"APPDIR", "appdir"}, {"HOME", "@home"}},
       "", false, nullptr, false},
      {"APPDIR that does not hold the package", HostPlatform::Linux, "pkg", {{"APPDIR", "@appdir"}, {"HOME", "@home"}}, "",
       false, nullptr, false},
      {"macos portable", HostPlatform::MacOs, "pkg", {{"HOME", "@home"}}, "", false, nullptr, false},
      {"macos bundle", HostPlatform::MacOs, "Ostrelin.app/Contents/Resources", {{"HOME", "@home"}},
       "home/Library/Application Support/Ostrelin", false, nullptr, false},
      {"macos data root", HostPlatform::MacOs, "Ostrelin.app/Contents", {{"OSTRELIN_MACOS_DATA_ROOT", "@macdata"}},
       "macdata", false, nullptr, false},
      {"macos empty data root falls back to HOME", HostPlatform::MacOs, "Ostrelin.app",
       {{"OSTRELIN_MACOS_DATA_ROOT", ""}, {"HOME", "@home"}}, "home/Library/Application Support/Ostrelin", false,
       nullptr, false},
      {"macos relative data root", HostPlatform::MacOs, "Ostrelin.app", {{"OSTRELIN_MACOS_DATA_ROOT", "macdata"}},
       nullptr, false, "OSTRELIN_MACOS_DATA_ROOT must be an absolute folder", false},
      {"macos without HOME", HostPlatform::MacOs, "Ostrelin.app", {}, nullptr, false,
       "the macOS app requires an absolute HOME", false},
      {"macos data inside the bundle", HostPlatform::MacOs, "Ostrelin.app/Contents",
       {{"OSTRELIN_MACOS_DATA_ROOT", "@Ostrelin.app/data"}}, nullptr, false,
       "macOS activation must be outside the signed app bundle", true},
      {"a folder named only .app is no bundle", HostPlatform::MacOs, ".app/x", {{"HOME", "@home"}}, "", false, nullptr,
       false},
      {"the extension is case-sensitive", HostPlatform::MacOs, "Other.APP/x", {{"HOME", "@home"}}, "", false, nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = dir(c.package);
    EnvTable env;
    // "@xdg" becomes the absolute path of xdg below the temporary folder; "xdg" stays relative and
    // "" stays empty, as the rows about unusable values require.
    for (const auto& [k, v] : c.env) env.vars[k] = (!v.empty() && v[0] == '@') ? abs(v.substr(1)) : v;
    auto r = layout::for_package(package, env, c.host);
    if (c.error) {
      // An unexpected success has no error to read, so the test ends here instead of going on to
      // the checks below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      // Compares two booleans, so a read-only reason on a row that does not expect it fails just
      // as a missing one does.
      EXPECT_EQ(r.error().reason == ErrorReason::ReadOnlyDestination, c.read_only_reason);
      EXPECT_TRUE(r.error().paths.empty());
      EXPECT_FALSE(r.error().operation);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->package_root, resolved(package));
    // An empty activation means portable: the package folder is its own activation root. A null
    // one never gets here, because its row has an error and has already continued.
    const fs::path activation = *c.activation ? resolved(t_.path() / fs::path(c.activation)) : resolved(package);
    EXPECT_EQ(r->activation_root, activation);
    EXPECT_EQ(r->data(), activation / "data");
    EXPECT_EQ(r->flatpak, c.flatpak);
  }
}

// The sub folder is really created, so "pkg/sub/.." can be resolved on disk and must come back as
// pkg.
TEST_F(HostLayoutTest, PackageRootIsResolved) {
  dir("pkg/sub");
  auto r = layout::for_package(t_.path() / "pkg" / "sub" / "..", EnvTable{}, HostPlatform::Windows);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->package_root, resolved(t_.path() / "pkg"));
}

TEST(InstallationState, DataRootOnWindowsActivationRootElsewhere) {
  const fs::path root = fs::path("root");
  EXPECT_EQ(layout::installation_state(root, HostPlatform::Windows), root / "data");
  for (auto h : {HostPlatform::Linux, HostPlatform::Android, HostPlatform::MacOs}) {
    EXPECT_EQ(layout::installation_state(root, h), root);
  }
}

// Three kinds share the Linux host, so a host cannot be turned back into a kind. The match is
// case-sensitive, and an unknown name gives no host instead of a default.
TEST(HostOfInstallationKind, FixedTable) {
  EXPECT_EQ(layout::host_of_installation_kind("windows_portable"), HostPlatform::Windows);
  EXPECT_EQ(layout::host_of_installation_kind("linux_portable"), HostPlatform::Linux);
  EXPECT_EQ(layout::host_of_installation_kind("appimage"), HostPlatform::Linux);
  EXPECT_EQ(layout::host_of_installation_kind("flatpak"), HostPlatform::Linux);
  EXPECT_EQ(layout::host_of_installation_kind("android"), HostPlatform::Android);
  EXPECT_EQ(layout::host_of_installation_kind("macos_app"), HostPlatform::MacOs);
  EXPECT_FALSE(layout::host_of_installation_kind("Windows_portable"));
}

TEST(ReleaseRows, TargetsAndNames) {
  auto rows = layout::release_platforms();
  // Guards the indexing below. The order of the rows matters too: InstalledRuntimeFallbacks takes
  // row 0 as Windows and row 1 as Linux.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].playable_title, "Morrowgleam.exe");
  EXPECT_EQ(rows[1].playable_title, "Morrowgleam");
  EXPECT_TRUE(rows[2].game_module.empty());
  EXPECT_EQ(rows[2].runtime, rows[2].playable_title);
  EXPECT_EQ(rows[3].playable_title, "Ostrelin");
  auto windows = layout::for_target("x86_64-w64-windows-gnu");
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, rows[0]);
  // One capital letter is enough to miss, and the message repeats the target exactly as it was
  // given.
  auto upper = layout::for_target("X86_64-w64-windows-gnu");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind, ErrorKind::IncompatibleTarget);
  EXPECT_EQ(upper.error().message, "Unsupported release target: X86_64-w64-windows-gnu");
#ifdef _WIN32
  EXPECT_EQ(layout::host_release().target, "x86_64-w64-windows-gnu");
#else
  EXPECT_EQ(layout::host_release().target, "x86_64-unknown-linux-gnu");
#endif
  const std::string_view libs[] = {"libc++.dll", "libunwind.dll", "shaderc_shared.dll"};
  // The size is asserted first so that the loop cannot read past either list; the order of the
  // names is part of the expectation.
  ASSERT_EQ(layout::runtime_libraries().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layout::runtime_libraries()[i], libs[i]);
}

// The executable's own name is dropped first, then one more folder if it is called exactly
// "kelvo": pkg/kelvo/tool gives pkg, but pkg/Kelvo/tool gives pkg/Kelvo. A bare file name leaves
// an empty path.
TEST(PackageRootOf, StripsOnlyAFolderNamedKelvo) {
  const fs::path pkg = fs::path("pkg");
  EXPECT_EQ(layout::package_root_of(pkg / "kelvo" / "tool"), pkg);
  EXPECT_EQ(layout::package_root_of(pkg / "tool"), pkg);
  EXPECT_EQ(layout::package_root_of(pkg / "Kelvo" / "tool"), pkg / "Kelvo");
  EXPECT_EQ(layout::package_root_of("tool"), fs::path());
  auto own = layout::executable_package_root();
  ASSERT_TRUE(own);
  EXPECT_TRUE(fs::exists(*own));
}

// The usr/lib/ostrelin ending counts with or without a mount folder before it, and lib/ostrelin
// alone is not enough. The spelling is case-sensitive, and a folder below the payload is no
// payload.
TEST(SealedPayload, AppImageAndFlatpakForms) {
  EXPECT_TRUE(layout::sealed_linux_payload("/mnt/usr/lib/ostrelin"));
  EXPECT_TRUE(layout::sealed_linux_payload("usr/lib/ostrelin"));
  EXPECT_TRUE(layout::sealed_linux_payload("/app/lib/ostrelin"));
  EXPECT_FALSE(layout::sealed_linux_payload("/app/lib/ostrelin/x"));
  EXPECT_FALSE(layout::sealed_linux_payload("/usr/lib/Ostrelin"));
  EXPECT_FALSE(layout::sealed_linux_payload("lib/ostrelin"));
}

TEST_F(HostLayoutTest, AppImageRootNeedsAMountFolderAboveThePayload) {
  const fs::path payload = dir("mnt/usr/lib/ostrelin");
  // The second argument is the APPDIR value, empty here, so the root comes from the payload's
  // shape: removing usr/lib/ostrelin from mnt/usr/lib/ostrelin leaves mnt.
  EXPECT_EQ(layout::appimage_root(resolved(payload), ""), resolved(t_.path() / "mnt"));
  // A payload straight under the file system's root has no mount folder.
  EXPECT_FALSE(layout::appimage_root(fs::path("/usr/lib/ostrelin"), ""));
  EXPECT_FALSE(layout::appimage_root(resolved(dir("pkg")), ""));
  // With an absolute APPDIR that holds the package, the folder needs no usr/lib/ostrelin ending.
  EXPECT_EQ(layout::appimage_root(resolved(dir("ad/x")), abs("ad")), resolved(t_.path() / "ad"));
}

// Files are added from the weakest candidate to the strongest and none is removed, so each step
// shows the new one winning over those already there. For Windows the order ends as
// runtime/Ostrelin.exe, Morrowgleam.exe, Ostrelin.exe.
TEST_F(HostLayoutTest, InstalledRuntimeFallbacks) {
  const fs::path root = dir("inst");
  const auto& windows = layout::release_platforms()[0];
  const auto& linux_row = layout::release_platforms()[1];
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    kelvo_test::write_file(p, "x");
  };
  // With nothing installed the row's playable title is still returned, so a result does not prove
  // that the file exists.
  EXPECT_EQ(layout::installed_runtime_path(root, windows), root / "Morrowgleam.exe");
  EXPECT_EQ(layout::installed_runtime_path(root, linux_row), root / "Morrowgleam");
  touch(root / "Ostrelin.exe");
  EXPECT_EQ(layout::installed_runtime_path(root, windows), root / "Ostrelin.exe");
  // The .exe just added must not change the answer for the Linux row.
  EXPECT_EQ(layout::installed_runtime_path(root, linux_row), root / "Morrowgleam");
  touch(root / "Morrowgleam.exe");
  EXPECT_EQ(layout::installed_runtime_path(root, windows), root / "Morrowgleam.exe");
  touch(root / "runtime" / "Ostrelin.exe");
  EXPECT_EQ(layout::installed_runtime_path(root, windows), root / "runtime" / "Ostrelin.exe");
  touch(root / "Ostrelin");
  EXPECT_EQ(layout::installed_runtime_path(root, linux_row), root / "Ostrelin");
  EXPECT_EQ(*layout::launch_runtime_path(root), layout::installed_runtime_path(root, layout::host_release()));
}
