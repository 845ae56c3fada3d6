// Child processes on Windows: CreateProcessW with a quoted command line, only the child's own
// standard handles inherited, and a kill-on-close job object per child.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_base::os {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
// Windows calls report a missing handle as either INVALID_HANDLE_VALUE (-1) or null, so both count
// as none here.
bool valid(std::intptr_t h) { return h != -1 && h != 0; }

// The reset to -1 makes a second close do nothing, which the destructors and move assignments
// below rely on.
void close_handle(std::intptr_t& h) {
  if (valid(h)) CloseHandle(as_handle(h));
  h = -1;
}

// wchar_t has 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact in both
// directions.
std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string u16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

// Job objects of the children still running, for kill_all_children.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// The set does not own its handles, the Child objects do. A handle must leave the set under the
// mutex before it is closed, because Windows may give the same value to a new object afterwards.
std::set<HANDLE>& registry() {
  static std::set<HANDLE> jobs;
  return jobs;
}

// An inheritable duplicate of a handle, closed when it goes.
struct InheritableCopy {
  HANDLE h = nullptr;
  InheritableCopy() = default;
  // A missing source and a failed duplication both leave h null, and spawn then leaves that stream
  // out of the inherit list. The source's own inherit flag stays as it was.
  explicit InheritableCopy(HANDLE source) {
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &h, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      h = nullptr;
    }
  }
  ~InheritableCopy() {
    if (h != nullptr) CloseHandle(h);
  }
  InheritableCopy(const InheritableCopy&) = delete;
  InheritableCopy& operator=(const InheritableCopy&) = delete;
};

// Null means that no job could be made; the reason is not passed on because spawn goes on without
// one. With the limit set, closing the last handle to the job ends the processes in it, so holding
// the handle is what keeps them alive.
HANDLE make_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

// ---- pipes ----

PipeReader::~PipeReader() { close(); }
// The source is set to -1 so that its destructor does not close the handle that now belongs here.
PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool PipeReader::is_open() const { return valid(handle_); }
void PipeReader::close() { close_handle(handle_); }
// One call may bring fewer bytes than asked for; 0 for a non-empty buffer stands for the end of
// the stream, not for a lack of data at the moment.
OsResult<std::size_t> PipeReader::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. A plain cast of a 4 GiB request would give 0, and the empty
  // answer would look like the end of the stream.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x7FFFFFFF));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    // Every writer has closed its end: the end of the stream.
    if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return std::unexpected(OsError::windows(static_cast<std::int32_t>(e)));
  }
  return static_cast<std::size_t>(got);
}

PipeWriter::~PipeWriter() { close(); }
PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool PipeWriter::is_open() const { return valid(handle_); }
void PipeWriter::close() { close_handle(handle_); }
// Blocks while the pipe is full and returns success once the last byte is accepted. On failure the
// caller does not learn how many bytes went through before it.
OsResult<void> PipeWriter::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x7FFFFFFF));
    if (!WriteFile(as_handle(handle_), p, want, &wrote, nullptr)) return std::unexpected(OsError::last());
    p += wrote;
    size -= wrote;
  }
  return {};
}

OsResult<PipePair> PipePair::create() {
  HANDLE r = nullptr, w = nullptr;
  // Null security attributes make both ends non-inheritable. A child gets only the copy that spawn
  // makes of the writer, so unrelated children do not keep the pipe open.
  if (!CreatePipe(&r, &w, nullptr, 65536)) return std::unexpected(OsError::last());
  PipePair pair;
  pair.reader.handle_ = as_int(r);
  pair.writer.handle_ = as_int(w);
  return pair;
}

// ---- program files ----

ProgramFile::~ProgramFile() { close_handle(handle_); }
ProgramFile::ProgramFile(ProgramFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}
ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
bool ProgramFile::is_open() const { return valid(handle_); }

