/*
 * Turns an argument list into a checked set of values, a help text or a usage error, driven by
 * tables of argument records. parse_main picks the subcommand from the first word and hands the
 * rest to parse_command, which reads the arguments in one pass, applies the rules between them and
 * fills Matches; parse_worker does the same for the worker mode. Usage lines, help and error texts
 * are built from the same records, so a changed row alters parsing and help together. Callers then
 * read Matches through typed accessors, which must agree with the kind declared in the table.
 */
#include "kelvo_cli/grammar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <initializer_list>

#include "kelvo_base/os/console.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/update/developer_override.hpp"

namespace ostrelin_kelvo::grammar {

namespace {

using kelvo_base::os::ProcessArgument;
using VK = ValueKind;

constexpr std::string_view kProgram = "ostrelin-kelvo";
constexpr std::string_view kPackageRootHelp = "The package (default: this executable's package)";
constexpr std::string_view kDataRootHelp = "The private data folder (default: the package's data folder)";

// The helpers below take and return the record by value, so they nest, as in
// conflicting(required_unless(opt(...), ...), ...), and the results can be compile-time constants.
constexpr ArgSpec opt(std::string_view id, VK kind, std::string_view value_name, std::string_view help) {
  ArgSpec a;
  a.id = id;
  a.kind = kind;
  a.value_name = value_name;
  a.help = help;
  return a;
}
constexpr ArgSpec flag(std::string_view id, std::string_view help) { return opt(id, VK::Flag, "", help); }
constexpr ArgSpec positional(std::string_view id, VK kind, std::string_view value_name, std::string_view help) {
  ArgSpec a = opt(id, kind, value_name, help);
  a.positional = true;
  return a;
}
constexpr ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}
// Sets required as well: parse_command looks at required first and then drops the demand if the
// other argument was given. Usage lines treat such an argument apart from a plainly required one.
constexpr ArgSpec required_unless(ArgSpec a, std::string_view other) {
  a.required = true;
  a.required_unless = other;
  return a;
}
// Slots that are not used stay empty and parse_command skips them. Listing the conflict on one of
// the two arguments is enough, since the check goes through whatever was given.
constexpr ArgSpec conflicting(ArgSpec a, std::string_view x, std::string_view y = {}, std::string_view z = {}) {
  a.conflicts = {x, y, z};
  return a;
}
// The alias is matched as written after "--", without the underscore conversion that ids get, so
// it has to be spelled with hyphens. Its value is stored under the id of the argument, not under
// the alias.
constexpr ArgSpec aliased(ArgSpec a, std::string_view alias) {
  a.alias = alias;
  return a;
}

constexpr ArgSpec kPackageRoot = opt("package_root", VK::Path, "PACKAGE_ROOT", kPackageRootHelp);
constexpr ArgSpec kDataRoot = opt("data_root", VK::Path, "DATA_ROOT", kDataRootHelp);

// Declared as text, not as a path, so the value must be Unicode. A lone "-" gets through the
// parser as an ordinary positional value.
constexpr std::array<ArgSpec, 1> kRunJob = {required(positional("request", VK::Text, "REQUEST", ""))};
constexpr std::array<ArgSpec, 1> kExplain = {required(positional("input", VK::Text, "INPUT", ""))};

// Exactly one of --rom and --extracted gets through: with neither, the missing --rom is reported,
// and with both, the conflict is. The pair appears in the usage line as one choice.
constexpr std::array<ArgSpec, 5> kInstall = {
    conflicting(required_unless(opt("rom", VK::Path, "ROM", "A decrypted .3ds or .cci file"), "extracted"), "extracted"),
    conflicting(opt("extracted", VK::Path, "EXTRACTED", "A folder with code.bin, exheader.bin and romfs.bin"), "rom"),
    kDataRoot,
    opt("package_root", VK::Path, "PACKAGE_ROOT", "The package (default: this executable's folder)"),
    opt("game_language", VK::Text, "GAME_LANGUAGE",
        "The game language to select when the ROM offers it (default: the current selection, else the runtime's "
        "default)"),
};

constexpr std::array<ArgSpec, 3> kStatus = {
    kPackageRoot, kDataRoot, flag("verify_sources", "Rehash the game data kept from the ROM instead of checking its size")};

constexpr std::array<ArgSpec, 3> kInventory = {kPackageRoot, kDataRoot, flag("no_sizes", "Do not measure folder sizes")};

constexpr std::array<ArgSpec, 3> kDiagnostics = {
    kPackageRoot, kDataRoot, opt("bundle", VK::Path, "BUNDLE", "Save the support bundle (a zip) at this path")};

// With --plan the destination may be left out, but giving both is no conflict.
constexpr std::array<ArgSpec, 5> kBackup = {
    required_unless(positional("destination", VK::Path, "DESTINATION", "The zip to write"), "plan"),
    opt("include", VK::RepeatedText, "INCLUDE",
        "Also back up an optional location: mods, downloads or texture_load (repeatable)"),
    flag("plan", "Print the backup plan instead of writing it"),
    kPackageRoot,
    kDataRoot,
};

constexpr std::array<ArgSpec, 6> kRestore = {
    required_unless(positional("backup", VK::Path, "BACKUP", "The backup zip"), "recover"),
    conflicting(flag("preview", "Verify the backup and print what the restore would change; write nothing"), "recover"),
    flag("recover", "Undo an interrupted restore (nothing else)"),
    opt("only", VK::RepeatedText, "ONLY", "Restore only this unit (save_data, save_states, config, ...; repeatable)"),
    kPackageRoot,
    kDataRoot,
};

// Shared by refresh and repair, so a row changed here alters parsing and help of both commands.
constexpr std::array<ArgSpec, 4> kMaintenance = {
    kPackageRoot,
    kDataRoot,
    flag("standard_hud_layout", "Reset the TopScreen HUD layout to the standard profile (default: keep yours)"),
    flag("allow_downgrade", "Install an older package over a newer one (refresh only)"),
};

// Filled in at start-up: its help names the confirmation text, which is not a literal here.
const std::array<ArgSpec, 10>& update_args() {
  // The argument records do not own their help text, so this string is static and is initialised
  // before the array that refers to it. As a local variable it would leave the help pointing at
  // freed memory.
  static const std::string unsigned_help = unsigned_update_help();
  // No source is required here, so the parser accepts an update without one. The pair --recover
  // and --result is listed under --recover alone, which is enough to reject it in either order.
  static const std::array<ArgSpec, 10> args = {
      positional("source", VK::Path, "SOURCE",
                 "The downloaded Ostrelin ZIP, or an extracted package folder (default with --update-target: this "
                 "executable's package)"),
      aliased(opt("package_root", VK::Path, "PACKAGE_ROOT", "The installation to update (default: this executable's package)"),
              "update-target"),
      opt("data_root", VK::Path, "DATA_ROOT", "The private data folder (default: the installation's data folder)"),
      flag("standard_hud_layout", "Reset the TopScreen HUD layout to the standard profile (default: keep yours)"),
      flag("allow_downgrade", "Install an older package over a newer one"),
      flag("allow_unsigned_developer_package", unsigned_help),
      flag("plan", "Print what the update would change; write nothing"),
      flag("relaunch", "Open the updated Kelvo window when the update finishes"),
      conflicting(flag("recover", "Finish or undo an interrupted update (nothing else)"), "source", "plan", "result"),
      conflicting(flag("result", "Print the result of the last update"), "source", "plan"),
  };
  return args;
}

// The help texts are empty, and append_rows then prints the names alone, without padding. Both
// required options show in the usage line: "[OPTIONS] --rom <ROM> --data-root <DATA_ROOT>".
constexpr std::array<ArgSpec, 4> kWorker = {
    required(opt("rom", VK::Path, "ROM", "")),
    required(opt("data_root", VK::Path, "DATA_ROOT", "")),
    opt("owner_pid", VK::Integer, "OWNER_PID", ""),
    opt("package_root", VK::Path, "PACKAGE_ROOT", ""),
};

// Built on the first call, because the update row needs update_args(), which is not a constant.
// After the arguments come two optional fields: whether the command only reads, and the ids of
// flags that make it only read. The row order is the order in the top-level help. Pointers and
// spans into the table stay good because it is static.
const std::array<CommandSpec, 12>& command_table() {
  static const std::array<CommandSpec, 12> table = {{
      {"capabilities", "Print what this Kelvo build supports", {}},
      {"run-job", "Run one versioned job request (a JSON file, or - for stdin), streaming events", kRunJob},
      {"install", "Import a decrypted ROM (or extracted data) and install its precompiled title", kInstall},
      {"status", "Print the installation state as JSON (read-only)", kStatus, true},
      {"explain", "Explain a failed or cancelled event, an error object or a notice (a JSON file, or - for stdin)",
       kExplain},
      {"inventory",
       "Print where the installation keeps its files, and whether the game or another Kelvo runs (read-only)",
       kInventory, true},
      {"diagnostics",
       "Print the redacted diagnostics report and the support bundle's planned contents; --bundle saves it",
       kDiagnostics, true},
      {"backup", "Back up saves, save states and settings into one zip (--plan only prints what it would hold)", kBackup,
       false, {"plan"}},
      {"restore", "Restore a backup (--preview prints what changes; --recover undoes an interrupted restore)", kRestore,
       false, {"preview"}},
      {"refresh", "Bind the newer package in this folder to the prepared game, without the ROM (Update in place)",
       kMaintenance},
      {"repair", "Rebuild what is missing from the game data kept from the ROM (Repair in place)", kMaintenance},
      {"update",
       "Update this installation from a downloaded Ostrelin ZIP (or, with --update-target, from this package)",
       update_args()},
  }};
  return table;
}

// Kept out of command_table(), so find_subcommand does not know it, the top-level help does not
// list it, and reads_only answers false for its matches.
const CommandSpec kWorkerCommand = {
    "--install-worker",
    "Install arguments handed over by the front end's worker launch, with --package-root added to them",
    kWorker};

// ---- Texts ---------------------------------------------------------------------------------

// Joins texts in one allocation (and keeps GCC 12's -Wrestrict false alarm on
// `"literal" + std::string` away).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// Derives the option's spelling from its id, so "data_root" is typed as "--data-root". Renaming an
// id therefore changes the command line as well as the key used with Matches.
std::string long_name(const ArgSpec& a) {
  std::string s = "--";
  for (char c : a.id) s.push_back(c == '_' ? '-' : c);
  return s;
}

// How an argument is shown in errors and usage: "--rom <ROM>", "--plan", "<REQUEST>".
std::string display(const ArgSpec& a) {
  std::string s;
  if (!a.positional) {
    s = long_name(a);
    if (a.kind == VK::Flag) return s;
    s.push_back(' ');
  }
  s.push_back('<');
  s.append(a.value_name);
  s.push_back('>');
  return s;
}

std::string usage_line(const CommandSpec& cmd, std::string_view display_name) {
  std::string s = cat({"Usage: ", display_name});
  const bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) { return !a.positional; });
  if (has_options) s += " [OPTIONS]";
  // Options come first, positionals in a second pass, whatever their order in the table. Install
  // gives "[OPTIONS] <--rom <ROM>|--extracted <EXTRACTED>>"; options that are not required are
  // covered by "[OPTIONS]".
  for (const ArgSpec& a : cmd.args) {
    if (a.positional || !a.required) continue;
    if (a.required_unless.empty()) {
      s += cat({" ", display(a)});
      continue;
    }
    // One of two options that exclude each other: "<--rom <ROM>|--extracted <EXTRACTED>>".
    for (const ArgSpec& other : cmd.args)
      if (other.id == a.required_unless && !other.positional) s += cat({" <", display(a), "|", display(other), ">"});
  }
  // A positional that another argument can replace is shown as optional: backup ends in
  // "[DESTINATION]" because --plan does without it, while run-job ends in "<REQUEST>".
  for (const ArgSpec& a : cmd.args) {
    if (!a.positional) continue;
    if (a.required && a.required_unless.empty())
      s += cat({" <", a.value_name, ">"});
    else
      s += cat({" [", a.value_name, "]"});
  }
  return s;
}

