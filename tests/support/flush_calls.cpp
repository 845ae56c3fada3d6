/*
 * Routes the OS layer's flush calls through a recorder that performs the real flush, identifies
 * the file behind the handle and hands the result to a process-wide observer. FlushCalls installs
 * and removes that route. PublishedFlushes builds on it: it notes what the watched names hold at
 * each flush, and unflushed() later compares those notes with the file a name holds when asked.
 */
#include "support/flush_calls.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

namespace os = kelvo_base::os;

namespace {

std::function<void(const FlushCall&)>* g_flush_seen = nullptr;

os::FileIdentity flushed_identity(os::File::Native handle) {
#ifdef _WIN32
  // The handle may lack the right to read attributes (the barrier opens files for writing
  // only): its file is found again by its name, which any handle gives.
  std::wstring name(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success the length leaves out the terminating null; a buffer too small yields the size
  // needed, so both failures give a default identity.
  if (length == 0 || length >= name.size()) return {};
  name.resize(length);
  auto identity = os::identity_nofollow(std::filesystem::path(name));
  return identity ? *identity : os::FileIdentity{};
#else
  struct stat st;
  if (::fstat(handle, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

int record_flush(os::FlushSyscall call, os::File::Native handle) {
  const int error = os::system_flush(call, handle);
  if (g_flush_seen != nullptr) (*g_flush_seen)(FlushCall{call, flushed_identity(handle), error});
  return error;
}

}  // namespace

bool covers(const FlushCall& call, const os::FileIdentity& file) {
  if (call.error != 0) return false;
  if (call.call == os::FlushSyscall::FileSystem) return call.flushed.volume == file.volume;
  return call.flushed == file;
}

FlushCalls::FlushCalls(std::function<void(const FlushCall&)> seen) {
  g_flush_seen = new std::function<void(const FlushCall&)>(std::move(seen));
  // The observer is in place before the route opens; the destructor closes the route before
  // freeing it.
  os::set_flush_syscall_caller(&record_flush);
}

FlushCalls::~FlushCalls() {
  os::set_flush_syscall_caller(nullptr);
  delete g_flush_seen;
  g_flush_seen = nullptr;
}

namespace {

std::optional<os::FileIdentity> held_at(const std::filesystem::path& name) {
  auto identity = os::identity_nofollow(name);
  return identity ? std::optional<os::FileIdentity>(*identity) : std::nullopt;
}

std::string shown(const os::FileIdentity& identity) {
  return std::to_string(identity.volume) + ":" + std::to_string(identity.index);
}

}  // namespace

PublishedFlushes::PublishedFlushes(std::vector<std::filesystem::path> names) : names_(std::move(names)) {
  // calls_ is the last member, so it goes first on destruction, and the route is closed before
  // seen_ and names_ are gone.
  calls_.emplace([this](const FlushCall& call) {
    Seen seen{call, {}};
    for (const std::filesystem::path& name : names_) seen.held.push_back(held_at(name));
    seen_.push_back(std::move(seen));
  });
}

void PublishedFlushes::stop() { calls_.reset(); }

std::string PublishedFlushes::unflushed(const std::filesystem::path& name) const {
  std::size_t watched = 0;
  while (watched < names_.size() && names_[watched] != name) ++watched;
  if (watched == names_.size()) return os::path_to_utf8(name) + " is not watched";
  const std::optional<os::FileIdentity> now = held_at(name);
  if (!now) return os::path_to_utf8(name) + " holds no file";
  bool after = false;
  for (const Seen& seen : seen_) {
    if (seen.call.call != os::FlushSyscall::File || seen.call.error != 0 || seen.call.flushed != *now) continue;
    // With file 7 flushed while the name still held file 5, or nothing, and 7 there now, the flush
    // came before the rename. Had the name already held 7, this flush proves nothing and the
    // search goes on.
    if (seen.held[watched] != now) return {};
    after = true;
  }
  return "the file at " + os::path_to_utf8(name) + " (" + shown(*now) + ") was not flushed before it was renamed there" +
         (after ? ": its only flush came after the rename" : ": no flush of it reached the system");
}

}  // namespace kelvo_test
