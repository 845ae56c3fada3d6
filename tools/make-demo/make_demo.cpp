// make-demo FOLDER: writes the built-in demo into FOLDER: a synthetic game image
// ("game.3ds") and a package ("package") whose supported revision is that image and whose
// catalog targets the host this program was built for. The package's runtime is the demo
// runtime, which answers the queries an install asks of the runtime. The image's RomFS holds
// rooms with water and lights and the game's Latin fonts (kelvo_fixtures::write_demo_image),
// and the package the single-screen pack's resources, whose digests
// tools/make-demo/demo-settings.cmake gives to a build. Nothing in it is real game data. The demo
// runtime is taken from the folder this program lies in, where the build puts both. When
// anything fails, what this program wrote is removed again, so a second try starts clean.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/demo_title.hpp"
#include "fixtures/topscreen_resources.hpp"
#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"

namespace fs = std::filesystem;

namespace {

// In large reads into one buffer: the runtime is tens of megabytes in the sanitized build, where
// a byte-wise stream copy took most of this program's time.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + kelvo_base::os::path_to_utf8(p));
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  std::vector<char> chunk(std::size_t{1} << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
  if (in.bad()) throw std::runtime_error("cannot read " + kelvo_base::os::path_to_utf8(p));
  return bytes;
}

// The demo runtime beside this program.
fs::path demo_runtime_program() {
  auto self = kelvo_base::os::executable_path();
  if (!self) throw std::runtime_error("cannot find the folder of make-demo: " + self.error().text);
  return self->parent_path() / kelvo_base::os::path_from_utf8(KELVO_DEMO_RUNTIME_NAME);
}

// Puts a copy of `from` at `to`, replacing what is there. The target is removed first and
// then created anew: libstdc++'s copy with overwrite refuses every existing target on Windows
// ("File exists"), since it cannot tell two files apart there. The copy keeps the program's
// permission to run on POSIX.
void install_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::remove(to, ec) && ec) throw fs::filesystem_error("cannot replace the package's runtime", to, ec);
  fs::copy_file(from, to, fs::copy_options::none);
}

// Removes what this run wrote; the folder itself may have been there before and stays.
void remove_partial_demo(const fs::path& folder) {
  for (const char* name : {"package", "game.3ds"}) {
    const fs::path p = folder / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (auto removed = kelvo_base::os::remove_tree(p); !removed)
      std::fprintf(stderr, "make-demo: cannot remove %s: %s\n", kelvo_base::os::path_to_utf8(p).c_str(),
                   removed.error().text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kelvo_base::os::process_arguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("usage: make-demo FOLDER\n", stderr);
    return 2;
  }
  const fs::path folder = args[1].path;
  std::error_code ec;
  if (fs::exists(folder / "package", ec) || fs::exists(folder / "game.3ds", ec)) {
    std::fputs("make-demo: the folder already holds a demo; choose an empty folder\n", stderr);
    return 1;
  }
  fs::create_directories(folder, ec);
  try {
    // The demo card image, and the recipe that describes what an extraction of it gives.
    const kelvo_fixtures::SyntheticTitle title = kelvo_fixtures::write_demo_image(folder / "game.3ds");
    kelvo_fixtures::PackageOptions options;
    options.target = std::string(kelvo_catalog::platform::host_row().target);
    options.topscreen_resources = true;
    // The demo stands for the served title, whose recipes alone get the single-screen pack.
    kelvo_base::JsonObject recipe = kelvo_fixtures::exact_recipe("demo-eur", title, "EUR");
    recipe.insert_or_assign("title", kelvo_base::JsonValue(kelvo_fixtures::kServedTitleName));
    auto package = kelvo_fixtures::make_fixture_package(folder / "package", {std::move(recipe)}, options);
    // The demo runtime takes the place of the package's runtime, and the catalog's record of
    // the runtime names its real size and digest, so the package stays consistent.
    const std::string runtime_rel(kelvo_catalog::platform::host_row().runtime);
    const fs::path runtime = folder / "package" / kelvo_base::os::path_from_utf8(runtime_rel);
    install_program(demo_runtime_program(), runtime);
    const std::vector<std::uint8_t> program = read_all(runtime);
    package.catalog.insert_or_assign(
        "runtime", kelvo_base::JsonValue(kelvo_base::JsonObject{
                       {"path", kelvo_base::JsonValue(runtime_rel)},
                       {"bytes", kelvo_base::JsonValue(static_cast<unsigned long long>(program.size()))},
                       {"sha256", kelvo_base::JsonValue(kelvo_fixtures::sha256_hex_of(program))}}));
    package.write_catalog();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-demo: %s\n", e.what());
    remove_partial_demo(folder);
    return 1;
  }
  std::printf("%s\n%s\n", kelvo_base::os::path_to_utf8(folder / "game.3ds").c_str(),
              kelvo_base::os::path_to_utf8(folder / "package").c_str());
  return 0;
}
