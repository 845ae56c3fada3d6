/*
 * Holds the release platforms as one constant table and picks rows from it, by exact triple in
 * for_target and by position in host_row. The rows hold views of string literals, so copies of a
 * row stay valid for the whole run.
 */
#include "kelvo_catalog/platform.hpp"

#include <string>

namespace kelvo_catalog::platform {

namespace {

// The values are positional, in the field order of ReleasePlatform; as all are texts, the compiler
// would not notice two swapped columns. Row order matters too: host_row uses rows 0 and 1, and
// untargeted_row takes row 0.
constexpr ReleasePlatform kRows[] = {
    {"x86_64-w64-windows-gnu", "runtime/Ostrelin.exe", "OstrelinKelvo.exe", "kelvo/dir3o_game_module.dll",
     "ostrelin_title_aot.dll", "x86_64-windows-thinlto-release-v1", "clang-cl.exe", "llvm-lib.exe",
     "ostrelin_title_whole_aot_support.lib", ".zip", "Morrowgleam.exe"},
    {"x86_64-unknown-linux-gnu", "Ostrelin", "OstrelinKelvo", "kelvo/dir3o_game_module.so", "ostrelin_title_aot.so",
     "x86_64-linux-thinlto-release-v1", "clang++", "llvm-ar", "libostrelin_title_whole_aot_support.a", ".tar.gz",
     "Morrowgleam"},
    {"aarch64-linux-android", "lib/arm64-v8a/libOstrelin.so", "lib/arm64-v8a/libostrelin_kelvo.so", "",
     "libostrelin_title_aot.so", "aarch64-android-release-v1", "clang++", "llvm-ar",
     "libostrelin_title_whole_aot_support.a", ".apk", "lib/arm64-v8a/libOstrelin.so"},
    {"aarch64-apple-darwin", "Ostrelin", "OstrelinKelvo", "kelvo/dir3o_game_module.dylib", "ostrelin_title_aot.dylib",
     "aarch64-macos-release-v1", "clang++", "llvm-ar", "libostrelin_title_whole_aot_support.a", ".zip", "Ostrelin"},
};

}  // namespace

std::span<const ReleasePlatform> table() { return kRows; }

// The choice is made when the program is compiled, not by asking the running system.
const ReleasePlatform& host_row() {
#ifdef _WIN32
  return kRows[0];
#else
  return kRows[1];
#endif
}

// No aliases or partial triples are accepted: "x86_64-linux-gnu" is refused although
// "x86_64-unknown-linux-gnu" has a row.
kelvo_base::Result<ReleasePlatform> for_target(std::string_view triple) {
  for (const auto& row : kRows) {
    if (row.target == triple) return row;
  }
  return kelvo_base::fail(kelvo_base::KelvoError::make(kelvo_base::ErrorKind::IncompatibleTarget,
                                                       "Unsupported release target: " + std::string(triple)));
}

}  // namespace kelvo_catalog::platform
