#include "kelvo_core/installation/layout.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/path_text.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::layout {

namespace fs = std::filesystem;
using installation_detail::from_utf8;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::fail;

namespace {

constexpr ReleasePlatform kRows[] = {
    {"x86_64-w64-windows-gnu", "runtime/Ostrelin.exe", "OstrelinKelvo.exe", "kelvo/dir3o_game_module.dll",
     "ostrelin_title_aot.dll", "Morrowgleam.exe"},
    {"x86_64-unknown-linux-gnu", "Ostrelin", "OstrelinKelvo", "kelvo/dir3o_game_module.so", "ostrelin_title_aot.so",
     "Morrowgleam"},
    {"aarch64-linux-android", "lib/arm64-v8a/libOstrelin.so", "lib/arm64-v8a/libostrelin_kelvo.so", "",
     "libostrelin_title_aot.so", "lib/arm64-v8a/libOstrelin.so"},
    {"aarch64-apple-darwin", "Ostrelin", "OstrelinKelvo", "kelvo/dir3o_game_module.dylib", "ostrelin_title_aot.dylib",
     "Ostrelin"},
};

constexpr std::string_view kLibraries[] = {"libc++.dll", "libunwind.dll", "shaderc_shared.dll"};

const ReleasePlatform& windows_row() { return kRows[0]; }

// A fixed "/"-separated text of a row, joined onto a path component by component.
fs::path join_fixed(fs::path root, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    root /= from_utf8(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return root;
    start = end + 1;
  }
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A usable absolute folder from an environment text: present, non-empty and absolute.
std::optional<fs::path> absolute_folder(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  fs::path p = from_utf8(*text);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

bool has_parent(const fs::path& p) { return p.has_relative_path(); }

KelvoError outside_error(std::string message) {
  return KelvoError::invalid(std::move(message)).with_reason(ErrorReason::ReadOnlyDestination);
}

HostLayout portable(const fs::path& root) { return HostLayout{root, root, false}; }

// The last three components are "usr", "lib" and "ostrelin": an AppImage's payload.
bool ends_in_payload(const fs::path& p) {
  std::vector<fs::path> parts(p.begin(), p.end());
  std::size_t n = parts.size();
  return n >= 3 && parts[n - 3] == "usr" && parts[n - 2] == "lib" && parts[n - 1] == "ostrelin";
}

}  // namespace

HostPlatform current_host() {
#ifdef _WIN32
  return HostPlatform::Windows;
#else
  return HostPlatform::Linux;
#endif
}

std::optional<HostPlatform> host_of_installation_kind(std::string_view kind) {
  if (kind == "windows_portable") return HostPlatform::Windows;
  if (kind == "linux_portable" || kind == "appimage" || kind == "flatpak") return HostPlatform::Linux;
  if (kind == "android") return HostPlatform::Android;
  if (kind == "macos_app") return HostPlatform::MacOs;
  return std::nullopt;
}

std::span<const ReleasePlatform> release_platforms() { return kRows; }

const ReleasePlatform& host_release() {
#ifdef _WIN32
  return kRows[0];
#else
  return kRows[1];
#endif
}

std::span<const std::string_view> runtime_libraries() { return kLibraries; }

Result<ReleasePlatform> for_target(std::string_view target) {
  for (const auto& row : kRows) {
    if (row.target == target) return row;
  }
  return fail(KelvoError::make(kelvo_base::ErrorKind::IncompatibleTarget,
                               "Unsupported release target: " + std::string(target)));
}

Result<HostLayout> for_package(const fs::path& package_root, const kelvo_base::os::EnvLookup& env,
                               HostPlatform host) {
  namespace paths = kelvo_prepare::paths;
  const fs::path root = KELVO_TRY(paths::resolve(package_root));

  if (host == HostPlatform::Linux) {
    auto app = appimage_root(root, env("APPDIR").value_or(""));
    if (!app) {
      auto id = env("FLATPAK_ID");
      if (!id || *id != kFlatpakAppId) return portable(root);
      auto data_home = absolute_folder(env("XDG_DATA_HOME"));
      if (!data_home) return fail(KelvoError::invalid("Flatpak did not provide an absolute XDG_DATA_HOME"));
      fs::path activation = KELVO_TRY(paths::resolve(*data_home / "Ostrelin"));
      if (paths::is_relative_to(activation, root)) {
        return fail(outside_error("Flatpak activation must be outside the read-only package"));
      }
      return HostLayout{root, activation, true};
    }
    fs::path base;
    if (auto data_home = absolute_folder(env("XDG_DATA_HOME"))) {
      base = *data_home;
    } else if (auto home = absolute_folder(env("HOME"))) {
      base = *home / ".local" / "share";
    } else {
      return fail(KelvoError::invalid("AppImage requires an absolute HOME or XDG_DATA_HOME"));
    }
    fs::path activation = KELVO_TRY(paths::resolve(base / "Ostrelin"));
    if (paths::is_relative_to(activation, *app)) {
      return fail(outside_error("AppImage activation must be outside the read-only package"));
    }
    return HostLayout{root, activation, false};
  }

  if (host == HostPlatform::MacOs) {
    std::optional<fs::path> bundle;
    for (fs::path p = root;; p = p.parent_path()) {
      // std::filesystem gives a name that is only ".app" no extension, as intended.
      if (p.has_filename() && p.extension() == ".app") {
        bundle = p;
        break;
      }
      if (!has_parent(p)) break;
    }
    if (!bundle) return portable(root);
    fs::path base;
    auto data_root = env("OSTRELIN_MACOS_DATA_ROOT");
    if (data_root && !data_root->empty()) {
      auto folder = absolute_folder(data_root);
      if (!folder) return fail(KelvoError::invalid("OSTRELIN_MACOS_DATA_ROOT must be an absolute folder"));
      base = *folder;
    } else {
      auto home = absolute_folder(env("HOME"));
      if (!home) return fail(KelvoError::invalid("the macOS app requires an absolute HOME"));
      base = *home / "Library" / "Application Support" / "Ostrelin";
    }
    fs::path activation = KELVO_TRY(paths::resolve(base));
    if (paths::is_relative_to(activation, *bundle)) {
      return fail(outside_error("macOS activation must be outside the signed app bundle"));
    }
    return HostLayout{root, activation, false};
  }

  return portable(root);
}

fs::path installation_state(const fs::path& activation_root, HostPlatform host) {
  return host == HostPlatform::Windows ? activation_root / "data" : activation_root;
}

fs::path state_folder(const fs::path& activation_root) {
  return installation_state(activation_root, HostPlatform::Windows);
}

fs::path package_root_of(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.has_filename() && folder.filename() == from_utf8(kToolFolder) && has_parent(folder)) {
    return folder.parent_path();
  }
  return folder;
}

Result<fs::path> executable_package_root() {
  auto exe = kelvo_base::os::executable_path();
  if (!exe) return fail(KelvoError::io("Cannot locate the Kelvo executable", std::move(exe).error()));
  return package_root_of(*exe);
}

std::optional<fs::path> appimage_root(const fs::path& package_root, std::string_view appdir) {
  namespace paths = kelvo_prepare::paths;
  std::optional<fs::path> candidates[2];
  if (!appdir.empty()) {
    fs::path dir = from_utf8(appdir);
    if (dir.is_absolute()) {
      if (auto resolved = paths::resolve(dir)) candidates[0] = std::move(*resolved);
    }
  }
  if (std::distance(package_root.begin(), package_root.end()) >= 4 && ends_in_payload(package_root)) {
    candidates[1] = package_root.parent_path().parent_path().parent_path();
  }
  for (auto& c : candidates) {
    if (c && has_parent(*c) && paths::is_relative_to(package_root, *c)) return c;
  }
  return std::nullopt;
}

bool sealed_linux_payload(const fs::path& p) { return ends_in_payload(p) || p == fs::path("/app/lib/ostrelin"); }

fs::path installed_runtime_path(const fs::path& root, const ReleasePlatform& row) {
  fs::path runtime = join_fixed(root, row.runtime);
  if (is_file(runtime)) return runtime;
  fs::path playable = join_fixed(root, row.playable_title);
  if (row == windows_row()) {
    if (is_file(playable)) return playable;
    fs::path legacy = join_fixed(root, kLegacyRuntime);
    if (is_file(legacy)) return legacy;
  }
  return playable;
}

Result<fs::path> launch_runtime_path(const fs::path& root) {
  const ReleasePlatform row = KELVO_TRY(for_target(host_release().target));
  return installed_runtime_path(root, row);
}

}  // namespace kelvo_core::layout

