#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_core/update/handoff.hpp"
#include "support/child_process.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "core_test_helpers.hpp"

namespace update_handoff_test {

namespace fs = std::filesystem;
namespace update = kelvo_core::update;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

constexpr const char* kId = "0123456789abcdef01234567";

struct Handoff {
  kelvo_test::TempDir dir;
  fs::path staging = dir / ".update-1.1.0-4242";
  fs::path helper;
  update::Staged staged;

  Handoff() {
    fs::create_directories(staging);
    helper = kelvo_test::FakeProgram(staging, "ostrelin-update-helper", "update_helper_stub").path();
    staged.folder = staging;
    staged.proposal.append_new("format", JsonValue("ostrelin_update_proposal_v1"));
    staged.proposal.append_new("id", JsonValue(kId));
    staged.proposal.append_new("version", JsonValue("1.1.0"));
  }

  kelvo_base::Result<JsonObject> run(const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                     std::vector<std::string> more = {}) {
    update::Program program;
    program.program = helper;
    program.arguments = {mode};
    program.arguments.insert(program.arguments.end(), more.begin(), more.end());
    return update::hand_off(staged, program, timeout);
  }

  // What the stub recorded about its start, by key.
  std::map<std::string, std::string> record() const {
    std::map<std::string, std::string> out;
    const std::string text = kelvo_test::read_file(staging / "helper-record.txt");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

TEST(UpdateHandoff, AcknowledgementsThatCount) {
  for (const std::string mode : {"ack", "chatter", "twice"}) {
    SCOPED_TRACE(mode);
    Handoff h;
    auto done = h.run(mode);
    ASSERT_TRUE(done) << done.error().message;
    const fs::path proposal = h.staging / "proposal.json";
    EXPECT_EQ(*done, kelvo_test::object(R"({"status": "handed_off", "helper_pid": )" +
                                        std::to_string(*done->find("helper_pid")->as_u64()) + R"(, "proposal": )" +
                                        kelvo_base::legacy_json::dumps(JsonValue(os::path_to_utf8(proposal)), {}) +
                                        R"(, "version": "1.1.0"})"));
    // The proposal is written in the file form, and stays.
    EXPECT_EQ(kelvo_test::read_file(proposal), kelvo_base::legacy_json::pretty_file_bytes(JsonValue(h.staged.proposal)));
    EXPECT_TRUE(kelvo_test::process_gone(static_cast<std::uint32_t>(*done->find("helper_pid")->as_u64())));
  }
}

TEST(UpdateHandoff, AnythingElseFailsAndLeavesTheStagingFolder) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds timeout;
  };
  // A helper whose output ends is answered at once; its time-out is long enough that only a
  // hand-off that waits it out reaches it, however loaded the machine.
  const std::vector<Case> cases = {
      {"wrong", std::chrono::minutes(10)},
      {"wrong-first", std::chrono::minutes(10)},
      {"silent", std::chrono::minutes(10)},
      {"non-utf8", std::chrono::minutes(10)},
      {"hang", std::chrono::milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Handoff h;
    const auto started = std::chrono::steady_clock::now();
    auto done = h.run(c.mode, c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "The update helper did not start; nothing was changed");
    EXPECT_EQ(done.error().kind, kelvo_base::ErrorKind::Internal);
    EXPECT_EQ(done.error().operation, kelvo_base::ErrorOperation::Update);
    EXPECT_TRUE(fs::exists(h.staging / "proposal.json"));
    EXPECT_TRUE(fs::exists(h.helper));
    // A helper whose output ends is not waited for until the time runs out.
    if (c.mode != "hang") {
      EXPECT_LT(took, c.timeout);
    }
  }
}

// The time-out bounds a stretch without progress, not the wait: a helper that keeps writing
// before its acknowledgement, or keeps computing without a word, is waited for three time-outs
// and more, and one that stops doing either is killed, however much it wrote before. The stub's
// work is made of sleeps and spins, so it outlasts its time-outs whatever the machine's load;
// should a loaded machine hold it still for a whole time-out, the case runs again with one four
// times as long. A helper whose progress goes unseen fails every run.
TEST(UpdateHandoff, OnlyATimeOutWithoutProgressEndsTheWait) {
  struct Case {
    std::string mode;
    long interval_per_bound;  // the stub's MS is the time-out divided by this
    long multiple;            // or multiplied by this
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"slow", 10, 0, true},
      {"slow-hang", 10, 0, false},
      {"busy", 0, 3, true},  // last: skipped under Wine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.mode == "busy" && kelvo_test::running_under_wine())
      GTEST_SKIP() << "Wine answers for another process with the caller's own processor time";
    bool done = false;
    for (long bound_ms = 400; bound_ms <= 26000 && !done; bound_ms *= 4) {
      Handoff h;
      const long ms = c.multiple ? bound_ms * c.multiple : bound_ms / c.interval_per_bound;
      auto result = h.run(c.mode, std::chrono::milliseconds(bound_ms), {std::to_string(ms)});
      if (result) {
        EXPECT_TRUE(c.acknowledged) << "a helper that stopped was waited for";
        EXPECT_EQ(*result->find("status"), JsonValue("handed_off"));
        EXPECT_TRUE(kelvo_test::process_gone(static_cast<std::uint32_t>(*result->find("helper_pid")->as_u64())));
        done = true;
      } else {
        EXPECT_EQ(result.error().message, "The update helper did not start; nothing was changed");
        done = !c.acknowledged;
      }
    }
    EXPECT_TRUE(done) << "a working helper was given up on at every time-out";
  }
}

TEST(UpdateHandoff, TheHelpersEnvironment) {
  kelvo_test::ScopedEnv env;
  env.set("OSTRELIN_KELVO_UPDATE_JOURNAL", "0123").set("OSTRELIN_UPDATE_PARENT", "1:1");
  Handoff h;
  auto done = h.run("ack");
  ASSERT_TRUE(done) << done.error().message;
  const auto record = h.record();
  EXPECT_EQ(record.at("proposal"), os::path_to_utf8(h.staging / "proposal.json"));
  EXPECT_TRUE(record.at("parent").ends_with(":" + std::to_string(os::current_pid()))) << record.at("parent");
  EXPECT_EQ(record.at("journal"), "<unset>");
  EXPECT_EQ(record.at("parent_ok"), "1");
#ifndef _WIN32
  EXPECT_EQ(record.at("session_leader"), "1");
#endif
}

TEST(UpdateHandoff, EnvironmentChangesAreExact) {
  const os::EnvironmentPairs own = {
      {os::os_string_from_utf8("PATH"), os::os_string_from_utf8("/bin")},
      {os::os_string_from_utf8("OSTRELIN_KELVO_UPDATE_JOURNAL"), os::os_string_from_utf8("x")},
      {os::os_string_from_utf8("OSTRELIN_UPDATE_PROPOSAL"), os::os_string_from_utf8("old")},
  };
  const auto env = update::helper_environment(own, fs::path("p.json"), "12:34");
  std::vector<std::string> lines;
  for (const auto& [name, value] : env) lines.push_back(os::os_string_to_utf8(name) + "=" + os::os_string_to_utf8(value));
  EXPECT_EQ(lines, (std::vector<std::string>{"PATH=/bin", "OSTRELIN_UPDATE_PROPOSAL=p.json", "OSTRELIN_UPDATE_PARENT=12:34"}));
}

TEST(UpdateHandoff, AnExistingProposalIsNotOverwritten) {
  Handoff h;
  core_test::write(h.staging / "proposal.json", "mine");
  auto done = h.run("ack");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("Cannot create " + os::path_to_utf8(h.staging / "proposal.json")))
      << done.error().message;
  EXPECT_EQ(done.error().operation, kelvo_base::ErrorOperation::Update);
  EXPECT_EQ(kelvo_test::read_file(h.staging / "proposal.json"), "mine");
}

TEST(UpdateHandoff, AHelperThatCannotStart) {
  Handoff h;
  fs::remove(h.helper);
  auto done = h.run("ack");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("Cannot start " + os::path_to_utf8(h.helper) + ": "))
      << done.error().message;
  EXPECT_EQ(done.error().operation, kelvo_base::ErrorOperation::Update);
}

}  // namespace update_handoff_test
