/*
 * Looks at the package root, the activation root and the data root in turn, and turns the first
 * question that stays open past the bound into an error. `unanswered` hands a `Look` to
 * `run_by_progress`, and `Look` announces each place through `ask` before touching it, so the
 * shared `Asking` record names what is being waited for. The listings' failures are not reported
 * here, since only whether a call returns matters.
 */
#include "kelvo_core/installation/answering.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::answering {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::KelvoError;

// The question being asked: its folder (for the error's paths) and how the message names it.
struct Asking {
  // Guards both fields below, which the asking thread rewrites while the caller may be reading
  // them for the error.
  std::mutex lock;
  fs::path folder;
  std::string subject;
};

// Shares ownership of the record because its thread may still be stuck in a call after
// `unanswered` has returned.
class Look {
 public:
  Look(std::shared_ptr<Asking> asking, kelvo_base::bounded_call::Steps& steps)
      : asking_(std::move(asking)), steps_(steps) {}

  // Call this before the file-system call it describes, or a wait there is blamed on the previous
  // folder. The record takes a copy of the text because the step then moves it away.
  void ask(const fs::path& folder, std::string subject) {
    std::scoped_lock hold(asking_->lock);
    asking_->folder = folder;
    asking_->subject = subject;
    steps_.step(std::move(subject));
  }

  void run(const fs::path& package_root, const std::optional<fs::path>& data_root) {
    ask(package_root, "The installation folder " + os::path_to_utf8(package_root));
    auto package = kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(package_root));
    if (!package) return;
    (void)os::list_folder(*package);
    auto layout = layout::for_package(*package, os::EnvLookup::process(), layout::current_host());
    if (layout) {
      ask(layout->activation_root, "The installation folder " + os::path_to_utf8(layout->activation_root));
      (void)os::list_folder(layout->activation_root);
    }
    // This name serves only the announcement, so that a wait inside `install::data_root` already
    // has a subject. It is empty when there is neither a given data root nor a layout.
    const fs::path named = data_root ? *data_root : layout ? layout->data() : fs::path();
    ask(named, named.empty() ? std::string("The data folder") : "The data folder " + os::path_to_utf8(named));
    auto data = install::data_root(data_root, *package);
    if (!data) return;
    ask(*data, "The data folder " + os::path_to_utf8(*data));
    walk(*data);
  }

 private:
  // Every folder below `data` in turn, with the places its links lead to. Links are not
  // followed into: what they lead to is looked at once, which is the first touch a command
  // makes there.
  void walk(const fs::path& data) {
    // A stack instead of recursion: the folder found last is visited next. Links are never pushed,
    // so one that leads back to a parent cannot keep the loop going.
    std::vector<fs::path> folders{data};
    while (!folders.empty()) {
      const fs::path folder = std::move(folders.back());
      folders.pop_back();
      if (folder != data) ask(folder, "The folder " + os::path_to_utf8(folder) + " in the data folder");
      auto entries = os::list_folder(folder);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.type == os::ListedType::Directory) folders.push_back(path);
        if (entry.type == os::ListedType::Link) follow(path);
      }
    }
  }

  void follow(const fs::path& link) {
    auto stored = os::link_target(link);
    // A relative target counts from the link's own folder: `data/mods` leading to `../store` gives
    // `data/../store`. An unreadable target leaves the link to stand for itself.
    const fs::path target = !stored ? link : stored->is_absolute() ? *stored : link.parent_path() / *stored;
    ask(target, "The link " + os::path_to_utf8(link) + ", which leads to " + os::path_to_utf8(target) + ",");
    // Asked through the link, so the system resolves it; `target` is used only for the
    // announcement.
    auto status = os::status_follow(link);
    if (status && status->type == os::FileType::Directory) (void)os::list_folder(link);
  }

  std::shared_ptr<Asking> asking_;
  kelvo_base::bounded_call::Steps& steps_;
};

}  // namespace

std::optional<KelvoError> unanswered(const fs::path& package_root, const std::optional<fs::path>& data_root,
                                     std::chrono::milliseconds bound) {
  auto asking = std::make_shared<Asking>();
  const auto stuck = kelvo_base::bounded_call::run_by_progress(
      [asking, package_root, data_root](kelvo_base::bounded_call::Steps& steps) {
        Look(asking, steps).run(package_root, data_root);
      },
      bound);
  if (!stuck) return std::nullopt;

  // Still needed after the bound has passed: the stuck call may return at this moment and its
  // thread go on to the next `ask`.
  std::scoped_lock hold(asking->lock);
  // Whole seconds, rounded down: a bound of 2500 ms is shown as 2.
  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  KelvoError error =
      KelvoError::make(ErrorKind::InvalidInput,
                       asking->subject + " does not answer (Kelvo waited " + seconds +
                           " seconds for an answer): the drive or network share it is on may have stopped "
                           "responding. Reconnect it, or restart the program that serves it, then check again.")
          .with_operation(ErrorOperation::Inspect)
          .with_reason(kelvo_base::ErrorReason::TimedOut);
  if (!asking->folder.empty()) error.with_path(asking->folder);
  return error;
}

}  // namespace kelvo_core::answering