OsResult<ProgramFile> ProgramFile::open(const std::filesystem::path& program) {
  ProgramFile f;
  const std::wstring given = program.native();
  // The call without a buffer answers the size with the closing NUL, the second one the length
  // without it: for C:\a.exe first 9, then 8. An answer of `need` or more means the path no longer
  // fits.
  DWORD need = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::unexpected(OsError::last());
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(given.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return std::unexpected(OsError::last());
  full.resize(got);
  // The path is made absolute once, so a later change of the current directory does not lead spawn
  // to a different file.
  f.path_ = std::filesystem::path(full);
  // Readers are welcome; writers, renames and deletes are refused while the file is held, so
  // the program cannot change between its check and its start.
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  // Stored before the type check, so that the early return below closes the handle through the
  // destructor of f.
  f.handle_ = as_int(h);
  // Only a file on a disk can run; a pipe or a device would be read for ever by a hash.
  if (GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(not_regular_file(f.path_));
  return f;
}

// Reads on from the handle's position and answers 0 at the end of the file.
OsResult<std::size_t> ProgramFile::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x7FFFFFFF));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) return std::unexpected(OsError::last());
  return static_cast<std::size_t>(got);
}

// ---- children ----

Child::~Child() { release(); }

// The source keeps neither process nor job, so its release() has nothing to end. The registry is
// keyed by the job's handle, not by the object's address, and needs no update on a move.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      process_(other.process_),
      job_(other.job_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.pid_ = 0;
  other.process_ = -1;
  other.job_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Assigning over a child that still runs kills it and waits for its end before the new one is
    // taken over.
    release();
    pid_ = other.pid_;
    process_ = other.process_;
    job_ = other.job_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pid_ = 0;
    other.process_ = -1;
    other.job_ = -1;
  }
  return *this;
}

// The process is ended and waited for before its handle closes, since kill() and wait() both need
// that handle. After an earlier wait() this part only closes it, and descendants still running end
// with the job below.
void Child::release() {
  if (valid(process_)) {
    if (!reaped_) {
      kill();
      wait();
    }
    close_handle(process_);
  }
  if (valid(job_)) {
    {
      std::lock_guard lock(registry_mutex());
      registry().erase(as_handle(job_));
    }
    // Kill-on-close: whatever the child left running ends here.
    close_handle(job_);
  }
  pid_ = 0;
}

// The reader moves to the caller, and the one left behind is closed, so a second call gives a
// closed reader. The same holds for take_stderr().
PipeReader Child::take_stdout() { return std::move(out_); }
PipeReader Child::take_stderr() { return std::move(err_); }

