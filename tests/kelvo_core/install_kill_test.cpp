// Crash tests of a whole install: the install runs in a child program, with the package's own
// runtime, and is stopped at its stages and around its activation. Once stopped, the
// installation left behind must never be taken for a playable one before the commit; the next
// install must end in a playable installation; and nothing outside the data root and the
// package may have changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "stage_services.hpp"
#include "support/child_process.hpp"
#include "support/installable_package.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace install_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
using kelvo_base::os::path_to_utf8;

// Everything below `root` but the data root and the package: the game image and its
// extracted folder, the copy of the package as shipped, and the home folders the child was
// given. A file up to 1 MiB stands for its bytes, so that any change to it is seen. A larger
// one (the image, the extracted RomFS, the runtime program in the shipped copy) is one the
// install is only given to read, and reading those bytes before and after every run was most
// of the matrix's cost: it stands for its identity (volume and file number), size and time of
// last change. Written in place it gets a new time (it was written long before the runs);
// replaced, a new identity; cut or grown, a new size.
std::map<std::string, std::string> outside(const fs::path& root) {
  constexpr std::uintmax_t kCompareBytesUpTo = 1u << 20;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = path_to_utf8(it->path().lexically_relative(root));
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name == "data" || name == "package") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code kind;
    if (it->is_directory(kind)) {
      out[name] = "<folder>";
      continue;
    }
    const std::uintmax_t size = it->file_size(kind);
    if (kind || size <= kCompareBytesUpTo) {
      out[name] = kelvo_test::read_file(it->path());
      continue;
    }
    const auto id = kelvo_base::os::identity_nofollow(it->path());
    EXPECT_TRUE(id.has_value()) << name;
    const std::string file = id ? std::to_string(id->volume) + ":" + std::to_string(id->index) : "?";
    const auto changed = fs::last_write_time(it->path(), kind).time_since_epoch().count();
    out[name] = "<" + std::to_string(size) + " bytes, file " + file + ", changed " + std::to_string(changed) + ">";
  }
  return out;
}

kelvo_core::state::InstallationState inspect(const kelvo_test::InstallableSetup& s) {
  kelvo_core::repair::RepairRequest request;
  request.package_root = s.package.root;
  request.data_root = s.data;
  return kelvo_core::state::inspect(request);
}

std::size_t index_of(const std::vector<std::string>& points, const std::string& name) {
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), name) - points.begin());
}

// The install changes the package (it puts the runtime in place and publishes the plugin
// there): every run starts from a copy of the package as it came, and with no data root. Keeps
// that copy and returns the step that puts the setup back.
std::function<void()> reset_to_shipped(const kelvo_test::InstallableSetup& s) {
  const fs::path pristine = s.dir / "package-as-shipped";
  fs::copy(s.package.root, pristine, fs::copy_options::recursive);
  return [&s, pristine] {
    std::error_code ec;
    kelvo_test::remove_all(s.data, ec);
    kelvo_test::remove_all(s.package.root, ec);
    fs::copy(pristine, s.package.root, fs::copy_options::recursive);
  };
}

// The next install, with the runtime stood in for in this process (its answers are the fake
// runtime's).
kelvo_base::Status next_install(const kelvo_test::InstallableSetup& s) {
  kelvo_core::install::InstallRequest next{kelvo_core::install::InstallSource::from_path(s.dumps / "game.3ds"),
                                           s.package.root, s.data, kelvo_core::install::InstallTarget::desktop(),
                                           std::nullopt};
  const core_test::StageServices services;
  KELVO_TRY(kelvo_core::install::install_private_title_with(std::move(next), kelvo_core::publish::HudLayout::Keep,
                                                            services, {}, kelvo_base::CancelToken()));
  return {};
}

// The ways an installation that a stopped install left is brought back into use, taken in
// turn from one stop to the next; each must end in a playable installation.
struct SettleWay {
  const char* name;
  kelvo_base::Status (*settle)(const kelvo_test::InstallableSetup&);
};
inline const std::vector<SettleWay> kSettleWays = {{"the next install", &next_install}};

