// Imports stopped while they copy or swap a texture pack in, as a killed process stops: what
// they left is removed (or, for a user's pack, put back) by the import's next run and by the
// sweep that every install and repair runs first, while the same kind of copy that another
// process is still making stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/installable_package.hpp"
#include "support/kill_points.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#include "sweeping_runs.hpp"

namespace leftovers_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
using kelvo_base::os::path_to_utf8;

const std::string kGame = "0004000000033500";
const std::string kTextureName = "tex1_64x64_1faf9b5b2adf6038_13.png";

// A texture of 64x64 pixels, as far as the import reads it.
std::string texture_bytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x40rest of the image", 32); }

// The names in `folder` that `is_temporary` accepts, marks included.
std::set<std::string> temporaries(const fs::path& folder, const std::function<bool(const std::string&)>& is_temporary) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (is_temporary(name)) out.insert(name);
  }
  return out;
}

struct StoppedStep {
  const char* name;
  std::vector<std::string> args;  // after the mode
  std::string point;              // where it copies
  fs::path folder;                // where its temporaries lie
  std::function<bool(const std::string&)> is_temporary;
  std::string live;               // a temporary of another run that is still copying
  std::function<kelvo_base::Status()> next_run;
};

}  // namespace leftovers_kill_test

using namespace leftovers_kill_test;

TEST(LeftoversCrash, AStoppedCopyGoesWithTheNextRunOrInstallOrRepairAndALiveOneStays) {
  kp::ScratchDir dir;
  const fs::path data = dir / "data";
  // One texture in the title's folder of a folder pack.
  const fs::path pack = dir / "pack";
  fs::create_directories(pack / kGame);
  {
    kelvo_test::write_file(pack / kGame / kTextureName, texture_bytes());
  }
  const std::string archive_bytes(4096, 'r');
  kelvo_test::write_file(dir / "chosen.rar", archive_bytes);
  const kelvo_mods::archive::ArchiveContract contract{"mod_archive", "mod.rar",
                                                      kelvo_base::hashing::sha256_hex(archive_bytes),
                                                      archive_bytes.size()};
  const kelvo_base::CancelToken cancel;
  kelvo_mods::catalog::RomFsMod chosen;  // the entry the archive is copied for
  chosen.archive_kind_ = "mod_archive";
  chosen.title_ = "Test mod";
  chosen.version_ = "1.0";

  const std::vector<StoppedStep> steps = {
      {"texture import",
       {"leftovers", path_to_utf8(data), "texture-import", path_to_utf8(pack)},
       "texture-import.copied",
       data / "textures" / "load",
       [](const std::string& name) { return name.starts_with(".import-"); },
       ".import-Live01",
       [&]() -> kelvo_base::Status {
         auto source = KELVO_TRY(kelvo_mods::user_textures::Source::open(pack, cancel));
         KELVO_TRY(kelvo_mods::user_textures::import(source, data / "textures" / "load" / kGame, kGame, false, cancel));
         return {};
       }},
      {"archive import",
       {"leftovers", path_to_utf8(data), "archive-import", path_to_utf8(dir / "chosen.rar"), contract.sha256,
        std::to_string(contract.bytes)},
       "archive.copied",
       data / "downloads",
       [](const std::string& name) { return name.starts_with(".") && name.find(".part") != std::string::npos; },
       ".Live01.part",
       [&]() -> kelvo_base::Status {
         KELVO_TRY(kelvo_mods::archive::import_archive(dir / "chosen.rar", data, chosen, contract, cancel));
         return {};
       }},
  };
  struct Way {
    const char* name;
    bool next_run;
  };
  for (const StoppedStep& step : steps) {
    for (const Way way : {Way{"the next run", true}, Way{"the sweep of install and repair", false}}) {
      SCOPED_TRACE(std::string(step.name) + ", then " + way.name);
      std::size_t stops = 0;
      const kp::Matrix matrix = kp::run_matrix_at(
          kelvo_test::fake_program("crash_scenario"), step.args,
          [&] {
            std::error_code ec;
            kelvo_test::remove_all(data, ec);
          },
          [&](std::size_t, const std::vector<std::string>&) {
            ++stops;
            const auto left = temporaries(step.folder, step.is_temporary);
            EXPECT_EQ(left.size(), 2u) << "the stop left no copy with its mark";
            // Another process is copying meanwhile: its copy and mark stay.
            auto live = kelvo_base::leftovers::OwnerMark::take(step.folder / step.live);
            ASSERT_TRUE(live.has_value() && live->has_value());
            kelvo_test::write_file(step.folder / step.live, "half copied");
            if (way.next_run) {
              const kelvo_base::Status done = step.next_run();
              EXPECT_TRUE(done) << done.error().message;
            } else {
              kelvo_core::install::remove_stopped_work(data);
            }
            EXPECT_EQ(temporaries(step.folder, step.is_temporary),
                      (std::set<std::string>{step.live, step.live + ".lock"}));
          },
          [&step](std::size_t, const std::string& name) { return name == step.point; });
      EXPECT_EQ(stops, 1u);
      std::cout << "[ kill points ] " << step.name << ": " << matrix.points.size() << " points, " << matrix.runs
                << " child runs\n";
    }
  }
}

