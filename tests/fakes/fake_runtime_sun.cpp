// The runtime's interior-sun prebuild, as the fake runtime plays it. Part of fake_runtime.
//
// Steps (after "--prebuild-interior-sun"; the paths come from "--renderer-cache-directory" and
// "--manifest"):
//   sun-shell FP interior|exterior A B   write a valid shadow-shell file for fingerprint FP
//                                        (16 hex digits) with A and B records under the cache
//                                        folder, and list it as a "built" room result
//   sun-entry JSON                       list this room result as it stands
//   sun-manifest MEMBERS                 write the manifest: the format, criterion 3,
//                                        "game_booted" false, the cache folder, "rooms" (the
//                                        number of room results, at least 1), the room results,
//                                        then MEMBERS (JSON members, e.g. "fallback": 1) when given
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/runtime_answers.hpp"
#include "fixtures/shadow_shell.hpp"
#include "fake_runtime_steps.hpp"

namespace {

std::vector<std::string> sun_entries;

void sun_write(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace

namespace fake_runtime {

bool sun_step(const std::string& step, const std::string& rest) {
  const std::string cache = option_value("--renderer-cache-directory");
  if (step == "sun-shell") {
    char side[16] = {};
    char fp[17] = {};
    unsigned a = 0, b = 0;
    if (std::sscanf(rest.c_str(), "%16s %15s %u %u", fp, side, &a, &b) != 4) return true;
    const bool interior = std::string(side) == "interior";
    const std::string relative = std::string("shadow-shells/") + fp + (interior ? ".bin" : "-exterior.bin");
    sun_write(path_of(cache) / path_of(relative),
              kelvo_fixtures::shadow_shell_bytes(std::stoull(fp, nullptr, 16), interior, a, b));
    sun_entries.push_back(std::string("{\"status\": \"built\", \"fingerprint\": \"") + fp +
                          "\", \"interior\": " + (interior ? "true" : "false") + ", \"path\": \"" + relative + "\"}");
    return true;
  }
  if (step == "sun-entry") {
    sun_entries.push_back(rest);
    return true;
  }
  if (step == "sun-manifest") {
    sun_write(path_of(option_value("--manifest")), kelvo_fixtures::interior_sun_manifest(cache, sun_entries, rest));
    return true;
  }
  return false;
}

}  // namespace fake_runtime
