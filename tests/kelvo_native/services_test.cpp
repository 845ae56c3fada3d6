// The golden argument list of every request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/services.hpp"

#include "arg_texts.hpp"

namespace os = kelvo_base::os;
namespace sv = kelvo_native::services;
using Path = std::filesystem::path;

namespace {

using kelvo_test::arg_texts;
using kelvo_test::path_text;

}  // namespace

// Builds the list in three forms: the path alone, with a digest, and with a window. The space in
// the path must not split it, since each argument is an element of its own and nothing is quoted.
TEST(RequestArguments, LanguageQuery) {
  sv::LanguageQuery q;
  q.path = "/games/dump rom.3ds";
  EXPECT_EQ(arg_texts(q.arguments()), (std::vector<std::string>{"--game-language-info", "/games/dump rom.3ds"}));
  const std::string digest(64, 'a');
  const auto with_digest = q.with_code_sha256(digest);
  EXPECT_EQ(arg_texts(with_digest.arguments()),
            (std::vector<std::string>{"--game-language-info", "/games/dump rom.3ds", digest}));
  // Copied from q after with_code_sha256 was called on it. The list below has no digest, which
  // shows that the call returns a changed copy and leaves q as it was.
  sv::LanguageQuery windowed = q;
  // The size is the largest 64-bit unsigned value, 2^64 - 1. It has to come out in full, which a
  // detour through a signed or floating type would not give.
  windowed.romfs_window = std::pair<std::uint64_t, std::uint64_t>{16384, 18446744073709551615ULL};
  EXPECT_EQ(arg_texts(windowed.arguments()),
            (std::vector<std::string>{"--game-language-info", "/games/dump rom.3ds", "--romfs-offset", "16384",
                                      "--romfs-size", "18446744073709551615"}));
  // The digest is a bare value right after the path; a second call replaces the first.
  const auto both = windowed.with_code_sha256(std::string(64, 'b')).with_code_sha256(digest);
  EXPECT_EQ(arg_texts(both.arguments()),
            (std::vector<std::string>{"--game-language-info", "/games/dump rom.3ds", digest, "--romfs-offset", "16384",
                                      "--romfs-size", "18446744073709551615"}));
  EXPECT_EQ(both.code_sha256, digest);
}

TEST(RequestArguments, InteriorSun) {
  // The program and the working directory come first in the request but do not appear in the list,
  // which starts with the option that picks the task.
  sv::InteriorSunRequest r{"/pkg/Ostrelin", "/pkg", "/data/romfs.bin", "/data/cache/renderer", "/data/sun/m.json",
                           std::nullopt, std::nullopt};
  EXPECT_EQ(arg_texts(r.arguments()),
            (std::vector<std::string>{"--prebuild-interior-sun", "--romfs", "/data/romfs.bin",
                                      "--renderer-cache-directory", "/data/cache/renderer", "--manifest",
                                      "/data/sun/m.json"}));
  r.mask_table = Path("/pkg/tables/masks.bin");
  const auto with_mask = arg_texts(r.arguments());
  // The seven arguments from before stay in place and the optional table adds two at the end, so 7
  // + 2 = 9.
  ASSERT_EQ(with_mask.size(), 9u);
  EXPECT_EQ(with_mask[7], "--mask-table");
  EXPECT_EQ(with_mask[8], "/pkg/tables/masks.bin");
}

