// The legacy texts: OS errors, open failures, time-outs, output decoding, UTF-8 and JSON
// decoding messages. Rows marked as such were printed by tests/oracles/legacy_texts.py under
// Python 3.13.0 (the same under 3.11 and 3.12).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/pyerr.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace os = kelvo_base::os;
namespace pyerr = kelvo_native::pyerr;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_test::TempDir;

namespace {

// Builds an errno error by hand, so the rows depend on no host's own wording. The text ends in "
// (os error N)", which the formatter has to cut off again: code 13 with "Permission denied"
// becomes "Permission denied (os error 13)" here and "[Errno 13] Permission denied" in the result.
// The class is derived from the code, because io_failure's expected kind and reason follow from
// it.
os::OsError errno_error(int code, const std::string& message) {
  os::OsError e;
  e.family = os::CodeFamily::Errno;
  e.code = code;
  e.klass = os::classify_errno(code);
  e.text = message + " (os error " + std::to_string(code) + ")";
  return e;
}

// The Windows counterpart of errno_error. The family decides whether the result is tagged
// "WinError" or "Errno", so code 2 reads differently from each helper. Nothing is trimmed here: a
// final period has to be part of the message passed in.
os::OsError windows_error(int code, const std::string& message) {
  os::OsError e;
  e.family = os::CodeFamily::Windows;
  e.code = code;
  e.klass = os::classify_windows_code(code);
  e.text = message + " (os error " + std::to_string(code) + ")";
  return e;
}

// Goes through the UTF-8 converter because a std::filesystem::path built from a narrow string on
// Windows is read in the active code page, which would garble the non-ASCII rows.
std::filesystem::path utf8_path(const std::string& s) { return os::path_from_utf8(s); }

}  // namespace