std::string report(std::string_view problem, std::string_view usage) {
  std::string s = "error: ";
  s += problem;
  s += "\n\n";
  s += usage;
  s += "\n\nFor more information, try '--help'.\n";
  return s;
}

// Aligns the right column two spaces after the longest left text of this call. With "capabilities"
// (12) as the longest, "status" (6) is followed by 12 - 6 + 2 = 8 spaces. Widths count bytes, so
// the left texts should stay ASCII.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      line.append(width - left.size() + 2, ' ');
      line += right;
    }
    out += line + "\n";
  }
}

std::string top_usage() { return cat({"Usage: ", kProgram, " <COMMAND>"}); }

// ---- Parsing -------------------------------------------------------------------------------

struct ParseFailure {
  std::string problem;
};

// "--name=value" split at the first "=", in the text and in the native form alike ("=" is
// one code unit in both encodings).
struct SplitOption {
  std::string name;
  std::optional<ProcessArgument> value;
};

SplitOption split_option(const ProcessArgument& a) {
  SplitOption out;
  // Without "=" the value stays unset, which tells parse_command to look at the next argument.
  // "--rom=" is different: it has a value, an empty one, which convert rejects for a path.
  // "--rom=a=b" gives the value "a=b".
  const auto eq = a.text.find('=');
  if (eq == std::string::npos) {
    out.name = a.text;
    return out;
  }
  out.name = a.text.substr(0, eq);
  ProcessArgument v;
  v.text = a.text.substr(eq + 1);
  // The native form is split on its own instead of being rebuilt from the text, so a path that is
  // not Unicode keeps its exact characters. The cast makes "=" the platform's path character,
  // which is wide on Windows.
  const auto& native = a.path.native();
  const auto native_eq = native.find(static_cast<std::filesystem::path::value_type>('='));
  v.path = std::filesystem::path(native.substr(native_eq == native.npos ? native.size() : native_eq + 1));
  // Option names are ASCII, so whatever is not Unicode in the argument lies in its value.
  v.unicode = a.unicode;
  out.value = std::move(v);
  return out;
}

