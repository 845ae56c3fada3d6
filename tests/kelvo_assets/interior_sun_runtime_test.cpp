// The interior-sun preparation with a runtime that really runs: the fake runtime's prebuild,
// started through DesktopServices by a service that checks the program first, as the install
// side does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_assets/interior_sun.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/desktop.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sun = kelvo_assets::interior_sun;
using kelvo_base::ErrorKind;

// Checks the runtime's size and digest against what the release recorded before anything
// uses it, and runs it only as the file with that digest.
class CheckedRuntimeSun final : public sun::InteriorSunService {
 public:
  // Takes the runtime's size and digest as they are at this moment and holds every later check
  // against them. The runtime must therefore be a readable file already, and a test that alters it
  // has to do so after constructing the service.
  CheckedRuntimeSun(fs::path runtime, fs::path package_root)
      : runtime_(std::move(runtime)), package_root_(std::move(package_root)) {
    const auto id = kelvo_base::hashing::sha256_file(runtime_, kelvo_base::CancelToken());
    bytes_ = id->size;
    sha256_ = kelvo_base::hashing::hex(id->digest);
  }

  // Hashes the file again on each call instead of just returning the stored digest, so a change
  // made after construction is noticed. A different size or digest gives ArtifactIntegrity.
  kelvo_base::Result<std::string> runtime_sha256() override {
    const auto id = KELVO_TRY(kelvo_base::hashing::sha256_file(runtime_, kelvo_base::CancelToken()));
    if (id.size != bytes_ || kelvo_base::hashing::hex(id.digest) != sha256_)
      return kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::ArtifactIntegrity, "runtime changed"));
    return sha256_;
  }

  kelvo_base::Result<sun::PrebuildOutput> prebuild(const sun::PrebuildCommand& c,
                                                   const kelvo_base::CancelToken& cancel) override {
    // Called for its error alone: a changed runtime ends prebuild() here, before any request is
    // built.
    KELVO_TRY(runtime_sha256());
    // The fields are filled by position, and runtime_ and package_root_ are both paths, so
    // swapping them would still compile. The digest goes along as the last field.
    const kelvo_native::services::InteriorSunRequest request{
        runtime_, package_root_, c.romfs, c.renderer_cache_directory, c.manifest, c.mask_table, sha256_};
    const auto run = KELVO_TRY(kelvo_native::desktop::DesktopServices().prebuild_interior_sun(request, cancel));
    // Zero stays 0, any positive code becomes -1, and negative codes are kept down to INT32_MIN: 3
    // gives -1 and -9 stays -9. A failure thus never turns into 0, as plain narrowing could do
    // with a 64-bit -4294967296, whose low 32 bits are zero.
    const std::int32_t status = run.returncode == 0 ? 0 : run.returncode < INT32_MIN ? INT32_MIN
                                                      : run.returncode > -1          ? -1
                                                                                     : static_cast<std::int32_t>(run.returncode);
    return sun::PrebuildOutput{run.stdout_text, run.stderr_text, status};
  }

 private:
  fs::path runtime_, package_root_;
  std::uint64_t bytes_ = 0;
  std::string sha256_;
};

// The order of the members matters, since each initialiser uses those above it: dir comes before
// all the paths, and data before cache. dir is also destroyed last, after the fake program that
// lives inside it.
struct RuntimeSetup {
  kelvo_test::TempDir dir;
  fs::path package = dir / "pkg";
  // The comma expression creates the package folder before the fake program is constructed in it;
  // the package member above only computes the path.
  kelvo_test::FakeProgram runtime{(fs::create_directories(dir / "pkg"), dir / "pkg"), "Ostrelin"};
  fs::path data = dir / "data";
  fs::path cache = data / "cache" / "renderer";
  fs::path romfs = dir / "romfs.bin";

  RuntimeSetup() { kelvo_test::write_file(romfs, "romfs"); }

  // Each call on one setup passes the same arguments, including the fixed string of 64 characters.
  // The reuse test depends on this, as its second call must match the first.
  kelvo_base::Result<kelvo_base::JsonObject> prepare(CheckedRuntimeSun& service) {
    return sun::prepare_interior_sun(service, data, romfs, std::string(64, 'b'), cache, std::nullopt, {},
                                     kelvo_base::CancelToken());
  }
};

