// The platform string: the Windows release tables, the file-name clean-up (checked against
// Python's own helper, tests/oracles/platform_parts.py) and the live host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo_base/os/process.hpp"
#include "kelvo_native/pyplatform.hpp"

namespace os = kelvo_base::os;
namespace pp = kelvo_native::pyplatform;

// The name comes from the highest table entry not above the build: 21999 is still "10" and 22000
// is "11"; on servers 17762 gives 2016 and 17763 gives 2019. A version past the table gets "post"
// and the newest name. Where no name is known, as for 5.1, that part is left out without a double
// "-".
TEST(PlatformString, WindowsVersionRecords) {
  struct Case {
    // Filled by position: major, minor, build, the two service pack numbers, then the product
    // type. Only type 1 selects the client names; 0, 2 and 3 lead to server names. A second
    // service pack number of zero is not printed.
    os::WindowsVersion v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{10, 0, 22631, 0, 0, 1}, "Windows-11-10.0.22631-SP0"},
      {{10, 0, 19045, 0, 0, 1}, "Windows-10-10.0.19045-SP0"},
      {{10, 0, 21999, 0, 0, 1}, "Windows-10-10.0.21999-SP0"},
      {{10, 0, 22000, 0, 0, 1}, "Windows-11-10.0.22000-SP0"},
      {{10, 1, 0, 0, 0, 1}, "Windows-post11-10.1.0-SP0"},
      {{10, 0, 20348, 0, 0, 3}, "Windows-2022Server-10.0.20348-SP0"},
      {{10, 0, 26100, 0, 0, 3}, "Windows-2025Server-10.0.26100-SP0"},
      {{10, 0, 17762, 0, 0, 3}, "Windows-2016Server-10.0.17762-SP0"},
      {{10, 0, 17763, 0, 0, 2}, "Windows-2019Server-10.0.17763-SP0"},
      {{10, 5, 0, 0, 0, 0}, "Windows-post2025Server-10.5.0-SP0"},
      {{6, 1, 7601, 1, 0, 1}, "Windows-7-6.1.7601-SP1"},
      {{6, 0, 6002, 2, 1, 1}, "Windows-Vista-6.0.6002-SP2.1"},
      {{6, 3, 9600, 0, 0, 3}, "Windows-2012ServerR2-6.3.9600-SP0"},
      {{5, 1, 2600, 3, 0, 1}, "Windows-5.1.2600-SP3"},
      {{0, 0, 0, 0, 0, 0}, "Windows-0.0.0-SP0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::windows_platform(c.v), c.text) << c.text;
  }
}

// Separators and quotes turn into "-", inner spaces into "_", runs of "-" shrink to one and a
// final "-" is removed, while a leading one stays. So the parts "q" in quotes and (p) end as
// "-q-p".
TEST(PlatformString, PartsAreJoinedAndCleanedAsPythonDoes) {
  // Expected texts printed by tests/oracles/platform_parts.py under Python 3.13.0.
  struct Case {
    std::vector<std::string> parts;
    std::string text;
  };
  // The word "unknown" is removed wherever it occurs, even twice in one part, and a part left
  // empty adds no separator.
  const std::vector<Case> cases = {
      {{"Windows", "11", "10.0.22631", "SP0"}, "Windows-11-10.0.22631-SP0"},
      {{"Windows", "", "5.1.2600", "SP3"}, "Windows-5.1.2600-SP3"},
      {{"Windows", "2022Server", "10.0.20348", "SP2.1"}, "Windows-2022Server-10.0.20348-SP2.1"},
      {{" Windows ", "\t7\n", "6.1.7601", "SP1"}, "Windows-7-6.1.7601-SP1"},
      {{"My OS", "a/b\\c", "d:e;f", "\"q\"", "(p)"}, "My_OS-a-b-c-d-e-f-q-p"},
      {{"x", "unknown", "y"}, "x-y"},
      {{"x--", "--y", "z---"}, "x-y-z"},
      {{"-lead", "trail-"}, "-lead-trail"},
      {{"Linux", "6.1.0-13-amd64", "x86_64", "unknown", "with", "glibc2.36"},
       "Linux-6.1.0-13-amd64-x86_64-with-glibc2.36"},
      {{"x", "\xC2\xA0y\xE3\x80\x80", "unknownunknown"}, "x-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::join_parts(c.parts), c.text) << c.text;
  }
  // A part of white space only is dropped before joining, so it leaves no "-" behind.
  EXPECT_EQ(pp::join_parts({" ", "a", "\t"}), "a");
}

// The C library's name and version are joined without a "-". When both are empty, the word "with"
// still remains at the end.
TEST(PlatformString, UnixHosts) {
  EXPECT_EQ(pp::unix_platform({"Linux", "6.1.0-13-amd64", "x86_64", "glibc", "2.36"}),
            "Linux-6.1.0-13-amd64-x86_64-with-glibc2.36");
  EXPECT_EQ(pp::unix_platform({"Linux", "5.15.0", "aarch64", "", ""}), "Linux-5.15.0-aarch64-with");
}

TEST(PlatformString, LiveHost) {
  const std::string text = pp::platform();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.back(), '-');
  // Holds a value only on Windows. The return keeps that host away from the Linux check and the
  // Unix interpreter paths below.
  if (const auto w = os::windows_version()) {
    EXPECT_EQ(text, pp::windows_platform(*w));
    EXPECT_EQ(text.rfind("Windows-", 0), 0u);
    return;
  }
  EXPECT_EQ(text.rfind("Linux-", 0), 0u);
  // The host's own Python, where there is one, names this host the same way.
  for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    os::ChildSpec spec;
    // The empty end argument stops Python from adding a newline, which would break the exact
    // comparison.
    spec.args = {os::os_string_from_utf8(python), os::os_string_from_utf8("-c"),
                 os::os_string_from_utf8("import platform; print(platform.platform(), end='')")};
    spec.cwd = "/";
    spec.stdout_mode = os::ChildOutput::Pipe;
    auto child = os::Child::spawn(spec);
    if (!child) continue;
    os::PipeReader out = child->take_stdout();
    std::string printed;
    char buf[512];
    // The pipe is read to its end before waiting; a child blocked on a full pipe would otherwise
    // not exit. A read error ends the loop just like the end of the data.
    for (;;) {
      auto n = out.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      printed.append(buf, *n);
    }
    // Output from an interpreter that failed is thrown away and the next path is tried. The first
    // one that exits with 0 settles the comparison.
    if (child->wait() != 0u) continue;
    EXPECT_EQ(text, printed);
    return;
  }
  // Reached only when no interpreter could be run successfully; the checks above have been made by
  // then.
  GTEST_SKIP() << "no python3 on this host to compare with";
}
