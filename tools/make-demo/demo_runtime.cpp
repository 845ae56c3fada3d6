// demo-runtime: stands in for the package's runtime in the built-in demo, which ships no real
// one. It answers the game-language query the way the runtime does:
//   demo-runtime --game-language-info ROMFS_FILE [CODE_SHA256] [--romfs-offset N --romfs-size N]
// prints the game-language document on standard output and exits 0. The RomFS window must lie
// inside the file; the languages are those of the synthetic demo title. It writes no file.
// Every other use is refused with exit status 2.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

int refuse(const std::string& why) {
  std::fprintf(stderr, "demo-runtime: %s\n", why.c_str());
  return 2;
}

std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const auto raw = kelvo_base::os::process_arguments(argc, argv);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < raw.size(); ++i) args.push_back(kelvo_base::os::path_to_utf8(raw[i].path));
  if (args.size() < 2 || args[0] != "--game-language-info")
    return refuse("the demo runtime answers only --game-language-info");
  const std::filesystem::path romfs = raw[2].path;
  std::size_t at = 2;
  if (at < args.size() && !args[at].starts_with("--")) ++at;  // the code digest, not checked here
  std::optional<std::uint64_t> offset, size;
  while (at + 1 < args.size()) {
    if (args[at] == "--romfs-offset") offset = number(args[at + 1]);
    else if (args[at] == "--romfs-size") size = number(args[at + 1]);
    else return refuse("unknown option " + args[at]);
    at += 2;
  }
  if (at != args.size()) return refuse("an option lacks its value");
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(romfs, ec);
  if (ec) return refuse("cannot read " + args[1]);
  if (offset.has_value() != size.has_value()) return refuse("a RomFS window needs both an offset and a size");
  if (offset && (*offset > file_size || *size > file_size - *offset)) return refuse("the RomFS window lies outside the file");
  std::fputs(R"({"format": "ostrelin_game_language_v1", "available": [)"
             R"({"code": "en", "label": "English", "system_id": 1}, )"
             R"({"code": "fr", "label": "Francais", "system_id": 2}, )"
             R"({"code": "de", "label": "Deutsch", "system_id": 3}], "selected": "en"})"
             "\n",
             stdout);
  return 0;
}
