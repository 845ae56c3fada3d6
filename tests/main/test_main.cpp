// The main of every test program: GoogleTest's own, and, when the program runs with
// --gtest_brief (as its CTest entries do), a line on standard error as each case starts, written
// at once. A program that is ended from outside, by its entry's time-out, then shows the case it
// was running: the last such line of its output. Brief output alone would name none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "kelvo_base/os/holders.hpp"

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
  // A search of the running programs for a file's holders gives up after a few seconds, and an
  // install then refuses to replace the runtime. A machine loaded with other work can take
  // that long to look through all its processes: the cases would then fail for the machine's
  // speed. They search without that limit; the cases about a search that cannot finish set
  // their own.
  kelvo_base::os::set_holder_scan_budget(std::chrono::minutes(10));
  if (GTEST_FLAG_GET(brief)) ::testing::UnitTest::GetInstance()->listeners().Append(new CaseStartLines);
  return RUN_ALL_TESTS();
}