// Rust's wording for integers that do not parse, which users of the earlier tool know.
std::optional<std::string> integer_problem(std::string_view text, std::int64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid digit found in string";
  // Checking the digits after one sign rules out "--5", "+-5" and "5x" before the conversion, so
  // what remains to go wrong there is the range.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid digit found in string";
  // std::from_chars accepts a leading minus but not a plus, so a plus is skipped and a minus is
  // left in place. That also lets the smallest 64-bit value parse, whose magnitude alone would not
  // fit.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range)
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  if (ec != std::errc() || ptr != text.data() + text.size()) return "invalid digit found in string";
  return std::nullopt;
}

// Paths are taken from the native form and need not be Unicode; texts and integers must be. A
// repeatable text comes back as a single string, which parse_command appends to the list.
std::expected<Value, ParseFailure> convert(const ArgSpec& spec, const ProcessArgument& value) {
  switch (spec.kind) {
    case VK::Path:
      if (value.path.empty())
        return std::unexpected(ParseFailure{"invalid value '' for '" + display(spec) + "': a path cannot be empty"});
      if (auto usable = kelvo_base::outside_path::check_native("a path", value.path); !usable)
        return std::unexpected(ParseFailure{"invalid value for '" + display(spec) + "': " + usable.error().message});
      return Value(value.path);
    case VK::Text:
    case VK::RepeatedText:
      if (!value.unicode) return std::unexpected(ParseFailure{"invalid UTF-8 was detected in one or more arguments"});
      return Value(value.text);
    case VK::Integer: {
      if (!value.unicode) return std::unexpected(ParseFailure{"invalid UTF-8 was detected in one or more arguments"});
      std::int64_t n = 0;
      if (auto problem = integer_problem(value.text, n))
        return std::unexpected(
            ParseFailure{"invalid value '" + value.text + "' for '" + display(spec) + "': " + *problem});
      return Value(n);
    }
    // parse_command settles flags itself before it would convert anything, so this case completes
    // the switch.
    case VK::Flag:
      break;
  }
  return Value(true);
}

