// Seeding a new installation's renderer cache from an existing one: which files are taken,
// the per-file limits and the budget, the cases that do nothing, and the failure report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/device.hpp"
#include "native_package.hpp"
#include "support/links.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dev = kelvo_native::device;
namespace os = kelvo_base::os;
using kelvo_test::TempDir;
using Path = std::filesystem::path;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The file has to exist before resize_file can change its size, hence the empty write first.
// Growing it fills it with zeros, which gives files of many MiB without building their content in
// memory.
void sized_file(const Path& p, std::uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  kelvo_test::write_file(p, "");
  std::filesystem::resize_file(p, size);
}

// Every file below the folder, as "/"-separated relative names, sorted.
std::vector<std::string> files_below(const Path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors go to ec instead of being thrown, so a folder that does not exist gives an empty list.
  // An error on the way ends the listing early.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = os::path_to_utf8(it->path().lexically_relative(folder));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(rel);
  }
  // The order of a directory walk is unspecified; sorting makes the result comparable with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// The exact text of the one message a successful adoption sends. Its number is the same as the
// count that the call returns.
std::string preserved(int count) {
  return "Preserved " + std::to_string(count) + " existing renderer cache entries (compatibility checked by renderer).";
}

}  // namespace

// Four files qualify: the two caches and the two well-formed programs. Everything else placed in
// the source has to stay behind without causing an error.
TEST(CacheAdoption, NamesAndPerFileLimits) {
  TempDir dir;
  const Path source = dir / "shared";
  const Path target = dir / "data" / "cache" / "renderer";
  // The largest size accepted for this file. The second half of the test uses 64 MiB + 57, one
  // byte more, which is refused.
  sized_file(source / "nri_pipeline_cache.bin", 64 * MiB + 56);
  // The same 20 MiB that a pipeline cache may have is too much for a shader program below, so the
  // limit depends on the kind of file.
  sized_file(source / "pipeline_cache.bin", 20 * MiB);
  kelvo_test::write_file(source / "other_cache.bin", "not a candidate");
  for (const char* name : {"0a1b_ff.spvc", "abc_123.spvc"}) {
    std::filesystem::create_directories(source / "spirv-v2");
    // The content is the file's own name, so a copy that ended up under the wrong name would be
    // noticed.
    kelvo_test::write_file(source / "spirv-v2" / name, name);
  }
  // Each name breaks the pattern in one way: capitals, nothing before or after the underscore, a
  // third part, no underscore, a different ending, a further ending, and a letter that is not a
  // hex digit. ABC_124 differs from abc_123 in its last digit too, so the two stay separate files
  // where case is ignored.
  for (const char* name : {"ABC_124.spvc", "_12.spvc", "12_.spvc", "1_2_3.spvc", "12.spvc", "0a1b_ff.spv",
                           "0a1b_ff.spvc.bak", "0g_1.spvc"}) {
    kelvo_test::write_file(source / "spirv-v2" / name, name);
  }
  sized_file(source / "spirv-v2" / "dead_beef.spvc", 20 * MiB);  // over the program limit
  // A folder with a valid program name must not be taken for a program, and the valid file inside
  // it must not be found: the search does not go deeper than spirv-v2 itself.
  std::filesystem::create_directories(source / "spirv-v2" / "ab_cd.spvc");
  kelvo_test::write_file(source / "spirv-v2" / "ab_cd.spvc" / "12_34.spvc", "nested");

  kelvo_test::ProgressLog reports{"shaders"};
  EXPECT_EQ(dev::adopt_existing_cache(target, source, reports.fn()), 4u);
  EXPECT_EQ(reports.seen, std::vector<std::string>{preserved(4)});
  EXPECT_EQ(files_below(target), (std::vector<std::string>{"nri_pipeline_cache.bin", "pipeline_cache.bin",
                                                           "spirv-v2/0a1b_ff.spvc", "spirv-v2/abc_123.spvc"}));
  EXPECT_EQ(std::filesystem::file_size(target / "nri_pipeline_cache.bin"), 64 * MiB + 56);
  EXPECT_EQ(kelvo_test::read_file(target / "spirv-v2" / "abc_123.spvc"), "abc_123.spvc");

  // A cache one byte over its limit and an empty one: nothing to copy, no message, no folder.
  const Path second = dir / "second";
  sized_file(second / "nri_pipeline_cache.bin", 64 * MiB + 57);
  sized_file(second / "pipeline_cache.bin", 0);
  kelvo_test::ProgressLog quiet{"shaders"};
  EXPECT_EQ(dev::adopt_existing_cache(dir / "second-target", second, quiet.fn()), 0u);
  EXPECT_TRUE(quiet.seen.empty());
  // The target is created only when there is something to copy. An empty folder left here would
  // count as an existing target and block a later adoption.
  EXPECT_FALSE(std::filesystem::exists(dir / "second-target"));
}