// Covers Python's repr rules for the path. Single quotes are the default, and double quotes are
// used only when the path holds an apostrophe and no double quote. With both present, single
// quotes stay and the apostrophe is escaped. Backslashes are doubled, tab and newline become \t
// and \n, 0x7F becomes \x7f, and printable non-ASCII characters stay as they are.
TEST(OsErrorText, ErrnoFormMatchesPython) {
  struct Case {
    int code;
    std::string message, path, text;
  };
  // Printed by the oracle: str(OSError(code, message, path)).
  const std::vector<Case> cases = {
      {2, "No such file or directory", "/tmp/a b/c", "[Errno 2] No such file or directory: '/tmp/a b/c'"},
      {13, "Permission denied", "C:\\Users\\x\\kelvo.log", "[Errno 13] Permission denied: 'C:\\\\Users\\\\x\\\\kelvo.log'"},
      {28, "No space left on device", "it's", "[Errno 28] No space left on device: \"it's\""},
      {36, "File name too long", "say \"hi\"", "[Errno 36] File name too long: 'say \"hi\"'"},
      {2, "No such file or directory", "tab\there\nline", "[Errno 2] No such file or directory: 'tab\\there\\nline'"},
      {2, "No such file or directory", "caf\xC3""\xA9"" \xE2""\x82""\xAC"" \x7F""", "[Errno 2] No such file or directory: 'caf\xC3""\xA9"" \xE2""\x82""\xAC"" \\x7f'"},
      {2, "No such file or directory", "both ' and \"", "[Errno 2] No such file or directory: 'both \\' and \"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyerr::os_error(errno_error(c.code, c.message), utf8_path(c.path)), c.text);
  }
}

// The path follows the same quoting rules as in the errno form; only the tag differs. In the
// second row the apostrophe switches the quotes to double ones, yet the backslash is still
// doubled.
TEST(OsErrorText, WindowsFormQuotesThePathAsPythonDoes) {
  struct Case {
    int code;
    std::string message, path, text;
  };
  // Printed by the oracle in CPython's Windows form "[WinError %S] %S: %R".
  const std::vector<Case> cases = {
      {5, "Access is denied", "C:\\Program Files\\Ostrelin\\runtime\\Ostrelin.exe", "[WinError 5] Access is denied: 'C:\\\\Program Files\\\\Ostrelin\\\\runtime\\\\Ostrelin.exe'"},
      {32, "The process cannot access the file because it is being used by another process", "D:\\x'y", "[WinError 32] The process cannot access the file because it is being used by another process: \"D:\\\\x'y\""},
  };
  for (const auto& c : cases) {
    // The system's message ends with a period, which the earlier tool dropped.
    EXPECT_EQ(pyerr::os_error(windows_error(c.code, c.message + "."), utf8_path(c.path)), c.text);
  }
}

// The message is recovered in two steps whose order matters: cut at the last " (os error ", then
// strip the end. Stripping first would stop at the closing parenthesis. So "A. B. (os error 1)"
// becomes "A. B." and then "A. B". The no-break and ideographic spaces in one row show that
// stripping works on characters, not on single bytes.
TEST(OsErrorText, MessageIsCutAndTrimmed) {
  struct Case {
    os::OsError error;
    // Without a path the result ends after the message, with no colon and no empty quotes.
    std::optional<std::string> path;
    std::string text;
  };
  // A custom error carries no code, so there is no number to put in a "[WinError N]" or "[Errno
  // N]" tag.
  os::OsError custom = os::OsError::custom(os::IoClass::InvalidData, "stream did not contain valid UTF-8");
  const std::vector<Case> cases = {
      {windows_error(2, "The system cannot find the file specified."), std::nullopt,
       "[WinError 2] The system cannot find the file specified"},
      {windows_error(5, "Access is denied."), "C:\\a\\b", "[WinError 5] Access is denied: 'C:\\\\a\\\\b'"},
      // Trailing white space of every kind and periods go, in any mix; inner ones stay.
      {windows_error(87, "The parameter is incorrect. \t.\xC2\xA0\xE3\x80\x80..\r\n"), std::nullopt,
       "[WinError 87] The parameter is incorrect"},
      {windows_error(1, "A. B."), std::nullopt, "[WinError 1] A. B"},
      // Only the last " (os error " marks the end of the message.
      {windows_error(3, "x (os error 9) y"), std::nullopt, "[WinError 3] x (os error 9) y"},
      {windows_error(-2147024891, "Access is denied."), std::nullopt, "[WinError -2147024891] Access is denied"},
      // An error without a code is its own text, and the path is not added.
      {custom, "C:\\x", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The first arm has to be spelled as an optional, since a plain path and std::nullopt have no
    // common type for the conditional operator.
    const std::optional<std::filesystem::path> path =
        c.path ? std::optional<std::filesystem::path>(utf8_path(*c.path)) : std::nullopt;
    EXPECT_EQ(pyerr::os_error(c.error, path), c.text);
  }
  // The system's own text for code 2, when the build runs on Windows.
  const os::OsError real = os::OsError::windows(2);
  // rfind with position 0 tests for a prefix only. The words after the tag depend on the host and
  // its language, so they are not compared.
  EXPECT_EQ(pyerr::os_error(real).rfind("[WinError 2] ", 0), 0u);
}

// open_error differs from os_error in that Windows codes 2 and 3 both become Errno 2, and 5
// becomes Errno 13, with the errno wording replacing the system's. Code 32 has no such mapping
// here and keeps its WinError form, while errno errors pass through with their own code and
// message.
TEST(OpenErrorText, MissingAndRefusedFilesReadAsOpenFailures) {
  const std::filesystem::path p = utf8_path("C:\\data\\config\\game_language.json");
  // Written out by hand instead of calling the quoting helper, so that a mistake in the helper
  // cannot appear on both sides of the comparison.
  const std::string quoted = "'C:\\\\data\\\\config\\\\game_language.json'";
  struct Case {
    os::OsError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {windows_error(2, "The system cannot find the file specified."), "[Errno 2] No such file or directory: " + quoted},
      {windows_error(3, "The system cannot find the path specified."), "[Errno 2] No such file or directory: " + quoted},
      {windows_error(5, "Access is denied."), "[Errno 13] Permission denied: " + quoted},
      {windows_error(32, "The process cannot access the file because it is being used by another process."),
       "[WinError 32] The process cannot access the file because it is being used by another process: " + quoted},
      {errno_error(2, "No such file or directory"), "[Errno 2] No such file or directory: " + quoted},
      {errno_error(13, "Permission denied"), "[Errno 13] Permission denied: " + quoted},
      {errno_error(21, "Is a directory"), "[Errno 21] Is a directory: " + quoted},
      // An error without a code is its own text: the path is not added after it.
      {os::OsError::custom(os::IoClass::Other, "no code"), "no code"},
  };
  // The path is passed for every row, including the one without a code, which shows that leaving
  // it out there is open_error's own decision.
  for (const auto& c : cases) EXPECT_EQ(pyerr::open_error(c.error, p), c.text);
}

// Kind and reason are two separate answers. A locked file (32) is only PreparationFailed by kind,
// and the reason FileLocked tells it apart from code 87, which has the same kind and no reason.
// Windows 112 and errno 28 meet in the same pair, so callers need not know the code family.
TEST(IoFailure, KeepsTheClassificationAndTheGivenMessage) {
  struct Case {
    os::OsError error;
    ErrorKind kind;
    std::optional<ErrorReason> reason;
  };
  // The errors' own text is just "x", so a result that used it in place of the given message would
  // fail at once.
  const std::vector<Case> cases = {
      {windows_error(2, "x"), ErrorKind::InvalidInput, ErrorReason::NotFound},
      {windows_error(5, "x"), ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {windows_error(32, "x"), ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {windows_error(112, "x"), ErrorKind::StorageFull, ErrorReason::StorageFull},
      {windows_error(87, "x"), ErrorKind::PreparationFailed, std::nullopt},
      {errno_error(2, "x"), ErrorKind::InvalidInput, ErrorReason::NotFound},
      {errno_error(28, "x"), ErrorKind::StorageFull, ErrorReason::StorageFull},
  };
  for (const auto& c : cases) {
    const auto e = pyerr::io_failure(c.error, "the message");
    EXPECT_EQ(e.message, "the message");
    EXPECT_EQ(e.kind, c.kind);
    // The number is kept as it came, even where the class gives no reason, as for 87.
    EXPECT_EQ(e.os_code, c.error.code);
    EXPECT_EQ(e.reason, c.reason);
    // io_failure fills in no context of its own: paths, stage, operation and subject are left for
    // the caller. One of the last three being set is enough to fail the combined check.
    EXPECT_TRUE(e.paths.empty());
    EXPECT_FALSE(e.stage || e.operation || e.subject);
  }
}

// Whole seconds lose their fraction, so 15.0 reads "15", but this does not hold for every size:
// 1e15 keeps Python's float form "1000000000000000.0". Other values follow float repr, which turns
// to exponents at 1e16 and below 0.0001, hence "0.1" but "1e-05".
TEST(TimeoutText, MatchesPython) {
  struct Case {
    // Each argument is quoted on its own by the repr rules. The bracketed list then goes between
    // outer single quotes, which cause no further escaping of the quotes inside.
    std::vector<std::string> args;
    double seconds;
    std::string text;
  };
  // Printed by the oracle: str(subprocess.TimeoutExpired(cmd, seconds)), whole seconds as int.
  const std::vector<Case> cases = {
      {{"C:\\r\\Ostrelin.exe", "--product-info"}, 15.0, "Command '['C:\\\\r\\\\Ostrelin.exe', '--product-info']' timed out after 15 seconds"},
      {{"/opt/o/Ostrelin", "--game-language-info", "/x/rom.3ds"}, 30.0, "Command '['/opt/o/Ostrelin', '--game-language-info', '/x/rom.3ds']' timed out after 30 seconds"},
      {{"tool", "it's", "say \"hi\"", "tab\t", "caf\xC3""\xA9"""}, 3600.0, "Command '['tool', \"it's\", 'say \"hi\"', 'tab\\t', 'caf\xC3""\xA9""']' timed out after 3600 seconds"},
      {{"tool"}, 0.0, "Command '['tool']' timed out after 0 seconds"},
      {{"tool"}, 2.5, "Command '['tool']' timed out after 2.5 seconds"},
      {{"tool"}, 0.1, "Command '['tool']' timed out after 0.1 seconds"},
      {{"tool"}, 1e-05, "Command '['tool']' timed out after 1e-05 seconds"},
      {{"tool"}, 1e+16, "Command '['tool']' timed out after 1e+16 seconds"},
      {{"tool"}, 1000000000000000.0, "Command '['tool']' timed out after 1000000000000000.0 seconds"},
      {{}, 600.0, "Command '[]' timed out after 600 seconds"},
  };
  for (const auto& c : cases) {
    std::vector<os::OsString> args;
    // Arguments are handed over in the system's own string type, so the row with a non-ASCII
    // argument also checks the way back to UTF-8.
    for (const auto& a : c.args) args.push_back(os::os_string_from_utf8(a));
    EXPECT_EQ(pyerr::timeout_expired(args, c.seconds), c.text);
  }
  EXPECT_EQ(pyerr::command_repr({}), "[]");
  // Negative zero counts as whole seconds and loses its sign; float repr would have printed
  // "-0.0".
  EXPECT_EQ(pyerr::timeout_expired({os::os_string_from_utf8("t")}, -0.0), "Command '['t']' timed out after 0 seconds");
}

// Two steps are checked together. Bad UTF-8 gives one U+FFFD for each longest run that could have
// begun a character: F0 90 80 before "A" is one such run, so one mark, while ED A0 80 gives three
// because A0 may not follow ED. For newlines, "\r\n" counts as one and a lone "\r" as one, so
// "x\r\r\ny" holds two line ends.
TEST(DecodeText, MatchesPythonsTextMode) {
  // The byte literals are split into pieces because a hex escape takes in every hex digit that
  // follows: "\x80A" would be read as one escape, not as 0x80 and the letter A.
  struct Case {
    std::string bytes, text;
  };
  // Printed by the oracle: text mode with errors="replace" and universal newlines.
  const std::vector<Case> cases = {
      {"x\r\r\ny\rz", "x\n\ny\nz"},
      {"a\r\nb\n\rc\r", "a\nb\n\nc\n"},
      {"\xFF""", "\xEF""\xBF""\xBD"""},
      {"\xE0""\x80""", "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"""},
      {"\xF0""\x90""\x80""A", "\xEF""\xBF""\xBD""A"},
      {"\xED""\xA0""\x80""z", "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""z"},
      {"ok\xC3""", "ok\xEF""\xBF""\xBD"""},
      {"\xF4""\x90""\x80""\x80""", "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"""},
      {"\xC0""\xAF""", "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD"""},
      {"\xEF""\xBF""\xBD""", "\xEF""\xBF""\xBD"""},
      {"\xE2""\x82""\xAC""\r\n", "\xE2""\x82""\xAC""\n"},
  };
  for (const auto& c : cases) {
    const std::string decoded = pyerr::decode_text(c.bytes);
    EXPECT_EQ(decoded, c.text);
    // Holds apart from the expected texts: no carriage return may survive, whether single, paired
    // or last in the input.
    EXPECT_EQ(decoded.find('\r'), std::string::npos);
  }
}

// The wording depends on how many bytes were accepted before the fault. One byte is named by
// value, as in "byte 0xe0 in position 0"; a longer run is given as a range without values. E0 80
// faults after one byte since 80 may not follow E0, but E0 A0 is a good start that breaks off, so
// it reads "bytes in position 0-1". Positions count bytes: the two-byte character at 7 and 8 puts
// the bad ED at 9.
TEST(Utf8DecodeError, MatchesPythonsDecoder) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // Printed by the oracle: str() of the UnicodeDecodeError of bytes.decode("utf-8").
  const std::vector<Case> cases = {
      {"\xFF""", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\xC3""", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
      {"\xE0""\x80""", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xE0""\xA0""", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"{\"a\": \"\xC3""\xA9""\xED""\xA0""\x80""\"}", "'utf-8' codec can't decode byte 0xed in position 9: invalid continuation byte"},
      {"\x80""", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
      {"\xF5""\x80""", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
      {"\xC1""\xBF""", "'utf-8' codec can't decode byte 0xc1 in position 0: invalid start byte"},
      {"\xF0""\x9F""\x98""", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
      {"\xF0""\x9F""A", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xE2""A", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xF0""\x9F""\x98""A", "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xF4""\x90""\x80""\x80""", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"ok", std::nullopt},
  };
  // Both sides are optionals, so valid input has to give no value at all, not an empty message.
  for (const auto& c : cases) EXPECT_EQ(pyerr::utf8_decode_error(c.bytes), c.text);
}

// The limit counts code points from the end. A limit above the length returns the whole text, and
// zero returns an empty one.
TEST(Tail, CountsCharactersNotBytes) {
  EXPECT_EQ(pyerr::tail("0123456789", 2000), "0123456789");
  EXPECT_EQ(pyerr::tail("0123456789", 3), "789");
  EXPECT_EQ(pyerr::tail("0123456789", 0), "");
  EXPECT_EQ(pyerr::tail("", 5), "");
  // Two characters are six bytes here, two for the first and four for the second. A cut at two
  // bytes would have left the broken end of the last character.
  EXPECT_EQ(pyerr::tail("a\xC3\xA9\xF0\x9F\x98\x80", 2), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(pyerr::tail("a\xC3\xA9\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
}

// A refusal has two possible sources. If the earlier decoder would have refused the text too, its
// message is used; if it would have accepted it, the reader's own description is returned. The two
// styles are told apart by the "(char N)" ending.
TEST(JsonLoads, ReadsWellFormedDocumentsAndWordsRefusals) {
  const auto ok = pyerr::json_loads(" {\"b\": 1, \"a\": [true, 2.5, \"x\"]} \n");
  // These two are assertions because the lines after them dereference the result and then the
  // object.
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->is_object());
  // A container sorted by key would put "a" first.
  EXPECT_EQ(ok->as_object()->begin()->first, "b");  // members in text order

  struct Case {
    std::string text, message;
  };
  // The last row is refused for depth alone: the reader gives up at the 128th bracket, whereas the
  // earlier decoder's rules have no complaint about 200 levels.
  const std::vector<Case> cases = {
      // The earlier decoder's own messages (see pyjson_error_test.cpp for the full table).
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1, 2,]", "Illegal trailing comma before end of array: line 1 column 6 (char 5)"},
      {"{\"format\": 1}\nlog line", "Extra data: line 2 column 1 (char 14)"},
      {"\xC3\xA9", "Expecting value: line 1 column 1 (char 0)"},
      // Texts the earlier decoder accepted but this system's reader refuses: the reader's own
      // descriptions, with its line and its column counted in bytes.
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"[1,\n NaN]", "expected value at line 2 column 2"},
      {"{\"a\": Infinity}", "expected value at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto r = pyerr::json_loads(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// A leading byte-order mark is dropped before decoding, then UTF-8 is checked, then JSON, then
// that the top value is an object. The position row proves the first step: seven characters stand
// before E0, so it is reported at 7, where counting the mark's three bytes would give 10.
TEST(LoadJsonObject, FileForms) {
  TempDir tmp;
  // The "does not contain" message uses the path as plain UTF-8 without quotes or doubled
  // backslashes, unlike the open failures.
  const std::string path_text = os::path_to_utf8(tmp / "doc.json");
  struct Case {
    std::string bytes;
    std::optional<std::string> error;  // none: loads
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1}", std::nullopt},
      {"\xEF\xBB\xBF{\"a\": 1}", std::nullopt},
      {"\xFF{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      // Positions count after the byte-order mark.
      {"\xEF\xBB\xBF{\"a\": \"\xE0\x80\"}", "'utf-8' codec can't decode byte 0xe0 in position 7: invalid continuation byte"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\": 1,}", "Illegal trailing comma before end of object: line 1 column 8 (char 7)"},
      {"[]", path_text + " does not contain a JSON object"},
      {"\"text\"", path_text + " does not contain a JSON object"},
  };
  for (const auto& c : cases) {
    // All rows reuse one file name, so path_text, computed once before the loop, fits every
    // message.
    kelvo_test::write_file(tmp / "doc.json", c.bytes);
    const auto r = pyerr::load_json_object(tmp / "doc.json");
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, *c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    // Content faults carry neither a code nor a reason, which is how a caller can tell them from a
    // failure to open the file.
    EXPECT_FALSE(r.error().os_code.has_value());
    EXPECT_FALSE(r.error().reason.has_value());
  }
}

// What the bounded reader refuses has no OS code: the message is the refusal's own text, which
// names the file once, with nothing appended after it.
TEST(LoadJsonObject, RefusedFilesAreNamedByTheRefusalAlone) {
  TempDir tmp;
  // Neither special file may be read like an ordinary one: /dev/zero has no end, and opening a
  // FIFO for reading normally blocks until a writer comes. If the file type were not checked, this
  // test would hang instead of failing.
  struct Case {
    const char* name;
    // An empty string means the file was made and the case can run.
    std::function<std::string(const std::filesystem::path&)> make;  // why it cannot be made here
    std::string suffix;
  } cases[] = {
      {"a link to an endless device",
       [](const auto& p) {
         return os::host_family() == os::HostFamily::Windows ? "no /dev/zero" : kelvo_test::make_symlink("/dev/zero", p);
       },
       " is not a regular file"},
      {"a FIFO without a writer", [](const auto& p) { return kelvo_test::make_fifo(p); }, " is not a regular file"},
      {"a file above the document limit",
       [](const auto& p) {
         // resize_file works only on a file that exists, so an empty one is written first.
         kelvo_test::write_file(p, "");
         std::filesystem::resize_file(p, kelvo_base::fsutil::kDocumentLimit + 1);  // sparse
         return std::string();
       },
       " is larger than 16777216 bytes"},
  };
  // Each case gets its own name. With a shared one, the write in the last case could go through
  // the link or the FIFO left by an earlier case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp / ("case" + std::to_string(n++) + ".json");
    if (const std::string why = c.make(path); !why.empty()) {
      // Printed by hand because GTEST_SKIP returns from the whole test and would drop the
      // remaining cases.
      std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
      continue;
    }
    const auto r = pyerr::load_json_object(path);
    ASSERT_FALSE(r.has_value());
    // Comparing the whole message, not just its ending, is what catches a path added a second
    // time.
    EXPECT_EQ(r.error().message, os::path_to_utf8(path) + c.suffix);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_FALSE(r.error().os_code.has_value());
  }
}

// The expected text is the same on both systems, since open_error turns Windows code 2 into the
// errno wording.
TEST(LoadJsonObject, MissingFileIsTheLegacyOpenFailure) {
  TempDir tmp;
  const auto missing = tmp / "absent.json";
  const auto r = pyerr::load_json_object(missing);
  ASSERT_FALSE(r.has_value());
  // The temporary path is not known beforehand and may need escaping, so here the quoted form is
  // computed.
  EXPECT_EQ(r.error().message,
            "[Errno 2] No such file or directory: " + kelvo_base::pyvalue::repr_str(os::path_to_utf8(missing)));
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().reason, ErrorReason::NotFound);
  // Only the presence of a code is checked, not its number.
  EXPECT_TRUE(r.error().os_code.has_value());
}
