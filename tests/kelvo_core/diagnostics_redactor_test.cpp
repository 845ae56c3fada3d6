// The diagnostics redactor: installation folders in every slash, case and JSON form become
// their labels, only as whole folders, longest first, and the user name goes last.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "support/json_print.hpp"

namespace diagnostics_redactor_test {

namespace dg = kelvo_core::diagnostics;
using Roots = std::vector<std::pair<std::filesystem::path, std::string>>;

// Converts from UTF-8 instead of using path's narrow-string constructor, which on Windows reads
// the bytes in the native narrow encoding.
std::filesystem::path p(std::string_view text) { return kelvo_base::os::path_from_utf8(text); }

// One call of Redactor::text: the folders with their labels, an optional user name, and the text
// before and after. `what` is printed on a mismatch to name the row.
struct TextCase {
  const char* what;
  Roots roots;
  std::optional<std::string> user;
  std::string input;
  std::string expected;
};

TEST(DiagnosticsRedactor, TextTable) {
  // Each list holds a folder and its parent, so a path below data matches two roots. It must take
  // the data label, not the package label followed by \data.
  const Roots win = {{p(R"(C:\Games\Ostrelin\data)"), "<data>"}, {p(R"(C:\Games\Ostrelin)"), "<package>"}};
  const Roots posix = {{p("/opt/ost/data"), "<data>"}, {p("/opt/ost"), "<package>"}};
  // Only the folder itself is replaced; the separators after it stay as they were written. The
  // last two rows fix the order of the passes: folders go first, and the text of a label is not
  // searched for the user name, otherwise the user "package" would be replaced inside the package
  // label.
  const std::vector<TextCase> cases = {
      {"backslashes as written", win, {}, R"(open C:\Games\Ostrelin\Ostrelin.exe)", R"(open <package>\Ostrelin.exe)"},
      {"forward slashes for a backslash root", win, {}, "C:/Games/Ostrelin/logs", "<package>/logs"},
      {"ASCII case ignored", win, {}, R"(c:\GAMES\ostrelin\x)", R"(<package>\x)"},
      {"JSON-doubled backslashes", win, {}, R"({"p": "C:\\Games\\Ostrelin\\data\\a"})", R"({"p": "<data>\\a"})"},
      {"nested root wins over its parent", win, {}, R"(C:\Games\Ostrelin\data\x and C:\Games\Ostrelin\y)",
       R"(<data>\x and <package>\y)"},
      {"sibling sharing the name's start", win, {}, R"(C:\Games\Ostrelin2 C:\Games\Ostrelin_b C:\Games\Ostrelin-c)",
       R"(C:\Games\Ostrelin2 C:\Games\Ostrelin_b C:\Games\Ostrelin-c)"},
      {"sibling with a dot", posix, {}, "/opt/ost.old/x", "/opt/ost.old/x"},
      {"sibling with a non-ASCII letter", posix, {}, "/opt/ostä/x", "/opt/ostä/x"},
      {"ends at quote, blank, colon, end", posix, {}, "\"/opt/ost\" /opt/ost: /opt/ost",
       "\"<package>\" <package>: <package>"},
      {"trailing separators and the long prefix", {{p(R"(\\?\C:\Games\Ostrelin\\)"), "<package>"}}, {},
       R"(C:\Games\Ostrelin\a)", R"(<package>\a)"},
      {"two characters are never a root", {{p("C:"), "<package>"}, {p("/a"), "<data>"}}, {}, R"(C:\x /a/b)",
       R"(C:\x /a/b)"},
      {"three characters are", {{p("/ab"), "<data>"}}, {}, "/ab/c", "<data>/c"},
      {"equal roots keep the first label", {{p("/opt/ost"), "<data>"}, {p("/OPT/OST"), "<package>"}}, {}, "/opt/ost/x",
       "<data>/x"},
      {"user name as a whole component, after the folders", {{p("/home/zed/ost"), "<package>"}}, "quillfeather",
       "/home/zed/ost/a /srv/quillfeather/b /srv/quillfeathers/c", "<package>/a /srv/<user>/b /srv/quillfeathers/c"},
      {"a label is never taken for a user", {{p("/srv/package"), "<package>"}}, "package", "/srv/package/x",
       "<package>/x"},
  };
  for (const TextCase& c : cases) {
    const dg::Redactor redactor(c.roots, c.user);
    EXPECT_EQ(redactor.text(c.input), c.expected) << c.what;
  }
}

// Strings are redacted wherever they stand, as member names, list items and nested values, while
// null, true and the numbers must come back unchanged.
TEST(DiagnosticsRedactor, JsonKeysValuesAndScalars) {
  const dg::Redactor redactor({{p(R"(D:\Ost\data)"), "<data>"}, {p(R"(D:\Ost)"), "<package>"}}, std::nullopt);
  const auto doc = kelvo_test::json(
      R"({"D:\\Ost\\a": 1, "list": ["D:/Ost/data/x", null, true, -2, 1.5e300], "<package>\\a": 2, "n": {"k": "d:\\ost"}})");
  // The first key redacts to "<package>\a", which the third key already is: the later value
  // lands in the first member's place.
  EXPECT_EQ(redactor.json(doc),
            kelvo_test::json(
                R"({"<package>\\a": 2, "list": ["<data>/x", null, true, -2, 1.5e300], "n": {"k": "<package>"}})"));
  // Redacted JSON text stays JSON.
  const std::string text = kelvo_base::legacy_json::dumps(doc, {});
  // The dumped text holds doubled backslashes, so a replacement must leave them in pairs. A lone
  // backslash before the "a" of the first key would be no JSON escape, and parse would return no
  // value.
  EXPECT_TRUE(kelvo_base::legacy_json::parse(redactor.text(text)).has_value());
}

TEST(DiagnosticsRedactor, FolderListIsLongestFirstWithJsonForms) {
  // The roots are given shortest first. The doubled form of C:\a\b has 8 characters and the plain
  // form 6, so the 9-character /x/yy/zzz must lead. That root has no backslash and therefore
  // appears only once.
  const dg::Redactor redactor({{p(R"(C:\a\b)"), "<data>"}, {p("/x/yy/zzz"), "<package>"}}, std::nullopt);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& f : redactor.folders()) listed.emplace_back(f.text, f.label);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/x/yy/zzz", "<package>"}, {R"(C:\\a\\b)", "<data>"}, {R"(C:\a\b)", "<data>"}};
  EXPECT_EQ(listed, expected);
}

}  // namespace diagnostics_redactor_test
