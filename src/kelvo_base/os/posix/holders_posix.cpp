// Holders of a file on Linux: every process whose open descriptors, mappings or executable is
// the file. Files are compared by identity, so other names for the same file (hard links, bind
// mounts, a different current folder) are still recognised. The identities come from the
// kernel's own tables (proc_holders.hpp says why); a file on another file system is never asked.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_set>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holder_watch.hpp"
#include "kelvo_base/os/holders.hpp"
#include "kelvo_base/os/posix/proc_holders.hpp"

namespace kelvo_base::os {
namespace {

// Whether scan_holders asks the kernel first (set_lease_question).
std::atomic<bool> g_lease_question{true};

}  // namespace

namespace proc_holders {
namespace {

template <class T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The next field separated by blanks, or empty at the end.
std::string_view next_field(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

std::optional<Device> parse_device(std::string_view text, int base) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Device d;
  if (!parse_number(text.substr(0, colon), d.major, base) || !parse_number(text.substr(colon + 1), d.minor, base))
    return std::nullopt;
  return d;
}

template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The whole of a small /proc file; false when it cannot be read (the process ended, or its
// entries are not ours to read).
bool read_text(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

std::optional<std::string> read_link(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    if (text.size() >= 65536) return std::nullopt;
    text.resize(text.size() * 2);
  }
}

Device device_of(dev_t dev) { return {static_cast<std::uint32_t>(major(dev)), static_cast<std::uint32_t>(minor(dev))}; }

// Only called for a file that the kernel's tables place on the target's own file system.
bool is_target(const std::string& link, const Target& target) {
  struct stat st;
  return ::stat(link.c_str(), &st) == 0 && device_of(st.st_dev) == target.device && st.st_ino == target.inode;
}

bool parse_pid(std::string_view name, std::uint32_t& pid) { return parse_number(name, pid); }

// The mount table of the scan: this process's mounts, and those of another mount namespace read
// from the first process of it met that shows a mount id not yet known.
class Mounts {
 public:
  explicit Mounts(const std::filesystem::path& proc) {
    std::string text;
    if (read_text((proc / "self" / "mountinfo").string(), text)) add_mounts(text, table_);
  }

  std::optional<Device> device(std::int64_t mount_id, const std::string& process_dir) {
    if (auto it = table_.find(mount_id); it != table_.end()) return it->second;
    // Pipes, sockets and memory files live on mounts that no table lists: one read per
    // process at most.
    if (!read_from_.insert(process_dir).second) return std::nullopt;
    std::string text;
    if (read_text(process_dir + "/mountinfo", text)) add_mounts(text, table_);
    if (auto it = table_.find(mount_id); it != table_.end()) return it->second;
    return std::nullopt;
  }

 private:
  MountTable table_;
  std::unordered_set<std::string> read_from_;
};

// A small /proc file's first `size` bytes, or less at its end, in one read: the lines of fdinfo
// that the scan wants come first. False when it cannot be read.
bool read_head(int dir, const char* name, char* buffer, std::size_t size, std::size_t& got) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  got = static_cast<std::size_t>(n);
  return true;
}

// The process's descriptors: each one's link text first (pipes, sockets and other objects
// without a path are passed over at that), then its fdinfo's inode and mount, and only a file
// that these place on the target itself is asked which file it is. One hook call and one
// counted read per system call; false once the watcher gave up on this thread.
bool holds_by_descriptor(const std::string& process_dir, std::uint32_t pid, const Target& target, Mounts& mounts,
                         holder_watch::Reads& reads, bool& found) {
  found = false;
  if (!target.mount_device) return true;
  const std::string fd_path = process_dir + "/fd";
  reads.before_read(pid);
  const int fd_dir = ::open(fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!reads.answered()) {
    if (fd_dir >= 0) ::close(fd_dir);
    return false;
  }
  if (fd_dir < 0) return true;
  reads.before_read(pid);
  const int info_dir = ::open((process_dir + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool answered = reads.answered();
  if (!answered || info_dir < 0) {
    ::close(fd_dir);
    if (info_dir >= 0) ::close(info_dir);
    return answered;
  }
  DIR* d = ::fdopendir(fd_dir);
  if (!d) {
    ::close(fd_dir);
    ::close(info_dir);
    return true;
  }
  bool going = true;
  char link[4096];
  char info[512];
  for (;;) {
    reads.before_read(pid);
    dirent* e = ::readdir(d);
    if (!reads.answered()) {
      going = false;
      break;
    }
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    reads.before_read(pid);
    const ssize_t n = ::readlinkat(fd_dir, e->d_name, link, sizeof link);
    if (!reads.answered()) {
      going = false;
      break;
    }
    // A path longer than the buffer is still a path: only its first character counts here.
    if (n <= 0 || link[0] != '/') continue;
    if (target.only_name && static_cast<std::size_t>(n) < sizeof link) {
      const std::string_view text(link, static_cast<std::size_t>(n));
      if (text.substr(text.rfind('/') + 1) != *target.only_name) continue;
    }
    std::size_t got = 0;
    reads.before_read(pid);
    const bool read = read_head(info_dir, e->d_name, info, sizeof info, got);
    if (!reads.answered()) {
      going = false;
      break;
    }
    if (!read) continue;
    const DescriptorInfo fd = parse_fdinfo(std::string_view(info, got));
    if (fd.inode && *fd.inode != target.table_inode) continue;
    if (!fd.mount_id) continue;
    const auto device = mounts.device(*fd.mount_id, process_dir);
    if (!device || *device != *target.mount_device) continue;
    reads.before_read(pid);
    found = is_target(fd_path + "/" + e->d_name, target);
    if (!reads.answered()) {
      going = false;
      break;
    }
    if (found) break;
  }
  ::closedir(d);
  ::close(info_dir);
  return going;
}

// A mapping keeps a file in use after its descriptor is closed, and the executable is mapped
// too. A mapping whose device and inode are stat's is the target; the executable's mapping with
// the mount table's device and inode is on the target's own file system, and there the
// executable is asked which file it is. False once the watcher gave up on this thread.
bool holds_by_map(const std::string& process_dir, std::uint32_t pid, const Target& target,
                  holder_watch::Reads& reads, bool& found) {
  found = false;
  std::string maps;
  reads.before_read(pid);
  const bool read = read_text(process_dir + "/maps", maps);
  if (!reads.answered()) return false;
  if (!read) return true;
  bool executable_candidate = false;
  std::optional<std::string> executable;
  bool executable_read = false;
  bool going = true;
  for_each_line(maps, [&](std::string_view line) {
    if (found || !going) return;
    const auto m = parse_maps_line(line);
    if (!m || m->inode == 0) return;
    if (m->device == target.device && m->inode == target.inode) {
      found = true;
      return;
    }
    if (executable_candidate || !target.mount_device || m->device != *target.mount_device ||
        m->inode != target.table_inode)
      return;
    if (!executable_read) {
      executable_read = true;
      reads.before_read(pid);
      auto text = read_link(process_dir + "/exe");
      going = reads.answered();
      if (text) executable = maps_path_text(*text);
    }
    if (executable && m->path == *executable) executable_candidate = true;
  });
  if (!going) return false;
  if (!found && executable_candidate) {
    reads.before_read(pid);
    found = is_target(process_dir + "/exe", target);
    return reads.answered();
  }
  return true;
}

// None when the process ended meanwhile: it no longer holds the file.
std::optional<std::string> process_name(const std::string& process_dir) {
  std::string text;
  if (!read_text(process_dir + "/comm", text)) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The process ids under `proc` other than `self`, in increasing order; none when `proc` cannot
// be read through.
std::optional<std::vector<std::uint32_t>> list_processes(const std::string& proc, std::uint32_t self) {
  DIR* d = ::opendir(proc.c_str());
  if (!d) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // The end of the list, or a failure to read further: then processes went unseen.
      const bool failed = errno != 0;
      ::closedir(d);
      if (failed) return std::nullopt;
      break;
    }
    std::uint32_t pid = 0;
    if (parse_pid(e->d_name, pid) && pid != self) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

void add_mounts(std::string_view mountinfo, MountTable& table) {
  for_each_line(mountinfo, [&](std::string_view line) {
    std::int64_t id = 0;
    if (!parse_number(next_field(line), id)) return;
    next_field(line);  // the parent's id
    if (const auto device = parse_device(next_field(line), 10)) table[id] = *device;
  });
}

DescriptorInfo parse_fdinfo(std::string_view fdinfo) {
  DescriptorInfo info;
  for_each_line(fdinfo, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (key == "mnt_id") {
      std::int64_t id = 0;
      if (parse_number(value, id)) info.mount_id = id;
    } else if (key == "ino") {
      std::uint64_t ino = 0;
      if (parse_number(value, ino)) info.inode = ino;
    }
  });
  return info;
}

std::optional<Mapping> parse_maps_line(std::string_view line) {
  std::string_view rest = line;
  next_field(rest);  // the address range
  next_field(rest);  // the permissions
  next_field(rest);  // the offset
  const auto device = parse_device(next_field(rest), 16);
  if (!device) return std::nullopt;
  Mapping m;
  m.device = *device;
  if (!parse_number(next_field(rest), m.inode)) return std::nullopt;
  const auto path = rest.find_first_not_of(' ');
  if (path != std::string_view::npos) m.path = rest.substr(path);
  return m;
}

std::string maps_path_text(std::string_view link_text) {
  std::string text;
  for (const char c : link_text) {
    if (c == '\n') {
      text += "\\012";
    } else {
      text += c;
    }
  }
  return text;
}

bool mounted_by_name(std::string_view mountinfo, Device device, std::string_view name) {
  bool found = false;
  for_each_line(mountinfo, [&](std::string_view line) {
    next_field(line);  // the mount's id
    next_field(line);  // the parent's id
    const auto mounted = parse_device(next_field(line), 10);
    const std::string_view root = next_field(line);
    if (mounted && *mounted == device && root.substr(root.rfind('/') + 1) == name) found = true;
  });
  return found;
}

Identified identify(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {std::nullopt, errno};
  Target target;
  target.regular = S_ISREG(st.st_mode);
  target.device = device_of(st.st_dev);
  target.inode = st.st_ino;
  target.table_inode = st.st_ino;
  // The target's mount and inode as the kernel names them for any descriptor, read from a
  // descriptor of our own; O_PATH opens nothing (no FIFO waits, no permission to read needed).
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {target, 0};
  std::string text;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const auto link = read_link(own);
  const bool read = read_text("/proc/self/fdinfo/" + std::to_string(fd), text);
  struct stat opened;
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
  ::close(fd);
  if (!read || !same) return {target, 0};
  const DescriptorInfo info = parse_fdinfo(text);
  if (info.inode) target.table_inode = *info.inode;
  if (!info.mount_id) return {target, 0};
  if (!read_text("/proc/self/mountinfo", text)) return {target, 0};
  MountTable table;
  add_mounts(text, table);
  if (auto it = table.find(*info.mount_id); it != table.end()) target.mount_device = it->second;
  // The name every descriptor of the file ends in, as the kernel writes it for our own. A name
  // that mountinfo would write escaped is not compared there: the file is then looked at in full.
  if (target.mount_device && opened.st_nlink == 1 && link && link->starts_with('/')) {
    const std::string name = link->substr(link->rfind('/') + 1);
    if (!name.empty() && name.find_first_of(" \t\n\\") == std::string::npos &&
        !mounted_by_name(text, *target.mount_device, name))
      target.only_name = name;
  }
  return {target, 0};
}

bool nobody_has_it_open(const std::filesystem::path& p, const Target& target) {
#if defined(F_SETLEASE) && defined(F_SETSIG)
  if (!g_lease_question.load(std::memory_order_relaxed) || !target.regular) return false;
  // Not blocking, so that a name that became a FIFO since it was looked at is not waited on.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool nobody = false;
  // A program opening the file while the lease is held makes the kernel signal the holder:
  // SIGURG, whose default is to be ignored, instead of SIGIO, whose default ends the process.
  // The lease is let go at once; that opener waits no longer than that.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && device_of(st.st_dev) == target.device &&
      st.st_ino == target.inode && ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    nobody = true;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  ::close(fd);
  return nobody;
#else
  (void)p;
  (void)target;
  return false;
#endif
}

HolderScan scan(const std::filesystem::path& proc, const Target& target, std::uint32_t self,
                std::optional<std::filesystem::path> opened) {
  HolderScan answer = holder_watch::watch([proc = proc.string(), target, self, opened](holder_watch::Reads& reads) {
    if (!reads.listed()) {
      // Asked on the scan's own thread, as a read: the open reaches the file's own file system.
      if (opened) {
        const bool nobody = nobody_has_it_open(*opened, target);
        if (!reads.answered()) return;
        if (nobody) return;
      }
      auto pids = list_processes(proc, self);
      if (!reads.answered()) return;
      if (!pids) {
        reads.incomplete();
        return;
      }
      reads.list(std::move(*pids));
    }
    Mounts mounts(proc);
    while (const auto pid = reads.next()) {
      const std::string process_dir = proc + "/" + std::to_string(*pid);
      // The name first: it is all that can be told of a process whose tables do not answer.
      reads.before_read(*pid);
      auto name = process_name(process_dir);
      if (!reads.answered()) return;
      if (!name) continue;  // ended, or not ours to read
      reads.named(*name);
      bool found = false;
      if (!holds_by_map(process_dir, *pid, target, reads, found)) return;
      if (!found && !holds_by_descriptor(process_dir, *pid, target, mounts, reads, found)) return;
      if (found) reads.found({*pid, std::move(*name)});
    }
  });
  std::sort(answer.holders.begin(), answer.holders.end(),
            [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  std::sort(answer.unchecked.begin(), answer.unchecked.end(),
            [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  return answer;
}

}  // namespace proc_holders

HolderScan scan_holders(const std::filesystem::path& p) {
  if (p.empty()) return {};
  const auto identified = proc_holders::identify(p);
  if (!identified.target) {
    // Nothing holds a file that is not there (no such name, or a name that cannot be one); a
    // file that cannot be looked at (no access, a file system that fails) may be held.
    HolderScan answer;
    const int e = identified.error;
    answer.incomplete = e != ENOENT && e != ENOTDIR && e != ELOOP && e != ENAMETOOLONG;
    return answer;
  }
  // The caller is left out: it asks about a file it failed to use, and a descriptor or
  // mapping of its own is not another program to close.
  return proc_holders::scan("/proc", *identified.target, current_pid(), p);
}

bool set_lease_question(bool asked) { return g_lease_question.exchange(asked); }

}  // namespace kelvo_base::os
