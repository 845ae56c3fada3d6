// The inventory subcommand as the real program runs it, on a package installed from the
// synthetic card image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/installable_package.hpp"
#include "support/scoped_env.hpp"

namespace inventory_command_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

using Printed = kelvo_cli_test::CliDocument;

// Puts the subcommand in front of the test's own arguments, so {"--no-sizes"} runs as inventory
// --no-sizes.
Printed inventory_run(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"inventory"};
  all.insert(all.end(), args.begin(), args.end());
  return kelvo_cli_test::run_cli_document(all);
}

// A string comes back bare and any other value as its JSON text, so the number 1 compares as "1"
// and true as "true". A missing key gives "<missing>", which makes a comparison fail readably
// instead of dereferencing null.
std::string text_of(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return "<missing>";
  return v->as_string() ? *v->as_string() : kelvo_base::legacy_json::dumps(*v, {});
}

// Gives the first entry with that logical name, or null when the list is missing or has no match.
// The pointer leads into doc, so doc must outlive it.
const JsonObject* entry_of(const JsonObject& doc, std::string_view name) {
  const JsonValue* entries = doc.find("entries");
  if (entries == nullptr || !entries->as_array()) return nullptr;
  for (const JsonValue& e : *entries->as_array())
    if (e.as_object() && text_of(*e.as_object(), "logical_name") == name) return e.as_object();
  return nullptr;
}

class InventoryCommand : public kelvo_test::InstalledPackageSuite<InventoryCommand> {};

TEST_F(InventoryCommand, PrintsTheDocumentOfTheInstallation) {
  const Printed measured = inventory_run({"--package-root", package_text()});
  ASSERT_EQ(measured.status, 0) << measured.out << measured.err;
  EXPECT_EQ(measured.err, "");
  // Compares the raw text because lookups by key could not notice a changed key order or
  // indentation.
  EXPECT_TRUE(measured.out.starts_with("{\n  \"format\": \"ostrelin_inventory_v1\",\n  \"status\": \"ok\",\n"))
      << measured.out;
  const bool windows = kelvo_core::layout::current_host() == kelvo_core::layout::HostPlatform::Windows;
  EXPECT_EQ(text_of(measured.doc, "platform"), windows ? "windows_portable" : "linux_portable");
  const JsonObject& roots = *measured.doc.find("roots")->as_object();
  const fs::path package = *kelvo_prepare::paths::resolve(setup_->package.root);
  EXPECT_EQ(text_of(roots, "package"), kelvo_base::os::path_to_utf8(package));
  EXPECT_EQ(text_of(roots, "data"), kelvo_base::os::path_to_utf8(package / "data"));

  const JsonObject* active = entry_of(measured.doc, "active_title");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(text_of(*active, "present"), "true");
  EXPECT_EQ(text_of(*active, "files"), "1");
  // This entry is a single file, so its size must be exactly the byte length of active-title.json.
  EXPECT_EQ(text_of(*active, "size"),
            std::to_string(kelvo_test::read_file(setup_->package.root / "data" / "active-title.json").size()));
  EXPECT_NE(text_of(*entry_of(measured.doc, "titles"), "size"), "0");

  // Without sizes the same entries, each with 0 and 0.
  const Printed unmeasured = inventory_run({"--package-root", package_text(), "--no-sizes"});
  ASSERT_EQ(unmeasured.status, 0);
  const auto& listed = *unmeasured.doc.find("entries")->as_array();
  // Equal counts, together with finding each name in the measured document below, show that
  // --no-sizes neither drops nor adds entries.
  ASSERT_EQ(listed.size(), measured.doc.find("entries")->as_array()->size());
  for (const JsonValue& e : listed) {
    SCOPED_TRACE(text_of(*e.as_object(), "logical_name"));
    EXPECT_EQ(text_of(*e.as_object(), "size"), "0");
    EXPECT_EQ(text_of(*e.as_object(), "files"), "0");
    const JsonObject* same = entry_of(measured.doc, text_of(*e.as_object(), "logical_name"));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(text_of(*e.as_object(), "path"), text_of(*same, "path"));
    EXPECT_EQ(text_of(*e.as_object(), "present"), text_of(*same, "present"));
  }
}