// ---- the runtime executable inside an installation ----

namespace kelvo_core::layout {

namespace {

using installation_detail::display;
namespace os = kelvo_base::os;
namespace fsutil = kelvo_base::fsutil;

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

os::OsError os_error_of(const std::error_code& ec) { return os::OsError::from_error_code(ec); }

bool is_library(const fs::path& name) { return lower_ascii(os::path_to_utf8(name.extension())) == ".dll"; }

bool is_copied_library(const std::string& name) {
  const std::string lower = lower_ascii(name);
  for (std::string_view lib : kLibraries) {
    if (lower == lib) return true;
  }
  return false;
}

// A name in the root that carries this process's id: "." + name + "." + pid + suffix.
fs::path own_sibling(const fs::path& root, const std::string& name, std::string_view suffix) {
  return root / from_utf8("." + name + "." + std::to_string(os::current_pid()) + std::string(suffix));
}

os::OsResult<void> copy_library(const fs::path& from, const fs::path& to) {
  auto in = os::File::open_read(from);
  if (!in) return std::unexpected(in.error());
  auto out = fsutil::create_fresh(to);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto got = in->read(buffer.data(), buffer.size());
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    auto written = out->write_all(buffer.data(), *got);
    if (!written) return written;
  }
  return out->flush();
}

// What placing the libraries changed, so that a later failure can put the old ones back.
class LibraryChanges {
 public:
  explicit LibraryChanges(fs::path root) : root_(std::move(root)) {}