// Whether the next argument can be an option's value: anything but another option. A lone
// "-" is a value (standard input) and so is a negative number.
bool takes_as_value(const std::string& next) {
  // An empty argument counts as a value too, and convert decides whether the kind allows it. A
  // value such as "-x" is refused as a separate argument and has to be joined on:
  // "--data-root=-x".
  if (next.size() < 2 || next.front() != '-') return true;
  return next[1] >= '0' && next[1] <= '9';
}

Outcome usage_outcome(std::string text) {
  Outcome o;
  o.kind = Outcome::Kind::UsageError;
  o.text = std::move(text);
  return o;
}

Outcome help_outcome(std::string text) {
  Outcome o;
  o.kind = Outcome::Kind::Help;
  o.text = std::move(text);
  return o;
}

// The arrays seen and values run parallel to cmd.args, index for index, and are set together. The
// first problem ends the parse, with the usage line of this command attached.
Outcome parse_command(const CommandSpec& cmd, std::string_view display_name, std::span<const ProcessArgument> args) {
  const std::size_t n = cmd.args.size();
  std::vector<bool> seen(n, false);
  std::vector<std::optional<Value>> values(n);
  const auto fail = [&](const std::string& problem) { return usage_outcome(report(problem, usage_line(cmd, display_name))); };
  // Returns n for an unknown id, which callers must test before indexing. A misspelled id in a
  // table raises no error: a conflict is then ignored, and a required_unless argument becomes
  // plainly required.
  const auto index_of = [&](std::string_view id) -> std::size_t {
    for (std::size_t i = 0; i < n; ++i)
      if (cmd.args[i].id == id) return i;
    return n;
  };

  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ProcessArgument& a = args[i];
    // The first "--" is dropped and what follows is positional, so "backup -- -old.zip" can name a
    // file that starts with a dash. A second "--" is itself a positional value.
    if (!only_positional && a.text == "--") {
      only_positional = true;
      continue;
    }
    // Arguments are judged from left to right: "--help --bogus" prints the help, while "--bogus
    // --help" reports the unknown option.
    if (!only_positional && (a.text == "-h" || a.text == "--help")) return help_outcome(command_help(cmd, display_name));
    if (!only_positional && a.text.starts_with("--")) {
      SplitOption split = split_option(a);
      std::size_t k = n;
      for (std::size_t j = 0; j < n; ++j) {
        const ArgSpec& s = cmd.args[j];
        if (s.positional) continue;
        // The whole name must match, so "--data" does not stand for "--data-root". Positionals
        // were skipped above and cannot be given by name.
        if (long_name(s) == split.name || (!s.alias.empty() && split.name == "--" + std::string(s.alias))) {
          k = j;
          break;
        }
      }
      if (k == n) return fail("unexpected argument '" + split.name + "' found");
      const ArgSpec& spec = cmd.args[k];
      if (spec.kind == VK::Flag) {
        if (split.value)
          return fail("unexpected value '" + split.value->text + "' for '" + display(spec) +
                      "' found; no more were expected");
        if (seen[k]) return fail("the argument '" + display(spec) + "' cannot be used multiple times");
        seen[k] = true;
        values[k] = Value(true);
        continue;
      }
      if (seen[k] && spec.kind != VK::RepeatedText)
        return fail("the argument '" + display(spec) + "' cannot be used multiple times");
      ProcessArgument value;
      if (split.value) {
        value = std::move(*split.value);
      } else if (i + 1 < args.size() && takes_as_value(args[i + 1].text)) {
        // Advancing i here consumes the value, so the loop does not read it again as a positional.
        value = args[++i];
      } else {
        return fail("a value is required for '" + display(spec) + "' but none was supplied");
      }
      auto converted = convert(spec, value);
      if (!converted) return fail(converted.error().problem);
      seen[k] = true;
      if (spec.kind == VK::RepeatedText) {
        // The list is created with the first value and keeps the order given: "--include mods
        // --include downloads" yields mods, then downloads.
        if (!values[k]) values[k] = Value(std::vector<std::string>{});
        std::get<std::vector<std::string>>(*values[k]).push_back(std::get<std::string>(*converted));
      } else {
        values[k] = std::move(*converted);
      }
      continue;
    }
    // Apart from -h there are no short options, so "-x" and even "-5" are refused here. A lone "-"
    // passes on as a positional value.
    if (!only_positional && a.text.size() > 1 && a.text.front() == '-')
      return fail("unexpected argument '" + a.text + "' found");
    // Fills the first positional of the table that has no value yet; once none is left, a further
    // word is an error.
    std::size_t k = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (cmd.args[j].positional && !seen[j]) {
        k = j;
        break;
      }
    }
    if (k == n) return fail("unexpected argument '" + a.text + "' found");
    auto converted = convert(cmd.args[k], a);
    if (!converted) return fail(converted.error().problem);
    seen[k] = true;
    values[k] = std::move(*converted);
  }

  // Rules between arguments, once everything is read.
  for (std::size_t k = 0; k < n; ++k) {
    // Conflicts are checked before missing arguments, so a contradictory command line is reported
    // as such even when something is also absent. Doing this after the loop makes the order of the
    // arguments irrelevant.
    if (!seen[k]) continue;
    for (std::string_view other : cmd.args[k].conflicts) {
      if (other.empty()) continue;
      const std::size_t o = index_of(other);
      if (o < n && seen[o])
        return fail("the argument '" + display(cmd.args[k]) + "' cannot be used with '" + display(cmd.args[o]) + "'");
    }
  }
  // Gathers the missing arguments into one message, so a worker call with no arguments names both
  // --rom and --data-root at once.
  std::string missing;
  for (std::size_t k = 0; k < n; ++k) {
    const ArgSpec& s = cmd.args[k];
    if (seen[k] || !s.required) continue;
    if (!s.required_unless.empty()) {
      const std::size_t o = index_of(s.required_unless);
      if (o < n && seen[o]) continue;
    }
    missing += cat({"\n  ", display(s)});
  }
  if (!missing.empty()) return fail("the following required arguments were not provided:" + missing);

  // Flags and repeatable texts that were not given are stored as false and as an empty list.
  // Absent paths, texts and integers get no entry, and their accessors return nullopt.
  Outcome out;
  out.matches.command = std::string(cmd.name);
  for (std::size_t k = 0; k < n; ++k) {
    const ArgSpec& s = cmd.args[k];
    if (values[k]) {
      out.matches.values.emplace_back(s.id, std::move(*values[k]));
    } else if (s.kind == VK::Flag) {
      out.matches.values.emplace_back(s.id, Value(false));
    } else if (s.kind == VK::RepeatedText) {
      out.matches.values.emplace_back(s.id, Value(std::vector<std::string>{}));
    }
  }
  return out;
}

