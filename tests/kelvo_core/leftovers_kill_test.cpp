// Imports stopped while they copy, as a killed process stops: what they left is removed by the
// import's next run and by the sweep that every install and repair runs first, while the same
// kind of copy that another process is still making stays.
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
#include "support/kill_points.hpp"
#include "support/temp_dir.hpp"

namespace leftovers_kill_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
using kelvo_base::os::path_to_utf8;

const std::string kGame = "0004000000033500";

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
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x40rest of the image", 32);
    kelvo_test::write_file(pack / kGame / "tex1_64x64_1faf9b5b2adf6038_13.png", png);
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
            fs::remove_all(data, ec);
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
