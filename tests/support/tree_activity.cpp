#include "support/tree_activity.hpp"

#include <system_error>

#include "support/child_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "kelvo_base/os/process.hpp"
#endif

namespace kelvo_test {

#ifdef _WIN32

namespace {

std::uint64_t ticks(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// The processor time and transfers of one process, under a name made of its id and creation
// time, so that a process that ended and another given its id never share a counter.
void count_process(HANDLE process, std::map<std::string, std::uint64_t>& counters) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return;
  const std::string name = std::to_string(GetProcessId(process)) + "@" + std::to_string(ticks(created));
  counters[name + " cpu"] = ticks(kernel) + ticks(user);
  IO_COUNTERS io{};
  if (GetProcessIoCounters(process, &io))
    counters[name + " io"] = io.ReadTransferCount + io.WriteTransferCount + io.OtherTransferCount;
}

}  // namespace

TreeActivity::TreeActivity(std::uint32_t pid, void* process, void* job)
    : pid_(pid), process_(process), job_(job), moved_at_(std::chrono::steady_clock::now()), looked_at_(moved_at_) {
  if (process_ == nullptr && pid_ != 0) {
    process_ = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid_);
    owns_process_ = process_ != nullptr;
  }
}

TreeActivity::~TreeActivity() {
  if (owns_process_) CloseHandle(static_cast<HANDLE>(process_));
}

// The job's own accounting covers every process that ever ran in it, and each process of the
// job, and the program itself, is counted by its own times and transfers as well. Wine keeps
// neither: its job accounting has no times or transfers, and the times it gives for another
// process are the asking process's own, which would make every program look busy for ever.
// Under Wine only the processes that join the job and the growth of the captured output tell.
std::map<std::string, std::uint64_t> TreeActivity::look() {
  std::map<std::string, std::uint64_t> counters;
  const bool wine = running_under_wine();
  if (job_ != nullptr) {
    const HANDLE job = static_cast<HANDLE>(job_);
    JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION info{};
    if (QueryInformationJobObject(job, JobObjectBasicAndIoAccountingInformation, &info, sizeof info, nullptr)) {
      counters["job cpu"] = static_cast<std::uint64_t>(info.BasicInfo.TotalUserTime.QuadPart) +
                            static_cast<std::uint64_t>(info.BasicInfo.TotalKernelTime.QuadPart);
      counters["job io"] = info.IoInfo.ReadTransferCount + info.IoInfo.WriteTransferCount;
      counters["job processes"] = info.BasicInfo.TotalProcesses;
    } else if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info.BasicInfo,
                                         sizeof info.BasicInfo, nullptr)) {
      counters["job processes"] = info.BasicInfo.TotalProcesses;
    }
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[511];
    } ids{};
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
      for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        counters["process " + std::to_string(id)] = 1;
        if (wine) continue;
        const HANDLE member = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (member == nullptr) continue;
        count_process(member, counters);
        CloseHandle(member);
      }
    }
  }
  if (process_ != nullptr && !wine) count_process(static_cast<HANDLE>(process_), counters);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const HANDLE h = CreateFileW(files_[i].c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) counters["file " + std::to_string(i)] = static_cast<std::uint64_t>(size.QuadPart);
    CloseHandle(h);
  }
  return counters;
}

void TreeActivity::kill_all() {
  if (job_ != nullptr) TerminateJobObject(static_cast<HANDLE>(job_), 1);
  if (process_ != nullptr && WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT)
    TerminateProcess(static_cast<HANDLE>(process_), 1);
}

#else

namespace {

// One process of the machine as the tree is built from it: its stat line, with the id it was read
// under.
struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t cpu = 0;    // its own and its ended children's, in clock ticks
  std::uint64_t start = 0;  // since boot, in clock ticks: with the id, names one process
};

