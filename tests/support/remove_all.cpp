/*
 * Deletes a tree depth first: contents are removed by recursion, then the emptied entry itself.
 * Each step treats "not found" as someone else's removal rather than a failure, and any other
 * error stops the walk with what was already removed staying removed. The throwing overload only
 * wraps the one that reports through ec.
 */
#include "support/remove_all.hpp"

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/os_error.hpp"

namespace kelvo_test {

namespace {

namespace os = kelvo_base::os;

constexpr std::uintmax_t kFailed = static_cast<std::uintmax_t>(-1);

std::error_code to_error_code(const os::OsError& e) {
  if (e.family == os::CodeFamily::Windows) return {e.code, std::system_category()};
  if (e.family == os::CodeFamily::Errno) return {e.code, std::generic_category()};
  return std::make_error_code(std::errc::io_error);
}

// True only when the system says nothing is there; a failure to look, such as denied access, does
// not count as gone.
bool gone(const std::filesystem::path& p) {
  const auto attributes = os::attributes_nofollow(p);
  return !attributes && attributes.error().klass == os::IoClass::NotFound;
}

}  // namespace

std::uintmax_t remove_all(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  const auto attributes = os::attributes_nofollow(p);
  if (!attributes) {
    if (attributes.error().klass == os::IoClass::NotFound) return 0;
    ec = to_error_code(attributes.error());
    return kFailed;
  }
  std::uintmax_t count = 0;
  // A link to a folder may report itself as a directory too, so both flags are tested before going
  // inside.
  if (attributes->is_directory && !attributes->is_link) {
    const auto entries = os::list_folder(p);
    if (!entries) {
      if (entries.error().klass == os::IoClass::NotFound) return 0;
      ec = to_error_code(entries.error());
      return kFailed;
    }
    for (const os::ListedEntry& entry : *entries) {
      // The qualified name matters: the path argument would otherwise bring
      // std::filesystem::remove_all into the overload lookup as well.
      const std::uintmax_t removed = kelvo_test::remove_all(p / entry.name, ec);
      if (ec) return kFailed;
      count += removed;
    }
  }
  // The folder is empty now unless something was put in it meanwhile, which this removes too.
  if (auto removed = os::remove_tree(p); !removed) {
    // Another program removed it, or something it held, first: what counts is that it is gone.
    if (removed.error().klass == os::IoClass::NotFound && gone(p)) return count;
    // Also reached when "not found" was about something inside while p itself still stands.
    ec = to_error_code(removed.error());
    return kFailed;
  }
  // Adds the entry itself: a folder holding two files gives 1 + 1 + 1 = 3.
  return count + 1;
}

std::uintmax_t remove_all(const std::filesystem::path& p) {
  std::error_code ec;
  const std::uintmax_t count = kelvo_test::remove_all(p, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot remove", p, ec);
  return count;
}

}  // namespace kelvo_test
