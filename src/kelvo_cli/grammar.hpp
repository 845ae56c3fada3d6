#pragma once
// The command line of ostrelin-kelvo: the twelve subcommands with their long options, the
// hidden install-worker argument list, help pages and usage errors. A small table-driven
// parser of our own, because the help and error texts are part of what users see and
// scripts match.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo_base::os {
struct ProcessArgument;
}

namespace ostrelin_kelvo::grammar {

enum class ValueKind : std::uint8_t { Flag, Path, Text, RepeatedText, Integer };

// One argument of a command. The long option is the id with "_" written as "-".
struct ArgSpec {
  std::string_view id;
  ValueKind kind = ValueKind::Flag;
  bool positional = false;
  std::string_view value_name;  // "ROM"; empty for a flag
  std::string_view help;        // may be empty
  bool required = false;
  std::string_view required_unless;                 // the id whose presence lifts `required`
  std::array<std::string_view, 3> conflicts{};      // ids that may not be given with this one
  std::string_view alias;                           // a visible second long name
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const ArgSpec> args;
  // Whether the command only reads the installation: always, or when one of these flags is
  // given ("backup --plan"). Such a command first asks whether the installation's folders
  // answer, so that a folder on a drive that stopped responding is named instead of waited on.
  bool reads_only = false;
  std::array<std::string_view, 1> reads_only_with{};
};

// The subcommands in the order of the help listing.
std::span<const CommandSpec> subcommands();
const CommandSpec* find_subcommand(std::string_view name);
const CommandSpec& worker_command();

// "Accept a package without ..." names this variable and text: the same text that lets an
// unsigned developer package through the publisher check.
std::string unsigned_update_help();

using Value = std::variant<bool, std::filesystem::path, std::string, std::vector<std::string>, std::int64_t>;

// What the parser read: the subcommand's name and a value per given argument id (every flag
// has one, true or false; a repeated text has its list, possibly empty).
class Matches {
 public:
  std::string command;
  std::vector<std::pair<std::string_view, Value>> values;

  // The readers' errors are parser errors ("the following required argument was not
  // provided: <id>"); a value of another type than asked is a programming fault.
  std::expected<bool, std::string> flag(std::string_view id) const;
  std::optional<std::filesystem::path> path(std::string_view id) const;
  std::optional<std::string> text(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
  std::optional<std::int64_t> integer(std::string_view id) const;

 private:
  const Value* find(std::string_view id) const;
};

// Whether the parsed command line runs a command that only reads the installation
// (CommandSpec::reads_only).
bool reads_only(const Matches& matches);

struct Outcome {
  enum class Kind : std::uint8_t {
    Run,        // `matches` holds the command line
    Help,       // `text` goes to standard output, exit status 0
    UsageError  // `text` goes to standard error, exit status 2
  };
  Kind kind = Kind::Run;
  Matches matches;
  std::string text;
};

// The whole argument list, the program first.
Outcome parse_main(std::span<const kelvo_base::os::ProcessArgument> args);
// The program followed by the arguments after "--install-worker".
Outcome parse_worker(std::span<const kelvo_base::os::ProcessArgument> args);

// A usage error of the named subcommand ("" for the top level) with this problem, in the
// form the parser reports: "error: ", the problem, the usage line and the pointer to --help.
std::string usage_error(std::string_view subcommand, std::string_view problem);

// Help pages.
std::string top_help();
std::string command_help(const CommandSpec& command, std::string_view display_name);

}  // namespace ostrelin_kelvo::grammar
