/*
 * Runs the spool_copy job on real files and looks at its events, its result and the folder it
 * leaves behind. A small helper builds the request, the job is started and run to its final event,
 * and the folder is then listed to show that no partial copy remains. The cases cover an exact
 * fit, an empty source, a source over the limit, progress steps, failures at run time, two jobs
 * with one destination and a cancelled job. In the cases that fail or are cancelled with a file
 * already at the destination, its old contents must still be there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "job_runs.hpp"
#include "kelvo_base/hashing.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_core_test::quoted;
using kelvo_core_test::run_job;
using kelvo_core_test::run_request;

// The limit is a string placed in the JSON without quotes, so "7" arrives as the number 7. The
// extra part is added as it stands and must begin with a comma.
std::string spool_request(const fs::path& source, const fs::path& destination, const std::string& max_bytes,
                          const std::string& extra = "") {
  return R"({"format": "ostrelin_kelvo_request_v1", "job": "spool_copy", "source": {"path": )" +
         quoted(source.string()) + R"(}, "destination": )" + quoted(destination.string()) + R"(, "max_bytes": )" +
         max_bytes + extra + "}";
}

// Only the source and, on success, the destination: no temporary file is ever left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  // Only the names directly in the folder, sorted because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Spool, CopiesHashesAndReportsTheResult) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in.3ds", "content");
  // "content" is seven bytes long, so the limit of 7 is met exactly and the copy must still be
  // accepted.
  auto run = run_request(spool_request(dir / "in.3ds", dir / "out.3ds", "7"));
  ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
  const auto& result = run.result();
  // The keys are collected in the order they appear, so the comparison fixes the order of the
  // members as well as their names.
  std::vector<std::string> keys;
  for (const auto& m : result) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "sha256", "path"}));
  EXPECT_EQ(result.find("bytes")->as_u64(), 7u);
  EXPECT_EQ(*result.find("sha256")->as_string(), kelvo_base::hashing::sha256_hex(std::string_view("content")));
  EXPECT_EQ(*result.find("path")->as_string(), (dir / "out.3ds").string());
  EXPECT_EQ(kelvo_test::read_file(dir / "out.3ds"), "content");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in.3ds", "out.3ds"}));
  // Events: the stage, then the end-of-file progress with an unknown total.
  ASSERT_EQ(run.events.size(), 3u);
  // With three events in all, index 0 is the stage, index 1 the progress and index 2 the final
  // event.
  EXPECT_EQ(*run.events[0].find("stage")->as_string(), "spool");
  EXPECT_EQ(*run.events[0].find("message")->as_string(), "Copying the selected file");
  EXPECT_EQ(run.events[1].find("done")->as_u64(), 7u);
  EXPECT_TRUE(run.events[1].find("total")->is_null());
}

TEST(Spool, EmptySourceWithZeroLimit) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "empty", "");
  auto run = run_request(spool_request(dir / "empty", dir / "out", "0"));
  ASSERT_EQ(run.final_kind(), "succeeded");
  EXPECT_EQ(run.result().find("bytes")->as_u64(), 0u);
  // The SHA-256 of no bytes at all: an empty source still gets a hash and is not treated as an
  // error.
  EXPECT_EQ(*run.result().find("sha256")->as_string(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Spool, LargerThanTheLimitFailsAndLeavesNothing) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "one", "x");
  // An earlier file at the destination. It may be replaced only by a complete copy, so after the
  // refusal it must still read "old".
  kelvo_test::write_file(dir / "out", "old");
  // One byte against a limit of 0: zero is a real limit here and does not mean "no limit".
  auto run = run_request(spool_request(dir / "one", dir / "out", "0"));
  ASSERT_EQ(run.final_kind(), "failed");
  EXPECT_EQ(run.error_message(), "The selected file is larger than 0 bytes");
  EXPECT_EQ(*run.final().find("error")->as_object()->find("code")->as_string(), "invalid_input");
  EXPECT_EQ(kelvo_test::read_file(dir / "out"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"one", "out"}));
}

TEST(Spool, ProgressAtEvery16MiBAndAtTheEnd) {
  kelvo_test::TempDir dir;
  // 40 MiB is no multiple of the 16 MiB step, so the expected reports are 16 MiB, 32 MiB and a
  // last one at 40 MiB when the end is reached.
  const std::uint64_t size = 40ull << 20;
  kelvo_test::write_file(dir / "big", std::string(size, 'b'));
  auto run =
      run_request(spool_request(dir / "big", dir / "copy", std::to_string(size + 5), R"(, "declared_bytes": "10")"));
  ASSERT_EQ(run.final_kind(), "succeeded");
  std::vector<std::uint64_t> done;
  for (const auto& e : run.events) {
    if (*e.find("event")->as_string() != "progress") continue;
    done.push_back(*e.find("done")->as_u64());
    EXPECT_TRUE(e.find("total")->is_null());  // a declared size that is no integer counts as absent
  }
  EXPECT_EQ(done, (std::vector<std::uint64_t>{16ull << 20, 32ull << 20, size}));
  // The declared size of 12 is far below the real one. It is passed on as the total for display
  // and does not limit the copy.
  auto declared =
      run_request(spool_request(dir / "big", dir / "copy2", std::to_string(size), R"(, "declared_bytes": 12)"));
  ASSERT_EQ(declared.final_kind(), "succeeded");  // exactly the limit is accepted
  EXPECT_EQ(declared.events[1].find("total")->as_u64(), 12u);
}

TEST(Spool, RunTimeFailures) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in", "x");
  // A well formed request for a missing source is accepted, and the failure comes from the running
  // job. Only the start of the message is compared, since the rest depends on the system.
  auto missing = run_request(spool_request(dir / "absent", dir / "out", "10"));
  ASSERT_EQ(missing.final_kind(), "failed");
  EXPECT_TRUE(missing.error_message().starts_with("Cannot open " + (dir / "absent").string() + ": "));
  // Joining an empty part leaves a path that ends in a separator, so its file name is empty.
  auto no_name = run_request(spool_request(dir / "in", dir.path() / "sub" / "", "10"));
  ASSERT_EQ(no_name.final_kind(), "failed");
  EXPECT_EQ(no_name.error_message(), "Destination has no file name");
  // The parent folder does not exist, and the job reports that instead of creating it.
  auto no_folder = run_request(spool_request(dir / "in", dir / "nowhere" / "out", "10"));
  ASSERT_EQ(no_folder.final_kind(), "failed");
  EXPECT_TRUE(no_folder.error_message().starts_with("Cannot create " + (dir / "nowhere").string()))
      << no_folder.error_message();
  // Covers all three failures at once: neither "sub" nor "nowhere" was made, and no partial copy
  // stayed.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in"}));
}

TEST(Spool, SpoolsToOneDestinationInOneProcessDoNotCollide) {
  kelvo_test::TempDir dir;
  const std::uint64_t size = 24ull << 20;
  kelvo_test::write_file(dir / "a", std::string(size, 'a'));
  kelvo_test::write_file(dir / "b", std::string(size, 'b'));
  // Both jobs are started before either is run to its end, and both name the same destination.
  // Sharing one temporary name would let one job write into the other's copy.
  auto first = kelvo_core::jobs::start(spool_request(dir / "a", dir / "out", std::to_string(size)));
  auto second = kelvo_core::jobs::start(spool_request(dir / "b", dir / "out", std::to_string(size)));
  ASSERT_TRUE(first && second);
  auto run_a = run_job(std::move(*first));
  auto run_b = run_job(std::move(*second));
  EXPECT_EQ(run_a.final_kind(), "succeeded");
  EXPECT_EQ(run_b.final_kind(), "succeeded");
  const std::string out = kelvo_test::read_file(dir / "out");
  // Checked before the contents, so a short or overlong file stops the test with its size and not
  // with a bare false.
  ASSERT_EQ(out.size(), size);
  // One whole copy or the other, never a mixture.
  EXPECT_TRUE(out == std::string(size, 'a') || out == std::string(size, 'b'));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b", "out"}));
}

TEST(Spool, CancellationDeletesTheCopyAndKeepsTheDestination) {
  kelvo_test::TempDir dir;
  const std::uint64_t size = 64ull << 20;
  kelvo_test::write_file(dir / "big", std::string(size, 'c'));
  kelvo_test::write_file(dir / "out", "old");
  auto job = kelvo_core::jobs::start(spool_request(dir / "big", dir / "out", std::to_string(size)));
  ASSERT_TRUE(job);
  // Cancelled straight after the start, with 64 MiB to copy, so the request is already pending
  // when the events are collected.
  job->cancel_token().cancel();
  auto run = run_job(std::move(*job));
  EXPECT_EQ(run.final_kind(), "cancelled");
  EXPECT_EQ(kelvo_test::read_file(dir / "out"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big", "out"}));
}

#ifndef _WIN32
// A link planted where the copy of an earlier build would have gone is neither followed nor
// replaced: the copy goes to a name of its own.
TEST(Spool, APlantedLinkIsNotFollowed) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in", "data");
  kelvo_test::write_file(dir / "victim", "keep");
  // The job runs in this same process, so the link carries the matching process id: for process
  // 4242 it is called ".out.4242.partial".
  fs::create_symlink(dir / "victim", dir / (".out." + std::to_string(::getpid()) + ".partial"));
  auto run = run_request(spool_request(dir / "in", dir / "out", "10"));
  ASSERT_EQ(run.final_kind(), "succeeded");
  // Had the copy been written through the link, this file would now hold "data".
  EXPECT_EQ(kelvo_test::read_file(dir / "victim"), "keep");
  EXPECT_EQ(kelvo_test::read_file(dir / "out"), "data");
}
#endif

}  // namespace
