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

  kelvo_base::Result<JsonObject> run(const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    update::Program program;
    program.program = helper;
    program.arguments = {mode};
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