// The first call has to start the runtime and the second has to succeed from what the first left
// behind, with the same service and an unchanged runtime file.
TEST(InteriorSunRuntime, BuildsWithTheRuntimeAndReusesWithoutIt) {
  RuntimeSetup s;
  s.runtime.scenario(
      "sun-shell 0123456789abcdef interior 3 2\n"
      "sun-shell 00000000000000ff exterior 0 0\n"
      "sun-entry {\"status\": \"fallback\", \"reason\": \"no window\"}\n"
      "sun-manifest \"precomputed\": 0, \"fallback\": 1\n");
  CheckedRuntimeSun service(s.runtime.path(), s.package);
  const auto built = s.prepare(service);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->find("receipt_reused")->as_bool(), false);
  const auto record = s.runtime.record();
  ASSERT_TRUE(record);
  ASSERT_GE(record->args.size(), 2u);
  EXPECT_EQ(record->args[1], "--prebuild-interior-sun");
  // The file name is the fingerprint from the interior sun-shell line of the scenario, and the
  // folder is looked up under the resolved cache path.
  EXPECT_TRUE(fs::is_regular_file(sun::resolve(s.cache) / "shadow-shells" / "0123456789abcdef.bin"));

  // Drops the record of the first run. Otherwise the last check could not tell an old start from a
  // new one.
  s.runtime.forget();
  const auto reused = s.prepare(service);
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(reused->find("receipt_reused")->as_bool(), true);
  EXPECT_FALSE(s.runtime.record()) << "reuse does not start the runtime";
}

// Shell files reported under any other name than the fingerprint's own, or outside the cache
// folder's shadow-shells, are refused, and nothing is recorded.
TEST(InteriorSunRuntime, ShellsUnderOtherNamesAreRefused) {
  const std::string shell = "sun-shell 0123456789abcdef interior 0 0\n";
  // The first path leads to the right file but is not spelled plainly, and the second lacks the
  // folder. The third has the right path but says interior is false. The fourth is well formed,
  // but its fingerprint matches no reported shell, so it fails as missing rather than invalid.
  const std::vector<std::pair<std::string, std::string>> scenarios = {
      {"sun-entry {\"status\": \"built\", \"fingerprint\": \"0123456789abcdef\", \"interior\": true, "
       "\"path\": \"shadow-shells/../shadow-shells/0123456789abcdef.bin\"}\n",
       "Invalid interior-sun cache path"},
      {"sun-entry {\"status\": \"built\", \"fingerprint\": \"0123456789abcdef\", \"interior\": true, "
       "\"path\": \"0123456789abcdef.bin\"}\n",
       "Invalid interior-sun cache path"},
      {"sun-entry {\"status\": \"hit\", \"fingerprint\": \"0123456789abcdef\", \"interior\": false, "
       "\"path\": \"shadow-shells/0123456789abcdef.bin\"}\n",
       "Invalid interior-sun cache path"},
      {"sun-entry {\"status\": \"hit\", \"fingerprint\": \"1123456789abcdef\", \"interior\": true, "
       "\"path\": \"shadow-shells/1123456789abcdef.bin\"}\n",
       "Interior-sun cache is missing"},
  };
  for (const auto& [entry, failure] : scenarios) {
    // A new setup for each scenario, so the folder check below sees only what this one left.
    RuntimeSetup s;
    s.runtime.scenario(shell + entry + "sun-manifest\n");
    CheckedRuntimeSun service(s.runtime.path(), s.package);
    const auto got = s.prepare(service);
    ASSERT_FALSE(got) << entry;
    EXPECT_EQ(got.error().message, failure) << entry;
    std::error_code ec;
    // is_empty() returns false if the folder does not exist, so this also requires that
    // interior-sun was created.
    EXPECT_TRUE(fs::is_empty(s.data / "interior-sun", ec)) << "no state and no staging folder";
  }
}

// Exit code 3 reaches the preparation as -1 through prebuild(). The message is built from the
// "err" line, and the "out" line does not appear in it.
TEST(InteriorSunRuntime, AFailingRunIsExplainedByItsOutput) {
  RuntimeSetup s;
  s.runtime.scenario("out the log\nerr cannot open the RomFS\nexit 3\n");
  CheckedRuntimeSun service(s.runtime.path(), s.package);
  const auto got = s.prepare(service);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::PreparationFailed);
  EXPECT_EQ(got.error().message, "Interior-sun preparation failed: cannot open the RomFS");
}

// The runtime that runs is the one that was checked: a file replaced after the check is not
// started.
TEST(InteriorSunRuntime, ARuntimeReplacedAfterItsCheckDoesNotRun) {
  RuntimeSetup s;
  s.runtime.scenario("sun-manifest\n");
  CheckedRuntimeSun service(s.runtime.path(), s.package);
  // Must come after the service is constructed, or the altered file would be recorded as the
  // expected one. The added text makes the file 8 bytes longer, so the size alone already differs.
  kelvo_test::write_file(s.runtime.path(), kelvo_test::read_file(s.runtime.path()) + "tampered");
  const auto got = s.prepare(service);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::ArtifactIntegrity);
  // The error alone would not show that the program stayed unstarted; the absent record does.
  EXPECT_FALSE(s.runtime.record());
}

}  // namespace
