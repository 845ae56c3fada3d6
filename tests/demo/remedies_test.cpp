// The installed demo damaged where the tool keeps what it made, as a user's disk may damage it:
// status names a state and a remedy, the remedy it names answers success only when status is
// then "ready", and where only the user can act (a clean copy of the package) status says so
// and that works. Nothing outside the installation changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace remedies_test {
namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::ProgramRun;

constexpr std::chrono::milliseconds kHangGuard{120000};

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

JsonObject object_of(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::load_object(text);
  return parsed ? std::move(*parsed) : JsonObject();
}

std::string text_at(const JsonObject& o, std::initializer_list<std::string_view> keys) {
  const JsonObject* at = &o;
  const JsonValue* v = nullptr;
  for (std::string_view key : keys) {
    v = at ? at->find(key) : nullptr;
    at = v ? v->as_object() : nullptr;
  }
  return v && v->as_string() ? *v->as_string() : std::string("<missing>");
}

std::string describe(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\nout: " + run.out + "\nerr: " + run.err;
}

// One installed demo for the suite; every case works on a fresh copy of it at one path, since
// the launch profile names the installation's folders.
class RemedyTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new kelvo_test::kill_points::ScratchDir();
    const fs::path made = scratch_->path() / "made";
    const ProgramRun demo = kelvo_test::run_program(
        kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_MAKE_DEMO_NAME),
        {utf8(work() / "demo")});
    if (demo.status != 0) {
      failure_ = new std::string("make-demo: " + describe(demo));
      return;
    }
    fs::copy(package(), extracted(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const ProgramRun installed = run({"install", "--rom", utf8(work() / "demo" / "game.3ds")});
    const ProgramRun backed_up = run({"backup", utf8(scratch_->path() / "backup.zip")});
    if (installed.status != 0 || backed_up.status != 0) {
      failure_ = new std::string("install: " + describe(installed) + "\nbackup: " + describe(backed_up));
      return;
    }
    fs::copy(work(), made, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  static void TearDownTestSuite() {
    delete failure_;
    failure_ = nullptr;
    if (scratch_) give_rights(scratch_->path());
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (failure_) GTEST_FAIL() << *failure_;
  }

  static fs::path work() { return scratch_->path() / "work"; }
  static fs::path data() { return work() / "demo" / "data"; }
  static fs::path package() { return work() / "demo" / "package"; }
  static fs::path outside() { return scratch_->path() / "outside"; }
  static fs::path backup() { return scratch_->path() / "backup.zip"; }
  // The package as the user extracted it, before the install placed anything in it.
  static fs::path extracted() { return scratch_->path() / "extracted"; }

  // What the user does when told to unpack a clean copy: every file of the package as
  // extracted is written at its name again, the rest of the folder kept.
  static void extract_package_again() {
    for (auto it = fs::recursive_directory_iterator(extracted()); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path target = package() / it->path().lexically_relative(extracted());
      if (it->is_directory()) {
        fs::create_directories(target);
        continue;
      }
      // Written anew, whatever stands there (a link is removed as itself).
      kelvo_test::remove_all(target);
      fs::copy_file(it->path(), target);
    }
  }

  static ProgramRun run(std::vector<std::string> args) {
    for (const std::string& a : {std::string("--package-root"), utf8(package()), std::string("--data-root"), utf8(data())})
      args.push_back(a);
    return kelvo_test::run_program(
        kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tests/" + KELVO_DEMO_CLI_NAME), args, "", kHangGuard);
  }

  // The installed demo as it was made, and the sentinel tree outside.
  static void fresh() {
    give_rights(work());
    kelvo_test::remove_all(work());
    fs::copy(scratch_->path() / "made", work(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    kelvo_test::remove_all(outside());
    fs::create_directories(outside());
    kelvo_test::write_file(outside() / "file.json", "{\"format\": \"the user's own\"}");
  }

  static JsonObject status() {
    const ProgramRun answered = run({"status"});
    EXPECT_FALSE(answered.timed_out) << "status still running after " << kHangGuard.count() << " ms";
    return object_of(answered.out);
  }

  // The only file that matches a pattern whose "*" stands for one name (lock files passed over).
  static fs::path one(const std::string& pattern) {
    fs::path at = work() / "demo";
    for (const auto& part : fs::path(pattern)) {
      const std::string name = part.string();
      if (name.find('*') == std::string::npos) {
        at /= part;
        continue;
      }
      const std::string suffix = name.substr(name.find('*') + 1);
      for (const auto& entry : fs::directory_iterator(at)) {
        const std::string found = utf8(entry.path().filename());
        if (found.ends_with(suffix) && !found.ends_with(".lock") && !found.starts_with(".")) {
          at = entry.path();
          break;
        }
      }
    }
    return at;
  }

  static void give_rights(const fs::path& root) {
#ifndef _WIN32
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    for (const auto& entry : fs::directory_iterator(root, ec)) give_rights(entry.path());
#else
    (void)root;
#endif
  }

 private:
  static inline kelvo_test::kill_points::ScratchDir* scratch_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

// What stands at a name instead of what the tool made there.
enum class Harm { Fifo, Folder, LinkToDevice, LinkOutside, DanglingLink, Cut, Emptied, Removed, NotAJournal };

const char* harm_name(Harm h) {
  switch (h) {
    case Harm::Fifo: return "a FIFO";
    case Harm::Folder: return "a folder";
    case Harm::LinkToDevice: return "a link to /dev/zero";
    case Harm::LinkOutside: return "a link to a file outside";
    case Harm::DanglingLink: return "a dangling link";
    case Harm::Cut: return "cut to half";
    case Harm::Emptied: return "emptied";
    case Harm::Removed: return "removed";
    case Harm::NotAJournal: return "another document";
  }
  return "?";
}

// Empty when made, else why this system cannot make it.
std::string harm(Harm h, const fs::path& at, const fs::path& outside_file) {
  std::error_code ec;
  const auto replace = [&] { kelvo_test::remove_all(at, ec); };
  switch (h) {
    case Harm::Fifo: replace(); return kelvo_test::make_fifo(at);
    case Harm::Folder:
      replace();
      fs::create_directories(at / "inside");
      return {};
    case Harm::LinkToDevice:
#ifdef _WIN32
      return "no /dev/zero on Windows";
#else
      replace();
      return kelvo_test::make_symlink("/dev/zero", at);
#endif
    case Harm::LinkOutside: replace(); return kelvo_test::make_symlink(outside_file, at);
    case Harm::DanglingLink: replace(); return kelvo_test::make_symlink(outside_file.parent_path() / "missing", at);
    case Harm::Cut: {
      const std::string bytes = kelvo_test::read_file(at);
      kelvo_test::write_file(at, bytes.substr(0, bytes.size() / 2));
      return {};
    }
    case Harm::Emptied: kelvo_test::write_file(at, ""); return {};
    case Harm::Removed: replace(); return {};
    case Harm::NotAJournal: kelvo_test::write_file(at, "{\"format\": \"something else\"}"); return {};
  }
  return "?";
}

// The tool's own records and outputs, each damaged in the ways a disk or a user's action gives:
// status names the repair, the repair answers "repaired", and status is then "ready". The title
// plugin linked elsewhere was once answered "repaired" and "ready" while status stayed at
// "receipt_mismatch"; the active title's record was named with a restore of the settings, which
// cannot mend it; a folder, FIFO or device link at the launch profile or the active title's
// record refused every repair and install; a damaged activation journal refused them for ever.
// The names the activation gives the title plugin and the runtime on this system.
#ifdef _WIN32
constexpr const char* kTitlePlugin = "ostrelin_title_aot.dll";
constexpr const char* kRuntime = "Morrowgleam.exe";
#else
constexpr const char* kTitlePlugin = "ostrelin_title_aot.so";
constexpr const char* kRuntime = "Morrowgleam";
#endif

TEST_F(RemedyTable, DamagedOwnRecordsAreNamedWithTheRepairAndTheRepairEndsReady) {
  const std::vector<Harm> harms = {Harm::Fifo,         Harm::Folder, Harm::LinkToDevice, Harm::LinkOutside,
                                   Harm::DanglingLink, Harm::Cut,    Harm::Emptied,      Harm::NotAJournal};
  struct Name {
    std::string pattern;
    std::vector<Harm> spared;  // what is no damage to this name, or not this table's
  };
  const std::vector<Name> names = {
      {"data/active-title.json", {Harm::NotAJournal}},
      {"package/data/Morrowgleam.launch.json", {Harm::NotAJournal}},
      // A binary: cut or emptied it is the receipt's check of the title plugin, as before.
      {std::string("package/private-plugins/*/") + kTitlePlugin, {Harm::Cut, Harm::Emptied, Harm::NotAJournal}},
      // A journal planted where an activation keeps it, as a stopped one leaves it.
      {"package/data/.kelvo-activation/journal.json", {}},
  };
  const auto applies = [](const Name& name, Harm h) {
    return std::find(name.spared.begin(), name.spared.end(), h) == name.spared.end();
  };
  // Made where the name is, or why not: a planted journal is written first.
  const auto damage = [&](const Name& name, Harm h) -> std::pair<fs::path, std::string> {
    const fs::path at = one(name.pattern);
    if (name.pattern.ends_with("journal.json")) {
      fs::create_directories(at.parent_path());
      kelvo_test::write_file(at, "{\"entries\": [], \"format\": \"ostrelin_activation_v1\"}");
    }
    return {at, harm(h, at, outside() / "file.json")};
  };
  std::string skipped;
  // Each name alone: status names it with the repair.
  for (const Harm h : harms) {
    for (const Name& name : names) {
      if (!applies(name, h)) continue;
      SCOPED_TRACE(name.pattern + ", " + harm_name(h));
      fresh();
      if (const std::string why = damage(name, h).second; !why.empty()) {
        skipped += "\n" + name.pattern + ", " + harm_name(h) + ": " + why;
        continue;
      }
      const JsonObject named = status();
      EXPECT_EQ(text_at(named, {"status"}), "repair_needed") << kelvo_base::legacy_json::dumps(named, {});
      EXPECT_EQ(text_at(named, {"explanation", "primary_action"}), "check_installation")
          << kelvo_base::legacy_json::dumps(named, {});
    }
  }
  // Every name of a kind of damage at once: one repair (and for the title plugin, whose repair
  // and install once answered success over it, the install too) mends them all and ends
  // "ready", each name holding a file of the tool's own again and nothing outside changed.
  for (const Harm h : harms) {
    for (const bool by_install : {false, true}) {
      if (by_install && !applies(names[2], h)) continue;
      SCOPED_TRACE(std::string(harm_name(h)) + (by_install ? ", mended by the install" : ", mended by the repair"));
      fresh();
      const std::string outside_before = kelvo_test::kill_points::tree_sha256(outside());
      std::vector<std::pair<fs::path, bool>> damaged;  // the name, and whether it is a journal
      for (const Name& name : names) {
        if (!applies(name, h) || (by_install && &name != &names[2])) continue;
        auto [at, why] = damage(name, h);
        if (why.empty()) damaged.emplace_back(at, name.pattern.ends_with("journal.json"));
      }
      if (damaged.empty()) continue;
      const ProgramRun mended =
          by_install ? run({"install", "--rom", utf8(work() / "demo" / "game.3ds")}) : run({"repair"});
      ASSERT_FALSE(mended.timed_out);
      EXPECT_EQ(mended.status, 0) << describe(mended);
      const JsonObject after = status();
      EXPECT_EQ(text_at(after, {"status"}), "ready") << kelvo_base::legacy_json::dumps(after, {});
      EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside()), outside_before) << "something outside changed";
      for (const auto& [at, journal] : damaged) {
        if (!journal) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << utf8(at);
          continue;
        }
        // Nothing of a damaged journal is acted on or deleted: it waits in a folder of its own.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(at.parent_path()))
          kept = kept || utf8(entry.path().filename()).starts_with("damaged-journal-");
        EXPECT_TRUE(kept);
      }
    }
  }
  if (!skipped.empty()) std::cout << "[ SKIPPED  ] cases this system cannot make:" << skipped << "\n";
}

// The journal of a restore that completed, damaged: nothing of it can be trusted, and it once
// made status answer "interrupted_restore" and the recovery, the repair and the install refuse
// for ever. It blocks nothing now, nothing is settled or deleted on its word (the restore's
// folder with its snapshot stays), and the recovery answers.
TEST_F(RemedyTable, ADamagedJournalOfACompletedRestoreBlocksNothingAndIsKept) {
  // (A link to a device there is no journal to the restore either, as before: never opened.)
  for (const Harm h : {Harm::Cut, Harm::Emptied, Harm::LinkOutside, Harm::Folder}) {
    SCOPED_TRACE(harm_name(h));
    fresh();
    const ProgramRun restored = run({"restore", utf8(backup())});
    ASSERT_EQ(restored.status, 0) << describe(restored);
    const fs::path journal = one("data/backups/restore-*/journal.json");
    ASSERT_TRUE(fs::is_regular_file(journal)) << utf8(journal);
    const std::string outside_before = kelvo_test::kill_points::tree_sha256(outside());
    if (const std::string why = harm(h, journal, outside() / "file.json"); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << harm_name(h) << ": " << why << "\n";
      continue;
    }
    const auto folder_before = kelvo_test::kill_points::tree(journal.parent_path());
    EXPECT_EQ(text_at(status(), {"status"}), "ready");
    const ProgramRun recovered = run({"restore", "--recover"});
    EXPECT_EQ(recovered.status, 0) << describe(recovered);
    const ProgramRun repaired = run({"repair"});
    EXPECT_EQ(repaired.status, 0) << describe(repaired);
    EXPECT_EQ(text_at(status(), {"status"}), "ready");
    EXPECT_EQ(kelvo_test::kill_points::tree(journal.parent_path()), folder_before);
    EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside()), outside_before);
  }
}

// The package's runtime damaged or gone: only a clean copy of the package puts it back, and
// status says exactly that, never "ready" and never a repair that cannot work; with the
// package's file back the installation is ready again.
TEST_F(RemedyTable, ADamagedOrMissingRuntimeAsksForACleanPackageAndThatWorks) {
  for (const Harm h : {Harm::Fifo, Harm::Folder, Harm::LinkToDevice, Harm::Removed}) {
    SCOPED_TRACE(harm_name(h));
    fresh();
    const fs::path runtime = one(std::string("package/") + kRuntime);
    const fs::path clean = outside() / kRuntime;
    fs::copy_file(runtime, clean);
    if (const std::string why = harm(h, runtime, outside() / "file.json"); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << harm_name(h) << ": " << why << "\n";
      continue;
    }
    const JsonObject before = status();
    EXPECT_NE(text_at(before, {"status"}), "ready");
    EXPECT_EQ(before.find("can_play") ? *before.find("can_play") : JsonValue(), JsonValue(false));
    EXPECT_NE(text_at(before, {"details"}).find("Unpack a clean copy of the package"), std::string::npos)
        << kelvo_base::legacy_json::dumps(before, {});
    // What a clean copy of the package holds, put back by the user.
    kelvo_test::remove_all(runtime);
    fs::copy_file(clean, runtime);
    fs::permissions(runtime, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(text_at(status(), {"status"}), "ready");
  }
}

// The runtime the install placed in the package, damaged in every way: the package no longer
// holds the file it came from, so status asks for the package extracted again, and never
// answers "ready" while the placed runtime is not a file of its own. Extracting the package
// brings back only the file the runtime came from, never the placed name; status then names
// the repair, and the repair (or the install) places the runtime again. It once answered
// "ready" with a folder, FIFO or device link at the runtime's name, and named for ever a
// repair that could not work where the runtime was gone.
TEST_F(RemedyTable, TheRuntimeIsPlacedAgainOnceThePackageIsExtractedAgain) {
  const auto digest = [](const fs::path& p) { return kelvo_base::hashing::sha256_hex(kelvo_test::read_file(p)); };
  fresh();
#ifdef _WIN32
  const fs::path runtime = package() / "Morrowgleam.exe";
#else
  const fs::path runtime = package() / "Morrowgleam";
#endif
  const std::string runtime_digest = digest(runtime);
  for (const Harm h : {Harm::Fifo, Harm::Folder, Harm::LinkToDevice, Harm::LinkOutside, Harm::DanglingLink, Harm::Cut,
                       Harm::Emptied, Harm::Removed}) {
    for (const bool by_install : {false, true}) {
      SCOPED_TRACE(std::string(harm_name(h)) + (by_install ? ", placed by the install" : ", placed by the repair"));
      fresh();
      ASSERT_EQ(digest(runtime), runtime_digest);
      if (const std::string why = harm(h, runtime, outside() / "file.json"); !why.empty()) {
        std::cout << "[ SKIPPED  ] " << harm_name(h) << ": " << why << "\n";
        continue;
      }
      const std::string outside_before = kelvo_test::kill_points::tree_sha256(outside());
      const JsonObject damaged = status();
      EXPECT_EQ(text_at(damaged, {"status"}), "incompatible") << kelvo_base::legacy_json::dumps(damaged, {});
      EXPECT_EQ(text_at(damaged, {"explanation", "primary_action"}), "choose_compatible_package");

      extract_package_again();
      const JsonObject extracted_again = status();
      EXPECT_EQ(text_at(extracted_again, {"status"}), "repair_needed")
          << kelvo_base::legacy_json::dumps(extracted_again, {});
      EXPECT_EQ(text_at(extracted_again, {"explanation", "primary_action"}), "check_installation");

      const ProgramRun placed =
          by_install ? run({"install", "--rom", utf8(work() / "demo" / "game.3ds")}) : run({"repair"});
      ASSERT_FALSE(placed.timed_out);
      EXPECT_EQ(placed.status, 0) << describe(placed);
      EXPECT_EQ(text_at(status(), {"status"}), "ready");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runtime)));
      EXPECT_EQ(digest(runtime), runtime_digest);
      EXPECT_NE(fs::status(runtime).permissions() & fs::perms::owner_exec, fs::perms::none);
      EXPECT_EQ(kelvo_test::kill_points::tree_sha256(outside()), outside_before) << "something outside changed";
    }
  }
}

