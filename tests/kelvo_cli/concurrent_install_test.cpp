// Two installs into one installation at the same time: they share the update gate and work
// apart up to the activation, where the installation lock lets only one through; the other
// is refused as busy, without waiting, and leaves the first one's installation whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_program.hpp"
#include "cli_test_support.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_cli/entry.hpp"
#include "support/installable_package.hpp"

namespace concurrent_install_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

// The second install, run by the real program once the first holds the installation lock
// and has written its journal.
struct SecondInstall {
  std::vector<std::string> args;
  std::optional<kelvo_test::ProgramRun> run;
};
SecondInstall* g_second = nullptr;

void start_second_install(std::string_view point) {
  if (g_second == nullptr || g_second->run || point != "activation.journal-written") return;
  g_second->run = kelvo_cli_test::run_cli(g_second->args);
}

std::string status_word(const kelvo_test::InstallableSetup& s) {
  kelvo_cli_test::CapturingConsole console;
  ostrelin_kelvo::main(kelvo_cli_test::argv({"status", "--package-root", os::path_to_utf8(s.package.root),
                                             "--data-root", os::path_to_utf8(s.data)}),
                       console);
  const auto doc = kelvo_base::legacy_json::load_object(console.out_text());
  return doc && doc->find("status") && doc->find("status")->as_string() ? *doc->find("status")->as_string()
                                                                        : console.out_text();
}

}  // namespace concurrent_install_test

using namespace concurrent_install_test;

TEST(ConcurrentInstalls, TheSecondIsRefusedAsBusyAtActivation) {
  kelvo_test::InstallableSetup s;
  const std::vector<std::string> args = {"install",        "--rom",
                                         os::path_to_utf8(s.dumps / "game.3ds"),
                                         "--package-root", os::path_to_utf8(s.package.root),
                                         "--data-root",    os::path_to_utf8(s.data)};
  SecondInstall second{args, std::nullopt};
  g_second = &second;
  kelvo_base::kill_point::set_hook(&start_second_install);
  kelvo_cli_test::CapturingConsole console;
  const int first = ostrelin_kelvo::main(kelvo_cli_test::argv(args), console);
  kelvo_base::kill_point::set_hook(nullptr);
  g_second = nullptr;

  // The first install went through.
  EXPECT_EQ(first, 0) << console.out_text();
  ASSERT_TRUE(second.run.has_value());
  // The second one got as far as its own activation and was refused there.
  const kelvo_test::ProgramRun& refused = *second.run;
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("[activate] Installing the verified precompiled title..."), std::string::npos)
      << refused.err;
  const auto doc = kelvo_base::legacy_json::load_object(refused.out);
  ASSERT_TRUE(doc.has_value()) << refused.out;
  ASSERT_TRUE(doc->find("error") && doc->find("error")->as_string()) << refused.out;
  EXPECT_TRUE(doc->find("error")->as_string()->starts_with("Another Kelvo or the game is using this installation: "))
      << refused.out;

  EXPECT_FALSE(s.staging_left());
  EXPECT_EQ(status_word(s), "ready");
}