// Asking for an id with the wrong accessor is a programming error, not bad input, so it ends the
// process. The length is passed to the format because a string_view need not end in a null
// character.
[[noreturn]] void wrong_type(std::string_view id) {
  std::fprintf(stderr, "internal error: the argument '%.*s' was read as another type than it was declared with\n",
               static_cast<int>(id.size()), id.data());
  std::abort();
}

}  // namespace

std::string unsigned_update_help() {
  // Uses the constants for the variable and its confirmation text, so the help follows if they
  // change.
  return "Accept a package without a trusted publisher signature. It also needs " +
         std::string(kelvo_core::update::kUnsignedUpdateVariable) + "=" +
         std::string(kelvo_core::update::kUnsignedUpdateConfirmation) + " in the environment.";
}

std::span<const CommandSpec> subcommands() { return command_table(); }

const CommandSpec* find_subcommand(std::string_view name) {
  for (const CommandSpec& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

const CommandSpec& worker_command() { return kWorkerCommand; }

// A command counts as reading if its row says so, or if one of its listed flags was given: backup
// does with --plan and does not without it. Unknown names, the worker command included, count as
// not read-only.
bool reads_only(const Matches& matches) {
  const CommandSpec* cmd = find_subcommand(matches.command);
  if (!cmd) return false;
  if (cmd->reads_only) return true;
  return std::any_of(cmd->reads_only_with.begin(), cmd->reads_only_with.end(),
                     [&](std::string_view flag) { return !flag.empty() && matches.flag(flag).value_or(false); });
}

// The pointer leads into values, so it holds only while this Matches exists and its list is
// unchanged.
const Value* Matches::find(std::string_view id) const {
  for (const auto& [key, value] : values)
    if (key == id) return &value;
  return nullptr;
}

// parse_command stores a value for each declared flag, given or not, so for its results an error
// here means that the command has no such flag.
std::expected<bool, std::string> Matches::flag(std::string_view id) const {
  const Value* v = find(id);
  if (!v) return std::unexpected("the following required argument was not provided: " + std::string(id));
  if (const bool* b = std::get_if<bool>(v)) return *b;
  wrong_type(id);
}

// Here and in text and integer, nullopt covers both an argument that was not given and an id the
// command does not declare, so a misspelled id goes unnoticed.
std::optional<std::filesystem::path> Matches::path(std::string_view id) const {
  const Value* v = find(id);
  if (!v) return std::nullopt;
  if (const auto* p = std::get_if<std::filesystem::path>(v)) return *p;
  wrong_type(id);
}

std::optional<std::string> Matches::text(std::string_view id) const {
  const Value* v = find(id);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  wrong_type(id);
}

std::vector<std::string> Matches::texts(std::string_view id) const {
  const Value* v = find(id);
  if (!v) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
  wrong_type(id);
}

std::optional<std::int64_t> Matches::integer(std::string_view id) const {
  const Value* v = find(id);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  wrong_type(id);
}

// Gives a problem found outside the parser the same form as the parser's own errors. A name that
// is no subcommand gets the general usage line.
std::string usage_error(std::string_view subcommand, std::string_view problem) {
  if (const CommandSpec* cmd = find_subcommand(subcommand))
    return report(problem, usage_line(*cmd, std::string(kProgram) + " " + std::string(cmd->name)));
  return report(problem, top_usage());
}

std::string top_help() {
  std::string out = "Ostrelin Kelvo\n\n" + top_usage() + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandSpec& c : command_table()) rows.emplace_back(std::string(c.name), std::string(c.about));
  // Added by hand because parse_main handles "help" itself and the table has no row for it.
  rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  append_rows(out, rows);
  out += "\nOptions:\n";
  append_rows(out, {{"-h, --help", "Print help"}});
  return out;
}

std::string command_help(const CommandSpec& cmd, std::string_view display_name) {
  std::string out = std::string(cmd.about) + "\n\n" + usage_line(cmd, display_name) + "\n";
  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const ArgSpec& a : cmd.args) {
    if (a.positional) {
      const bool req = a.required && a.required_unless.empty();
      positionals.emplace_back(cat({req ? "<" : "[", a.value_name, req ? ">" : "]"}), std::string(a.help));
    } else {
      std::string right(a.help);
      if (!a.alias.empty()) right += cat({right.empty() ? "" : " ", "[aliases: --", a.alias, "]"});
      // The four spaces take the place of "-h, ", so the long names line up with "--help".
      options.emplace_back(cat({"    ", display(a)}), right);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  return out;
}

Outcome parse_main(std::span<const ProcessArgument> args) {
  // The first element is the program and is skipped. The size test also covers an empty list,
  // where subspan(1) would be out of range.
  const auto rest = args.size() > 1 ? args.subspan(1) : std::span<const ProcessArgument>{};
  // A subcommand is required; an empty command line asks for the help, as a usage error.
  if (rest.empty()) return usage_outcome(top_help());
  const std::string& first = rest[0].text;
  if (first == "-h" || first == "--help") return help_outcome(top_help());
  if (first == "help") {
    // Only the word after "help" is looked at; further words are ignored. "help help" is reported
    // as an unrecognized subcommand, since the table does not hold it.
    if (rest.size() == 1) return help_outcome(top_help());
    const std::string& name = rest[1].text;
    if (const CommandSpec* cmd = find_subcommand(name))
      return help_outcome(command_help(*cmd, std::string(kProgram) + " " + name));
    return usage_outcome(report("unrecognized subcommand '" + name + "'", top_usage()));
  }
  // A lone "-" is not treated as an option and ends up below as an unrecognized subcommand.
  if (first.size() > 1 && first.front() == '-')
    return usage_outcome(report("unexpected argument '" + first + "' found", top_usage()));
  const CommandSpec* cmd = find_subcommand(first);
  if (!cmd) return usage_outcome(report("unrecognized subcommand '" + first + "'", top_usage()));
  return parse_command(*cmd, std::string(kProgram) + " " + first, rest.subspan(1));
}

Outcome parse_worker(std::span<const ProcessArgument> args) {
  // Only the program is skipped, so the caller must already have removed "--install-worker" from
  // the list; left in, it would be refused as an unexpected argument.
  const auto rest = args.size() > 1 ? args.subspan(1) : std::span<const ProcessArgument>{};
  return parse_command(kWorkerCommand, std::string(kProgram) + " --install-worker", rest);
}

}  // namespace ostrelin_kelvo::grammar
