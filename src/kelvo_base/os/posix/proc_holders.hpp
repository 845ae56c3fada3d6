#pragma once
// The holder scan of Linux, with the folder that stands for /proc given, so that tests can hand
// it a tree of their own.
//
// The scan never asks another file system about a file: a process may hold a file on a mount
// whose server or daemon no longer answers (a stopped FUSE daemon, a dead NFS hard mount), and a
// stat through /proc/<pid>/fd/<n> of such a file waits for that answer in uninterruptible sleep.
// What the kernel already keeps in its own tables is read instead: each descriptor's mount and
// inode (fdinfo), the device of each mount (mountinfo), each mapping's device and inode (maps).
// Only a file that these place on the target's own file system is looked at itself, to confirm
// it; that file system answered for the target a moment before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"

namespace kelvo_base::os::proc_holders {

struct Device {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const Device&, const Device&) = default;
};

// Mount id -> the device number of the mount's file system.
using MountTable = std::unordered_map<std::int64_t, Device>;

// Adds the mounts of a mountinfo text ("id parent major:minor root mount-point ..." per line,
// numbers in decimal); lines that do not read so are passed over.
void add_mounts(std::string_view mountinfo, MountTable& table);

// The "mnt_id:" and "ino:" lines of an fdinfo text; "ino:" is missing before Linux 5.14.
struct DescriptorInfo {
  std::optional<std::int64_t> mount_id;
  std::optional<std::uint64_t> inode;
};
DescriptorInfo parse_fdinfo(std::string_view fdinfo);

// One line of a maps text: "start-end perms offset major:minor inode [path]", the device in
// hexadecimal. `path` is empty for an anonymous mapping and views `line`.
struct Mapping {
  Device device;
  std::uint64_t inode = 0;
  std::string_view path;
};
std::optional<Mapping> parse_maps_line(std::string_view line);

// A path as a maps line shows it: the kernel writes a line feed in a name as "\012".
std::string maps_path_text(std::string_view link_text);

// The file looked for, as stat gives it and as the kernel's tables give it. The two differ where
// a file system gives its files a device of their own below the mount's (btrfs subvolumes).
struct Target {
  Device device;  // stat's st_dev
  std::uint64_t inode = 0;  // stat's st_ino
  std::optional<Device> mount_device;  // the device of the target's mount in the mount table
  std::uint64_t table_inode = 0;  // the inode as fdinfo gives it (stat's when fdinfo has none)
  // The file's one name, as the kernel shows it at the end of a descriptor's link, when it has
  // no other: a single link, and no mount that shows the file itself under another name. A
  // descriptor whose link ends in another name is then not the file, and nothing more of it is
  // read. Unset: every descriptor with a path is looked at.
  std::optional<std::string> only_name;
  // A regular file: the only kind that may be opened to ask whether anyone has it open.
  bool regular = false;
};

// Whether the mountinfo text shows a mount whose root is a file or folder of that name on that
// device (a bind mount of the file itself shows it by the mount point's name).
bool mounted_by_name(std::string_view mountinfo, Device device, std::string_view name);

// The file's identity, or the errno of the stat that failed.
struct Identified {
  std::optional<Target> target;
  int error = 0;
};
Identified identify(const std::filesystem::path& p);

// Every process under `proc` other than `self` that holds the target by a descriptor, a mapping
// or as its executable, in increasing process id. A process whose entries cannot be read is
// passed over (it ended, or it is not ours to read). The scan runs under the watch of
// holder_watch.hpp: a process whose read does not answer is reported as unchecked, and the
// answer is incomplete, as it is when `proc` itself cannot be read through.
// With `opened` (the target's path), the kernel is asked first whether any open file refers to
// the target (nobody_has_it_open); when none does, no process is looked at.
HolderScan scan(const std::filesystem::path& proc, const Target& target, std::uint32_t self,
                std::optional<std::filesystem::path> opened = std::nullopt);

// Whether no open file anywhere refers to the target, as the kernel tells it: a write lease is
// granted only to the one open file of an inode, and a descriptor, a mapping and a running
// program each keep one, whatever process, user or namespace they belong to. False whenever that
// cannot be asked (no regular file, a file system or an owner that grants no lease, no right to
// open the file): the processes are then looked at one by one.
bool nobody_has_it_open(const std::filesystem::path& p, const Target& target);

}  // namespace kelvo_base::os::proc_holders
