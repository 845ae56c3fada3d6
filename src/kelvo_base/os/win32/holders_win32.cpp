// Holders of a file on Windows, as the Restart Manager names them.
#include <windows.h>
#include <restartmanager.h>

#include <cstring>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holder_watch.hpp"
#include "kelvo_base/os/holders.hpp"
#include "kelvo_base/os/restart_manager.hpp"

namespace kelvo_base::os {
namespace {

// Asks the Restart Manager which processes hold a file and passes the answer on as a holder scan.
// SystemSession is a thin adapter: its calls hand back raw Windows status codes and share one
// session handle, so start must come before the others. scan_holders runs such a session through
// list_holders inside a watched function, whose hook marks progress before each call.
class SystemSession final : public restart_manager::Session {
 public:
  std::uint32_t start() override {
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    std::memset(key, 0, sizeof key);
    return RmStartSession(&handle_, 0, key);
  }

  std::uint32_t register_file(const std::u16string& path) override {
    LPCWSTR files[] = {reinterpret_cast<LPCWSTR>(path.c_str())};
    return RmRegisterResources(handle_, 1, files, 0, nullptr, 0, nullptr);
  }

  std::uint32_t get_list(std::vector<restart_manager::ProcessRecord>& records, std::uint32_t& needed,
                         std::uint32_t& count) override {
    // The size of records is the capacity offered; when it is empty, null is passed and needed
    // tells how many entries to make room for.
    std::vector<RM_PROCESS_INFO> buffer(records.size());
    if (!buffer.empty()) std::memset(buffer.data(), 0, buffer.size() * sizeof(RM_PROCESS_INFO));
    UINT need = 0;
    UINT have = static_cast<UINT>(buffer.size());
    DWORD reasons = 0;
    const DWORD status = RmGetList(handle_, &need, &have, buffer.empty() ? nullptr : buffer.data(), &reasons);
    needed = need;
    count = have;
    // Bounded by the buffer, so a count above the capacity cannot index past either vector;
    // records beyond it stay untouched.
    const std::size_t filled = have < buffer.size() ? have : buffer.size();
    for (std::size_t i = 0; i < filled; ++i) {
      const WCHAR* name = buffer[i].strAppName;
      std::size_t len = 0;
      while (len < CCH_RM_MAX_APP_NAME + 1 && name[len] != 0) ++len;
      records[i].pid = buffer[i].Process.dwProcessId;
      records[i].app_name.assign(reinterpret_cast<const char16_t*>(name), len);
    }
    return status;
  }

  void end() override { RmEndSession(handle_); }

 private:
  DWORD handle_ = 0;
};

}  // namespace

HolderScan scan_holders(const std::filesystem::path& p) {
  if (p.empty()) return {};
  const std::u16string path(reinterpret_cast<const char16_t*>(p.native().data()), p.native().size());
  return holder_watch::watch([path](holder_watch::Reads& reads) {
    reads.list({0});
    if (!reads.next()) return;
    SystemSession session;
    // The hook stands before each call; a call that answered counts as progress.
    bool asked = false;
    const HolderScan answer = restart_manager::list_holders(session, path, [&] {
      // The first call passes unchecked, as nothing was asked before it; later ones need the
      // previous call answered. The check after list_holders covers the last call.
      if (asked && !reads.answered()) return false;
      asked = true;
      reads.before_read(0);
      return true;
    });
    if (!reads.answered()) return;
    for (const FileHolder& h : answer.holders) reads.found(h);
    if (answer.incomplete) reads.incomplete();
  });
}

// The Restart Manager is the one question Windows has.
bool set_lease_question(bool asked) {
  (void)asked;
  return false;
}

}  // namespace kelvo_base::os