std::string small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcessStat> stat_of(pid_t pid) {
  const auto read = kelvo_base::os::process_stat(static_cast<std::uint32_t>(pid));
  if (!read) return std::nullopt;
  return ProcessStat{pid, static_cast<pid_t>(read->parent), static_cast<pid_t>(read->group), read->cpu_ticks(),
                     read->start_ticks};
}

// The bytes the process read and wrote through any call (rchar + wchar); none when this
// process may not see them.
std::optional<std::uint64_t> transfers_of(pid_t pid) {
  std::istringstream lines(small_file("/proc/" + std::to_string(pid) + "/io"));
  std::optional<std::uint64_t> total;
  for (std::string name, value; lines >> name >> value;)
    if (name == "rchar:" || name == "wchar:") total = total.value_or(0) + std::strtoull(value.c_str(), nullptr, 10);
  return total;
}

std::vector<ProcessStat> every_process() {
  std::vector<ProcessStat> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = stat_of(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)))) all.push_back(*s);
  }
  ::closedir(proc);
  return all;
}

}  // namespace

TreeActivity::TreeActivity(std::uint32_t pid, void* process, void* job)
    : pid_(pid), process_(process), job_(job), moved_at_(std::chrono::steady_clock::now()), looked_at_(moved_at_) {}

TreeActivity::~TreeActivity() = default;

std::map<std::string, std::uint64_t> TreeActivity::look() {
  const pid_t root = static_cast<pid_t>(pid_);
  const std::vector<ProcessStat> all = root > 0 ? every_process() : std::vector<ProcessStat>{};
  std::map<pid_t, std::vector<const ProcessStat*>> children;
  std::map<pid_t, const ProcessStat*> tree;
  for (const ProcessStat& s : all) {
    children[s.parent].push_back(&s);
    const auto known = members_.find(static_cast<std::uint32_t>(s.pid));
    if (s.pid == root || s.group == root || (known != members_.end() && known->second == s.start)) tree[s.pid] = &s;
  }
  std::vector<const ProcessStat*> unvisited;
  for (const auto& [pid, s] : tree) unvisited.push_back(s);
  while (!unvisited.empty()) {
    const ProcessStat* s = unvisited.back();
    unvisited.pop_back();
    for (const ProcessStat* child : children[s->pid])
      if (tree.emplace(child->pid, child).second) unvisited.push_back(child);
  }
  members_.clear();
  std::map<std::string, std::uint64_t> counters;
  for (const auto& [pid, s] : tree) {
    members_[static_cast<std::uint32_t>(pid)] = s->start;
    const std::string name = std::to_string(pid) + "@" + std::to_string(s->start);
    counters[name + " cpu"] = s->cpu;
    if (const auto moved = transfers_of(pid)) counters[name + " io"] = *moved;
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(files_[i], ec);
    if (!ec) counters["file " + std::to_string(i)] = size;
  }
  return counters;
}

void TreeActivity::kill_all() {
  // A process may start another between a look and the kill: look and kill again until a look
  // finds nobody new (the group's later members die with the group).
  std::set<std::uint32_t> killed;
  for (bool more = true; more;) {
    more = false;
    (void)look();
    if (pid_ > 0) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    for (const auto& [pid, start] : members_) {
      if (!killed.insert(pid).second) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      more = true;
    }
  }
}

#endif

void TreeActivity::watch_file(const std::filesystem::path& path) { files_.push_back(path); }

bool TreeActivity::still_for(std::chrono::milliseconds bound) {
  constexpr std::chrono::milliseconds kLookEvery{200};
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_at_ < kLookEvery) return looked_at_ - moved_at_ >= bound;
  looked_at_ = now;
  std::map<std::string, std::uint64_t> counters = look();
  bool moved = false;
  for (const auto& [name, value] : counters) {
    const auto before = last_.find(name);
    if (before == last_.end() || before->second != value) {
      moved = true;
      break;
    }
  }
  last_ = std::move(counters);
  if (moved) moved_at_ = now;
  return !moved && now - moved_at_ >= bound;
}

}  // namespace kelvo_test
