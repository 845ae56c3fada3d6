// Temporaries that a stopped step leaves behind, each removed by the next run of the step that
// owns it, while the same kind of temporary of a run that is still going on is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_assets/catalog_cache.hpp"
#include "kelvo_assets/interior_sun.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "support/installable_package.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#include "sweeping_runs.hpp"

namespace leftovers_test {

namespace fs = std::filesystem;
namespace leftovers = kelvo_base::leftovers;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// An interior-sun runtime whose prebuild fails: the build makes its staging folder all the same.
class FailingSun final : public kelvo_assets::interior_sun::InteriorSunService {
 public:
  kelvo_base::Result<std::string> runtime_sha256() override { return std::string(64, 'c'); }
  kelvo_base::Result<kelvo_assets::interior_sun::PrebuildOutput> prebuild(
      const kelvo_assets::interior_sun::PrebuildCommand&, const kelvo_base::CancelToken&) override {
    return kelvo_assets::interior_sun::PrebuildOutput{"", "no sun here", 1};
  }
};

// A run of another process that is still writing: what it holds.
using Holder = std::shared_ptr<void>;

Holder hold_mark(const fs::path& item) {
  auto mark = leftovers::OwnerMark::take(item);
  EXPECT_TRUE(mark.has_value() && mark->has_value());
  fs::create_directories(item);
  return mark && *mark ? std::make_shared<leftovers::OwnerMark>(std::move(**mark)) : nullptr;
}

Holder hold_marked_file(const fs::path& item) {
  fs::create_directories(item.parent_path());
  auto mark = leftovers::OwnerMark::take(item);
  EXPECT_TRUE(mark.has_value() && mark->has_value());
  kelvo_test::write_file(item, "half written");
  return mark && *mark ? std::make_shared<leftovers::OwnerMark>(std::move(**mark)) : nullptr;
}

Holder hold_writer(const fs::path& lock_file, const fs::path& temp) {
  fs::create_directories(lock_file.parent_path());
  fs::create_directories(temp.parent_path());
  auto lock = leftovers::WriterLock::enter(lock_file, {});
  EXPECT_TRUE(lock.has_value());
  kelvo_test::write_file(temp, "half written");
  return lock ? std::make_shared<leftovers::WriterLock>(std::move(*lock)) : nullptr;
}

const JsonObject kCatalogIdentity{{"source", "leftovers test"}};

// The sweep that every install and repair runs first.
void install_sweep(const fs::path& data) { kelvo_core::install::remove_stopped_work(data); }

const std::string kTitleKey(16, 'a');
const std::string kPackKey(64, 'b');

fs::path catalog_folder(const fs::path& data) {
  return data / "cache" / "test" / *kelvo_assets::pyvalue::identity_key(kCatalogIdentity);
}

struct LeftoverCase {
  const char* step;
  // What runs of the step that were stopped left, relative to the data root.
  std::vector<std::string> left;
  // A run still going on: what it holds, and its temporary (relative); none where every writer
  // holds the lock the run takes.
  std::function<Holder(const fs::path& data)> running;
  std::string running_temp;
  // The step's next run.
  std::function<void(const fs::path& data)> run;
  // Finished items of the same name pattern, which stay.
  std::vector<std::string> kept = {};
};

TEST(Leftovers, TheNextRunOfTheOwningStepRemovesWhatAStoppedRunLeft) {
  const std::vector<LeftoverCase> cases = {
      {"interior-sun build",
       // An empty staging folder with its mark, one from before the marks, a mark alone.
       {"interior-sun/.preparing-Ab12cd/", "interior-sun/.preparing-Ab12cd.lock", "interior-sun/.preparing-ZZ9900/",
        "interior-sun/.preparing-q1w2e3.lock"},
       [](const fs::path& data) { return hold_mark(data / "interior-sun" / ".preparing-Live01"); },
       "interior-sun/.preparing-Live01",
       [](const fs::path& data) {
         kelvo_test::write_file(data.parent_path() / "romfs.bin", "romfs");
         FailingSun sun;
         auto built = kelvo_assets::interior_sun::prepare_interior_sun(
             sun, data, data.parent_path() / "romfs.bin", std::string(64, 'a'), data / "cache" / "renderer",
             std::nullopt, {}, kelvo_base::CancelToken());
         EXPECT_FALSE(built.has_value());
       }},
      {"hash cache save",
       {"titles/.aB3dE9.tmp", "titles/.000000.tmp"},
       [](const fs::path& data) {
         return hold_writer(data / "titles" / ".hash-cache.json.lock", data / "titles" / ".Live01.tmp");
       },
       "titles/.Live01.tmp",
       [](const fs::path& data) {
         kelvo_prepare::hash_cache::HashCache cache(data / "titles" / ".hash-cache.json", true);
         auto saved = cache.save();
         EXPECT_TRUE(saved.has_value()) << saved.error().message;
       }},
      {"asset catalog cache write",
       {"cache/test/" + catalog_folder({}).filename().string() + "/.xYz123.tmp"},
       [](const fs::path& data) {
         return hold_writer(catalog_folder(data) / ".lock", catalog_folder(data) / ".Live01.tmp");
       },
       "cache/test/" + catalog_folder({}).filename().string() + "/.Live01.tmp",
       [](const fs::path& data) {
         // A rebuild: the catalog is gone.
         std::error_code ec;
         fs::remove(catalog_folder(data) / "catalog.txt", ec);
         auto made = kelvo_assets::catalog_cache::prepare_impl(
             data, "test", "catalog.txt", kCatalogIdentity,
             []() -> kelvo_base::Result<kelvo_assets::catalog_cache::Produced> {
               return kelvo_assets::catalog_cache::Produced{"bytes", JsonValue(JsonObject{})};
             },
             false);
         EXPECT_TRUE(made.has_value()) << made.error().message;
       }},
      {"shader tool's staging",
       {"shader-seeds/renderer-preparation/.preparing-Ab12cd/", "shader-seeds/renderer-preparation/.preparing-Ab12cd.lock",
        "shader-seeds/renderer-preparation/.preparing-ZZ9900/"},
       [](const fs::path& data) { return hold_mark(data / "shader-seeds" / "renderer-preparation" / ".preparing-Live01"); },
       "shader-seeds/renderer-preparation/.preparing-Live01",
       [](const fs::path& data) {
         auto stage = kelvo_native::shader::temporary_stage(data / "shader-seeds" / "renderer-preparation");
         EXPECT_TRUE(stage.has_value());
       }},
      {"install and repair: title preparation's and shader tools' staging, interface generations",
       {"titles/dir3o/." + kTitleKey + "-Ab12cd.tmp/", "titles/dir3o/." + kTitleKey + "-Ab12cd.tmp.lock",
        "shader-seeds/" + kPackKey + "/.preparing-Ab12cd/", "shader-seeds/device-preparation/.preparing-Ab12cd/",
        "interior-sun/.preparing-Ab12cd/", "prepared/mm3d-ui/generation-Ab12cd/",
        "prepared/mm3d-ui/generation-Ab12cd.lock", "prepared/mm3d-ui/.Ab12cd.tmp",
        "mods/ui-textures/.extract-Ab12cd/", "mods/romfs-sources/.extract-Ab12cd/"},
       [](const fs::path& data) { return hold_mark(data / "titles" / "dir3o" / ("." + kTitleKey + "-Live01.tmp")); },
       "titles/dir3o/." + kTitleKey + "-Live01.tmp",
       install_sweep,
       {"prepared/mm3d-ui/generation-Pub123/", "titles/dir3o/" + kTitleKey + "/"}},
      {"install and repair: a pack folder's writes",
       {"mods/topscreen/" + kPackKey + "/.Ab12cd.tmp", "mods/topscreen/" + kPackKey + "/font_coverage.zip.partial"},
       [](const fs::path& data) {
         const fs::path folder = data / "mods" / "topscreen" / kPackKey;
         return hold_writer(leftovers::mark_path(folder), folder / ".Live01.tmp");
       },
       "mods/topscreen/" + kPackKey + "/.Live01.tmp",
       install_sweep},
      {"install and repair: a RomFS overlay's writes",
       {"mods/romfs/" + kPackKey + "/.Ab12cd.tmp"},
       [](const fs::path& data) {
         const fs::path folder = data / "mods" / "romfs" / kPackKey;
         return hold_writer(leftovers::mark_path(folder), folder / ".Live01.tmp");
       },
       "mods/romfs/" + kPackKey + "/.Live01.tmp",
       install_sweep},
      {"activation",
       {".Ab12cd.tmp", ".activation-Ab12cd", ".kelvo-activation/.Ab12cd.tmp"},
       nullptr,
       "",
       [](const fs::path& data) {
         // The installation's state folder is the activation root's "data".
         kelvo_core::transaction::ActivationTargets targets;
         for (std::size_t i = 0; i < targets.size(); ++i)
           targets[i] = data.parent_path() / "targets" / ("target-" + std::to_string(i));
         auto done = kelvo_core::transaction::activation_transaction(
             data.parent_path(), targets, []() -> kelvo_base::Result<int> { return 0; });
         EXPECT_TRUE(done.has_value()) << done.error().message;
       }},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.step);
    kelvo_test::TempDir dir;
    const fs::path data = dir / "data";
    std::vector<std::string> made = c.left;
    made.insert(made.end(), c.kept.begin(), c.kept.end());
    for (const std::string& left : made) {
      const fs::path p = data / left;
      if (left.ends_with("/")) {
        fs::create_directories(p);
      } else {
        fs::create_directories(p.parent_path());
        kelvo_test::write_file(p, "");
      }
    }
    if (c.running) {
      // While another run is writing, its temporary stays.
      const Holder running = c.running(data);
      ASSERT_NE(running, nullptr);
      c.run(data);
      EXPECT_TRUE(fs::exists(data / c.running_temp));
    }
    // Once nothing runs, the next run removes what every stopped run left.
    c.run(data);
    for (const std::string& left : c.left) EXPECT_FALSE(fs::exists(data / left)) << left;
    if (c.running) {
      EXPECT_FALSE(fs::exists(data / c.running_temp));
    }
    for (const std::string& kept : c.kept) EXPECT_TRUE(fs::exists(data / kept)) << kept;
  }
}