// An import stopped between its two renames leaves the user's pack only under its previous
// name, and no pack in place; one stopped while removing that folder leaves part of it beside
// the new pack. The next import (one that fails once it has begun), install or repair puts the
// pack back or removes what is left, and leaves alone the previous folder of an import that
// still runs, however new.
TEST(LeftoversCrash, AStoppedPackSwapIsUndoneOrFinishedByTheNextImportInstallOrRepair) {
  kelvo_test::InstallableSetup s;
  const fs::path load = s.data / "textures" / "load";
  const kelvo_test::file_tree::Files old_pack = {
      {"old-1.png", "the user's first texture"}, {"more", "<folder>"}, {"more/old-2.png", "the user's second"}};
  const kelvo_test::file_tree::Files new_pack = {{kTextureName, texture_bytes()}};
  kelvo_test::file_tree::write_tree(s.dir / "pack" / kGame, new_pack);
  kelvo_test::file_tree::write_tree(s.dir / "not-a-pack" / kGame, {{"readme.txt", "no textures here"}});
  const std::string live = ".previous-" + std::to_string(kelvo_base::os::current_pid()) + "-9000000000000000000";
  const auto previous_folders = [&load] {
    return temporaries(load, [](const std::string& name) { return name.starts_with(".previous-"); });
  };

  struct Way {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Way> ways = {{"the next import", [&] {
                              const kelvo_base::CancelToken cancel;
                              auto source = kelvo_mods::user_textures::Source::open(s.dir / "not-a-pack", cancel);
                              ASSERT_TRUE(source.has_value()) << source.error().message;
                              auto imported = kelvo_mods::user_textures::import(*source, load / kGame, kGame, false, cancel);
                              ASSERT_FALSE(imported.has_value());
                              EXPECT_EQ(imported.error().message,
                                        "This does not look like a texture pack: it has no tex1_..._....png textures");
                            }}};
  for (const kelvo_core_test::SweepingRun& run : kelvo_core_test::kSweepingRuns)
    ways.push_back({run.name, [&s, &run] { run.run(s); }});

  std::vector<std::string> stopped_at;
  const kp::Matrix matrix = kp::run_matrix_at(
      kelvo_test::fake_program("crash_scenario"),
      {"leftovers", path_to_utf8(s.data), "texture-import", path_to_utf8(s.dir / "pack")},
      [&] {
        std::error_code ec;
        kelvo_test::remove_all(s.data, ec);
        kelvo_test::file_tree::write_tree(load / kGame, old_pack);
      },
      [&](std::size_t i, const std::vector<std::string>& points) {
        stopped_at.push_back(points[i]);
        const bool between_renames = points[i] == "texture-import.previous-moved";
        const auto stopped = previous_folders();
        ASSERT_EQ(stopped.size(), 2u) << "the stop left no previous folder with its mark";
        if (between_renames) {
          EXPECT_FALSE(fs::exists(load / kGame));
          EXPECT_EQ(kp::tree(load / *stopped.begin()), old_pack);
        } else {
          EXPECT_EQ(kp::tree(load / kGame), new_pack);
          // Part of the user's old pack is gone, the rest is there as it was.
          const auto left = kp::tree(load / *stopped.begin());
          EXPECT_FALSE(left.empty());
          EXPECT_LT(left.size(), old_pack.size());
          for (const auto& [name, bytes] : left) EXPECT_EQ(old_pack.at(name), bytes) << name;
        }
        // Each way starts from what the stop left (a stopped importer's marks are held by none).
        const auto left_by_stop = kp::tree(load);
        for (const Way& way : ways) {
          SCOPED_TRACE(way.name);
          std::error_code ec;
          kelvo_test::remove_all(load, ec);
          kelvo_test::file_tree::write_tree(load, left_by_stop);
          // Another import of the same pack is between its two renames meanwhile.
          auto running = kelvo_base::leftovers::OwnerMark::take(load / live);
          ASSERT_TRUE(running.has_value() && running->has_value());
          ASSERT_TRUE((*running)->write_note(kGame).has_value());
          kelvo_test::file_tree::write_tree(load / live, {{"live.png", "another import's pack"}});

          way.run();
          EXPECT_EQ(kp::tree(load / kGame), between_renames ? old_pack : new_pack);
          EXPECT_EQ(temporaries(load, [](const std::string&) { return true; }),
                    (std::set<std::string>{kGame, live, live + ".lock"}));
          EXPECT_EQ(kp::tree(load / live).size(), 1u);
        }
      },
      [](std::size_t, const std::string& name) {
        return name == "texture-import.previous-moved" || name == "texture-import.previous-removing.0";
      });
  EXPECT_EQ(stopped_at, (std::vector<std::string>{"texture-import.previous-moved", "texture-import.previous-removing.0"}));
  std::cout << "[ kill points ] texture pack swap: " << matrix.points.size() << " points, " << matrix.runs
            << " child runs\n";
}
