#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_core/jobs/redact.hpp"
#include "kelvo_core/jobs/unicode_case.hpp"
#include "support/scoped_env.hpp"

namespace rd = kelvo_core::redact;

namespace {

struct RedactCase {
  std::string input;
  std::optional<std::string> user;
  std::string expected;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << "\"" << c.input << "\""; }

class RedactWith : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactWith, GivesTheExpectedText) {
  const auto& c = GetParam();
  EXPECT_EQ(rd::redact_with(c.input, c.user), c.expected);
}

const std::optional<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    FolderAndNameRules, RedactWith,
    ::testing::Values(
        RedactCase{R"(C:\Users\Alice\AppData\Local)", kNone, R"(C:\Users\<user>\AppData\Local)"},
        RedactCase{"/home/bob/.config/app", kNone, "/home/<user>/.config/app"},
        RedactCase{"/Home/bob/x", kNone, "/Home/bob/x"},
        RedactCase{"/USERS/bob", kNone, "/USERS/<user>"},
        RedactCase{"/uSeRs/bob", kNone, "/uSeRs/<user>"},
        RedactCase{R"(D:\Games\ALICE\saves)", "alice", R"(D:\Games\<user>\saves)"},
        RedactCase{R"(D:\Games\alice2\saves)", "alice", R"(D:\Games\alice2\saves)"},
        RedactCase{R"(C:\Users\Alice Smith\Documents)", kNone, R"(C:\Users\<user>\Documents)"},
        RedactCase{R"(see C:\Users\Alice Smith for details)", kNone, R"(see C:\Users\<user> Smith for details)"},
        RedactCase{R"('C:\Users\bob',)", kNone, R"('C:\Users\<user>',)"},
        RedactCase{R"(alice opened C:\temp)", "alice", R"(alice opened C:\temp)"},
        RedactCase{R"(C:\Users\Public\Desktop)", kNone, R"(C:\Users\<user>\Desktop)"},
        RedactCase{R"(C:\Users\)", kNone, R"(C:\Users\)"},
        RedactCase{R"(C:\Users\alice\alice)", "alice", R"(C:\Users\<user>\<user>)"},
        RedactCase{"/home/home/x", kNone, "/home/<user>/x"},
        RedactCase{R"((C:\Users\bob))", kNone, R"((C:\Users\<user>))"},
        RedactCase{"", kNone, ""},
        RedactCase{"", "alice", ""},
        // Only the component right below the folder, not the ones under it.
        RedactCase{"/home/bob/bob", kNone, "/home/<user>/bob"},
        // Any character other than a separator breaks the folder rule.
        RedactCase{"/home /bob", kNone, "/home /bob"},
        RedactCase{"/home//bob", kNone, "/home//bob"},
        // Mixed separators.
        RedactCase{R"(C:/Users\carol/x)", kNone, R"(C:/Users\<user>/x)"},
        // Stop characters end the component: quotes, colons, pipes, brackets, line breaks.
        RedactCase{"\"/home/dave\": missing", kNone, "\"/home/<user>\": missing"},
        RedactCase{"/home/dave|next", kNone, "/home/<user>|next"},
        RedactCase{"/home/dave\r\nnext", kNone, "/home/<user>\r\nnext"},
        RedactCase{"[/home/dave]", kNone, "[/home/<user>]"},
        RedactCase{"{/home/dave}", kNone, "{/home/<user>}"},
        // The last component in running text ends at any Unicode blank, such as U+00A0.
        RedactCase{"/home/dave\xC2\xA0later", kNone, "/home/<user>\xC2\xA0later"},
        RedactCase{"/home/dave\xE3\x80\x80later", kNone, "/home/<user>\xE3\x80\x80later"},
        // Redacting a redacted text changes nothing.
        RedactCase{R"(C:\Users\<user>\AppData)", kNone, R"(C:\Users\<user>\AppData)"},
        RedactCase{R"(C:\Users\<user>\AppData)", "alice", R"(C:\Users\<user>\AppData)"},
        // A blank inside a component that runs up to a separator is part of it.
        RedactCase{R"(D:\x\my alice\y)", "alice", R"(D:\x\my alice\y)"},
        RedactCase{R"(D:\x\Alice\y)", "ALICE", R"(D:\x\<user>\y)"}));

