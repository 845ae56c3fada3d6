// Holders of a file on Linux: every process whose open descriptors, mappings or executable is
// the file. Files are compared by identity, so other names for the same file (hard links, bind
// mounts, a different current folder) are still recognised. The identities come from the
// kernel's own tables (proc_holders.hpp says why); a file on another file system is never asked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_set>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"
#include "kelvo_base/os/posix/proc_holders.hpp"

namespace kelvo_base::os {
namespace proc_holders {
namespace {

using Clock = std::chrono::steady_clock;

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

// `out_of_time` is set when the deadline passed before every descriptor was looked at.
bool holds_by_descriptor(const std::string& process_dir, const Target& target, Mounts& mounts,
                         Clock::time_point deadline, bool& out_of_time) {
  if (!target.mount_device) return false;
  const std::string fd_dir = process_dir + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  std::string info;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (Clock::now() >= deadline) {
      out_of_time = true;
      break;
    }
    const std::string link = fd_dir + "/" + e->d_name;
    // A pipe, socket or other object without a path ("pipe:[...]") is not a file.
    const auto text = read_link(link);
    if (!text || text->empty() || text->front() != '/') continue;
    if (!read_text(process_dir + "/fdinfo/" + e->d_name, info)) continue;
    const DescriptorInfo fd = parse_fdinfo(info);
    if (!fd.mount_id) continue;
    const auto device = mounts.device(*fd.mount_id, process_dir);
    if (!device || *device != *target.mount_device) continue;
    if (fd.inode && *fd.inode != target.table_inode) continue;
    if (is_target(link, target)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A mapping keeps a file in use after its descriptor is closed, and the executable is mapped
// too. A mapping whose device and inode are stat's is the target; the executable's mapping with
// the mount table's device and inode is on the target's own file system, and there the
// executable is asked which file it is.
bool holds_by_map(const std::string& process_dir, const Target& target) {
  std::string maps;
  if (!read_text(process_dir + "/maps", maps)) return false;
  bool found = false;
  bool executable_candidate = false;
  std::optional<std::string> executable;
  bool executable_read = false;
  for_each_line(maps, [&](std::string_view line) {
    if (found) return;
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
      if (auto text = read_link(process_dir + "/exe")) executable = maps_path_text(*text);
    }
    if (executable && m->path == *executable) executable_candidate = true;
  });
  return found || (executable_candidate && is_target(process_dir + "/exe", target));
}

// None when the process ended meanwhile: it no longer holds the file.
std::optional<std::string> process_name(const std::string& process_dir) {
  std::string text;
  if (!read_text(process_dir + "/comm", text)) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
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

Identified identify(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {std::nullopt, errno};
  Target target;
  target.device = device_of(st.st_dev);
  target.inode = st.st_ino;
  target.table_inode = st.st_ino;
  // The target's mount and inode as the kernel names them for any descriptor, read from a
  // descriptor of our own; O_PATH opens nothing (no FIFO waits, no permission to read needed).
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {target, 0};
  std::string text;
  const bool read = read_text("/proc/self/fdinfo/" + std::to_string(fd), text);
  ::close(fd);
  if (!read) return {target, 0};
  const DescriptorInfo info = parse_fdinfo(text);
  if (info.inode) target.table_inode = *info.inode;
  if (!info.mount_id) return {target, 0};
  MountTable table;
  if (read_text("/proc/self/mountinfo", text)) add_mounts(text, table);
  if (auto it = table.find(*info.mount_id); it != table.end()) target.mount_device = it->second;
  return {target, 0};
}

HolderScan scan(const std::filesystem::path& proc, const Target& target, std::uint32_t self,
                Clock::time_point deadline) {
  HolderScan answer;
  DIR* d = ::opendir(proc.c_str());
  if (!d) {
    answer.incomplete = true;
    return answer;
  }
  Mounts mounts(proc);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // The end of the list, or a failure to read further: then processes went unseen.
      if (errno != 0) answer.incomplete = true;
      break;
    }
    std::uint32_t pid = 0;
    if (!parse_pid(e->d_name, pid) || pid == self) continue;
    if (Clock::now() >= deadline) {
      answer.incomplete = true;
      break;
    }
    const std::string process_dir = (proc / e->d_name).string();
    bool out_of_time = false;
    const bool holds =
        holds_by_map(process_dir, target) || holds_by_descriptor(process_dir, target, mounts, deadline, out_of_time);
    if (out_of_time) answer.incomplete = true;
    if (holds) {
      if (auto name = process_name(process_dir)) answer.holders.push_back({pid, std::move(*name)});
    }
    if (out_of_time) break;
  }
  ::closedir(d);
  std::sort(answer.holders.begin(), answer.holders.end(),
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
  return proc_holders::scan("/proc", *identified.target, current_pid(),
                            std::chrono::steady_clock::now() + holder_scan_budget());
}

}  // namespace kelvo_base::os
