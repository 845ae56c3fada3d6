// demo-runtime: stands in for the package's runtime in the built-in demo, which ships no real
// one. It answers the queries an install asks of the runtime, with the answers the tests' fake
// runtime gives (tools/fixtures/runtime_answers.hpp):
//   demo-runtime --product-info
//       prints the product document of a playable runtime.
//   demo-runtime --verify-title-plugin PLUGIN
//       prints the same document, the title loaded, when PLUGIN is a file; otherwise exit 1.
//   demo-runtime --game-language-info ROMFS_FILE [CODE_SHA256] [--romfs-offset N --romfs-size N]
//       prints the game-language document; the RomFS window must lie inside the file.
//   demo-runtime --prebuild-interior-sun --romfs FILE --renderer-cache-directory FOLDER
//                --manifest FILE [--mask-table FILE]
//       writes the result manifest: the demo renders nothing, so its one room falls back to
//       the runtime's native sunlight, with the reason said.
// Every other use is refused with exit status 2. It writes no file but the manifest.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/runtime_answers.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

namespace fs = std::filesystem;

int refuse(const std::string& why) {
  std::fprintf(stderr, "demo-runtime: %s\n", why.c_str());
  return 2;
}

int answer(const char* document) {
  std::fputs(document, stdout);
  std::fputs("\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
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

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// args[0] is the query word; paths[i] is args[i] as a path.
int game_languages(const std::vector<std::string>& args, const std::vector<fs::path>& paths) {
  if (args.size() < 2) return refuse("--game-language-info needs a RomFS file");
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
  const std::uint64_t file_size = fs::file_size(paths[1], ec);
  if (ec) return refuse("cannot read " + args[1]);
  if (offset.has_value() != size.has_value()) return refuse("a RomFS window needs both an offset and a size");
  if (offset && (*offset > file_size || *size > file_size - *offset)) return refuse("the RomFS window lies outside the file");
  return answer(kelvo_fixtures::kRuntimeGameLanguages);
}

int prebuild_interior_sun(const std::vector<std::string>& args, const std::vector<fs::path>& paths) {
  std::map<std::string, std::size_t> options;  // option -> index of its value
  for (std::size_t at = 1; at < args.size(); at += 2) {
    if (at + 1 >= args.size()) return refuse("an option lacks its value");
    if (args[at] != "--romfs" && args[at] != "--renderer-cache-directory" && args[at] != "--manifest" &&
        args[at] != "--mask-table")
      return refuse("unknown option " + args[at]);
    options[args[at]] = at + 1;
  }
  for (const char* needed : {"--romfs", "--renderer-cache-directory", "--manifest"})
    if (!options.contains(needed)) return refuse(std::string("--prebuild-interior-sun needs ") + needed);
  if (!is_file(paths[options["--romfs"]])) return refuse("cannot read " + args[options["--romfs"]]);
  if (options.contains("--mask-table") && !is_file(paths[options["--mask-table"]]))
    return refuse("cannot read " + args[options["--mask-table"]]);
  const std::string manifest = kelvo_fixtures::interior_sun_manifest(
      args[options["--renderer-cache-directory"]],
      {R"({"status": "fallback", "reason": "the demo runtime renders no rooms"})"}, R"("precomputed": 0, "fallback": 1)");
  if (auto written = kelvo_base::fsutil::atomic_write_bytes(paths[options["--manifest"]], manifest); !written)
    return refuse(written.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto raw = kelvo_base::os::process_arguments(argc, argv);
  std::vector<std::string> args;
  std::vector<fs::path> paths;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    args.push_back(kelvo_base::os::path_to_utf8(raw[i].path));
    paths.push_back(raw[i].path);
  }
  if (args.empty()) return refuse("no query given");
  if (args[0] == "--product-info" && args.size() == 1) return answer(kelvo_fixtures::kRuntimeProductInfo);
  if (args[0] == "--verify-title-plugin" && args.size() == 2) {
    if (!is_file(paths[1])) {
      std::fprintf(stderr, "demo-runtime: cannot load the title plugin %s\n", args[1].c_str());
      return 1;
    }
    return answer(kelvo_fixtures::kRuntimeProductInfo);
  }
  if (args[0] == "--game-language-info") return game_languages(args, paths);
  if (args[0] == "--prebuild-interior-sun") return prebuild_interior_sun(args, paths);
  return refuse("the demo runtime does not answer " + args[0]);
}
