// The main of every test program: GoogleTest's own, and, when the program runs with
// --gtest_brief (as its CTest entries do), a line on standard error as each case starts, written
// at once. A program that is ended from outside, by its entry's time-out, then shows the case it
// was running: the last such line of its output. Brief output alone would name none.
#include <gtest/gtest.h>

#include <cstdio>

#include "kelvo_base/os/environment.hpp"

namespace {

class CaseStartLines : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::fprintf(stderr, "[ RUN      ] %s.%s\n", info.test_suite_name(), info.name());
    std::fflush(stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(brief)) ::testing::UnitTest::GetInstance()->listeners().Append(new CaseStartLines);
  // The emulator of the Windows build asks for a mark that the cases ran to their end: under
  // Wine a program that lost its server can end with 0 without having run them. The programs the
  // cases start (this one among them) must not make that mark.
  const auto mark = kelvo_base::os::environment_variable("KELVO_TEST_DONE_FILE");
  if (mark) kelvo_base::os::set_environment_variable("KELVO_TEST_DONE_FILE", std::nullopt);
  const int result = RUN_ALL_TESTS();
  if (mark && !mark->empty() && result == 0) {
    if (std::FILE* f = std::fopen(mark->c_str(), "wb")) std::fclose(f);
  }
  return result;
}