// Program, command line, environment, pipes and handles are prepared first, so that failures there
// leave no process behind; local objects close what was opened. The child is then created
// suspended, put into its job and resumed. args must hold at least the program's name.
OsResult<Child> Child::spawn(const ChildSpec& spec) {
  if (spec.args.empty()) return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));

  // A program passed in by the caller is used as it is and stays the caller's; args.front() is
  // then just the first word of the command line. Otherwise the file is opened here and held until
  // spawn returns.
  ProgramFile own;
  ProgramFile* program = spec.program;
  if (program == nullptr) {
    auto opened = ProgramFile::open(std::filesystem::path(spec.args.front()));
    if (!opened) return std::unexpected(opened.error());
    own = std::move(*opened);
    program = &own;
  }

  std::vector<std::u16string> args;
  args.reserve(spec.args.size());
  for (const auto& a : spec.args) args.push_back(u16(a));
  std::wstring command_line = wide(windows_command_line(args));

  // Without spec.env this stays unused and the child inherits the environment of this process. A
  // given but empty list is different: its block holds two NULs, and the child gets no variables
  // from it.
  std::wstring env_block;
  if (spec.env) {
    std::vector<std::pair<std::u16string, std::u16string>> env;
    // Names are merged without regard to ASCII case, the later value winning in the earlier place:
    // Path=a followed by PATH=b becomes Path=b.
    for (const auto& [name, value] : merged_environment(*spec.env)) env.emplace_back(u16(name), u16(value));
    env_block = wide(windows_environment_block(env));
  }

  PipePair out_pipe, err_pipe;
  if (spec.stdout_mode == ChildOutput::Pipe) {
    auto p = PipePair::create();
    if (!p) return std::unexpected(p.error());
    out_pipe = std::move(*p);
  }
  if (spec.stderr_mode == ChildOutput::Pipe) {
    auto p = PipePair::create();
    if (!p) return std::unexpected(p.error());
    err_pipe = std::move(*p);
  }

  HANDLE null_output = INVALID_HANDLE_VALUE;
  if (spec.stdout_mode == ChildOutput::Null || spec.stderr_mode == ChildOutput::Null) {
    null_output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_output == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  }
  struct NullOutputGuard {
    HANDLE h;
    ~NullOutputGuard() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  } null_output_guard{null_output};
  // Returns a handle that remains owned elsewhere; InheritableCopy duplicates it.
  // ChildOutput::File needs the matching file pointer to be set, as it is dereferenced unchecked.
  auto target = [&](ChildOutput mode, const PipePair& pipe, const File* file, DWORD std_id) -> HANDLE {
    switch (mode) {
      case ChildOutput::Pipe: return as_handle(pipe.writer.handle_);
      case ChildOutput::File: return static_cast<HANDLE>(file->native());
      case ChildOutput::Null: return null_output;
      case ChildOutput::Inherit: break;
    }
    return GetStdHandle(std_id);
  };
  HANDLE null_input = INVALID_HANDLE_VALUE;
  if (spec.stdin_null) {
    null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_input == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  }
  struct NullGuard {
    HANDLE h;
    ~NullGuard() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  } null_guard{null_input};
  InheritableCopy in_copy(spec.stdin_null ? null_input : GetStdHandle(STD_INPUT_HANDLE));
  // For a piped stream this is a second handle to the writing end. It goes when spawn returns, as
  // it must for the reader to see the end of the stream.
  InheritableCopy out_copy(target(spec.stdout_mode, out_pipe, spec.stdout_file, STD_OUTPUT_HANDLE));
  InheritableCopy err_copy(target(spec.stderr_mode, err_pipe, spec.stderr_file, STD_ERROR_HANDLE));

  // Only these handles reach the child, whatever else this process has marked inheritable.
  std::vector<HANDLE> inherit;
  // Handles are listed once each, because CreateProcessW can refuse a list that names one twice.
  // Null copies stand for streams this process does not have.
  for (HANDLE h : {in_copy.h, out_copy.h, err_copy.h}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // These go into the list as they are, without a duplicate, so the caller must have made them
  // inheritable already.
  for (std::intptr_t extra : spec.inherited) {
    HANDLE h = as_handle(extra);
    if (valid(extra) && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  SIZE_T attr_size = 0;
  // This first call is expected to fail; it is made for the size it writes to attr_size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(OsError::last());
  // Declared after attr_storage and therefore destroyed before it, so the list is deleted while
  // its memory still exists.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  // The attribute list keeps a pointer to the array and does not copy it, so `inherit` must
  // neither change nor go away before CreateProcessW has run.
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(OsError::last());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_copy.h;
  si.StartupInfo.hStdOutput = out_copy.h;
  si.StartupInfo.hStdError = err_copy.h;
  si.lpAttributeList = attrs;

  // Suspended, the child cannot start processes of its own before it is in the job. The extended
  // startup form is asked for only when a handle list was set; with no handles to pass,
  // inheritance is switched off altogether.
  const DWORD flags = spec.creation_flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (inherit.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT);
  const std::wstring app = program->path().native();
  const std::wstring cwd = spec.cwd.native();
  PROCESS_INFORMATION pi{};
  const std::uint32_t refused = start_retrying_internal_error([&]() -> std::uint32_t {
    // The program is named by its full path, so no search by the command line's first word takes
    // place. CreateProcessW may write into the command line, hence the mutable buffer. At most
    // three starts are made, and codes other than the internal error end the retry at once.
    return CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                          spec.env ? env_block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                          &si.StartupInfo, &pi)
               ? 0
               : GetLastError();
  });
  if (refused != 0) return std::unexpected(OsError::windows(static_cast<std::int32_t>(refused)));

  // No error is returned from here on: the process exists, and `child` owns its handle.
  Child child;
  child.pid_ = pi.dwProcessId;
  child.process_ = as_int(pi.hProcess);
  // A job of its own takes the child's descendants too. Where jobs cannot nest (an old
  // system, or an outer job that forbids it) the child still runs, only without one. A
  // detached child is meant to outlive this process and gets none.
  if (HANDLE job = spec.detached ? nullptr : make_job()) {
    if (AssignProcessToJobObject(job, pi.hProcess)) {
      child.job_ = as_int(job);
      std::lock_guard lock(registry_mutex());
      registry().insert(job);
    } else {
      CloseHandle(job);
    }
  }
  // Comes after the job assignment, so that processes the child starts belong to the job as well.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // While this process holds a writing end, ReadFile on the other end waits instead of reporting a
  // broken pipe, and the reader would not see the child's output end.
  out_pipe.writer.close();
  err_pipe.writer.close();
  child.out_ = std::move(out_pipe.reader);
  child.err_ = std::move(err_pipe.reader);
  return child;
}

// Drops the handles without waiting for an exit code. Afterwards kill(), wait() and cpu_time()
// find no process and return at once, and the destructor has nothing left to do.
void Child::forget() {
  if (valid(job_)) {
    {
      std::lock_guard lock(registry_mutex());
      registry().erase(as_handle(job_));
    }
    close_handle(job_);
  }
  close_handle(process_);
  reaped_ = true;
  pid_ = 0;
  out_.close();
  err_.close();
}

// An empty optional means still running. The wait decides this, not the exit code, because a
// process may itself exit with 259, the value of STILL_ACTIVE. The code is kept for later calls,
// but reaped_ stays false, so kill() can still reach descendants through the job.
OsResult<std::optional<std::uint32_t>> Child::try_wait() {
  if (exit_code_) return exit_code_;
  const DWORD w = WaitForSingleObject(as_handle(process_), 0);
  if (w == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
  if (w != WAIT_OBJECT_0) return std::unexpected(OsError::last());
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return std::unexpected(OsError::last());
  exit_code_ = static_cast<std::uint32_t>(code);
  return exit_code_;
}

// Only requests the end, with exit code 1; wait() has to follow where the end matters. The job
// goes first, as it covers descendants too, and the process is ended directly when it has no job
// or has not ended yet. After wait() this does nothing.
void Child::kill() {
  if (!valid(process_) || reaped_) return;
  if (valid(job_)) TerminateJobObject(as_handle(job_), 1);
  if (WaitForSingleObject(as_handle(process_), 0) != WAIT_OBJECT_0) TerminateProcess(as_handle(process_), 1);
}

// Waits without limit for the child alone, not for its descendants. Piped output has to be read
// meanwhile, since a child that fills the pipe blocks and does not end. The answer is empty when
// there is no process or its code cannot be read.
std::optional<std::uint32_t> Child::wait() {
  if (!valid(process_)) return std::nullopt;
  if (reaped_) return exit_code_;
  WaitForSingleObject(as_handle(process_), INFINITE);
  reaped_ = true;
  if (!exit_code_) {
    DWORD code = 0;
    if (GetExitCodeProcess(as_handle(process_), &code)) exit_code_ = static_cast<std::uint32_t>(code);
  }
  return exit_code_;
}

namespace {

// How often a wait for an inherited process looks at its processor time.
constexpr DWORD kInheritedLookMs = 100;

// Kernel and user time of a process, in Windows' 100 ns units.
std::optional<std::pair<std::uint64_t, std::uint64_t>> process_times(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return std::nullopt;
  const auto units = [](const FILETIME& t) {
    // The halves are joined by hand: high 1 and low 5 give 4294967301 units.
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::pair(units(kernel), units(user));
}

// User and system time of the process behind the handle. Wine answers for any process with
// the caller's own times, which grow while the caller waits: an answer that lies within this
// process's own times of the same moment tells nothing about the other process and counts as
// none.
std::optional<std::chrono::nanoseconds> cpu_time_of(HANDLE process) {
  // The process's own times are taken on both sides of the query, so an answer made from them must
  // fall between the two.
  const auto own_before = process_times(GetCurrentProcess());
  const auto times = process_times(process);
  const auto own_after = process_times(GetCurrentProcess());
  if (!times || !own_before || !own_after) return std::nullopt;
  // Kernel and user time must both lie in the range: with own times of 100 before and 120 after,
  // an answer of 110 for each is discarded, while 110 and 500 is kept.
  const bool own = own_before->first <= times->first && times->first <= own_after->first &&
                   own_before->second <= times->second && times->second <= own_after->second;
  if (own) return std::nullopt;
  // Units of 100 ns become nanoseconds: 30 kernel and 20 user units give 5000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>((times->first + times->second) * 100));
}

}  // namespace

std::optional<std::chrono::nanoseconds> Child::cpu_time() const {
  if (!valid(process_) || reaped_) return std::nullopt;
  return cpu_time_of(as_handle(process_));
}

std::uint64_t calling_thread_id() { return GetCurrentThreadId(); }

// Windows gives no cheap look at whether a thread waits for a processor or in the kernel.
bool thread_ready(std::uint64_t) { return false; }

// A process that has ended can still be opened while someone holds a handle to it, so the wait has
// the last word. A process that cannot be opened, for whatever reason, counts as not running.
bool process_running(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// The mutex is held throughout so that no Child closes a job in the middle of the loop. Detached
// children and those whose job could not be set up are not in the registry and run on. Nothing is
// waited for or removed here; that stays with the Child objects.
void kill_all_children() {
  std::lock_guard lock(registry_mutex());
  for (HANDLE job : registry()) TerminateJobObject(job, 1);
}

ProcessWatch::~ProcessWatch() { close_handle(handle_); }
ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// The open handle keeps standing for this process even if its number is given out again later. The
// range is checked before the cast, which would turn 4294967296 into 0.
OsResult<ProcessWatch> ProcessWatch::open(std::int64_t pid) {
  if (pid < 0 || pid > 0xFFFFFFFFLL) return std::unexpected(OsError::windows(ERROR_INVALID_PARAMETER));
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::unexpected(OsError::last());
  ProcessWatch w;
  w.handle_ = as_int(h);
  return w;
}

// Blocks without limit; false means that the wait itself failed, not that the process still runs.
bool ProcessWatch::wait_for_end() { return WaitForSingleObject(as_handle(handle_), INFINITE) == WAIT_OBJECT_0; }

// Takes over the handle once it is known to belong to `pid`: it is closed on the end, the timeout
// and an error. With OtherProcess it stays open, since it may be something else of this process. A
// pid of 0 is turned down because it would match GetProcessId's failure value.
OsResult<InheritedWait> wait_for_inherited_process(std::uint64_t handle, std::uint32_t pid,
                                                  std::uint32_t timeout_ms) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  // GetProcessId answers 0 for a handle that is not a process's.
  if (GetProcessId(h) != pid || pid == 0) return InheritedWait::OtherProcess;
  const bool unbounded = timeout_ms == INFINITE;
  bounded_call::ProgressBound progress(std::chrono::milliseconds(unbounded ? 0 : timeout_ms));
  for (;;) {
    // A timeout of 250 ms is waited for in looks of 100 ms, one of 40 ms in looks of 40 ms. An
    // unbounded wait is a single call that does not time out, so the progress check below is not
    // reached.
    const DWORD w = WaitForSingleObject(h, unbounded ? INFINITE : std::min<DWORD>(timeout_ms, kInheritedLookMs));
    if (w == WAIT_TIMEOUT) {
      // Still running: waited for while it uses processor time, however long it takes.
      const auto used = cpu_time_of(h);
      if (!progress.exceeded(used ? static_cast<std::uint64_t>(used->count()) : 0)) continue;
      CloseHandle(h);
      return InheritedWait::TimedOut;
    }
    // Read before CloseHandle, which may change the last error; it is used only when the wait
    // failed.
    const OsError error = OsError::last();
    CloseHandle(h);
    if (w == WAIT_OBJECT_0) return InheritedWait::Ended;
    return std::unexpected(error);
  }
}

// The handle is not inheritable itself; spawn makes an inheritable copy when the File is given as
// a child's output.
OsResult<File> null_device_for_output() {
  HANDLE h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  return File::adopt(h);
}

// Tries to open the file for itself alone, which fails with a sharing violation while another
// handle has it open for reading, writing or deleting. Other failures, such as a missing file,
// answer false. The answer holds for that moment only, and during a successful try other opens of
// the file are refused.
bool held_against_replacement(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  const DWORD e = GetLastError();
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

void set_current_thread_name(std::string_view name) {
  // Windows 10 1607 and later; looked up so that older systems still start.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto fn = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (fn == nullptr) return;
  // Bytes are widened one by one, so the name is expected to be ASCII. The result of the call is
  // ignored, as a missing name changes nothing in how the thread runs.
  const std::wstring wide_name(name.begin(), name.end());
  fn(GetCurrentThread(), wide_name.c_str());
}

SelfHandle::~SelfHandle() { close(); }
SelfHandle::SelfHandle(SelfHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
SelfHandle& SelfHandle::operator=(SelfHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
void SelfHandle::close() { close_handle(handle_); }

// GetCurrentProcess gives a pseudo-handle that means the caller in whichever process uses it, so a
// child needs a real duplicate. This one is inheritable and allows waiting and querying, enough
// for wait_for_inherited_process but not for ending this process. It still has to be named in
// spec.inherited to reach a child.
OsResult<SelfHandle> SelfHandle::open() {
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &h,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
    return std::unexpected(OsError::last());
  }
  SelfHandle self;
  self.handle_ = as_int(h);
  return self;
}

// Puts this process into a kill-on-close job, which the processes it starts later join by default;
// they end when this one does. Repeated calls after a success do nothing, and after a failure the
// next call tries again, because `kept` is set last.
OsResult<void> bind_lifetime_to_process() {
  static std::mutex guard;
  static HANDLE kept = nullptr;  // never closed: the system closes it when this process ends
  std::lock_guard lock(guard);
  if (kept != nullptr) return {};
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected(OsError::last());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
      !AssignProcessToJobObject(job, GetCurrentProcess())) {
    // The error first: closing the handle may change it.
    const OsError error = OsError::last();
    CloseHandle(job);
    return std::unexpected(error);
  }
  kept = job;
  return {};
}

EnvironmentPairs environment_pairs() {
  EnvironmentPairs pairs;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return pairs;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // The search starts at 1 because Windows keeps entries whose names begin with an equals sign:
    // "=C:=C:\dir" splits at index 3 into the name "=C:" and the value "C:\dir".
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      pairs.emplace_back(std::wstring(entry), std::wstring());
    } else {
      pairs.emplace_back(std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1)));
    }
    // Steps over the entry and its NUL; the empty entry that closes the block ends the loop.
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return pairs;
}

}  // namespace kelvo_base::os