// The stages the child is stopped at: before extraction, before and after preparation, inside
// the activation stage's asset steps, and once the install is done. (The first stage changes
// nothing, and the one between extraction and preparation nothing that these do not cover.)
inline const std::set<std::string> kInstallStages = {"stage.extract", "stage.prepare", "stage.activate",
                                                     "stage.interior-sun", "stage.ready"};

// Where the child is stopped: at those stages, at the activation's journal, the end of its
// body and its commit, and at a write in the middle of the body (the module, the plugin and
// the title state are written by then, the active title not yet). Asked in the order of the
// points. Under Wine, where every start costs many times what it does natively, only around
// the activation and before preparation.
class StopChooser {
 public:
  bool operator()(std::size_t, const std::string& name) {
    if (name == "activation.journal-written") in_body_ = true;
    if (name == "activation.body-done") in_body_ = false;
    const bool activation = name == "activation.journal-written" || name == "activation.body-done" ||
                            name == "activation.journal-removed" || name == "stage.prepare";
    if (kelvo_test::running_under_wine()) return activation;
    if (in_body_ && name == "renamed-before-folder-flush" && ++body_writes_ == 4) return true;
    return activation || kInstallStages.contains(name);
  }

 private:
  bool in_body_ = false;
  std::size_t body_writes_ = 0;
};

}  // namespace install_kill_test

using namespace install_kill_test;

TEST(InstallCrash, EveryStopEndsPlayableAfterTheNextInstallAndTouchesNothingElse) {
  kelvo_test::InstallableSetup s;
  // The child's home folders are the test's, so that anything it would write for the user
  // shows up below the test's folder.
  const fs::path home = s.dir / "home";
  kelvo_test::ScopedEnv env;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "APPDATA",
                           "LOCALAPPDATA", "USERPROFILE", "OSTRELIN_RENDERER_CACHE_DIR"}) {
    const fs::path folder = home / name;
    fs::create_directories(folder);
    env.set(name, path_to_utf8(folder));
  }
  const auto prepare = reset_to_shipped(s);
  const auto outside_before = outside(s.dir.path());

  const std::vector<std::string> args = {"install", path_to_utf8(s.dumps / "game.3ds"), path_to_utf8(s.package.root),
                                         path_to_utf8(s.data)};
  std::size_t playable_stops = 0;
  std::size_t settled = 0;
  const kp::Matrix matrix = kp::run_matrix_at(
      kelvo_test::fake_program("crash_scenario"), args, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        EXPECT_EQ(outside(s.dir.path()), outside_before);
        // Stopped before its commit, the install has made nothing playable; from the commit on
        // the title may be played.
        const auto stopped = inspect(s);
        const bool committed = index_of(points, "activation.journal-removed") <= i;
        if (!committed) {
          EXPECT_FALSE(stopped.can_play()) << stopped.status();
        }
        // Inside the transaction, the interrupted activation is what the inspection reports.
        if (index_of(points, "activation.journal-written") <= i && i < index_of(points, "activation.journal-removed")) {
          EXPECT_EQ(stopped.status(), "repair_needed");
        }
        if (stopped.can_play()) ++playable_stops;

        // Brought back into use by each way in turn.
        const SettleWay& way = kSettleWays[settled++ % kSettleWays.size()];
        SCOPED_TRACE(way.name);
        const kelvo_base::Status done = way.settle(s);
        ASSERT_TRUE(done) << done.error().message;
        const auto after = inspect(s);
        EXPECT_TRUE(after.can_play()) << after.status();
        EXPECT_EQ(after.status(), "ready");
        EXPECT_EQ(outside(s.dir.path()), outside_before);
      },
      StopChooser());
  const auto reached = [&](const char* point) {
    return std::find(matrix.points.begin(), matrix.points.end(), point) != matrix.points.end();
  };
  for (const char* point : {"stage.preflight", "stage.extract", "stage.verify", "stage.prepare", "stage.activate",
                            "activation.journal-written", "activation.journal-removed", "stage.ready"})
    EXPECT_TRUE(reached(point)) << point;
  std::cout << "[ kill points ] whole install: " << matrix.points.size() << " points, stopped at " << matrix.stopped
            << ", " << matrix.runs << " child runs (" << playable_stops << " playable when stopped)\n";
}

