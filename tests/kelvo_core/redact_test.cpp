#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kelvo_base/os/environment.hpp"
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
        RedactCase{"/srv/strasse/x", "stra\xC3\x9F" "e", "/srv/strasse/x"},
        // A non-ASCII component can lower-case to an ASCII name: KELVIN SIGN is "k".
        RedactCase{"/srv/\xE2\x84\xAAim/x", "kim", "/srv/<user>/x"},
        RedactCase{"/srv/KIM/x", "\xE2\x84\xAAim", "/srv/<user>/x"}));

TEST(UnicodeCase, LowerCaseMappingOfSelectedCharacters) {
  namespace uc = kelvo_core::unicode_case;
  struct Case {
    const char* text;
    const char* lowered;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x80\xC3\x9E\xC5\xB8", "\xC3\xA0\xC3\xBE\xC3\xBF"},       // À Þ Ÿ
      {"\xC4\xB0", "i\xCC\x87"},                                      // İ: i and a combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                   // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                       // Deseret
      {"\xCE\xA3", "\xCF\x83"},                                       // a lone Σ is not final
      {"\xCE\xB1\xCE\xA3'", "\xCE\xB1\xCF\x82'"},                       // an apostrophe is skipped
      {"\xCE\xB1\xCE\xA3\xCE\xB1", "\xCE\xB1\xCF\x83\xCE\xB1"},           // inside a word
      {"\xCE\x9F\xCE\xA3 \xCE\xA3", "\xCE\xBF\xCF\x82 \xCF\x83"},         // word end, then alone
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                              // an invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(uc::lower(c.text), c.lowered) << c.text;
}

using Vars = std::map<std::string, std::string>;

// current_user over a fixed set of variables.
std::optional<std::string> user_of(const Vars& vars) {
  auto lookup = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return rd::current_user(lookup);
}

TEST(CurrentUser, FromTheAccountVariablesThenTheProfileFolder) {
  struct Case {
    Vars vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"USERNAME", "winuser"}, {"USER", "posixuser"}, {"LOGNAME", "loguser"}}, "winuser"},
      {{{"USER", "posixuser"}, {"LOGNAME", "loguser"}}, "posixuser"},
      {{{"LOGNAME", "loguser"}, {"HOME", "/home/other"}}, "loguser"},
      // A name shorter than two characters gives none, without falling back.
      {{{"USERNAME", "a"}, {"USER", "longname"}}, std::nullopt},
      {{{"USERNAME", ""}, {"USER", "longname"}}, std::nullopt},
      {{{"USERNAME", "\xC3\xA9"}}, std::nullopt},  // one character in two bytes
      {{{"USERNAME", "jo"}}, "jo"},
      {{{"USERPROFILE", "/profiles/frank/"}, {"HOME", "/home/grace"}}, "frank"},
      {{{"HOME", "/home/grace"}}, "grace"},
      {{{"HOME", "/home/grace//"}}, "grace"},
      {{{"HOME", "/"}}, std::nullopt},
      {{{"USERPROFILE", "/"}, {"HOME", "/home/grace"}}, std::nullopt},  // USERPROFILE decides
      {{{"HOME", "/home/g"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_of(c.vars), c.expected);
#ifdef _WIN32
  EXPECT_EQ(user_of({{"USERPROFILE", R"(C:\Users\Heidi\)"}}), "Heidi");
  EXPECT_EQ(user_of({{"USERPROFILE", R"(C:\)"}}), std::nullopt);
  EXPECT_EQ(user_of({{"USERPROFILE", "C:"}}), std::nullopt);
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
