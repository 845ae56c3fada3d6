// Another program holds a file on a FUSE mount whose daemon has stopped answering, as a dropped
// sshfs or a dead NFS hard mount does: the holder scan, and install, repair and refresh, which
// ask it before they replace the runtime, finish as usual, and the runtime's own holder is still
// found. Linux only, as root: the volume is an exFAT image on a loop device, mounted through
// exfat-fuse in the test's own folder.
#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_program.hpp"
#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_cli/grammar.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "support/child_process.hpp"
#include "support/installable_package.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_activity.hpp"

extern char** environ;

namespace stalled_mount_tests {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using namespace std::chrono_literals;

// A program of the host, also where root's programs lie when PATH leaves them out.
std::optional<fs::path> system_program(const std::string& name) {
  if (auto found = kelvo_test::host_program(name)) return found;
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// An 8 MiB exFAT image mounted at `root()` by a FUSE daemon that is our own child, so that the
// test can stop and continue it. The destructor always lets the daemon go on, unmounts and waits
// for it; the loop device is released by the kernel once the daemon closes it.
class FuseMount {
 public:
  // Why no such mount can be made here, or empty.
  static std::string unavailable() {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device (/dev/fuse)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices (/dev/loop-control)";
    for (const char* p : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"})
      if (!system_program(p)) return std::string(p) + " is not installed (packages exfatprogs, exfat-fuse)";
    return {};
  }

  explicit FuseMount(const fs::path& dir) : root_(dir / "volume") {
    const fs::path image = dir / "exfat.img";
    { kelvo_test::write_file(image, ""); }
    fs::resize_file(image, 8u << 20);
    fs::create_directories(root_);
    const auto made = kelvo_test::run_program(*system_program("mkfs.exfat"), {image.string()}, "", 60s);
    if (made.status != 0) throw std::runtime_error("mkfs.exfat failed: " + made.err);
    const auto attached =
        kelvo_test::run_program(*system_program("losetup"), {"--find", "--show", image.string()}, "", 60s);
    if (attached.status != 0) throw std::runtime_error("losetup failed: " + attached.err);
    const std::string loop = attached.out.substr(0, attached.out.find('\n'));

    // In the foreground (-d), so that the daemon is this child; its debug lines go nowhere.
    // No attribute cache: a stat of a held file must reach the daemon.
    const std::string program = system_program("mount.exfat-fuse")->string();
    std::vector<std::string> args = {program, "-d", "-o", "attr_timeout=0", loop, root_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    const int spawned = ::posix_spawn(&daemon_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      daemon_ = -1;
      kelvo_test::run_program(*system_program("losetup"), {"-d", loop}, "", 60s);
      throw std::runtime_error("mount.exfat-fuse could not be started");
    }
    // Released by the kernel once the daemon closes it, whatever becomes of this test.
    const auto mounted = wait_mounted(dir);
    kelvo_test::run_program(*system_program("losetup"), {"-d", loop}, "", 60s);
    if (!mounted) {
      finish();
      throw std::runtime_error("the exFAT volume was not mounted");
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() { finish(); }

  const fs::path& root() const { return root_; }
  // The number of requests to the daemon that wait for an answer, in the FUSE control file
  // system (mounted here when the machine has not); none when it cannot be read.
  std::optional<int> waiting_requests() const {
    if (!fs::exists(connection_))
      kelvo_test::run_program(*system_program("mount"), {"-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"}, "",
                              60s);
    try {
      return std::stoi(kelvo_test::read_file(connection_ / "waiting"));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  void stop() { ::kill(daemon_, SIGSTOP); }
  // Ends the connection: every later question to the volume fails (ENOTCONN).
  bool abort_connection() const {
    if (!waiting_requests()) return false;
    std::ofstream abort(connection_ / "abort");
    abort << "1";
    abort.close();
    return static_cast<bool>(abort);
  }
  void resume() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
  }

 private:
  bool wait_mounted(const fs::path& dir) {
    struct stat outer;
    if (::stat(dir.c_str(), &outer) != 0) return false;
    // Waited for as long as the daemon keeps doing something on its way to the mount.
    for (kelvo_test::TreeActivity starting(static_cast<std::uint32_t>(daemon_)); !starting.still_for(60s);) {
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        return false;
      }
      struct stat inner;
      if (::stat(root_.c_str(), &inner) == 0 && inner.st_dev != outer.st_dev) {
        // The connection is named by the mount's device number as the kernel keeps it; known
        // from here on without asking the volume, which may no longer answer.
        connection_ = "/sys/fs/fuse/connections/" +
                      std::to_string((static_cast<unsigned long long>(major(inner.st_dev)) << 20) | minor(inner.st_dev));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void finish() {
    if (daemon_ <= 0) return;
    resume();
    const auto umount = *system_program("umount");
    if (kelvo_test::run_program(umount, {root_.string()}, "", 60s).status != 0)
      kelvo_test::run_program(umount, {"-l", root_.string()}, "", 60s);
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  fs::path root_;
  fs::path connection_;  // the connection's folder in the FUSE control file system
  pid_t daemon_ = -1;
};

kelvo_test::ChildProcess hold(const std::string& mode, const fs::path& file) {
  auto child = kelvo_test::ChildProcess::start(kelvo_test::fake_program("file_holder"), {mode, file.string()});
  const std::string line = child.read_line();
  if (line != "ready") throw std::runtime_error("file_holder did not start: " + line);
  return child;
}

// Whether a thread of the process waits in the kernel for a FUSE daemon's answer (the function
// its wchan names); none where the kernel names no thread's wait.
std::optional<bool> waits_on_fuse(pid_t pid) {
  bool named = false;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.empty() || where == "0") continue;
    named = true;
    if (where.find("request_wait_answer") != std::string::npos || where.starts_with("fuse")) return true;
  }
  if (!named) return std::nullopt;
  return false;
}

// Whether something of the process `pid` waits on the stopped daemon: a thread that the kernel
// names as waiting for a FUSE answer, or, where it names no waits, more requests waiting on the
// mount than `before`.
bool waits_on_mount(pid_t pid, const FuseMount& mount, int before) {
  const std::optional<bool> on_fuse = waits_on_fuse(pid);
  return on_fuse ? *on_fuse : mount.waiting_requests().value_or(0) > before;
}

// Runs `work` on a thread of its own until it ends (true), or until a thread of this process
// waits on the stopped daemon (false; the daemon is then continued so that the thread can end).
// No time decides it: a loaded machine only makes the work take longer.
bool ends_without_waiting_on(FuseMount& mount, const std::function<void()>& work) {
  const int before = mount.waiting_requests().value_or(0);
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  bool ended = false;
  for (;;) {
    if (done.wait_for(20ms) == std::future_status::ready) {
      ended = true;
      break;
    }
    if (waits_on_mount(::getpid(), mount, before)) break;
  }
  if (!ended) mount.resume();
  thread.join();
  return ended;
}

// The command line program run to its end (`ended`, its exit status and output), or ended
// with SIGKILL once it waits on the stopped daemon.
struct WatchedRun {
  bool ended = false;
  int status = -1;
  std::string out;
};
WatchedRun run_watched(FuseMount& mount, const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path output = dir / "watched-output.txt";
  std::vector<std::string> command = {kelvo_cli_test::cli_program().string()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int before = mount.waiting_requests().value_or(0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  WatchedRun run;
  if (spawned != 0) return run;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.ended = true;
      break;
    }
    if (waits_on_mount(pid, mount, before)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (run.ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = kelvo_test::read_file(output);
  return run;
}

bool names_pid(const std::vector<std::string>& holders, std::uint32_t pid) {
  const std::string suffix = " (process " + std::to_string(pid) + ")";
  for (const auto& h : holders)
    if (h.ends_with(suffix)) return true;
  return false;
}

class StalledMount : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = FuseMount::unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no FUSE volume can be mounted here: " << reason;
  }
};

TEST_F(StalledMount, TheScanFindsTheRuntimeHolderWithoutAskingTheStoppedMount) {
  kelvo_test::TempDir dir;
  FuseMount mount(dir.path());
  kelvo_test::write_file(mount.root() / "open.bin", std::string(4096, 'o'));
  kelvo_test::write_file(mount.root() / "mapped.bin", std::string(4096, 'm'));
  const auto& row = kelvo_core::layout::host_release();
  const fs::path package = dir / "package";
  const fs::path runtime = package / os::path_from_utf8(std::string(row.playable_title));
  fs::create_directories(runtime.parent_path());
  kelvo_test::write_file(runtime, "runtime");

  // Declared after the mount: the holders end before it is unmounted.
  auto open_on_mount = hold("open", mount.root() / "open.bin");
  auto mapped_on_mount = hold("map", mount.root() / "mapped.bin");
  auto game = hold("open", runtime);

  mount.stop();
  std::vector<std::string> holders;
  std::optional<kelvo_base::Status> closed;
  ASSERT_TRUE(ends_without_waiting_on(mount, [&] {
    holders = kelvo_base::file_holders::processes_using(runtime).names;
    closed = kelvo_core::layout::ensure_runtime_closed(package, row);
  })) << "the holder scan waited on the stopped FUSE daemon";
  mount.resume();

  EXPECT_TRUE(names_pid(holders, game.pid())) << ::testing::PrintToString(holders);
  EXPECT_FALSE(names_pid(holders, open_on_mount.pid())) << ::testing::PrintToString(holders);
  EXPECT_FALSE(names_pid(holders, mapped_on_mount.pid())) << ::testing::PrintToString(holders);
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(*closed) << "the held runtime passed as closed";
  EXPECT_EQ(closed->error().kind, kelvo_base::ErrorKind::Busy);
  EXPECT_NE(closed->error().message.find("(process " + std::to_string(game.pid()) + ")"), std::string::npos)
      << closed->error().message;
}

// A runtime on a volume whose connection has ended cannot be looked at: whoever runs it, the
// search for its holders is incomplete, and the runtime is not passed as closed.
TEST_F(StalledMount, ARuntimeThatCannotBeLookedAtIsNotPassedAsClosed) {
  kelvo_test::TempDir dir;
  FuseMount mount(dir.path());
  const auto& row = kelvo_core::layout::host_release();
  const fs::path package = mount.root() / "package";
  const fs::path runtime = package / os::path_from_utf8(std::string(row.playable_title));
  fs::create_directories(runtime.parent_path());
  kelvo_test::write_file(runtime, "runtime");
  ASSERT_TRUE(mount.abort_connection());
  const auto holders = kelvo_base::file_holders::processes_using(runtime);
  EXPECT_TRUE(holders.incomplete);
  EXPECT_TRUE(holders.names.empty());
  const auto closed = kelvo_core::layout::ensure_runtime_closed(package, row);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, kelvo_base::ErrorReason::TimedOut) << closed.error().message;
}

// The commands themselves, through the real program: each would sit in uninterruptible sleep
// for as long as the daemon stays stopped if its scan asked the mount.
TEST_F(StalledMount, InstallRepairAndRefreshFinish) {
  kelvo_test::InstallableSetup s;
  FuseMount mount(s.dir.path());
  kelvo_test::write_file(mount.root() / "open.bin", std::string(4096, 'o'));
  auto open_on_mount = hold("open", mount.root() / "open.bin");
  const std::vector<std::string> roots = {"--package-root", os::path_to_utf8(s.package.root), "--data-root",
                                          os::path_to_utf8(s.data)};
  auto with_roots = [&](std::vector<std::string> args) {
    args.insert(args.end(), roots.begin(), roots.end());
    return args;
  };

  mount.stop();
  for (const auto& args : {with_roots({"install", "--extracted", os::path_to_utf8(s.dumps / "extracted")}),
                           with_roots({"repair"}), with_roots({"refresh"})}) {
    const auto run = run_watched(mount, s.dir.path(), args);
    EXPECT_TRUE(run.ended) << args[0] << " waited on the stopped FUSE daemon";
    EXPECT_EQ(run.status, 0) << args[0] << "\n" << run.out;
  }
  mount.resume();
}

// The data root on the stopped mount: status waits for it a bounded time, then says that the
// data folder does not answer and what to do; once the daemon goes on, the same status
// answers as usual.
TEST_F(StalledMount, StatusSaysTheDataFolderDoesNotAnswer) {
  kelvo_test::InstallableSetup s;
  FuseMount mount(s.dir.path());
  const fs::path data = mount.root() / "data";
  fs::create_directories(data);
  const std::vector<std::string> args = {"status", "--package-root", os::path_to_utf8(s.package.root), "--data-root",
                                         os::path_to_utf8(data)};

  mount.stop();
  const auto stalled = kelvo_test::run_program(kelvo_cli_test::cli_program(), args, "", 60s);
  mount.resume();
  ASSERT_FALSE(stalled.timed_out) << "status waited on the stopped FUSE daemon";
  EXPECT_EQ(stalled.status, 1) << stalled.out << stalled.err;
  const auto document = kelvo_base::legacy_json::parse(stalled.out);
  ASSERT_TRUE(document) << stalled.out;
  const auto* state = document->value.as_object();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->find("status")->as_string(), "failed") << stalled.out;
  EXPECT_NE(stalled.out.find("The data folder " + os::path_to_utf8(data) + " does not answer"), std::string::npos)
      << stalled.out;
  EXPECT_NE(stalled.out.find("Reconnect it, or restart the program that serves it, then check again."),
            std::string::npos)
      << stalled.out;

  const auto answered = kelvo_test::run_program(kelvo_cli_test::cli_program(), args, "", 60s);
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_EQ(answered.out.find("does not answer"), std::string::npos) << answered.out;
}

// Every command line that only reads the installation: each read-only command of the command
// line's grammar (alone, or with the flag that makes it read-only), its required values given,
// once more with each further path it takes (diagnostics --bundle), and each read-only job of
// the job table through run-job. Each ends with the given roots.
std::vector<std::vector<std::string>> read_only_command_lines(const fs::path& scratch,
                                                              const std::vector<std::string>& roots,
                                                              const fs::path& package_root,
                                                              const fs::path& data_root) {
  namespace grammar = ostrelin_kelvo::grammar;
  const auto long_name = [](std::string_view id) {
    std::string name = "--";
    for (char c : id) name.push_back(c == '_' ? '-' : c);
    return name;
  };
  const auto value_of = [&](std::string_view value_name) {
    std::string name(value_name);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return os::path_to_utf8(scratch / name);
  };
  std::vector<std::vector<std::string>> lines;
  for (const grammar::CommandSpec& command : grammar::subcommands()) {
    std::vector<std::vector<std::string>> forms;
    if (command.reads_only) forms.push_back({std::string(command.name)});
    for (std::string_view flag : command.reads_only_with)
      if (!flag.empty()) forms.push_back({std::string(command.name), long_name(flag)});
    for (auto form : forms) {
      for (const grammar::ArgSpec& arg : command.args) {
        if (!arg.positional || !arg.required) continue;
        if (!arg.required_unless.empty() &&
            std::find(form.begin(), form.end(), long_name(arg.required_unless)) != form.end())
          continue;
        form.push_back(value_of(arg.value_name));
      }
      form.insert(form.end(), roots.begin(), roots.end());
      lines.push_back(form);
      for (const grammar::ArgSpec& arg : command.args) {
        if (arg.positional || arg.kind != grammar::ValueKind::Path || arg.id == "package_root" || arg.id == "data_root")
          continue;
        auto with_path = form;
        with_path.insert(with_path.end(), {long_name(arg.id), value_of(arg.value_name)});
        lines.push_back(with_path);
      }
    }
  }
  for (std::string_view job : kelvo_core::jobs::job_names()) {
    if (!kelvo_core::jobs::reads_only(job)) continue;
    const fs::path request = scratch / (std::string(job) + ".json");
    kelvo_test::write_file(request, kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(kelvo_base::JsonObject{
                                        {"format", "ostrelin_kelvo_request_v1"},
                                        {"job", std::string(job)},
                                        {"package_root", os::path_to_utf8(package_root)},
                                        {"data_root", os::path_to_utf8(data_root)}}),
                                                                   {}));
    lines.push_back({"run-job", os::path_to_utf8(request)});
  }
  return lines;
}

// Runs every line at once (each waits for its own answer; together they take one wait), with a
// hang guard of minutes that only a command waiting on the stopped mount reaches.
std::vector<kelvo_test::ProgramRun> run_all(const std::vector<std::vector<std::string>>& lines) {
  std::vector<std::future<kelvo_test::ProgramRun>> started;
  for (const auto& line : lines)
    started.push_back(std::async(std::launch::async, [line] {
      return kelvo_test::run_program(kelvo_cli_test::cli_program(), line, "", 5min);
    }));
  std::vector<kelvo_test::ProgramRun> runs;
  for (auto& run : started) runs.push_back(run.get());
  return runs;
}

std::string joined(const std::vector<std::string>& line) {
  std::string text;
  for (const auto& part : line) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Each command that only reads, with a folder of the installation on the stopped mount: the
// data root itself, or a link inside a local data root (the user's settings kept on another
// drive). Each answers, naming the folder that does not answer and what to do, and writes
// nothing; once the daemon goes on, none of them says so.
TEST_F(StalledMount, EveryReadOnlyCommandNamesTheFolderThatDoesNotAnswer) {
  kelvo_test::InstallableSetup s;
  FuseMount mount(s.dir.path());
  const auto installed = kelvo_test::run_program(
      kelvo_cli_test::cli_program(),
      {"install", "--extracted", os::path_to_utf8(s.dumps / "extracted"), "--package-root",
       os::path_to_utf8(s.package.root), "--data-root", os::path_to_utf8(s.data)},
      "", 5min);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // The installed settings move to the mount, and the data root keeps a link to them.
  const fs::path config = s.data / "config";
  const fs::path moved = mount.root() / "config";
  fs::create_directories(moved);
  for (const auto& entry : fs::directory_iterator(config))
    fs::copy(entry.path(), moved / entry.path().filename(), fs::copy_options::recursive);
  kelvo_test::remove_all(config);
  fs::create_directory_symlink(moved, config);
  const fs::path data_on_mount = mount.root() / "data";
  fs::create_directories(data_on_mount / "config");

  struct Case {
    std::string what;
    fs::path data_root;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"the data root on the mount", data_on_mount, "The data folder " + os::path_to_utf8(data_on_mount)},
      {"a linked config folder on the mount", s.data,
       "The link " + os::path_to_utf8(config) + ", which leads to " + os::path_to_utf8(moved) + ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::TempDir scratch;
    const std::vector<std::string> roots = {"--package-root", os::path_to_utf8(s.package.root), "--data-root",
                                            os::path_to_utf8(c.data_root)};
    const auto lines = read_only_command_lines(scratch.path(), roots, s.package.root, c.data_root);
    ASSERT_FALSE(lines.empty());

    mount.stop();
    const auto stalled = run_all(lines);
    mount.resume();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string line = joined(lines[i]);
      const auto& run = stalled[i];
      if (run.timed_out) {
        ADD_FAILURE() << line << " waited on the stopped FUSE daemon";
        continue;
      }
      EXPECT_EQ(run.status, 1) << line << "\n" << run.out << run.err;
      EXPECT_NE(run.out.find(c.named + " does not answer"), std::string::npos) << line << "\n" << run.out << run.err;
      EXPECT_NE(run.out.find("Reconnect it, or restart the program that serves it"), std::string::npos)
          << line << "\n" << run.out;
    }
    // Refused before anything was read or written: no bundle, nothing in the scratch folder
    // but the job requests.
    for (const auto& entry : fs::directory_iterator(scratch.path()))
      EXPECT_EQ(entry.path().extension(), ".json") << entry.path();

    const auto answered = run_all(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(answered[i].out.find("does not answer"), std::string::npos)
          << joined(lines[i]) << "\n" << answered[i].out << answered[i].err;
  }
}

// Whether the process has SIGINT neither ignored nor blocked (its /proc status).
bool takes_interrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (SIGINT - 1);
  bool seen = false;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:") && !line.starts_with("SigIgn:")) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & bit) return false;
    seen = true;
  }
  return seen;
}

// The process's state, signals and each thread's kernel wait, for a failure's message.
std::string process_state(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  std::string out;
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("State:") || line.starts_with("Sig") || line.starts_with("ShdPnd:")) out += line + "\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    out += "thread " + task.path().filename().string() + " waits in " + (where.empty() ? "-" : where) + "\n";
  }
  return out;
}

// Each command with its data root on the stopped mount waits in the kernel for the daemon. It
// is started as a shell script's background job leaves it, with SIGINT ignored (and blocked as
// well): Ctrl-C must still end it, as SIGTERM does.
TEST_F(StalledMount, CtrlCEndsEveryCommandWaitingOnIt) {
  kelvo_test::InstallableSetup s;
  FuseMount mount(s.dir.path());
  const fs::path data = mount.root() / "data";
  fs::create_directories(data);
  const std::vector<std::string> roots = {"--package-root", os::path_to_utf8(s.package.root), "--data-root",
                                          os::path_to_utf8(data)};
  auto with_roots = [&](std::vector<std::string> args) {
    args.insert(args.end(), roots.begin(), roots.end());
    return args;
  };
  mount.stop();
  ASSERT_TRUE(mount.waiting_requests()) << "no FUSE control file system to watch the requests in";

  for (const auto& args : {with_roots({"status"}), with_roots({"inventory"}),
                           with_roots({"install", "--extracted", os::path_to_utf8(s.dumps / "extracted")}),
                           with_roots({"repair"}), with_roots({"refresh"})}) {
    std::vector<std::string> command = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh",
                                        kelvo_cli_test::cli_program().string()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &interrupt);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // Other processes of the machine (a file manager, a scan) may wait on the mount as well.
    const int before = mount.waiting_requests().value_or(0);
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0) << args[0];

    // Interrupted once a thread of it waits on the stopped daemon and it takes the interrupt (the
    // count of the mount's waiting requests stands in where the kernel names no waits): a SIGINT
    // that comes while the shell's setting still ignores it is lost, as a Ctrl-C pressed then
    // would be. Given up on (killed, and the case failed) only once it stood still for a minute
    // without ending, so that a loaded machine makes it slower, not failed.
    bool waiting = false;
    bool interrupted = false;
    int status = 0;
    bool ended = false;
    std::string seen;
    for (kelvo_test::TreeActivity command(static_cast<std::uint32_t>(pid)); !command.still_for(60s);) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (!waiting) {
        const std::optional<bool> on_fuse = waits_on_fuse(pid);
        waiting = on_fuse ? *on_fuse : mount.waiting_requests().value_or(0) > before;
      }
      if (waiting && !interrupted && takes_interrupt(pid)) {
        interrupted = true;
        ::kill(pid, SIGINT);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      seen = process_state(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(waiting) << args[0] << " never waited on the stopped mount";
    EXPECT_TRUE(!waiting || interrupted) << args[0] << " kept SIGINT ignored or blocked while it waited";
    EXPECT_TRUE(ended) << args[0] << " did not end on SIGINT; it stood thus:\n" << seen;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << args[0] << ": wait status " << status;
    // Its requests go with it, before the next command starts.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         mount.waiting_requests().value_or(0) > before && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
  }
  mount.resume();
}

}  // namespace stalled_mount_tests
#endif