namespace install_kill_test {

// The title preparation's staging folders and marks in every recipe folder of the titles.
std::vector<std::string> title_staging(const kelvo_test::InstallableSetup& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator recipes(s.data / "titles", ec), end; !ec && recipes != end; recipes.increment(ec)) {
    if (!recipes->is_directory() || path_to_utf8(recipes->path().filename()).starts_with(".")) continue;
    for (const auto& entry : fs::directory_iterator(recipes->path())) {
      const std::string name = path_to_utf8(entry.path().filename());
      if (name.starts_with(".") && name.find(".tmp") != std::string::npos) out.push_back(name);
    }
  }
  return out;
}

kelvo_base::Status repair(const kelvo_test::InstallableSetup& s) {
  kelvo_core::repair::RepairRequest request;
  request.package_root = s.package.root;
  request.data_root = s.data;
  const core_test::StageServices services;
  KELVO_TRY(kelvo_core::repair::repair_installation(request, services, {}, kelvo_base::CancelToken()));
  return {};
}

// Where a stopped install leaves its staging folder: after the extraction (the "verify"
// stage begins), inside the adaptation (the receipt written beside the adapted inputs), after
// the publication of the adapted inputs, and with the title folder's own staging written but
// not yet published.
class StagingStops {
 public:
  bool operator()(std::size_t, const std::string& name) {
    if (name == "stage.adapt") adapting_ = true;
    if (adapting_ && name == "renamed-before-folder-flush") {
      adapting_ = false;
      return true;
    }
    return name == "stage.verify" || name == "install.published" || name == "prepare.staged";
  }

 private:
  bool adapting_ = false;
};

}  // namespace install_kill_test

// Each stopped install leaves its staging folder and its mark; the next install, and the next
// repair, of the data root removes them, whether the repair can then reinstall from the kept
// (adapted) data or, stopped before the publication, has none to reinstall from. Both ways
// start from the same stopped tree: the child is stopped once at each point, and the tree it
// left (the package and the data root, which neither way tells from a copy by anything but
// names and bytes) is put back before each way.
TEST(InstallCrash, TheNextInstallOrRepairRemovesAStoppedInstallsStaging) {
  kelvo_test::InstallableSetup s{kelvo_test::InstallableSetup::SecondRegion{}};
  const auto prepare = reset_to_shipped(s);
  const std::vector<std::string> args = {"install", path_to_utf8(s.dumps / "game.3ds"), path_to_utf8(s.package.root),
                                         path_to_utf8(s.data)};
  struct Way {
    const char* name;
    kelvo_base::Status (*settle)(const kelvo_test::InstallableSetup&);
  };
  const std::vector<Way> ways = {Way{"install", &next_install}, Way{"repair", &repair}};
  std::vector<std::string> stopped_at;
  const kp::Matrix matrix = kp::run_matrix_at(
      kelvo_test::fake_program("crash_scenario"), args, prepare,
      [&](std::size_t i, const std::vector<std::string>& points) {
        stopped_at.push_back(points[i]);
        SCOPED_TRACE(points[i]);
        const kp::SavedFolders stopped({s.package.root, s.data}, s.dir / ("stopped-" + std::to_string(i)));
        for (const Way& way : ways) {
          SCOPED_TRACE(way.name);
          stopped.put_back();
          EXPECT_TRUE(s.staging_left()) << "the stop left no staging folder";
          if (points[i] == "prepare.staged") {
            EXPECT_EQ(title_staging(s).size(), 2u) << "no title staging was left";
          }
          const kelvo_base::Status done = way.settle(s);
          const bool published = index_of(points, "install.published") <= i;
          if (published || way.settle == &next_install) {
            EXPECT_TRUE(done) << done.error().message;
            EXPECT_EQ(inspect(s).status(), "ready");
          } else {
            // Nothing was kept yet to reinstall from.
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, "The game data kept from your ROM is missing");
          }
          EXPECT_FALSE(s.staging_left());
          EXPECT_EQ(title_staging(s), std::vector<std::string>{});
        }
      },
      StagingStops());
  EXPECT_EQ(stopped_at, (std::vector<std::string>{"stage.verify", "renamed-before-folder-flush", "install.published", "prepare.staged"}));
  std::cout << "[ kill points ] stopped install's staging, then install and repair: " << matrix.points.size()
            << " points, stopped at " << matrix.stopped << ", " << matrix.runs << " child runs\n";
}

