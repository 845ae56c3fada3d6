/*
 * Finds system programs, checks for mounts and starts background programs, on systems other than
 * Windows. The functions share no state, but a path from system_program suits the first argument
 * of spawn_program, which does no PATH search. Nothing here waits for a started child, so reaping
 * it is left to the caller.
 */
#include "support/volume_tools.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>

#include <fstream>

#include "support/run_program.hpp"

extern char** environ;

namespace kelvo_test {

namespace fs = std::filesystem;

std::string system_program(const std::string& name) {
  if (auto found = host_program(name)) return found->string();
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
    if (fs::exists(std::string(folder) + name)) return std::string(folder) + name;
  return name;
}

bool mounted_at(const fs::path& mount_point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces on both sides make a whole field match: /mnt/a is not found in an entry for
  // /mnt/ab.
  const std::string wanted = " " + mount_point.string() + " ";
  while (std::getline(in, line))
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

pid_t spawn_program(const std::vector<std::string>& args, bool setsid, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added, so descriptor 1 is already the log when 2 becomes its
  // copy.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A daemon outlives the case that starts it: nothing else the test has open goes with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (setsid) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until the spawn returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return err == 0 ? pid : -1;
}

}  // namespace kelvo_test

#endif
