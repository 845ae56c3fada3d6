#pragma once
// The system call of the layer's replacing rename (rename_replace) on POSIX, at the boundary
// where the layer makes it: a test program may put a caller in front of it, to make one such
// rename fail as a folder or volume that refuses it would, while every other call is made as
// usual. The product never installs one.
#include <filesystem>

namespace kelvo_base::os {

#ifndef _WIN32
// Makes one replacing rename of `from` over `to`; returns 0 or the errno value.
using ReplaceSyscallCaller = int (*)(const std::filesystem::path& from, const std::filesystem::path& to);
// The rename itself: what the layer makes when no caller is installed, and what a test's
// caller passes a call on to.
int system_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Installs a caller in front of that call (nullptr: it is made directly).
void set_replace_syscall_caller(ReplaceSyscallCaller caller);
#endif

}  // namespace kelvo_base::os
