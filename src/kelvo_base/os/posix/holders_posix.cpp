// Holders of a file on Linux: every process whose open descriptors, mappings or executable is
// the file. Files are compared by device and inode, so other names for the same file (hard
// links, bind mounts, a different current folder) are still recognised.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {
namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
};

bool same_file(const std::string& link, const FileId& id) {
  struct stat st;
  return ::stat(link.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

bool parse_pid(const char* name, std::uint32_t& pid) {
  if (*name == '\0') return false;
  std::uint64_t v = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + static_cast<unsigned>(*c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  pid = static_cast<std::uint32_t>(v);
  return true;
}

bool holds_by_fd(const std::string& proc, const FileId& id) {
  const std::string dir = proc + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (same_file(dir + "/" + e->d_name, id)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A line of /proc/<pid>/maps: "start-end perms offset major:minor inode [path]", numbers of
// the device in hexadecimal. A mapping keeps a file in use after its descriptor is closed.
bool holds_by_map(const std::string& proc, const FileId& id) {
  std::ifstream in(proc + "/maps");
  if (!in) return false;
  const unsigned want_major = major(id.dev);
  const unsigned want_minor = minor(id.dev);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    if (inode == 0 || inode != static_cast<unsigned long long>(id.ino)) continue;
    const auto colon = dev.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long maj = std::strtoul(dev.c_str(), &end, 16);
    if (end != dev.c_str() + colon) continue;
    const unsigned long min = std::strtoul(dev.c_str() + colon + 1, &end, 16);
    if (*end != '\0') continue;
    if (maj == want_major && min == want_minor) return true;
  }
  return false;
}

// None when the process ended meanwhile: it no longer holds the file.
std::optional<std::string> process_name(const std::string& proc) {
  std::ifstream in(proc + "/comm");
  if (!in) return std::nullopt;
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<FileHolder> processes_using(const std::filesystem::path& p) {
  std::vector<FileHolder> holders;
  if (p.empty()) return holders;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return holders;
  const FileId id{st.st_dev, st.st_ino};

  // The caller is left out: it asks about a file it failed to use, and a descriptor or
  // mapping of its own is not another program to close.
  const std::uint32_t self = current_pid();
  DIR* d = ::opendir("/proc");
  if (!d) return holders;
  while (dirent* e = ::readdir(d)) {
    std::uint32_t pid = 0;
    if (!parse_pid(e->d_name, pid) || pid == self) continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    const bool holds = same_file(proc + "/exe", id) || holds_by_fd(proc, id) || holds_by_map(proc, id);
    if (!holds) continue;
    auto name = process_name(proc);
    if (!name) continue;
    holders.push_back({pid, std::move(*name)});
  }
  ::closedir(d);
  std::sort(holders.begin(), holders.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  return holders;
}

}  // namespace kelvo_base::os
