// Backups that cannot hold everything they would, run as the real program on an installed
// package: the texture folders named for another title than the activated one (by the launch
// profile or the environment) are neither archived nor replaced, and a save folder that is not
// the installation's, or that is no folder, is named with its reason in the result and the plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_files.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace backup_left_out_test {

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

// Each test alters the installation that package_text() names, through its launch profile, its
// folders or the environment, and undoes one case before it arranges the next, so no case sees the
// change of the one before.
class BackupLeftOut : public kelvo_test::InstalledPackageSuite<BackupLeftOut> {};

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }


// The objects of an array member, by their "name".
std::map<std::string, JsonObject> by_name(const JsonObject& doc, std::string_view key) {
  // A missing key or a member that is no array gives an empty map, and array items that are no
  // objects are skipped. An object without a "name" lands under the empty name, and of two with
  // the same name the later one stays.
  std::map<std::string, JsonObject> out;
  if (const JsonValue* array = doc.find(key); array && array->as_array())
    for (const JsonValue& item : *array->as_array())
      if (item.as_object()) out[member_text(*item.as_object(), "name")] = *item.as_object();
  return out;
}

// Every regular file below a folder, by its path below it.
std::map<std::string, KeptFile> files_below(const fs::path& folder) {
  std::map<std::string, KeptFile> out;
  // The directory iterator throws on a folder that does not exist, so an absent folder is reported
  // as having no files and can still be compared.
  if (!fs::is_directory(folder)) return out;
  // is_regular_file() follows links, so links are ruled out on their own. The identity in each
  // KeptFile makes two snapshots differ even when a file was only rewritten with the same bytes.
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (item.is_regular_file() && !item.is_symlink())
      out[u8(fs::relative(item.path(), folder))] = kept_file(item.path());
  return out;
}