// The budget covers all files together. The caches use 60 + 60 = 120 MiB, and the 8 MiB left show
// a total of 128. Two caches and eight programs make the ten files expected.
TEST(CacheAdoption, BudgetAdmitsSmallerFilesAfterLargeOnes) {
  TempDir dir;
  const Path source = dir / "shared";
  sized_file(source / "nri_pipeline_cache.bin", 60 * MiB);
  sized_file(source / "pipeline_cache.bin", 60 * MiB);
  for (int i = 0; i < 12; ++i) sized_file(source / "spirv-v2" / ("a_" + std::to_string(i) + ".spvc"), MiB);
  kelvo_test::ProgressLog reports{"shaders"};
  // 8 MiB remain after the two caches: eight of the twelve 1 MiB programs fit.
  EXPECT_EQ(dev::adopt_existing_cache(dir / "target", source, reports.fn()), 10u);
  EXPECT_EQ(reports.seen, std::vector<std::string>{preserved(10)});
  // Only the number is checked, not which eight of the equally large programs were chosen.
  EXPECT_EQ(files_below(dir / "target").size(), 10u);
}

// All cases share one progress log, which must still be empty at the end: doing nothing is silent
// and is not reported as a failure.
TEST(CacheAdoption, CasesThatDoNothing) {
  TempDir dir;
  const Path source = dir / "shared";
  // The comma expression creates the folder first and then yields the file's path, so the folder
  // exists by the time the file is written.
  kelvo_test::write_file((std::filesystem::create_directories(source), source / "pipeline_cache.bin"), "cache");
  kelvo_test::ProgressLog reports{"shaders"};

  // An existing target, even an empty one, is never touched.
  std::filesystem::create_directories(dir / "existing");
  EXPECT_EQ(dev::adopt_existing_cache(dir / "existing", source, reports.fn()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "existing"));

  // The same folder in other letters.
  const Path upper = dir / "SHARED";
  // Where the file system ignores case, "SHARED" is the source itself and already exists, so this
  // case would only repeat the one above. Elsewhere the target is absent, and comparing the names
  // without regard to case is what stops the copy.
  if (!std::filesystem::exists(upper)) {
    EXPECT_EQ(dev::adopt_existing_cache(upper, source, reports.fn()), 0u);
    EXPECT_FALSE(std::filesystem::exists(upper));
  }

  // A missing source, and a source that is a file.
  EXPECT_EQ(dev::adopt_existing_cache(dir / "t1", dir / "absent", reports.fn()), 0u);
  EXPECT_EQ(dev::adopt_existing_cache(dir / "t2", source / "pipeline_cache.bin", reports.fn()), 0u);

  // A source that is a link to a real cache folder.
  const std::string why = kelvo_test::make_symlink(source, dir / "linked");
  // make_symlink returns an empty text on success and the reason otherwise. Where links cannot be
  // made, this one case is left out and the rest of the test still counts.
  if (why.empty()) {
    EXPECT_EQ(dev::adopt_existing_cache(dir / "t3", dir / "linked", reports.fn()), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "t3"));
  }
  EXPECT_TRUE(reports.seen.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "t1") || std::filesystem::exists(dir / "t2"));
}