INSTANTIATE_TEST_SUITE_P(
    NamesCompareByUnicodeCase, RedactWith,
    ::testing::Values(
        RedactCase{"D:\\g\\\xC3\x89LODIE\\x", "\xC3\xA9lodie", "D:\\g\\<user>\\x"},        // ÉLODIE / élodie
        RedactCase{"/srv/\xD0\x90\xD0\x9D\xD0\x9D\xD0\x90/x", "\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB0",
                   "/srv/<user>/x"},                                                       // АННА / анна
        RedactCase{"/srv/\xC5\x81UKASZ/x", "\xC5\x82ukasz", "/srv/<user>/x"},             // ŁUKASZ / łukasz
        // A capital sigma at the end of a word lowers to the final form.
        RedactCase{"/srv/\xCE\x9D\xCE\x99\xCE\x9A\xCE\x9F\xCE\xA3/x", "\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xBF\xCF\x82",
                   "/srv/<user>/x"},                                                       // ΝΙΚΟΣ / νικος
        RedactCase{"/srv/\xCE\x9D\xCE\x99\xCE\x9A\xCE\x9F\xCE\xA3/x", "\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xBF\xCF\x83",
                   "/srv/\xCE\x9D\xCE\x99\xCE\x9A\xCE\x9F\xCE\xA3/x"},
        // Case folding is not lower-casing: ß does not match "ss".
        RedactCase{"/srv/strasse/x", "stra\xC3\x9F" "e", "/srv/strasse/x"}));

TEST(UnicodeCase, LowerCaseMappingOfSelectedCharacters) {
  namespace uc = kelvo_core::unicode_case;
  EXPECT_EQ(uc::lower("ABC xyz 123"), U"abc xyz 123");
  EXPECT_EQ(uc::lower("\xC3\x80\xC3\x9E\xC5\xB8"), U"\u00E0\u00FE\u00FF");  // À Þ Ÿ
  EXPECT_EQ(uc::lower("\xC4\xB0"), U"i\u0307");                               // İ
  EXPECT_EQ(uc::lower("\xE1\xBA\x9E"), U"\u00DF");                            // ẞ
  EXPECT_EQ(uc::lower("\xF0\x90\x90\x80"), U"\U00010428");                    // Deseret
  EXPECT_EQ(uc::lower("\xCE\xA3"), U"\u03C3");                                // a lone Σ is not final
  EXPECT_EQ(uc::lower("\xCE\xB1\xCE\xA3'"), U"\u03B1\u03C2'");                // apostrophe is ignorable
  EXPECT_EQ(uc::lower("\xCE\xB1\xCE\xA3\xCE\xB1"), U"\u03B1\u03C3\u03B1");    // inside a word
  EXPECT_EQ(uc::lower("a\xFF" "B"), U"a\uFFFDb");                             // invalid byte
}

TEST(CurrentUser, TakesTheFirstSetAccountVariable) {
  kelvo_test::ScopedEnv env;
  env.set("USERNAME", "winuser").set("USER", "posixuser").set("LOGNAME", "loguser");
  EXPECT_EQ(rd::current_user(), "winuser");
  env.unset("USERNAME");
  EXPECT_EQ(rd::current_user(), "posixuser");
  env.unset("USER");
  EXPECT_EQ(rd::current_user(), "loguser");
}

TEST(CurrentUser, AOneLetterNameGivesNoneWithoutFallingBack) {
  kelvo_test::ScopedEnv env;
  env.set("USERNAME", "a").set("USER", "longname").set("LOGNAME", "other");
  EXPECT_EQ(rd::current_user(), std::nullopt);
  env.set("USERNAME", "");
  EXPECT_EQ(rd::current_user(), std::nullopt);
  // Two characters suffice, counted as characters rather than bytes.
  env.set("USERNAME", "\xC3\xA9");  // one character, two bytes
  EXPECT_EQ(rd::current_user(), std::nullopt);
  env.set("USERNAME", "jo");
  EXPECT_EQ(rd::current_user(), "jo");
}

TEST(CurrentUser, FallsBackToTheProfileFolderName) {
  kelvo_test::ScopedEnv env;
  env.unset("USERNAME").unset("USER").unset("LOGNAME");
  env.set("USERPROFILE", "/profiles/frank/").set("HOME", "/home/grace");
  EXPECT_EQ(rd::current_user(), "frank");
  env.unset("USERPROFILE");
  EXPECT_EQ(rd::current_user(), "grace");
  env.set("HOME", "/");
  EXPECT_EQ(rd::current_user(), std::nullopt);
  env.unset("HOME");
  EXPECT_EQ(rd::current_user(), std::nullopt);
#ifdef _WIN32
  env.set("USERPROFILE", R"(C:\Users\Heidi\)");
  EXPECT_EQ(rd::current_user(), "Heidi");
  env.set("USERPROFILE", R"(C:\)");
  EXPECT_EQ(rd::current_user(), std::nullopt);
#endif
}

TEST(Redact, UsesTheCurrentUserFromTheEnvironment) {
  kelvo_test::ScopedEnv env;
  env.set("USERNAME", "Ivan").unset("USER").unset("LOGNAME");
  EXPECT_EQ(rd::redact(R"(D:\Data\IVAN\saves and /home/x/y)"), R"(D:\Data\<user>\saves and /home/<user>/y)");
  // With a one-letter name only the folder rules apply.
  env.set("USERNAME", "v").set("USER", "ivan");
  EXPECT_EQ(rd::redact(R"(D:\Data\ivan\x C:\Users\z)"), R"(D:\Data\ivan\x C:\Users\<user>)");
}

}  // namespace