// A launch profile that is missing or cannot be read is no profile: the inventory still
// succeeds, every path keeps its default, and the profile's own entry says whether the file is
// there.
TEST_F(InventoryCommand, MissingOrDamagedLaunchProfileLeavesEveryPathAtItsDefault) {
  const Printed first = inventory_run({"--package-root", package_text(), "--no-sizes"});
  ASSERT_EQ(first.status, 0);
  // The path is taken from the inventory itself, so the cases below write the profile exactly
  // where the program looks for it.
  const fs::path profile = kelvo_base::os::path_from_utf8(text_of(*entry_of(first.doc, "launch_profile"), "path"));
  // The profile the install wrote is the one found.
  EXPECT_EQ(text_of(*entry_of(first.doc, "launch_profile"), "present"), "true");
  EXPECT_EQ(kelvo_base::os::path_to_utf8(profile.filename()),
            kelvo_core::install::launch_profile_file_name(kelvo_core::layout::host_release().playable_title));
  // Read while the installed profile is still in place. The cases without a usable profile must
  // give this same path again, so the test also relies on the installed profile not moving the
  // saves.
  const std::string default_saves = text_of(*entry_of(first.doc, "save_data"), "path");
  const fs::path elsewhere = *kelvo_prepare::paths::resolve(setup_->dir.path() / "elsewhere");
  // The path goes through dumps to be quoted and escaped; a Windows path's backslashes pasted in
  // raw would break the JSON.
  const std::string routing = R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--save-data", )" +
                              kelvo_base::legacy_json::dumps(JsonValue(kelvo_base::os::path_to_utf8(elsewhere)), {}) +
                              "]}";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool present;
    std::string save_data;
    const char* origin;
  };
  // The second text is cut off after its first key. The third is valid JSON, but its argument 1 is
  // a number, and the saves stay at the default. The last is the counterpart: it proves that a
  // good profile at this path is really read, since the other three would also pass if profiles
  // were ignored altogether.
  const Case cases[] = {
      {"missing", std::nullopt, false, default_saves, "default"},
      {"not JSON", std::string("{\"format\": "), true, default_saves, "default"},
      {"an argument that is no text",
       std::string(R"({"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--save-data", 1]})"), true,
       default_saves, "default"},
      {"routing the saves", routing, true, kelvo_base::os::path_to_utf8(elsewhere), "explicit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the install or the previous case left, so that the case without text really runs
    // with no file.
    fs::remove(profile, ec);
    if (c.text) kelvo_test::write_file(profile, *c.text);
    const Printed r = inventory_run({"--package-root", package_text(), "--no-sizes"});
    // EXPECT rather than ASSERT, so one failing case does not keep the later ones from running.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(text_of(*entry_of(r.doc, "launch_profile"), "present"), c.present ? "true" : "false");
    EXPECT_EQ(text_of(*entry_of(r.doc, "save_data"), "path"), c.save_data);
    EXPECT_EQ(text_of(*entry_of(r.doc, "save_data"), "origin"), c.origin);
  }
  // The last case's profile would keep sending the saves to the other folder if it stayed.
  std::error_code ec;
  fs::remove(profile, ec);
}

#ifndef _WIN32
// A layout that cannot be settled prints the error document alone.
TEST_F(InventoryCommand, FailurePrintsTheErrorDocumentAlone) {
  kelvo_test::ScopedEnv env;
  // With FLATPAK_ID set the data folder has to come from XDG_DATA_HOME, and "relative" is not an
  // absolute path, so the layout fails before any entry can be listed. Comparing the whole output
  // shows that no part of an inventory precedes the error.
  env.set("FLATPAK_ID", "io.ostrelin.Ostrelin").set("XDG_DATA_HOME", "relative");
  const Printed r = inventory_run({"--package-root", package_text()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"status\": \"error\",\n  \"error\": \"Flatpak did not provide an absolute XDG_DATA_HOME\"\n}\n");
  EXPECT_EQ(r.err, "");
}
#endif

}  // namespace inventory_command_test