namespace install_kill_test {

// The one folder of kept game data in the data root.
fs::path kept_folder(const kelvo_test::InstallableSetup& s) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(s.data / "sources")) {
    EXPECT_TRUE(found.empty()) << "two kept copies";
    found = entry.path();
  }
  return found;
}

}  // namespace install_kill_test

// An install given the image while the kept copy of its game data is damaged replaces that
// copy, moving it aside first. Stopped on either side of the replacement, it leaves the damaged
// copy's leftovers for the sweep and status naming the state; the next install ends "ready"
// with the kept copy intact, and nothing outside changes.
TEST(InstallCrash, AStopWhileReplacingDamagedKeptGameDataLosesNothingAndTheNextInstallEndsIt) {
  kelvo_test::InstallableSetup s;
  const auto reset = reset_to_shipped(s);
  std::string intact;
  // Every run starts from the same installation with the damaged copy: made once, then put back
  // from a copy kept outside the setup's folder (the install tells the copy from the original by
  // nothing but names and bytes).
  const kelvo_test::TempDir kept;
  std::optional<kp::SavedFolders> damaged_installation;
  const auto prepare = [&] {
    if (damaged_installation) {
      damaged_installation->put_back();
      return;
    }
    reset();
    const kelvo_base::Status installed = next_install(s);
    ASSERT_TRUE(installed) << installed.error().message;
    const fs::path romfs = kept_folder(s) / "romfs.bin";
    intact = kelvo_test::read_file(romfs);
    std::string damaged = intact;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    kelvo_test::write_file(romfs, damaged);
    damaged_installation.emplace(std::vector<fs::path>{s.package.root, s.data}, kept / "installation");
  };
  const std::vector<std::string> args = {"install", path_to_utf8(s.dumps / "game.3ds"), path_to_utf8(s.package.root),
                                         path_to_utf8(s.data)};
  std::vector<std::string> stopped_at;
  std::map<std::string, std::string> outside_before;
  const kp::Matrix matrix = kp::run_matrix_at(
      kelvo_test::fake_program("crash_scenario"), args,
      [&] {
        prepare();
        outside_before = outside(s.dir.path());
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        stopped_at.push_back(points[i]);
        SCOPED_TRACE(points[i]);
        EXPECT_EQ(outside(s.dir.path()), outside_before);
        // Moved aside, the damaged copy is gone from the kept data and the image is asked for;
        // replaced, the kept copy is the intact one again.
        const bool replaced = points[i] == "install.kept-replaced";
        EXPECT_EQ(inspect(s).status(), replaced ? "ready" : "needs_game_input");
        EXPECT_TRUE(s.staging_left());
        const kelvo_base::Status done = next_install(s);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(inspect(s).status(), "ready");
        EXPECT_EQ(kelvo_test::read_file(kept_folder(s) / "romfs.bin"), intact);
        EXPECT_FALSE(s.staging_left());
        EXPECT_EQ(outside(s.dir.path()), outside_before);
      },
      [](std::size_t, const std::string& name) {
        return name == "install.kept-aside" || name == "install.kept-replaced";
      });
  EXPECT_EQ(stopped_at, (std::vector<std::string>{"install.kept-aside", "install.kept-replaced"}));
  std::cout << "[ kill points ] replacing damaged kept game data: " << matrix.points.size() << " points, stopped at "
            << matrix.stopped << ", " << matrix.runs << " child runs\n";
}
