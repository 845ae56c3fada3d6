/*
 * Plants things at a name a move is about to take, checks afterwards that they were left alone,
 * and can stand between the OS layer and its rename system calls. The seam is installed by
 * constructing a RenameSeam and removed by destroying it; in between, each call passes through
 * seam_call, which consults one shared state. A test usually joins the two halves by planting from
 * the seam's before callback.
 */
#include "support/rename_seam.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlantedBytes = "planted";

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  // The status is taken without following links, so a link, a folder or a missing path reads as
  // empty, which never equals the planted bytes.
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return {};
  return read_file(p);
}

}  // namespace

const char* occupant_name(Occupant occupant) {
  switch (occupant) {
    case Occupant::None: return "free";
    case Occupant::File: return "a file";
    case Occupant::Folder: return "a folder";
    case Occupant::Link: return "a link";
  }
  return "?";
}

void plant(Occupant occupant, const fs::path& at) {
  switch (occupant) {
    case Occupant::None:
      return;
    case Occupant::File:
      write_file(at, kPlantedBytes);
      return;
    case Occupant::Folder:
      fs::create_directory(at);
      write_file(at / "inside", kPlantedBytes);
      return;
    case Occupant::Link: {
      // The link's target sits beside it: a link at "save" points to the folder "save.aim".
      // planted_unchanged derives the same name, so the two must stay in step.
      const fs::path aim = at.parent_path() / (at.filename().string() + ".aim");
      fs::create_directory(aim);
      const std::string refused = make_symlink(aim, at);
      ASSERT_TRUE(refused.empty()) << refused;
      return;
    }
  }
}

::testing::AssertionResult planted_unchanged(Occupant occupant, const fs::path& at) {
  std::error_code ec;
  // Looks at the name itself; following a link would report its target folder and hide what really
  // stands there.
  const fs::file_status status = fs::symlink_status(at, ec);
  switch (occupant) {
    case Occupant::None:
      if (fs::exists(status)) return ::testing::AssertionFailure() << at << " holds something";
      return ::testing::AssertionSuccess();
    case Occupant::File:
      if (!fs::is_regular_file(status) || read_or_empty(at) != kPlantedBytes)
        return ::testing::AssertionFailure() << at << " is no longer the planted file";
      return ::testing::AssertionSuccess();
    case Occupant::Folder: {
      if (!fs::is_directory(status)) return ::testing::AssertionFailure() << at << " is no longer a folder";
      std::size_t entries = 0;
      // Counting the entries catches something moved into the folder next to the planted file,
      // which reading "inside" alone would miss.
      for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) ++entries;
      if (entries != 1 || read_or_empty(at / "inside") != kPlantedBytes)
        return ::testing::AssertionFailure() << at << " no longer holds only the planted file";
      return ::testing::AssertionSuccess();
    }
    case Occupant::Link: {
      const fs::path aim = at.parent_path() / (at.filename().string() + ".aim");
      if (!fs::is_symlink(status) || fs::read_symlink(at, ec) != aim)
        return ::testing::AssertionFailure() << at << " is no longer the planted link";
      // The target folder was made empty, so any entry in it arrived through the link.
      if (!fs::is_empty(aim, ec)) return ::testing::AssertionFailure() << "something was moved through the link at " << at;
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure();
}

#ifndef _WIN32

namespace {

struct SeamState {
  RenameSeam::Flag flag = RenameSeam::Flag::Native;
  bool links_refused = false;
  RenameSeam::Before before;
  RenameSeam::After after;
};
// The OS layer takes a plain function without a context argument, so the state has to be reachable
// from here. Null while no seam lives.
SeamState* g_seam = nullptr;

int seam_call(kelvo_base::os::RenameSyscall call, const fs::path& from, const fs::path& to) {
  using kelvo_base::os::RenameSyscall;
  if (g_seam->before) g_seam->before(call, from, to);
  // Simulated refusals return before the real call, so the disk stays untouched except for what
  // before did.
  if (call == RenameSyscall::NoReplace && g_seam->flag == RenameSeam::Flag::Refused) return EINVAL;
  if (call == RenameSyscall::NoReplace && g_seam->flag == RenameSeam::Flag::Missing) return ENOSYS;
  if (call == RenameSyscall::Link && g_seam->links_refused) return EPERM;
  const int result = kelvo_base::os::system_rename(call, from, to);
  if (g_seam->after) g_seam->after(call, from, to);
  // The result was taken before after ran, so what that callback does to the disk cannot change
  // the answer.
  return result;
}

}  // namespace

RenameSeam::RenameSeam(Flag flag, bool links_refused, Before before, After after) {
  // The state must exist before the caller is installed, as seam_call uses it unchecked; the
  // destructor goes in the reverse order.
  g_seam = new SeamState{flag, links_refused, std::move(before), std::move(after)};
  kelvo_base::os::set_rename_syscall_caller(&seam_call);
}

RenameSeam::~RenameSeam() {
  kelvo_base::os::set_rename_syscall_caller(nullptr);
  delete g_seam;
  g_seam = nullptr;
}

RenameSeam::Before RenameSeam::plant_before_move_to(const fs::path& target, Occupant occupant) {
  // Copies of a std::function must agree on whether planting happened, so they share one flag.
  auto done = std::make_shared<bool>(false);
  return [target, occupant, done](kelvo_base::os::RenameSyscall call, const fs::path&, const fs::path& to) {
    using kelvo_base::os::RenameSyscall;
    if (*done || to != target || (call != RenameSyscall::NoReplace && call != RenameSyscall::Link)) return;
    *done = true;
    // Where the flag is refused, the first no-replace call plants and then fails; a later
    // hard-link call to the same target finds the flag set and meets the occupant already in
    // place.
    plant(occupant, target);
  };
}

#endif

}  // namespace kelvo_test