// Makes a full archive while the activated title is named, then has each case name another title
// and runs plan, backup and restore against it. Snapshots of both texture folders show whether a
// restore touched either.
TEST_F(BackupLeftOut, AnotherTitlesTextureFolderIsNeitherArchivedNorReplaced) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const std::string package = package_text();
  kelvo_test::ScopedEnv env;
  // A title id inherited from the outer environment would decide which texture folder the program
  // reports, so these are cleared before the first inventory run.
  env.unset("DIR3O_AZAHAR_TITLE_ID").unset("DIR3O_AZAHAR_LOAD_DIRECTORY").unset("DIR3O_AZAHAR_USER_DIRECTORY");
  // The per-user data folders of Linux and of Windows both point below the scratch folder, which
  // keeps the user's own data out of the run.
  env.set("XDG_DATA_HOME", u8(out / "share")).set("APPDATA", u8(out / "share"));
  const fs::path profile = os::path_from_utf8(inventory_path(package, "launch_profile"));
  // The profile's exact text is kept, because the first case rewrites the file and its undo has to
  // bring back the same bytes.
  const std::string installed_profile = kelvo_test::read_file(profile);

  // The activated title's pack, backed up while nothing names another title.
  const fs::path own = os::path_from_utf8(inventory_path(package, "texture_load"));
  // The last part of the texture folder's path is taken as the title id. It decides which of two
  // fixed ids serves as the other title, so that the two differ.
  const std::string own_title = u8(own.filename());
  ASSERT_EQ(own_title.size(), 16u) << u8(own);
  put_file(own / "tex1_own.png", "the activated title's pack");
  const fs::path full = out / "full.zip";
  const auto written = run_cli_document({"backup", u8(full), "--package-root", package, "--include", "texture_load"});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  // Without the pack in the archive the restore checks below would pass simply because there was
  // nothing to put back, so the test stops here.
  ASSERT_TRUE(zip_members(full).contains("files/texture_load/tex1_own.png")) << written.out;
  // A backup that holds all it was asked for has no "left_out" member at all, not an empty one.
  EXPECT_FALSE(written.doc.contains("left_out")) << written.out;

  // Another well-formed title id, in either case, from the profile and from the environment.
  const std::string other = own_title == "0004000000033500" ? "0004000000033600" : "0004000000033500";
  std::string other_lower = other;
  for (char& c : other_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::function<void()> arrange, undo;
  };
  // The lambdas hold references to the locals above, which outlive the loop that calls them.
  // profile_with replaces the value of --title-id where the profile has the flag and appends the
  // pair where it has not, so the first case works with either profile.
  const std::vector<Case> cases = {
      {"the profile's title id", [&] { put_file(profile, profile_with(installed_profile, "--title-id", other)); },
       [&] { put_file(profile, installed_profile); }},
      {"the environment's title id", [&] { env.set("DIR3O_AZAHAR_TITLE_ID", other); },
       [&] { env.unset("DIR3O_AZAHAR_TITLE_ID"); }},
      {"the environment's title id in lower case", [&] { env.set("DIR3O_AZAHAR_TITLE_ID", other_lower); },
       [&] { env.unset("DIR3O_AZAHAR_TITLE_ID"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The inventory is asked again after arrange(), because the path it reports follows the title
    // that is now named.
    const fs::path theirs = os::path_from_utf8(inventory_path(package, "texture_load"));
    // If both paths were the same, the next line would write into the activated title's own folder
    // and the case would prove nothing, hence the assertion.
    ASSERT_NE(u8(theirs), u8(own));
    put_file(theirs / "tex1_other.png", "another title's pack");
    const auto before = files_below(theirs);
    const auto own_before = files_below(own);

    const auto plan = run_cli_document({"backup", "--plan", "--package-root", package, "--include", "texture_load"});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_FALSE(by_name(plan.doc, "units").contains("texture_load")) << plan.out;
    // Indexing the temporary map gives an empty object where the entry is missing. Its reason then
    // reads as empty, the id is not found in it, and the expectation fails without a crash.
    EXPECT_NE(member_text(by_name(plan.doc, "excluded")["texture_load"], "reason").find(other), std::string::npos)
        << plan.out;

    const fs::path again = out / "again.zip";
    // The cases share this file name. Removing the last archive makes sure that the members read
    // below come from this run; where there is none yet, remove does nothing.
    fs::remove(again);
    const auto backed = run_cli_document({"backup", u8(again), "--package-root", package, "--include", "texture_load"});
    EXPECT_EQ(backed.status, 0) << backed.out << backed.err;
    for (const std::string& name : zip_members(again)) EXPECT_FALSE(name.starts_with("files/texture_load/")) << name;
    EXPECT_NE(member_text(by_name(backed.doc, "left_out")["texture_load"], "reason").find(other), std::string::npos)
        << backed.out;

    // Restores once without a selection and once asking for the textures by name, since an
    // explicit request must not get round the title check either.
    for (const std::vector<std::string>& only : {std::vector<std::string>{}, {"--only", "texture_load"}}) {
      std::vector<std::string> args = {"restore", u8(full), "--package-root", package};
      args.insert(args.end(), only.begin(), only.end());
      const auto restored = run_cli_document(args);
      // With the textures passed over there may be nothing left to restore, which the program
      // reports as an error. Success and exactly this message are accepted; another failure is
      // not.
      EXPECT_TRUE(restored.status == 0 ||
                  member_text(restored.doc, "error") == "Nothing in this backup can be restored here")
          << restored.out << restored.err;
      // The comparison covers bytes and file identity, so a pack that was replaced by an equal
      // copy would be noticed too.
      EXPECT_EQ(files_below(theirs), before);
      EXPECT_EQ(files_below(own), own_before);
    }
    // The folder goes before the next case, which names the same id again and takes its own
    // snapshot of what it finds.
    kelvo_test::remove_all(theirs);
    c.undo();
  }

  // With the activated title named again, the backup's pack goes back into its own place.
  fs::remove(own / "tex1_own.png");
  // The pack was deleted just above, so the text read back can only have come from the archive.
  const auto restored = run_cli_document({"restore", u8(full), "--package-root", package, "--only", "texture_load"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(kelvo_test::read_file(own / "tex1_own.png"), "the activated title's pack");
}

// Each case makes the save folder one that the backup must not take, checks plan and result, and
// puts the folder back. The backup as a whole still has to succeed.
TEST_F(BackupLeftOut, SavesTheBackupCannotReadAreNamedWithTheirReason) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const std::string package = package_text();
  const fs::path profile = os::path_from_utf8(inventory_path(package, "launch_profile"));
  const std::string installed_profile = kelvo_test::read_file(profile);
  const fs::path saves = os::path_from_utf8(inventory_path(package, "save_data"));
  // With a real save in place, a missing save_data unit cannot be put down to an empty folder.
  put_file(saves / "slot" / "a.sav", "the user's saves");

  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // empty, or why it cannot be made here
    std::function<void()> undo;
  };
  std::vector<Case> cases = {
      {"the profile's save route changed",
       [&] {
         // The other folder exists and holds a save, so it is left out for not being the
         // installation's own and not for being absent.
         put_file(out / "elsewhere" / "b.sav", "saves somewhere else");
         put_file(profile, profile_with(installed_profile, "--save-data", u8(out / "elsewhere")));
         return std::string();
       },
       [&] { put_file(profile, installed_profile); }},
      {"the save folder a file",
       [&] {
         // The saves are moved aside, not deleted, so that undo can return them. A rename needs
         // both places on one file system and throws otherwise.
         fs::rename(saves, out / "kept-saves");
         put_file(saves, "not a folder");
         return std::string();
       },
       [&] {
         // The file has to go first, because a folder cannot be renamed onto a file.
         fs::remove(saves);
         fs::rename(out / "kept-saves", saves);
       }},
  };
  // The closure copies the entry, as the loop's reference does not outlast the loop while the
  // cases run later. The count of cases so far keeps the link targets apart: two cases stand
  // before the first, so it uses odd-2 and the next odd-3.
  for (const kelvo_test::EndlessFile& endless : kelvo_test::endless_files())
    cases.push_back({std::string("the save folder a link to ") + endless.name,
                     [&, endless, odd = out / ("odd-" + std::to_string(cases.size()))] {
                       // A text from make() says why this kind of file cannot be had here. At that
                       // point the saves have not been moved yet.
                       if (std::string why = endless.make(odd); !why.empty()) return why;
                       fs::rename(saves, out / "kept-saves");
                       // A link that cannot be made is also a reason to skip, but by now the saves
                       // are already aside.
                       return kelvo_test::make_symlink(odd, saves);
                     },
                     [&] {
                       // Undo has to cope with an arrange() that stopped at either point, so it
                       // removes only a link and moves the saves back only if they were moved.
                       if (fs::is_symlink(saves)) fs::remove(saves);
                       if (fs::exists(out / "kept-saves")) fs::rename(out / "kept-saves", saves);
                     }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that cannot be made here is skipped, but still undone, because it may have stopped
    // after moving the saves.
    if (const std::string why = c.arrange(); !why.empty()) {
      c.undo();
      continue;
    }
    const auto plan = run_cli_document({"backup", "--plan", "--package-root", package});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_FALSE(by_name(plan.doc, "units").contains("save_data")) << plan.out;
    EXPECT_NE(member_text(by_name(plan.doc, "excluded")["save_data"], "reason"), "") << plan.out;

    const fs::path zip = out / "b.zip";
    fs::remove(zip);
    // No --include is given, so the saves are passed over within an ordinary backup, which still
    // ends with status 0. For the links, the run ending at all shows that their endless target was
    // not read to its end.
    const auto backed = run_cli_document({"backup", u8(zip), "--package-root", package});
    EXPECT_EQ(backed.status, 0) << backed.out << backed.err;
    const JsonObject left = by_name(backed.doc, "left_out")["save_data"];
    EXPECT_NE(member_text(left, "reason"), "") << backed.out;
    EXPECT_NE(member_text(left, "path"), "") << backed.out;
    for (const std::string& name : zip_members(zip)) EXPECT_FALSE(name.starts_with("files/save_data/")) << name;
    c.undo();
  }

  // The sound installation leaves nothing out.
  const auto plan = run_cli_document({"backup", "--plan", "--package-root", package});
  // Also shows that the undo steps brought the installation back, since the same plan now lists
  // save_data as a unit.
  EXPECT_TRUE(by_name(plan.doc, "units").contains("save_data")) << plan.out;
  // Entries may still stand under "excluded" here, but none with a reason; the cases above gave
  // one where the saves could not be taken.
  for (const auto& [name, item] : by_name(plan.doc, "excluded")) EXPECT_FALSE(item.contains("reason")) << name;
}

}  // namespace backup_left_out_test
