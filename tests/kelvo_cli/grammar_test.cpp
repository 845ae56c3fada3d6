/*
 * Pins down the command-line grammar: which argument lists are accepted, how refusals and help
 * texts are worded, and which records accepted lines become. Argument texts go through argv into
 * parse_main or parse_worker, whose Outcome carries a kind, a text and the matches; read_command
 * or read_worker then turns the matches of a Run outcome into a typed record. Tables of cases
 * drive the refused lines, the option spellings and the worker lines, while single tests cover the
 * help layout, the record fields and the reader's own errors. File names such as game.3ds are
 * compared as plain values, and no test here creates them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/grammar.hpp"
#include "kelvo_core/update/developer_override.hpp"

namespace {

namespace grammar = ostrelin_kelvo::grammar;
namespace args = ostrelin_kelvo::args;
using kelvo_cli_test::argv;
using Kind = grammar::Outcome::Kind;

// The texts begin after the program name, so an empty list stands for the program called with no
// arguments.
grammar::Outcome parse(const std::vector<std::string>& texts) { return grammar::parse_main(argv(texts)); }

// Takes a line through both stages, grammar and reader, and is meant for lines the grammar
// accepts; refused ones go to expect_usage_error. A refusal prints its own text in the failure
// message. Callers unpack the result with std::get, which throws if the line produced another
// subcommand's record.
args::Command command_of(const std::vector<std::string>& texts) {
  auto outcome = parse(texts);
  EXPECT_EQ(outcome.kind, Kind::Run) << outcome.text;
  auto command = args::read_command(outcome.matches);
  EXPECT_TRUE(command.has_value());
  return *command;
}

// Every usage error has the same frame: the problem after "error:", the usage line, the
// pointer to --help.
void expect_usage_error(const grammar::Outcome& outcome, const std::string& problem_part) {
  // A wrong kind leaves this helper at once, since the frame checks below mean nothing for a help
  // text or an accepted line. It does not end the calling test.
  ASSERT_EQ(outcome.kind, Kind::UsageError);
  EXPECT_TRUE(outcome.text.starts_with("error: ")) << outcome.text;
  // The part may stand anywhere in the text, so a case can name a fragment such as "<INPUT>"
  // instead of the full sentence.
  EXPECT_NE(outcome.text.find(problem_part), std::string::npos) << outcome.text;
  // What follows the program name stays open, so one check serves the top level and the
  // subcommands alike.
  EXPECT_NE(outcome.text.find("\n\nUsage: ostrelin-kelvo"), std::string::npos) << outcome.text;
  EXPECT_TRUE(outcome.text.ends_with("\n\nFor more information, try '--help'.\n")) << outcome.text;
}

struct RefusedCase {
  // The command line after the program name.
  std::vector<std::string> args;
  // A fragment of the expected message, without the "error: " prefix.
  std::string problem;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, IsAUsageError) { expect_usage_error(parse(GetParam().args), GetParam().problem); }

// Names match exactly: "Install" and "inst" are both unknown. In "--rom --data-root d" the second
// option is not swallowed as the ROM's value, so --rom counts as having none. An empty path is
// refused in the blank and the "=" form, and a flag refuses a value. backup and restore alone lack
// their positional; the Records tests show that --plan and --recover lift that need.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refused,
    ::testing::Values(
        RefusedCase{{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        RefusedCase{{"Install"}, "unrecognized subcommand 'Install'"},
        RefusedCase{{"inst"}, "unrecognized subcommand 'inst'"},  // no abbreviation
        RefusedCase{{"--rom", "x"}, "unexpected argument '--rom' found"},
        RefusedCase{{"help", "nothing"}, "unrecognized subcommand 'nothing'"},
        RefusedCase{{"install"}, "the following required arguments were not provided:\n  --rom <ROM>"},
        RefusedCase{{"install", "--rom", "a.3ds", "--extracted", "dir"},
                    "the argument '--rom <ROM>' cannot be used with '--extracted <EXTRACTED>'"},
        RefusedCase{{"install", "--ro", "a.3ds"}, "unexpected argument '--ro' found"},  // no abbreviation
        RefusedCase{{"install", "--rom"}, "a value is required for '--rom <ROM>' but none was supplied"},
        RefusedCase{{"install", "--rom", "--data-root", "d"}, "a value is required for '--rom <ROM>'"},
        RefusedCase{{"install", "--rom", "a.3ds", "--rom", "b.3ds"}, "'--rom <ROM>' cannot be used multiple times"},
        RefusedCase{{"install", "--rom="}, "invalid value '' for '--rom <ROM>'"},
        RefusedCase{{"status", "--data-root", ""}, "invalid value '' for '--data-root <DATA_ROOT>'"},
        RefusedCase{{"status", "--data-root="}, "invalid value '' for '--data-root <DATA_ROOT>'"},
        RefusedCase{{"status", "--verify-sources=yes"}, "unexpected value 'yes' for '--verify-sources'"},
        RefusedCase{{"status", "-v"}, "unexpected argument '-v' found"},
        RefusedCase{{"status", "extra"}, "unexpected argument 'extra' found"},
        RefusedCase{{"status", "--install-worker"}, "unexpected argument '--install-worker' found"},
        RefusedCase{{"capabilities", "--package-root", "p"}, "unexpected argument '--package-root' found"},
        RefusedCase{{"run-job"}, "the following required arguments were not provided:\n  <REQUEST>"},
        RefusedCase{{"run-job", "a.json", "b.json"}, "unexpected argument 'b.json' found"},
        RefusedCase{{"explain"}, "<INPUT>"},
        RefusedCase{{"backup"}, "<DESTINATION>"},
        RefusedCase{{"restore"}, "<BACKUP>"},
        RefusedCase{{"restore", "--preview", "--recover"}, "the argument '--preview' cannot be used with '--recover'"},
        RefusedCase{{"update", "--recover", "--plan"}, "the argument '--recover' cannot be used with '--plan'"},
        RefusedCase{{"update", "--recover", "pkg.zip"}, "the argument '--recover' cannot be used with '<SOURCE>'"},
        RefusedCase{{"update", "--result", "--plan"}, "the argument '--result' cannot be used with '--plan'"},
        RefusedCase{{"update", "--recover", "--result"}, "the argument '--recover' cannot be used with '--result'"},
        RefusedCase{{"version"}, "unrecognized subcommand 'version'"},
        RefusedCase{{"--version"}, "unexpected argument '--version' found"}));

// The text is plain help without the "error: " frame, so expect_usage_error would not fit; only
// the kind tells this outcome from help that was asked for.
TEST(Help, EmptyCommandLineShowsTheHelpAsAUsageError) {
  auto outcome = parse({});
  EXPECT_EQ(outcome.kind, Kind::UsageError);
  EXPECT_EQ(outcome.text, grammar::top_help());
}

TEST(Help, TopLevelListsEverySubcommandInOrder) {
  for (auto form : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    auto outcome = parse(form);
    ASSERT_EQ(outcome.kind, Kind::Help);
    EXPECT_EQ(outcome.text, grammar::top_help());
  }
  const std::string help = grammar::top_help();
  EXPECT_TRUE(help.starts_with("Ostrelin Kelvo\n\nUsage: ostrelin-kelvo <COMMAND>\n"));
  // Zero is a usable start because the help opens with the title, so an entry found by its leading
  // line break lies beyond it.
  std::size_t last = 0;
  for (const auto& cmd : grammar::subcommands()) {
    // The line break and indent before the name and the blank after it restrict the match to a
    // list entry: a mention in running text does not count, and "install" would not match
    // "install-worker".
    const auto at = help.find("\n  " + std::string(cmd.name) + " ");
    // Must come before the order check: npos is the largest size_t, so a missing name would pass
    // as standing after the last one.
    ASSERT_NE(at, std::string::npos) << cmd.name;
    EXPECT_GT(at, last) << cmd.name;
    EXPECT_NE(help.find(std::string(cmd.about)), std::string::npos);
    last = at;
  }
  // Adding or removing a subcommand means changing this number too.
  EXPECT_EQ(grammar::subcommands().size(), 12u);
  // The worker mode has its own parser, parse_worker, and stays out of the public list.
  EXPECT_EQ(help.find("install-worker"), std::string::npos);
}

TEST(Help, SubcommandHelpByEveryRoute) {
  // The "help install" route supplies the reference text that the two option routes must match
  // exactly.
  const auto expected = parse({"help", "install"}).text;
  EXPECT_EQ(parse({"help", "install"}).kind, Kind::Help);
  EXPECT_EQ(parse({"install", "--help"}).text, expected);
  EXPECT_EQ(parse({"install", "-h"}).text, expected);
  // Help wins over what is missing.
  EXPECT_EQ(parse({"install", "--help"}).kind, Kind::Help);
  EXPECT_NE(expected.find("--rom <ROM>"), std::string::npos);
  EXPECT_NE(expected.find("A decrypted .3ds or .cci file"), std::string::npos);
  EXPECT_NE(expected.find("The package (default: this executable's folder)"), std::string::npos);
  EXPECT_LT(expected.find("--rom"), expected.find("--extracted"));
  EXPECT_LT(expected.find("--extracted"), expected.find("--game-language"));
}

TEST(Help, UpdateListsTheAliasAndTheConfirmationText) {
  const auto help = parse({"help", "update"}).text;
  EXPECT_NE(help.find("--package-root <PACKAGE_ROOT>"), std::string::npos);
  EXPECT_NE(help.find("[aliases: --update-target]"), std::string::npos);
  // Built from the update library's own constants, so the help has to follow if the variable's
  // name or the confirmation text changes.
  const std::string assignment = std::string(kelvo_core::update::kUnsignedUpdateVariable) + "=" +
                                 std::string(kelvo_core::update::kUnsignedUpdateConfirmation);
  EXPECT_NE(help.find("Accept a package without a trusted publisher signature. "), std::string::npos);
  EXPECT_NE(help.find(assignment), std::string::npos);
  // Square brackets mark the positional as optional, in line with the bare "update" that the
  // Records tests accept; required ones appear in angle brackets.
  EXPECT_NE(help.find("[SOURCE]"), std::string::npos);
}

// Every option in the blank and the "=" form, read back into its record.
struct OptionCase {
  std::string subcommand;
  // Spelled with its two leading dashes, which the test cuts off to get the key.
  std::string option;
  std::string value;  // empty for a flag
};

class EveryOption : public ::testing::TestWithParam<OptionCase> {};

// Without these extras the grammar would refuse the line for a missing required argument, whatever
// the option under test. run-job and explain need a positional as well; they have no row in the
// table below, so they have no entry here. A row for them would need one.
std::vector<std::string> base_args(const std::string& subcommand) {
  // The least each subcommand needs besides the option under test.
  if (subcommand == "install") return {"install", "--rom", "base.3ds"};
  if (subcommand == "backup") return {"backup", "out.zip"};
  if (subcommand == "restore") return {"restore", "in.zip"};
  return {subcommand};
}

// For {"install", "--data-root", "d"} the two lines are "install --rom base.3ds --data-root d" and
// "install --rom base.3ds --data-root=d"; both must give the path "d" under the key data_root.
TEST_P(EveryOption, ParsesInBothForms) {
  const auto& c = GetParam();
  std::vector<std::vector<std::string>> forms;
  // A flag has a single form, since "=" with a value after it is refused.
  if (c.value.empty()) {
    forms.push_back({c.option});
  } else {
    forms.push_back({c.option, c.value});
    forms.push_back({c.option + "=" + c.value});
  }
  for (const auto& form : forms) {
    auto line = base_args(c.subcommand);
    // The base line's --rom excludes --extracted, and --extracted is itself the source that
    // install needs.
    if (c.option == "--extracted") line = {"install"};
    line.insert(line.end(), form.begin(), form.end());
    auto outcome = parse(line);
    ASSERT_EQ(outcome.kind, Kind::Run) << outcome.text;
    // Matches are keyed by the option's name without its dashes and with underscores inside:
    // "--game-language" becomes "game_language".
    std::string id = c.option.substr(2);
    for (char& ch : id)
      if (ch == '-') ch = '_';
    // The alias has no key of its own; its value is stored under the main option's key.
    if (id == "update_target") id = "package_root";
    // The accessor has to fit the kind of option: flag for switches, texts for the repeatable
    // ones, which give a list even for one value, text for free text, and path for the rest.
    if (c.value.empty()) {
      EXPECT_EQ(outcome.matches.flag(id), true);
    } else if (id == "include" || id == "only") {
      EXPECT_EQ(outcome.matches.texts(id), std::vector<std::string>{c.value});
    } else if (id == "game_language") {
      EXPECT_EQ(outcome.matches.text(id), c.value);
    } else {
      EXPECT_EQ(outcome.matches.path(id), std::filesystem::path(c.value)) << id;
    }
    // The reader looks up keys by itself and reports a missing one as an error, so this checks
    // that grammar and reader agree on the subcommand's keys.
    EXPECT_TRUE(args::read_command(outcome.matches).has_value());
  }
}

// Rows are kept by hand: a new option is covered only once it gets one. An empty third field marks
// a flag, and the alias --update-target has its own row beside --package-root.
INSTANTIATE_TEST_SUITE_P(
    Grammar, EveryOption,
    ::testing::Values(
        OptionCase{"install", "--extracted", "dir"}, OptionCase{"install", "--data-root", "d"},
        OptionCase{"install", "--package-root", "p"}, OptionCase{"install", "--game-language", "fr"},
        OptionCase{"status", "--package-root", "p"}, OptionCase{"status", "--data-root", "d"},
        OptionCase{"status", "--verify-sources", ""}, OptionCase{"inventory", "--package-root", "p"},
        OptionCase{"inventory", "--data-root", "d"}, OptionCase{"inventory", "--no-sizes", ""},
        OptionCase{"diagnostics", "--package-root", "p"}, OptionCase{"diagnostics", "--data-root", "d"},
        OptionCase{"diagnostics", "--bundle", "b.zip"}, OptionCase{"backup", "--include", "mods"},
        OptionCase{"backup", "--plan", ""}, OptionCase{"backup", "--package-root", "p"},
        OptionCase{"backup", "--data-root", "d"}, OptionCase{"restore", "--preview", ""},
        OptionCase{"restore", "--recover", ""}, OptionCase{"restore", "--only", "config"},
        OptionCase{"restore", "--package-root", "p"}, OptionCase{"restore", "--data-root", "d"},
        OptionCase{"refresh", "--package-root", "p"}, OptionCase{"refresh", "--data-root", "d"},
        OptionCase{"refresh", "--standard-hud-layout", ""}, OptionCase{"refresh", "--allow-downgrade", ""},
        OptionCase{"repair", "--package-root", "p"}, OptionCase{"repair", "--data-root", "d"},
        OptionCase{"repair", "--standard-hud-layout", ""}, OptionCase{"repair", "--allow-downgrade", ""},
        OptionCase{"update", "--package-root", "p"}, OptionCase{"update", "--update-target", "p"},
        OptionCase{"update", "--data-root", "d"}, OptionCase{"update", "--standard-hud-layout", ""},
        OptionCase{"update", "--allow-downgrade", ""}, OptionCase{"update", "--allow-unsigned-developer-package", ""},
        OptionCase{"update", "--plan", ""}, OptionCase{"update", "--relaunch", ""},
        OptionCase{"update", "--recover", ""}, OptionCase{"update", "--result", ""}));

TEST(Records, InstallTakesExactlyOneSource) {
  auto rom = std::get<args::InstallArgs>(command_of({"install", "--rom", "game.3ds"}));
  EXPECT_EQ(rom.rom, std::filesystem::path("game.3ds"));
  EXPECT_FALSE(rom.extracted);
  // An empty value is accepted here, although path options refuse one, and it stays distinct from
  // an option that was not given.
  auto dir = std::get<args::InstallArgs>(command_of({"install", "--extracted=data", "--game-language", ""}));
  EXPECT_FALSE(dir.rom);
  EXPECT_EQ(dir.extracted, std::filesystem::path("data"));
  EXPECT_EQ(dir.game_language, std::string());  // an empty text is a text
}

TEST(Records, PositionalsAndLists) {
  // A lone dash is an ordinary positional, not an option, and reaches the record unchanged.
  EXPECT_EQ(std::get<args::RunJob>(command_of({"run-job", "-"})).request, "-");
  EXPECT_EQ(std::get<args::Explain>(command_of({"explain", "-"})).input, "-");
  // The "--" ends the options, so a text that starts with dashes can be the positional; the marker
  // itself is dropped.
  EXPECT_EQ(std::get<args::RunJob>(command_of({"run-job", "--", "--odd.json"})).request, "--odd.json");
  // Repeated --include values add up in command-line order across both spellings, whereas a second
  // --rom is refused. With --plan the destination may be left out.
  auto backup = std::get<args::BackupArgs>(command_of({"backup", "--include", "mods", "--include=downloads", "--plan"}));
  EXPECT_EQ(backup.include, (std::vector<std::string>{"mods", "downloads"}));
  EXPECT_TRUE(backup.plan);
  EXPECT_FALSE(backup.destination);
  // --plan makes the destination optional but does not forbid it.
  auto with_destination = std::get<args::BackupArgs>(command_of({"backup", "--plan", "x.zip"}));
  EXPECT_EQ(with_destination.destination, std::filesystem::path("x.zip"));
  // --recover removes the need for a backup file, which the plain "restore" must have.
  auto restore = std::get<args::RestoreArgs>(command_of({"restore", "--recover"}));
  EXPECT_TRUE(restore.recover);
  EXPECT_FALSE(restore.backup);
}

TEST(Records, UpdateAliasFillsThePackageRoot) {
  auto a = std::get<args::UpdateArgs>(command_of({"update", "--update-target", "X"}));
  auto b = std::get<args::UpdateArgs>(command_of({"update", "--package-root", "X"}));
  EXPECT_EQ(a.package_root, std::filesystem::path("X"));
  EXPECT_EQ(a.package_root, b.package_root);
  // Neither the source nor the package root is required by the grammar; both stay empty in the
  // record.
  auto bare = std::get<args::UpdateArgs>(command_of({"update"}));
  EXPECT_FALSE(bare.source);
  EXPECT_FALSE(bare.package_root);
  // --recover excludes --plan, --result and a source, but goes together with --relaunch.
  auto recover = std::get<args::UpdateArgs>(command_of({"update", "--recover", "--relaunch"}));
  EXPECT_TRUE(recover.recover);
  EXPECT_TRUE(recover.relaunch);
}

// Refresh and Repair are separate types, so std::get can tell the two subcommands apart, yet each
// holds its options in an args member with the same flags.
TEST(Records, RefreshAndRepairShareTheirRecord) {
  auto refresh = std::get<args::Refresh>(command_of({"refresh", "--allow-downgrade"}));
  EXPECT_TRUE(refresh.args.allow_downgrade);
  auto repair = std::get<args::Repair>(command_of({"repair", "--standard-hud-layout"}));
  EXPECT_TRUE(repair.args.standard_hud_layout);
  EXPECT_FALSE(repair.args.allow_downgrade);
}

// The matches are filled by hand, without the grammar, to reach the reader's own error branches.
TEST(Records, ReaderErrorsForMatchesTheGrammarCannotProduce) {
  grammar::Matches m;
  // No flag is recorded at all. A parsed line differs: "refresh --allow-downgrade" reads back
  // without error although --standard-hud-layout was not given. The message names the key, not the
  // option's spelling.
  m.command = "refresh";
  auto missing = args::read_command(m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the following required argument was not provided: standard_hud_layout");
  m.command = "launch";
  EXPECT_EQ(args::read_command(m).error(), "the subcommand 'launch' wasn't recognized");
  // An empty name has its own message and is not reported as an unknown subcommand.
  m.command = "";
  EXPECT_EQ(args::read_command(m).error(), "a subcommand is required but one was not provided");
}

TEST(Records, TextValuesMustBeUnicode) {
  auto line = argv({"install", "--rom", "x.3ds", "--game-language"});
  // Starts from a well-formed argument and then spoils it: the byte 0xff cannot occur in UTF-8,
  // and the unicode mark is cleared to match. Appended last, it becomes the value of
  // --game-language.
  kelvo_base::os::ProcessArgument bad = kelvo_base::os::ProcessArgument::from_utf8("fr");
  bad.text = "\xff";
  bad.unicode = false;
  line.push_back(bad);
  expect_usage_error(grammar::parse_main(line), "invalid UTF-8 was detected in one or more arguments");
}

// Lines for the worker's parser, given without the --install-worker option itself. The problem is
// a message fragment and is looked at only when ok is false.
struct WorkerCase {
  std::vector<std::string> args;
  bool ok;
  std::string problem;
};

class Worker : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(Worker, Parses) {
  auto outcome = grammar::parse_worker(argv(GetParam().args));
  if (!GetParam().ok) {
    ASSERT_EQ(outcome.kind, Kind::UsageError);
    EXPECT_NE(outcome.text.find(GetParam().problem), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("Usage: ostrelin-kelvo --install-worker"), std::string::npos);
    // A refused line has no record to read, so the checks below are for accepted lines only.
    return;
  }
  ASSERT_EQ(outcome.kind, Kind::Run) << outcome.text;
  EXPECT_TRUE(args::read_worker(outcome.matches).has_value());
}

// "--owner-pid -7" shows that a negative number is taken as a value despite its dash. Bad numbers
// get two different messages: "abc" has no valid digit, while 99999999999999999999 consists of
// digits but exceeds even an unsigned 64-bit integer, whose maximum is 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(
    InstallWorker, Worker,
    ::testing::Values(WorkerCase{{"--rom", "r.3ds", "--data-root", "d", "--owner-pid", "4242"}, true, ""},
                      WorkerCase{{"--rom=r.3ds", "--data-root=d", "--owner-pid=-7", "--package-root=p"}, true, ""},
                      WorkerCase{{"--rom", "r.3ds", "--data-root", "d", "--owner-pid", "-7"}, true, ""},
                      WorkerCase{{"--rom", "r.3ds", "--data-root", "d", "--owner-pid", "abc"}, false,
                                 "invalid value 'abc' for '--owner-pid <OWNER_PID>': invalid digit found in string"},
                      WorkerCase{{"--rom", "r.3ds", "--data-root", "d", "--owner-pid", "99999999999999999999"}, false,
                                 "number too large to fit in target type"},
                      WorkerCase{{"--data-root", "d"}, false, "--rom <ROM>"},
                      WorkerCase{{"--rom", "r.3ds"}, false, "--data-root <DATA_ROOT>"}));

// The table above checks only that a record can be read; this one checks its contents, with the
// process id as a number and the package root empty when not given.
TEST(Worker, OwnerPidAndPathsReadBack) {
  auto outcome = grammar::parse_worker(argv({"--rom", "r.3ds", "--data-root", "d", "--owner-pid", "4242"}));
  auto worker = args::read_worker(outcome.matches);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->rom, std::filesystem::path("r.3ds"));
  EXPECT_EQ(worker->data_root, std::filesystem::path("d"));
  EXPECT_EQ(worker->owner_pid, 4242);
  EXPECT_FALSE(worker->package_root);
}

}  // namespace
