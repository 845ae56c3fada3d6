#pragma once
// Removes a file, link or folder with everything in it, for tests and their programs, in place
// of std::filesystem::remove_all.
//
// The Windows build's standard library spins for ever in remove_all when an entry it has
// listed is gone by the time it removes it (a program of the test renamed or removed it in the
// meantime): its removal reports "nothing there, no error" and its walk never moves on. This
// one counts an entry that vanished as removed, takes links as themselves (never entering their
// target) and makes read-only entries writable where that stops a deletion (Windows).
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kelvo_test {

// The number of entries removed; a missing path removes nothing and is no error. On failure
// the overload with `ec` sets it and answers static_cast<std::uintmax_t>(-1); the other throws
// std::filesystem::filesystem_error.
std::uintmax_t remove_all(const std::filesystem::path& p, std::error_code& ec);
std::uintmax_t remove_all(const std::filesystem::path& p);

}  // namespace kelvo_test
