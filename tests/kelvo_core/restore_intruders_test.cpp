// Something another program puts at a live name of a restore while the restore is stopped in its
// exchange with that name free: a folder holding a file, a file, a link to a folder elsewhere,
// and an empty folder and an empty file, which look like what a stopped move of the restore's
// own reserves and are no less someone else's.
// The recovery that follows deletes nothing of the user's or of that program's, keeps the thing
// whole under a name its answer reports, ends every destination exactly as before the restore or
// exactly as after it around it, and leaves no restore pending (no dead end). The stops are every
// point of the exchange, learned from a run of the restore that records at each point which live
// names are free; the live names are the plan's destinations: the data root's own folders and
// files, and a save folder and a settings file outside it, the save folder reached through a
// link at the installation's own name, recovered with the places the inventory finds. On the
// temporary folder, and (Linux) on a real exFAT volume where every move is a fill or a
// reservation: there the recovery is also stopped inside each of its own moves and run again.
// A stop that leaves the restore's own empty reservation at a name (between a move's last step
// and its rename, or between creating a file and its first bytes) may have it kept aside and
// named as well, since nothing can tell it from another program's.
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
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_files.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "restore_tree.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#ifdef _WIN32
#include "support/file_times.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/exfat_volume.hpp"
#endif

namespace restore_intruders_test {

namespace fs = std::filesystem;
namespace kp = kelvo_test::kill_points;
namespace rs = kelvo_core::restore;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using restore_tree::Files;

enum class Intruder : std::uint8_t { Folder, File, Link, EmptyFolder, EmptyFile };

const char* intruders_label(Intruder kind) {
  switch (kind) {
    case Intruder::Folder: return "a folder holding a file";
    case Intruder::File: return "a file";
    case Intruder::Link: return "a link to a folder elsewhere";
    case Intruder::EmptyFolder: return "an empty folder";
    case Intruder::EmptyFile: return "an empty file";
  }
  return "";
}

// The last-write time an empty thing is put there with: all it has of its own, so that the
// restore's own empty reservation kept in its place (or the other way round) is told apart.
constexpr std::int64_t kIntruderEmptyTime = 1'000'000'000;

// Whether a stop at `point` may leave the restore's own empty reservation at a name: inside a
// move, after its mark went and before its rename, or after its file was created (and, for an
// empty source, filled) and before the source went.
bool intruders_leaves_empty(const std::string& point) {
  return point.starts_with("restore.fallback-reserved.") || point == "rename.fill-created" ||
         point == "rename.fill-flushed";
}

std::string intruders_key(const fs::path& path, const fs::path& base) {
  std::string key = os::path_to_utf8(path.lexically_relative(base));
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// What lies below each of `folders` (keyed by its path relative to `base`), links as themselves:
// a file's bytes, "<folder>" for a folder, "<link> " and the text a link stores, never followed.
// The data root's restore folders, which stay after every outcome, are left out.
Files intruders_shapes(const fs::path& base, const std::vector<fs::path>& folders) {
  Files out;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().parent_path() == folder && it->path().filename() == "backups") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string key = intruders_key(it->path(), base);
      std::error_code kind;
      if (it->is_symlink(kind)) {
        out[key] = "<link> " + os::path_to_utf8(os::link_target(it->path()).value_or(fs::path()));
      } else if (it->is_directory(kind)) {
        out[key] = "<folder>";
      } else {
        out[key] = kelvo_test::read_file(it->path());
      }
    }
  }
  return out;
}

std::string intruders_describe(const Files& files) {
  std::string out;
  for (const auto& [path, bytes] : files) out += path + ": " + bytes + "\n";
  return out;
}

// One thing put at a live name: the group whose destination it is, what it is, and its own
// bytes, which no file of the restore's holds.
struct IntruderPlant {
  std::size_t group = 0;
  Intruder kind = Intruder::Folder;
  fs::path at;
  std::string bytes;
};

