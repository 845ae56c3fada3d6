#pragma once
// Test-only: the OS layer's rename without replacement as it runs on volumes that refuse the
// no-replace flag (FUSE exFAT and FAT, NFS, 9p), and names taken just before a move, so that
// every caller can show on the Linux build that it never replaces what holds its target's name.
#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/os/files.hpp"

namespace kelvo_test {

// What holds a name a move is about to take: nothing, a file, a folder with a file in it, or a
// symbolic link (to a folder beside it, which a move that followed it would fill).
enum class Occupant { None, File, Folder, Link };
inline constexpr std::array<Occupant, 4> kOccupants{Occupant::None, Occupant::File, Occupant::Folder, Occupant::Link};
const char* occupant_name(Occupant occupant);

// Puts the occupant at `at` (nothing for None); its parent folder must exist. A link that
// cannot be made here fails the test.
void plant(Occupant occupant, const std::filesystem::path& at);
// Whether `at` holds exactly what plant() put there (for None: nothing at all).
::testing::AssertionResult planted_unchanged(Occupant occupant, const std::filesystem::path& at);

#ifndef _WIN32
// While it lives, the OS layer meets a volume without the no-replace flag (EINVAL, or ENOSYS as
// a kernel without renameat2 answers) and, with `links_refused`, without hard links (EPERM,
// as FAT and exFAT answer). `before` runs before each of the layer's rename system calls (with
// the call and its paths) and may change the disk, as another program could at that moment;
// `after` runs likewise right after each. One at a time.
class RenameSeam {
 public:
  enum class Flag { Native, Refused, Missing };
  using Before = std::function<void(kelvo_base::os::RenameSyscall call, const std::filesystem::path& from,
                                    const std::filesystem::path& to)>;
  // Runs right after a call, whether it succeeded or not, as another program could act then.
  using After = Before;
  explicit RenameSeam(Flag flag, bool links_refused = false, Before before = {}, After after = {});
  ~RenameSeam();
  RenameSeam(const RenameSeam&) = delete;
  RenameSeam& operator=(const RenameSeam&) = delete;

  // A `before` that plants the occupant at `target` when the first call that would move
  // something there comes (once).
  static Before plant_before_move_to(const std::filesystem::path& target, Occupant occupant);
};

// The volumes a mover meets: one with the flag (ext4), one that refuses it but has hard links
// (NFS, 9p), one that refuses both (exFAT and FAT through FUSE).
struct SeamVolume {
  RenameSeam::Flag flag;
  bool links_refused;
  const char* name;
};
inline constexpr std::array<SeamVolume, 3> kSeamVolumes{{{RenameSeam::Flag::Native, false, "with the flag"},
                                                         {RenameSeam::Flag::Refused, false, "flag refused"},
                                                         {RenameSeam::Flag::Refused, true, "flag and links refused"}}};
#endif

}  // namespace kelvo_test