  // Moves an existing library in the root aside under a ".stale" name.
  Status move_aside(const fs::path& destination, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(destination, ec))) return {};
    const fs::path aside = own_sibling(root_, name, ".stale");
    auto moved = fsutil::replace_file(destination, aside);
    if (!moved) return kelvo_base::fail(fsutil::file_error("Cannot replace", destination, moved.error()));
    aside_.push_back({destination, aside});
    return {};
  }

  Status place_copy(const fs::path& library, const fs::path& destination, const std::string& name) {
    const fs::path fresh = own_sibling(root_, name, ".new");
    // The name carries this process's id: what holds it is a crashed run's leftover or was put
    // there, and goes before the copy is made anew.
    auto copied = copy_library(library, fresh);
    if (!copied) {
      (void)fsutil::remove(fresh, false);
      return kelvo_base::fail(fsutil::file_error("Cannot copy", library, copied.error()));
    }
    auto placed = fsutil::replace_file(fresh, destination);
    if (!placed) {
      (void)fsutil::remove(fresh, false);
      return kelvo_base::fail(fsutil::file_error("Cannot place", destination, placed.error()));
    }
    placed_.push_back(destination);
    return {};
  }

  // The new runtime is in place: the old libraries go (those still held stay for the sweep).
  void commit() {
    for (const auto& m : aside_) (void)fsutil::remove(m.aside, false);
  }

  // A later step failed: the new copies go and the old libraries come back.
  void undo() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) (void)fsutil::remove(*it, true);
    for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) (void)fsutil::replace_file(it->aside, it->original);
  }

 private:
  struct Moved {
    fs::path original;
    fs::path aside;
  };
  fs::path root_;
  std::vector<Moved> aside_;
  std::vector<fs::path> placed_;
};

}  // namespace

namespace {

// The holders of both answers, by process id.
kelvo_base::file_holders::Holders held_in_both(const kelvo_base::file_holders::Holders& earlier,
                                               const kelvo_base::file_holders::Holders& later) {
  kelvo_base::file_holders::Holders both;
  for (std::size_t i = 0; i < later.pids.size(); ++i) {
    if (std::find(earlier.pids.begin(), earlier.pids.end(), later.pids[i]) == earlier.pids.end()) continue;
    both.names.push_back(later.names[i]);
    both.pids.push_back(later.pids[i]);
  }
  return both;
}

// How many times holders that were gone by the next look are looked past: each such round is a
// run of the tool that started and ended between two looks.
constexpr int kPassingHolderRounds = 8;

}  // namespace

Status ensure_runtime_closed(const fs::path& root, const ReleasePlatform& row) {
  return ensure_runtime_closed(root, row, root);
}