// Gives `path` kIntruderEmptyTime as its last-write time; empty on success, else why not. Both
// times are set on POSIX: exFAT through FUSE ignores a last-write time set alone (with the
// access time left as it is).
std::string intruders_set_time(const fs::path& path) {
#ifdef _WIN32
  return kelvo_test::set_last_write_time(path, kIntruderEmptyTime, 0);
#else
  const struct timespec times[2] = {{kIntruderEmptyTime, 0}, {kIntruderEmptyTime, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? std::string() : std::strerror(errno);
#endif
}

// Whether `place` holds the planted thing by more than its shape: an empty one keeps its time.
bool intruders_own_time(const IntruderPlant& plant, const fs::path& place) {
  if (plant.kind != Intruder::EmptyFolder && plant.kind != Intruder::EmptyFile) return true;
  const auto status = os::status_follow(place);
  return status && status->last_write.seconds == kIntruderEmptyTime;
}

// The shape of the planted thing as intruders_shapes lists it, at `key`.
Files intruders_planted_shape(const IntruderPlant& plant, const std::string& key, const fs::path& elsewhere) {
  switch (plant.kind) {
    case Intruder::Folder: return {{key, "<folder>"}, {key + "/theirs.sav", plant.bytes}};
    case Intruder::File: return {{key, plant.bytes}};
    case Intruder::Link: return {{key, "<link> " + os::path_to_utf8(elsewhere)}};
    case Intruder::EmptyFolder: return {{key, "<folder>"}};
    case Intruder::EmptyFile: return {{key, ""}};
  }
  return {};
}

void intruders_plant(const IntruderPlant& plant, const fs::path& elsewhere) {
  ASSERT_FALSE(fs::exists(fs::symlink_status(plant.at))) << plant.at;
  switch (plant.kind) {
    case Intruder::Folder: restore_tree::write_at(plant.at / "theirs.sav", plant.bytes); break;
    case Intruder::File: restore_tree::write_at(plant.at, plant.bytes); break;
    case Intruder::Link: ASSERT_EQ(kelvo_test::make_symlink(elsewhere, plant.at), ""); break;
    case Intruder::EmptyFolder: ASSERT_TRUE(fs::create_directory(plant.at)) << plant.at; break;
    case Intruder::EmptyFile: restore_tree::write_at(plant.at, ""); break;
  }
  if (plant.kind == Intruder::EmptyFolder || plant.kind == Intruder::EmptyFile)
    ASSERT_EQ(intruders_set_time(plant.at), "") << plant.at;
}

// Where a restore's destinations lie and how it is run, recovered and looked at.
struct IntruderLayout {
  std::string label;
  fs::path root;                        // the scenario's root: the data root, the backup, the place outside
  std::vector<std::string> scenario;    // the crash scenario's arguments after its mode
  bool routed = false;                  // the save folder and the settings file lie outside the data root
  std::function<void()> prepare;        // the tree every run starts from
  std::vector<fs::path> watched;        // the folders that end exactly old or new
  std::function<std::vector<fs::path>()> locations;  // the recovery's places, as the tool finds them
  std::function<bool(const fs::path&)> plantable;    // the live names this layout puts things at
};

// The groups whose live name is free at each point of a run of the restore, in the order reached.
struct IntruderPoint {
  std::string name;
  std::vector<std::size_t> free;
};

std::vector<fs::path> g_intruders_destinations;
std::vector<IntruderPoint>* g_intruders_points = nullptr;

void intruders_on_point(std::string_view point) {
  if (g_intruders_points == nullptr) return;
  IntruderPoint seen{std::string(point), {}};
  for (std::size_t g = 0; g < g_intruders_destinations.size(); ++g)
    if (!fs::exists(fs::symlink_status(g_intruders_destinations[g]))) seen.free.push_back(g);
  g_intruders_points->push_back(std::move(seen));
}

std::string intruders_status(const JsonObject& journal, std::size_t group) {
  const JsonValue* groups = journal.find("groups");
  if (groups == nullptr || groups->as_array() == nullptr || group >= groups->as_array()->size()) return {};
  const JsonObject* object = (*groups->as_array())[group].as_object();
  const JsonValue* status = object ? object->find("status") : nullptr;
  return status && status->as_string() ? *status->as_string() : std::string();
}

class RestoreIntruders {
 public:
  RestoreIntruders(IntruderLayout layout, fs::path elsewhere)
      : layout_(std::move(layout)), elsewhere_(std::move(elsewhere)) {}

  // Learns the points and the free live names from a run in this process, checks that the
  // crash scenario reaches the same points, and records the trees before and after.
  void learn() {
    layout_.prepare();
    const rs::RestorePlan plan =
        restore_tree::plan(layout_.root, restore_tree::units(), layout_.routed, layout_.routed);
    destinations_.clear();
    for (const rs::Group& group : plan.groups) destinations_.push_back(group.destination);
    before_ = shapes();
    g_intruders_destinations = destinations_;
    points_.clear();
    g_intruders_points = &points_;
    kelvo_base::kill_point::set_hook(&intruders_on_point);
    auto restored = rs::run_journaled(plan, restore_tree::start_time(), {}, kelvo_base::CancelToken());
    kelvo_base::kill_point::set_hook(nullptr);
    g_intruders_points = nullptr;
    ASSERT_TRUE(restored) << restored.error().message;
    after_ = shapes();
    layout_.prepare();
    const kp::ChildRun whole = kp::run_child(program_, layout_.scenario, std::nullopt);
    ASSERT_EQ(whole.exit_code, 0);
    std::vector<std::string> names;
    for (const IntruderPoint& point : points_) names.push_back(point.name);
    ASSERT_EQ(whole.points, names) << "the crash scenario takes another path than the restore run here";
    ASSERT_EQ(shapes(), after_);
  }

  // The exchange: from the first group's swap to the commit.
  std::vector<std::size_t> exchange_stops() const {
    std::vector<std::size_t> out;
    bool in = false;
    for (std::size_t i = 0; i < points_.size(); ++i) {
      in = in || points_[i].name.starts_with("restore.swapping.");
      if (in) out.push_back(i);
      if (points_[i].name == "restore.committed") break;
    }
    return out;
  }

  // The plantable groups free at point i.
  std::vector<std::size_t> free_at(std::size_t i) const {
    std::vector<std::size_t> out;
    for (std::size_t g : points_[i].free)
      if (layout_.plantable(destinations_[g])) out.push_back(g);
    return out;
  }

  // Every stop of the exchange at which a live name is free, with the kinds put there run by
  // run: each of `every` at every free name (one run per kind), and the kinds of `turns` taking
  // turns across the stops (one run more per stop, and more only where a name is free for the
  // last time and has not had each of them yet), so that every kind still meets every name.
  std::vector<std::pair<std::size_t, std::vector<IntruderPlant>>> runs(const std::vector<Intruder>& every,
                                                                       const std::vector<Intruder>& turns) const {
    std::vector<std::pair<std::size_t, std::vector<IntruderPlant>>> out;
    const std::vector<std::size_t> stops = exchange_stops();
    std::map<std::size_t, std::size_t> last;  // group -> its last free stop
    for (std::size_t i : stops)
      for (std::size_t g : free_at(i)) last[g] = i;
    std::map<std::size_t, std::vector<Intruder>> missing;  // group -> the kinds of `turns` it has not had
    for (const auto& [g, i] : last) missing[g] = turns;
    const auto plant = [&](std::size_t g, Intruder kind) {
      return IntruderPlant{g, kind, destinations_[g], "theirs " + std::to_string(out.size()) + "." + std::to_string(g)};
    };
    std::size_t turn = 0;
    for (std::size_t i : stops) {
      const std::vector<std::size_t> free = free_at(i);
      if (free.empty()) continue;
      for (std::size_t n = 0; n < every.size(); ++n) {
        std::vector<IntruderPlant> plants;
        for (std::size_t j = 0; j < free.size(); ++j) plants.push_back(plant(free[j], every[(n + j) % every.size()]));
        out.emplace_back(i, std::move(plants));
      }
      if (turns.empty()) continue;
      std::size_t need = 1;
      for (std::size_t g : free)
        if (last[g] == i) need = std::max(need, missing[g].size());
      for (std::size_t n = 0; n < need; ++n, ++turn) {
        std::vector<IntruderPlant> plants;
        for (std::size_t j = 0; j < free.size(); ++j) {
          const std::size_t g = free[j];
          Intruder kind = turns[(turn + j) % turns.size()];
          std::vector<Intruder>& left = missing[g];
          if (!left.empty() && std::find(left.begin(), left.end(), kind) == left.end()) kind = left.front();
          left.erase(std::remove(left.begin(), left.end(), kind), left.end());
          plants.push_back(plant(g, kind));
        }
        out.emplace_back(i, std::move(plants));
      }
    }
    for (const auto& [g, left] : missing)
      EXPECT_TRUE(left.empty()) << os::path_to_utf8(destinations_[g]) << " never had every kind put at it";
    return out;
  }

  // The restore stopped at point i and the things put at their names; the statuses of the
  // journal's groups at the stop.
  std::vector<std::string> stop_and_plant(std::size_t i, const std::vector<IntruderPlant>& plants) {
    layout_.prepare();
    kelvo_test::remove_all(elsewhere_);
    restore_tree::write_at(elsewhere_ / "theirs.txt", "someone else's");
    const kp::ChildRun stopped = kp::run_child(program_, layout_.scenario, i);
    EXPECT_EQ(stopped.exit_code, kp::kStoppedExit);
    EXPECT_TRUE(!stopped.points.empty() && stopped.points.back() == points_[i].name);
    std::vector<std::string> statuses;
    const auto journal = kelvo_base::fsutil::load_json_object(journal_path());
    EXPECT_TRUE(journal) << journal.error().message;
    for (std::size_t g = 0; g < destinations_.size(); ++g)
      statuses.push_back(journal ? intruders_status(*journal, g) : std::string());
    for (const IntruderPlant& plant : plants) intruders_plant(plant, elsewhere_);
    return statuses;
  }

  kelvo_base::Result<std::optional<JsonValue>> recover() const {
    return rs::recover_pending(layout_.root / "act", restore_tree::data_root(layout_.root), kelvo_base::CancelToken(),
                               layout_.locations());
  }

  // The recovery after the stop at point i ends the restore exactly old (exactly new from the
  // commit on) around the things put at its live names: each is whole, under a name the answer
  // reports, or still at its live name where the group's exchange had not begun (the recovery
  // then never touches that name); nothing else is named but, up to `own_empty`, an empty folder
  // or file that a stop inside one of the restore's own moves left (see intruders_leaves_empty);
  // nothing of the other program's elsewhere changed, nothing pending, and a second recovery
  // finds nothing to do.
  void expect_recovered(std::size_t i, const std::vector<IntruderPlant>& plants,
                        const std::vector<std::string>& statuses, std::size_t own_empty) const {
    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().message;
    ASSERT_TRUE(recovered->has_value());
    const JsonObject& answer = *recovered->value().as_object();
    const bool committed = i >= index_of("restore.committed");
    EXPECT_EQ(*answer.find("outcome"), JsonValue(committed ? "complete" : "rolled_back"));
    std::vector<fs::path> kept;
    if (const JsonValue* named = answer.find("kept")) {
      ASSERT_NE(named->as_array(), nullptr);
      for (const JsonValue& path : *named->as_array()) kept.push_back(os::path_from_utf8(*path.as_string()));
    }
    Files now = shapes();
    std::set<fs::path> accounted;
    for (const IntruderPlant& plant : plants) {
      SCOPED_TRACE(std::string(intruders_label(plant.kind)) + " at " + os::path_to_utf8(plant.at));
      std::vector<fs::path> places;
      const bool untouched = statuses[plant.group] == "pending" || statuses[plant.group] == "staged";
      if (untouched) places.push_back(plant.at);
      for (const fs::path& path : kept)
        if (path.parent_path() == plant.at.parent_path() && !accounted.contains(path)) places.push_back(path);
      std::optional<fs::path> found;
      for (const fs::path& place : places) {
        const std::string key = intruders_key(place, layout_.root);
        Files there;
        for (const auto& [path, bytes] : now)
          if (path == key || path.starts_with(key + "/")) there[path] = bytes;
        if (there == intruders_planted_shape(plant, key, elsewhere_) && intruders_own_time(plant, place)) {
          found = place;
          for (const auto& [path, bytes] : there) now.erase(path);
          break;
        }
      }
      ASSERT_TRUE(found.has_value()) << "not whole at its live name or under a name the answer reports\n"
                                     << intruders_describe(shapes());
      if (*found != plant.at) accounted.insert(*found);
    }
    for (const fs::path& path : kept) {
      if (accounted.contains(path)) continue;
      const std::string key = intruders_key(path, layout_.root);
      const auto found = now.find(key);
      const bool empty = found != now.end() && (found->second == "<folder>" || found->second.empty());
      if (empty && own_empty > 0) {
        --own_empty;
        now.erase(found);
        continue;
      }
      ADD_FAILURE() << os::path_to_utf8(path) << " is named but holds nothing put there";
    }
    EXPECT_EQ(intruders_describe(now), intruders_describe(committed ? after_ : before_));
    EXPECT_EQ(kp::tree(elsewhere_), (Files{{"theirs.txt", "someone else's"}}));
    EXPECT_FALSE(rs::pending_restore(restore_tree::data_root(layout_.root)));
    auto again = recover();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value());
  }

  std::size_t index_of(const std::string& name) const {
    for (std::size_t i = 0; i < points_.size(); ++i)
      if (points_[i].name == name) return i;
    return points_.size();
  }

  const std::vector<IntruderPoint>& points() const { return points_; }
  const IntruderLayout& layout() const { return layout_; }
  const fs::path& program() const { return program_; }

 private:
  Files shapes() const { return intruders_shapes(layout_.root, layout_.watched); }
  fs::path journal_path() const {
    return restore_tree::data_root(layout_.root) / "backups" /
           ("restore-" + kelvo_core::backup::stamp(restore_tree::start_time())) / "journal.json";
  }

  IntruderLayout layout_;
  fs::path elsewhere_;
  const fs::path program_ = kelvo_test::fake_program("crash_scenario");
  std::vector<fs::path> destinations_;
  std::vector<IntruderPoint> points_;
  Files before_, after_;
};

// The recovery's places for a save folder reached through a link at the installation's own
// name: those of the inventory of a package whose data root holds that link, as the recovery
// command and job take them, and the settings file beside the save folder.
std::vector<fs::path> intruders_linked_locations(const fs::path& root) {
  const fs::path package = root / "pkg";
  fs::create_directories(package);
  auto inventory = kelvo_core::inventory::inventory_of(
      {package, restore_tree::data_root(root), kelvo_core::install::InstallTarget::desktop(), std::nullopt, false});
  EXPECT_TRUE(inventory) << inventory.error().message;
  std::vector<fs::path> out;
  if (inventory) out = rs::settle_bounds(*inventory).locations;
  out.push_back(restore_tree::routed_settings(root));
  return out;
}

// The link at the installation's own save folder name that leads to the save folder outside.
void intruders_link_saves(const fs::path& root) {
  ASSERT_EQ(kelvo_test::make_symlink(restore_tree::routed_saves(root), restore_tree::data_root(root) / "savedata"), "");
}

// The kinds put at every free name at every stop where process starts are cheap: things with
// contents of their own, and a link where the volume holds links.
std::vector<Intruder> intruders_kinds_each_stop(bool links) {
  if (links) return {Intruder::Folder, Intruder::File, Intruder::Link};
  return {Intruder::Folder, Intruder::File};
}

// The empty kinds, which take turns across the stops (every name still has both): they cost a
// run more per stop rather than two.
std::vector<Intruder> intruders_kinds_in_turns() { return {Intruder::EmptyFolder, Intruder::EmptyFile}; }

// Every kind.
std::vector<Intruder> intruders_kinds(bool links) {
  std::vector<Intruder> kinds = intruders_kinds_each_stop(links);
  for (const Intruder kind : intruders_kinds_in_turns()) kinds.push_back(kind);
  return kinds;
}

bool intruders_links_here(const fs::path& dir) {
  fs::create_directories(dir / "probe");
  const bool made = kelvo_test::make_symlink(dir / "probe", dir / "probe-link").empty();
  fs::remove(dir / "probe-link");
  fs::remove(dir / "probe");
  return made;
}

// Every stop of the exchange with a free live name, inside the data root and at a save folder
// and a settings file outside it (the save folder linked from the installation's own name):
// each kind with contents at every free name, the empty kinds in turns (under Wine, whose
// process starts are slow, all kinds take turns across the stops, every kind still put at every
// name).
TEST(RestoreIntruders, SomethingPutAtAFreeLiveNameAtAnyStopIsKeptAsideAndTheRecoveryEndsExactly) {
  kp::ScratchDir dir;
  const bool links = intruders_links_here(dir.path());
  const bool all = !kelvo_test::running_under_wine();
  for (const bool routed : {false, true}) {
    if (routed && !links) continue;
    const fs::path root = dir / (routed ? "linked" : "data");
    IntruderLayout layout;
    layout.label = routed ? "a linked save folder and a settings file outside the data root" : "the data root";
    layout.root = root;
    layout.routed = routed;
    layout.scenario = routed ? std::vector<std::string>{"restore-routed", os::path_to_utf8(root), "settings"}
                             : std::vector<std::string>{"restore", os::path_to_utf8(root)};
    layout.prepare = [root, routed] {
      restore_tree::prepare(root, routed, routed);
      if (routed) intruders_link_saves(root);
    };
    layout.watched = {restore_tree::data_root(root)};
    if (routed) layout.watched.push_back(restore_tree::routed_saves(root).parent_path());
    layout.locations = [root, routed] {
      return routed ? intruders_linked_locations(root) : std::vector<fs::path>{};
    };
    // Outside the data root only the two places outside are put at: the data root's own names
    // are the other layout's.
    layout.plantable = [root, routed](const fs::path& destination) {
      return routed != kelvo_core::backup::is_within(destination, restore_tree::data_root(root));
    };
    SCOPED_TRACE(layout.label);
    RestoreIntruders cases(layout, dir / "elsewhere");
    ASSERT_NO_FATAL_FAILURE(cases.learn());
    const auto runs = all ? cases.runs(intruders_kinds_each_stop(links), intruders_kinds_in_turns())
                          : cases.runs({}, intruders_kinds(links));
    EXPECT_FALSE(runs.empty());
    for (const auto& [i, plants] : runs) {
      std::string what;
      for (const IntruderPlant& plant : plants)
        what += std::string(what.empty() ? "" : ", ") + intruders_label(plant.kind) + " at " + os::path_to_utf8(plant.at);
      SCOPED_TRACE("stopped at " + cases.points()[i].name + " (" + std::to_string(i) + "): " + what);
      const auto statuses = cases.stop_and_plant(i, plants);
      cases.expect_recovered(i, plants, statuses, 0);
    }
    std::cout << "[ intruders ] " << layout.label << ": " << cases.exchange_stops().size() << " exchange points, "
              << runs.size() << " stopped runs\n";
  }
}

}  // namespace restore_intruders_test