#ifndef _WIN32
// Every entry the tool made for the installation, found by walking the installed tree (the data
// root's files and folders but the game's saves, the package's state folder, title plugins and
// runtime), at mode 000: it once made every command fail "Permission denied" for ever. Status
// names the entry with the repair, the repair gives the owner's rights back and ends "ready".
// The mode bits alone decide, so this holds for a test run as root too.
TEST_F(RemedyTable, EveryOwnEntryAtMode000IsNamedByStatusAndGivenItsRightsBackByTheRepair) {
  fresh();
  std::vector<fs::path> entries;
  const auto walk = [&](const fs::path& root, const std::function<bool(const fs::path&)>& leave_out) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (leave_out(it->path())) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_symlink()) entries.push_back(it->path());
    }
  };
  walk(data(), [&](const fs::path& p) {
    const fs::path inside = p.lexically_relative(data());
    const std::string first = utf8(*inside.begin());
    // The game's saves and the log are the user's and the game's; lock files of a cache carry
    // no content.
    return first == "savedata" || first == "logs" || first == "backups" || utf8(p.filename()).ends_with(".lock");
  });
  entries.push_back(package() / "private-plugins");
  walk(package() / "private-plugins", [](const fs::path&) { return false; });
  for (const char* name : {"data/Morrowgleam.launch.json", "data/.kelvo-activation", "data/.kelvo-activation.lock",
                           "Morrowgleam"})
    entries.push_back(package() / name);
  ASSERT_GE(entries.size(), 20u);
  // Each alone: status names it with the repair.
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(utf8(entry));
    struct stat before {};
    ASSERT_EQ(::lstat(entry.c_str(), &before), 0);
    ASSERT_EQ(::chmod(entry.c_str(), 0), 0);
    const JsonObject named = status();
    EXPECT_EQ(text_at(named, {"status"}), "repair_needed") << kelvo_base::legacy_json::dumps(named, {});
    EXPECT_TRUE(text_at(named, {"details"}).starts_with(utf8(entry))) << text_at(named, {"details"});
    EXPECT_EQ(text_at(named, {"explanation", "primary_action"}), "check_installation");
    ASSERT_EQ(::chmod(entry.c_str(), before.st_mode & 07777), 0);
  }
  // All at once: one repair gives every one its owner's rights back and ends "ready".
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) ASSERT_EQ(::chmod(it->c_str(), 0), 0);
  const ProgramRun repaired = run({"repair"});
  EXPECT_EQ(repaired.status, 0) << describe(repaired);
  EXPECT_EQ(text_at(status(), {"status"}), "ready");
  for (const fs::path& entry : entries) {
    struct stat after {};
    if (::lstat(entry.c_str(), &after) != 0) continue;  // the repair may write a file anew
    const mode_t needed = S_ISDIR(after.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    EXPECT_EQ(after.st_mode & needed, needed) << utf8(entry);
  }
}
#endif

}  // namespace
}  // namespace remedies_test