TEST(RequestArguments, ShaderTools) {
  sv::TransferableImport import{"/pkg/tools/import", "/pkg", "vk-1", "/tmp/out.bin", {}, std::nullopt};
  EXPECT_EQ(arg_texts(import.arguments()), (std::vector<std::string>{"--dialect", "vk-1", "--output", "/tmp/out.bin"}));
  import.inputs = {"/a/1.bin", "/a/2 two.bin", "/a/3.bin"};
  // The option is repeated before every input and the order of the inputs is kept. With no inputs,
  // as above, the option is left out altogether.
  EXPECT_EQ(arg_texts(import.arguments()),
            (std::vector<std::string>{"--dialect", "vk-1", "--output", "/tmp/out.bin", "--input", "/a/1.bin", "--input",
                                      "/a/2 two.bin", "--input", "/a/3.bin"}));

  const sv::PortableCompile compile{"/pkg/tools/compile", "/pkg", "/s/portable.d3er", "/s/manifest.json",
                                    {"/inv/a.json", "/inv/b.json"}, std::nullopt};
  EXPECT_EQ(arg_texts(compile.arguments()),
            (std::vector<std::string>{"--pack", "/s/portable.d3er", "--manifest", "/s/manifest.json", "--inventory",
                                      "/inv/a.json", "--inventory", "/inv/b.json"}));

  const sv::RendererPassRequest passes{"/pkg/tools/passes", "/pkg", "/data/cache/renderer", "/s/result.json",
                                       std::nullopt};
  EXPECT_EQ(arg_texts(passes.arguments()), (std::vector<std::string>{"--prepare-renderer-cache", "/data/cache/renderer",
                                                                  "--manifest", "/s/result.json"}));
}

TEST(RequestArguments, DeviceJob) {
  sv::DeviceJob job;
  job.program = "/pkg/tools/device";
  job.cwd = "/pkg";
  job.job_dir = "/data/shader-seeds/device-preparation/.preparing-abc123";
  job.pack = "/s/portable.d3er";
  job.cache_dir = "/data/cache/renderer";
  job.manifests = {"/pkg/pipelines/a.json"};
  // Joined and turned to text the same way as the request does it, and not written out, because
  // the separator before the file name differs between platforms.
  const std::string report = path_text(job.job_dir / "result.json");
  const std::string cancel = path_text(job.job_dir / "cancel");
  const auto plain = arg_texts(job.arguments());
  // The adapter is written even at its default of 0, while an unset title pack, namespace or
  // startup switch leaves no trace in the list.
  EXPECT_EQ(plain, (std::vector<std::string>{"--pack", "/s/portable.d3er", "--cache-dir", "/data/cache/renderer",
                                             "--report", report, "--cancel-file", cancel, "--adapter", "0",
                                             "--manifest", "/pkg/pipelines/a.json"}));

  job.pipeline_cache_namespace = "dir3o";
  job.title_program_pack = Path("/pkg/title.pack");
  job.manifests = {"/pkg/pipelines/a.json", "/pkg/pipelines/b.json"};
  job.startup_programs = true;
  // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
  // 32-bit type.
  job.adapter = 4294967295u;
  job.helper_tool_mode = "--pipeline-prepare";  // not part of the list: the runner puts it first
  const auto full = arg_texts(job.arguments());
  // The optional arguments go between the adapter and the manifests, and the startup switch, which
  // takes no value, closes the list.
  EXPECT_EQ(full, (std::vector<std::string>{"--pack", "/s/portable.d3er", "--cache-dir", "/data/cache/renderer",
                                            "--report", report, "--cancel-file", cancel, "--adapter", "4294967295",
                                            "--title-program-pack", "/pkg/title.pack", "--pipeline-cache-namespace",
                                            "dir3o", "--manifest", "/pkg/pipelines/a.json", "--manifest",
                                            "/pkg/pipelines/b.json", "--startup-programs"}));
}

TEST(RequestArguments, ReportPathJoinsWithOneSeparator) {
  sv::DeviceJob job;
  // Joining with an empty name adds a trailing separator, giving /data/job/. Appending the file
  // name must not treat this differently from the plain folder below.
  job.job_dir = Path("/data/job") / "";  // a folder that ends in a separator
  EXPECT_EQ(job.report_path(), Path("/data/job") / "result.json");
  job.job_dir = "/data/job";
  EXPECT_EQ(job.report_path(), Path("/data/job") / "result.json");
  EXPECT_EQ(job.report_path().filename(), "result.json");
}