TEST(CacheAdoption, LinksInsideTheSourceAreSkipped) {
  TempDir dir;
  const Path source = dir / "shared";
  std::filesystem::create_directories(source / "spirv-v2");
  kelvo_test::write_file(dir / "secret", "outside the cache");
  // Both candidates in this source are links, so if the first cannot be created there is nothing
  // to test. Once it has worked, the second one has to work as well.
  if (const std::string why = kelvo_test::make_symlink(dir / "secret", source / "pipeline_cache.bin"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(kelvo_test::make_symlink(dir / "secret", source / "spirv-v2" / "ab_cd.spvc"), "");
  kelvo_test::ProgressLog reports{"shaders"};
  EXPECT_EQ(dev::adopt_existing_cache(dir / "target", source, reports.fn()), 0u);
  EXPECT_TRUE(reports.seen.empty());
  // Links that were passed over count as nothing to copy, so no target folder is made either.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(CacheAdoption, FailuresAreReportedOnce) {
  // Without a source, the runtime's folder: a relative setting is the failure reported.
  TempDir dir;
  kelvo_test::ScopedEnv env;
  env.set("OSTRELIN_RENDERER_CACHE_DIR", "relative");
  kelvo_test::ProgressLog reports{"shaders"};
  // The bad setting comes back as a count of 0 and one message, not as an error to the caller. No
  // target folder may be left behind, since the call below uses the same target and needs it
  // absent.
  EXPECT_EQ(dev::adopt_existing_cache(dir / "target", std::nullopt, reports.fn()), 0u);
  EXPECT_EQ(reports.seen, std::vector<std::string>{
                              "Existing renderer cache could not be fully copied: OSTRELIN_RENDERER_CACHE_DIR must be absolute"});

  // With it absolute, that folder is the source.
  const Path source = dir / "shared";
  sized_file(source / "pipeline_cache.bin", 10);
  env.set("OSTRELIN_RENDERER_CACHE_DIR", os::path_to_utf8(source));
  kelvo_test::ProgressLog found{"shaders"};
  EXPECT_EQ(dev::adopt_existing_cache(dir / "target", std::nullopt, found.fn()), 1u);

  // A write that fails part of the way: a program's place in the target is too long a path.
  // Files written before the failure stay.
  if (os::host_family() == os::HostFamily::Windows) GTEST_SKIP() << "the long-path failure is a POSIX limit";
  Path deep = dir / "deep";
  while (os::path_to_utf8(deep).size() < 3950) deep /= std::string(100, 'd');
  // The loop stops at 3950 bytes or more, so the parent is shorter than that, and the filler
  // brings the target to 3991. Then pipeline_cache.bin ends at 4010 bytes, below Linux's limit of
  // 4096, while the program with its 157 byte name ends at 4158, above it.
  const Path target = deep.parent_path() / std::string(3990 - os::path_to_utf8(deep.parent_path()).size(), 't');
  // Only the parent is created. If the target itself existed, the call would do nothing and never
  // reach the failure.
  std::filesystem::create_directories(target.parent_path());
  sized_file(source / "spirv-v2" / (std::string(150, 'a') + "_1.spvc"), 10);
  kelvo_test::ProgressLog failing{"shaders"};
  // The count is 0 although one file was copied, as the listing below shows. After a failure the
  // message is the only sign that something may have been written.
  EXPECT_EQ(dev::adopt_existing_cache(target, source, failing.fn()), 0u);
  ASSERT_EQ(failing.seen.size(), 1u);
  EXPECT_EQ(failing.seen[0].rfind("Existing renderer cache could not be fully copied: ", 0), 0u);
  EXPECT_EQ(files_below(target), std::vector<std::string>{"pipeline_cache.bin"});
}

// Works on paths alone; none of these folders exist. A file keeps its place relative to the
// source, and one outside the source has no destination. The path with ".." starts with the
// source's name but leads out of it, and the source itself names no file.
TEST(CacheAdoption, DestinationsStayInsideTheTarget) {
  const Path source = Path("/shared") / "cache";
  const Path target = Path("/data") / "renderer";
  struct Case {
    Path file;
    std::optional<Path> destination;
  };
  const std::vector<Case> cases = {
      {source / "pipeline_cache.bin", target / "pipeline_cache.bin"},
      {source / "spirv-v2" / "ab_cd.spvc", target / "spirv-v2" / "ab_cd.spvc"},
      {Path("/elsewhere") / "pipeline_cache.bin", std::nullopt},
      {source / ".." / "pipeline_cache.bin", std::nullopt},
      {source, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev::adoption_destination(target, source, c.file), c.destination) << c.file;
  }
  EXPECT_TRUE(dev::is_shader_program_name("0a1b_ff.spvc"));
  // A name that is not valid UTF-8 has to be answered with false, not with a failure.
  EXPECT_FALSE(dev::is_shader_program_name("ab_\xff.spvc"));
}