// The real install and the real repair sweep every kind of stopped work before anything else:
// what a stopped run left with its mark held by none goes, the same kind of item of a run that
// still holds its mark (or a folder's writer lock) stays.
TEST(Leftovers, InstallAndRepairRemoveEveryKindThatStoppedRunsLeft) {
  struct Kind {
    const char* kind;
    std::vector<std::string> stopped;  // relative to the data root; a mark is "<item>.lock"
    std::function<Holder(const fs::path& data)> running;
    std::string running_item;
  };
  const std::string live_pack = "mods/topscreen/" + std::string(64, 'c');
  const std::vector<Kind> kinds = {
      {"a download's part file",
       {"downloads/.Ab12cd.part", "downloads/.Ab12cd.part.lock"},
       [](const fs::path& data) { return hold_marked_file(data / "downloads" / ".Live01.part"); },
       "downloads/.Live01.part"},
      {"a texture import's staging",
       {"textures/load/.import-Ab12cd/", "textures/load/.import-Ab12cd.lock"},
       [](const fs::path& data) { return hold_mark(data / "textures" / "load" / ".import-Live01"); },
       "textures/load/.import-Live01"},
      {"a shader tool's stage",
       {"shader-seeds/renderer-preparation/.preparing-Ab12cd/", "shader-seeds/renderer-preparation/.preparing-Ab12cd.lock"},
       [](const fs::path& data) { return hold_mark(data / "shader-seeds" / "renderer-preparation" / ".preparing-Live01"); },
       "shader-seeds/renderer-preparation/.preparing-Live01"},
      // A writer's lock is the whole folder's: the live one writes another pack.
      {"a top-screen pack's write",
       {"mods/topscreen/" + kPackKey + "/.Ab12cd.tmp"},
       [live_pack](const fs::path& data) {
         return hold_writer(leftovers::mark_path(data / live_pack), data / live_pack / ".Live01.tmp");
       },
       live_pack + "/.Live01.tmp"},
  };
  kelvo_test::InstallableSetup s;
  for (const kelvo_core_test::SweepingRun& run : kelvo_core_test::kSweepingRuns) {
    SCOPED_TRACE(run.name);
    std::error_code ec;
    kelvo_test::remove_all(s.data, ec);
    std::vector<Holder> running;
    for (const Kind& kind : kinds) {
      for (const std::string& left : kind.stopped) {
        const fs::path p = s.data / left;
        fs::create_directories(p.parent_path());
        if (left.ends_with("/")) {
          fs::create_directories(p);
        } else {
          kelvo_test::write_file(p, "");
        }
      }
      running.push_back(kind.running(s.data));
      ASSERT_NE(running.back(), nullptr) << kind.kind;
    }
    run.run(s);
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(kind.kind);
      for (const std::string& left : kind.stopped) EXPECT_FALSE(fs::exists(s.data / left)) << left;
      EXPECT_TRUE(fs::exists(s.data / kind.running_item));
    }
  }
}

}  // namespace leftovers_test