#ifndef _WIN32
namespace restore_intruders_test {

// The same on a real exFAT volume mounted through FUSE where the installation keeps its save
// folder (linked from its own name) and a settings file, beside each other: there every move is
// a fill of a new file or a reserved name renamed onto. Every kind at each stop that leaves one
// of those names free, recovered at once; and the recovery itself stopped inside each of its own
// moves (a file filled into its new name part by part, a name reserved for a folder or a link)
// and run again, which must name what the first one kept aside as well.
TEST(RestoreIntrudersOnExfat, SomethingPutAtALiveNameOnTheDriveIsKeptAsideAlsoWhenTheRecoveryIsStopped) {
  const std::string why = kelvo_test::ExfatVolume::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  kelvo_test::TempDir dir;
  const fs::path root = dir / "inst";
  const fs::path drive = restore_tree::routed_saves(root).parent_path();
  const fs::path kept_template = dir / "template";
  restore_tree::prepare(kept_template, true, true);
  fs::create_directories(root);
  kelvo_test::ExfatVolume volume(dir / "drive.img", drive);
  ASSERT_TRUE(volume.mounted());
  IntruderLayout layout;
  layout.label = "a linked save folder and a settings file on an exFAT drive";
  layout.root = root;
  layout.routed = true;
  layout.scenario = {"restore-routed", os::path_to_utf8(root), "settings"};
  layout.prepare = [&] {
    kelvo_test::remove_all(restore_tree::data_root(root));
    fs::remove(restore_tree::backup_zip(root));
    fs::copy(restore_tree::data_root(kept_template), restore_tree::data_root(root), fs::copy_options::recursive);
    fs::copy_file(restore_tree::backup_zip(kept_template), restore_tree::backup_zip(root));
    for (const auto& entry : fs::directory_iterator(drive)) kelvo_test::remove_all(entry.path());
    fs::copy(restore_tree::routed_saves(kept_template).parent_path(), drive, fs::copy_options::recursive);
    intruders_link_saves(root);
  };
  layout.watched = {restore_tree::data_root(root), drive};
  layout.locations = [root] { return intruders_linked_locations(root); };
  layout.plantable = [drive](const fs::path& destination) { return destination.parent_path() == drive; };
  RestoreIntruders cases(layout, dir / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(cases.learn());
  // exFAT holds no links: nothing can put one there.
  const auto runs = cases.runs(intruders_kinds_each_stop(intruders_links_here(drive)), intruders_kinds_in_turns());
  EXPECT_FALSE(runs.empty());
  std::size_t settlement_stops = 0;
  for (const auto& run : runs) {
    const std::size_t i = run.first;
    const std::vector<IntruderPlant>& plants = run.second;
    std::string what;
    for (const IntruderPlant& plant : plants)
      what += std::string(what.empty() ? "" : ", ") + intruders_label(plant.kind) + " at " + os::path_to_utf8(plant.at);
    SCOPED_TRACE("stopped at " + cases.points()[i].name + " (" + std::to_string(i) + "): " + what);
    const std::size_t own_empty = intruders_leaves_empty(cases.points()[i].name) ? 1 : 0;
    std::vector<std::string> statuses = cases.stop_and_plant(i, plants);
    cases.expect_recovered(i, plants, statuses, own_empty);
    const auto settlement = kp::run_matrix_at(
        cases.program(), {"restore-settle", os::path_to_utf8(root), "fallback"},
        [&] { statuses = cases.stop_and_plant(i, plants); },
        [&](std::size_t j, const std::vector<std::string>& points) {
          SCOPED_TRACE("the recovery stopped at " + points[j] + " (" + std::to_string(j) + ")");
          cases.expect_recovered(i, plants, statuses, own_empty + (intruders_leaves_empty(points[j]) ? 1 : 0));
        },
        [](std::size_t, const std::string& name) {
          return name.starts_with("rename.fill-") || name.starts_with("restore.fallback-");
        });
    // What was put there moves aside through the fallback as the user's contents move back.
    EXPECT_GE(settlement.stopped, 2u);
    settlement_stops += settlement.stopped;
  }
  std::cout << "[ intruders ] " << layout.label << ": " << runs.size() << " stopped runs, " << settlement_stops
            << " stopped recoveries\n";
}

// The data root itself on an exFAT volume: each stop of the exchange that leaves one of its
// names free once, the kinds taking turns from stop to stop, every kind put at every name.
TEST(RestoreIntrudersOnExfat, SomethingPutAtALiveNameOfADataRootOnTheVolumeIsKeptAside) {
  const std::string why = kelvo_test::ExfatVolume::unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  kelvo_test::TempDir dir;
  kelvo_test::ExfatVolume volume(dir.path());
  ASSERT_TRUE(volume.mounted());
  const fs::path root = volume.root() / "inst";
  IntruderLayout layout;
  layout.label = "a data root on an exFAT volume";
  layout.root = root;
  layout.scenario = {"restore", os::path_to_utf8(root)};
  layout.prepare = [root] { restore_tree::prepare(root); };
  layout.watched = {restore_tree::data_root(root)};
  layout.locations = [] { return std::vector<fs::path>{}; };
  layout.plantable = [](const fs::path&) { return true; };
  RestoreIntruders cases(layout, dir / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(cases.learn());
  const auto runs = cases.runs({}, intruders_kinds(intruders_links_here(volume.root())));
  EXPECT_FALSE(runs.empty());
  for (const auto& run : runs) {
    std::string what;
    for (const IntruderPlant& plant : run.second)
      what += std::string(what.empty() ? "" : ", ") + intruders_label(plant.kind) + " at " + os::path_to_utf8(plant.at);
    SCOPED_TRACE("stopped at " + cases.points()[run.first].name + " (" + std::to_string(run.first) + "): " + what);
    const std::vector<std::string> statuses = cases.stop_and_plant(run.first, run.second);
    cases.expect_recovered(run.first, run.second, statuses,
                           intruders_leaves_empty(cases.points()[run.first].name) ? 1 : 0);
  }
  std::cout << "[ intruders ] " << layout.label << ": " << runs.size() << " stopped runs\n";
}

}  // namespace restore_intruders_test
#endif
