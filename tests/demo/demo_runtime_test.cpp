// The demo's stand-in runtime as the install starts it: each query it answers, and the uses it
// refuses. On the Windows build it runs under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace demo_runtime_test {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

fs::path demo_runtime() {
  // The runtime is taken from the build tree, where the demo tool's own output folder holds it, so
  // these tests run the program just built and need no installed demo.
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/tools/make-demo/" + KELVO_DEMO_RUNTIME_NAME);
}

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Failures come back as text in angle brackets, which equals none of the expected format names: a
// comparison then fails and shows what was printed. A "format" that is absent and one that is not
// a string both give "<no format>".
std::string format_of(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::load_object(text);
  if (!parsed) return "<not a JSON object: " + text + ">";
  const JsonValue* format = parsed->find("format");
  return format && format->as_string() ? *format->as_string() : "<no format>";
}

TEST(DemoRuntime, AnswersTheQueriesOfAnInstallAndRefusesOthers) {
  kelvo_test::TempDir dir;
  const fs::path romfs = dir / "romfs.bin";
  // The size matters to the window cases below: offset 1024 plus size 3072 ends exactly at 4096
  // and is answered, while size 3073 ends at 4097, one byte past the end, and is refused.
  kelvo_test::write_file(romfs, std::string(4096, 'r'));
  kelvo_test::write_file(dir / "plugin.bin", "plugin");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // In the table 0 is an answer, 1 is the title plugin that is not there, and 2 is a refused use
    // or a RomFS that cannot be used.
    int status;
    const char* format;  // of the document on standard output; empty: nothing is printed
  };
  const std::vector<Case> cases = {
      {"product", {"--product-info"}, 0, "ostrelin_product_info_v1"},
      {"plugin there", {"--verify-title-plugin", utf8(dir / "plugin.bin")}, 0, "ostrelin_product_info_v1"},
      {"plugin missing", {"--verify-title-plugin", utf8(dir / "missing.bin")}, 1, ""},
      {"languages", {"--game-language-info", utf8(romfs)}, 0, "ostrelin_game_language_v1"},
      {"languages, digest and window",
       {"--game-language-info", utf8(romfs), std::string(64, 'a'), "--romfs-offset", "1024", "--romfs-size", "3072"},
       0,
       "ostrelin_game_language_v1"},
      {"window past the end", {"--game-language-info", utf8(romfs), "--romfs-offset", "1024", "--romfs-size", "3073"}, 2, ""},
      {"RomFS missing", {"--game-language-info", utf8(dir / "missing.bin")}, 2, ""},
      {"prebuild without a manifest", {"--prebuild-interior-sun", "--romfs", utf8(romfs)}, 2, ""},
      {"other query", {"--prepare-renderer-cache", utf8(dir.path()), "--manifest", utf8(dir / "m.json")}, 2, ""},
      {"nothing asked", {}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = kelvo_test::run_program(demo_runtime(), c.args);
    // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it; the trace
    // names the row that failed.
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Tests the first character, not the pointer: "" marks a row whose standard output must be
    // wholly empty. What goes to standard error is left open.
    if (*c.format) EXPECT_EQ(format_of(run.out), c.format);
    else EXPECT_EQ(run.out, "");
  }
}

TEST(DemoRuntime, InteriorSunPrebuildWritesAManifestOfOneExplainedFallback) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "romfs.bin", "romfs");
  // Only named here, never created, so the last check can tell whether the runtime made it.
  const fs::path cache = dir / "cache" / "renderer";
  // The table above has this query without a manifest or cache folder, and there it exits with 2.
  const auto run = kelvo_test::run_program(demo_runtime(), {"--prebuild-interior-sun", "--romfs", utf8(dir / "romfs.bin"),
                                                            "--renderer-cache-directory", utf8(cache), "--manifest",
                                                            utf8(dir / "result.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The result is read from the file given as --manifest, not from standard output.
  auto manifest = kelvo_base::legacy_json::load_object(kelvo_test::read_file(dir / "result.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest->find("format"), JsonValue("ostrelin_interior_sun_v1"));
  EXPECT_EQ(*manifest->find("game_booted"), JsonValue(false));
  // Compared as text, so the runtime must give the path back exactly as it was passed.
  EXPECT_EQ(*manifest->find("cache_directory"), JsonValue(utf8(cache)));
  const JsonValue* entries = manifest->find("entries");
  // Stops the test unless there is exactly one entry, since the next line indexes it.
  ASSERT_TRUE(entries && entries->as_array() && entries->as_array()->size() == 1u);
  const JsonObject& room = *(*entries->as_array())[0].as_object();
  EXPECT_EQ(*room.find("status"), JsonValue("fallback"));
  // The wording of the reason is free; it only has to be there.
  EXPECT_FALSE(room.find("reason")->as_string()->empty());
  // It renders nothing: the cache folder is not even created.
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace demo_runtime_test