// Only a search that looked at every running program may pass the runtime as closed.
Status ensure_runtime_closed(const fs::path& root, const ReleasePlatform& row, const fs::path& activation_root) {
  const fs::path query_lock = session::runtime_query_lock_path(activation_root);
  std::vector<fs::path> candidates{join_fixed(root, row.playable_title), join_fixed(root, row.runtime)};
  if (row == windows_row()) candidates.push_back(join_fixed(root, kLegacyRuntime));
  for (const fs::path& candidate : candidates) {
    auto holders = kelvo_base::file_holders::processes_using(candidate);
    // Another run of the tool holds the runtime's file too while it asks the runtime something
    // (the runtime it started, and the tool itself, which opened the program to start it), and
    // holds the query lock for that whole time. A holder seen in two looks lived through the
    // moment between them; if nobody held the query lock then, that holder is not such a run.
    for (int round = 0; !holders.names.empty(); ++round) {
      if (lock::is_held(query_lock))
        return fail(session::kelvo_running_error(query_lock, kelvo_base::ErrorOperation::PackageReplace));
      auto again = kelvo_base::file_holders::processes_using(candidate);
      auto both = held_in_both(holders, again);
      if (both.names.empty()) {
        // Everyone the first look found was gone by the second.
        holders = std::move(again);
        if (round < kPassingHolderRounds) continue;
        // New holders at every look: whoever holds it now is named.
        both = holders;
        if (both.names.empty()) break;
      }
      std::string names;
      for (const auto& h : both.names) names += (names.empty() ? "" : ", ") + h;
      return fail(KelvoError::make(kelvo_base::ErrorKind::Busy, "Ostrelin is running from this installation (" +
                                                                     display(candidate) + " is in use by " + names +
                                                                     "). Close the game, then install again.")
                      .with_path(candidate)
                      .with_operation(kelvo_base::ErrorOperation::PackageReplace)
                      .with_reason(ErrorReason::VerifiedFileHolder));
    }
    // A search that did not finish found nobody only among the programs it looked at: the game
    // may be among the others. Its files are not changed on such an answer; the refusal names
    // what could not be looked at, and that trying again (or closing it) is the way on.
    if (holders.incomplete) {
      std::string message = "Kelvo could not check whether Ostrelin is running from this installation (";
      if (holders.unchecked.empty()) {
        message += "the search of the running programs for " + display(candidate) +
                   " was incomplete). Try again; if the game is running, close it first.";
      } else {
        std::string names;
        for (const auto& h : holders.unchecked) names += (names.empty() ? "" : ", ") + h;
        const bool one = holders.unchecked.size() == 1;
        message += names + (one ? " did" : " each did") +
                   " not answer when asked which files it has open, so it may be using " + display(candidate) +
                   "). Try again in a moment, or close " + (one ? "that program" : "those programs") +
                   ", then try again.";
      }
      return fail(KelvoError::make(kelvo_base::ErrorKind::Busy, message)
                      .with_path(candidate)
                      .with_operation(kelvo_base::ErrorOperation::PackageReplace)
                      .with_reason(ErrorReason::TimedOut));
    }
  }
  return {};
}

std::optional<RuntimePlacement> runtime_placement(const fs::path& root, const ReleasePlatform& row) {
  const ReleasePlatform& macos = kRows[3];
  const ReleasePlatform& linux_row = kRows[1];
  if (row == macos || (row == linux_row && sealed_linux_payload(root))) return std::nullopt;
  RuntimePlacement placement{join_fixed(root, row.runtime), join_fixed(root, row.playable_title)};
  if (placement.source == placement.target) return std::nullopt;
  return placement;
}

Result<fs::path> place_installed_runtime(const fs::path& root, const ReleasePlatform& row) {
  const std::optional<RuntimePlacement> placement = runtime_placement(root, row);
  if (!placement) return join_fixed(root, row.runtime);

  // Sweep what earlier runs had to leave behind.
  {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = os::path_to_utf8(it->path().filename());
      if (name.size() >= 7 && name.front() == '.' && name.ends_with(".stale")) (void)fsutil::remove(it->path(), false);
    }
  }

  const fs::path& source = placement->source;
  const fs::path& target = placement->target;
  if (!is_file(source)) return target;

  const fs::path folder = source.parent_path();
  std::vector<fs::path> libraries;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      return fail(KelvoError::io("Cannot list " + display(folder), os_error_of(ec)));
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (is_library(it->path().filename())) libraries.push_back(it->path());
    }
  }

  LibraryChanges changes(root);
  for (const fs::path& library : libraries) {
    const fs::path name = library.filename();
    const fs::path destination = root / name;
    // A library already in the root (the runtime lives there itself) is its own destination.
    if (destination == library) continue;
    const std::string text = os::path_to_utf8(name);
    Status step = changes.move_aside(destination, text);
    if (step && row == windows_row() && is_copied_library(text)) step = changes.place_copy(library, destination, text);
    if (!step) {
      changes.undo();
      return fail(std::move(step).error());
    }
  }

  // A folder at the playable name, which no rename replaces, is removed as itself; a link or
  // another node there the rename replaces.
  auto cleared = fsutil::remove_folder_in_the_way(target);
  if (!cleared) {
    changes.undo();
    return fail(fsutil::file_error("Cannot remove", target, cleared.error()));
  }
  auto placed = fsutil::replace_file(source, target);
  if (!placed) {
    changes.undo();
    return fail(fsutil::file_error("Cannot place", target, placed.error()));
  }
  changes.commit();

  if (row == windows_row()) {
    const fs::path legacy = join_fixed(root, kLegacyRuntime);
    if (legacy != target && is_file(legacy)) {
      auto removed = fsutil::remove(legacy, true);
      if (!removed) return fail(fsutil::file_error("Cannot remove", legacy, removed.error()));
    }
  }
  return target;
}

}  // namespace kelvo_core::layout
