/*
 * Turns the parser's untyped matches into the record of the chosen subcommand. read_command picks
 * the record by the subcommand's name and read_worker fills the one for the install worker; both
 * look values up by argument id, so the ids here must agree with those of the grammar. Optional
 * values that were not given stay empty, and the first problem found ends the reading with a
 * message.
 */
#include "kelvo_cli/args.hpp"

#include "kelvo_base/outside_path.hpp"

namespace ostrelin_kelvo::args {

namespace {

using grammar::Matches;
using Error = std::unexpected<std::string>;

// Yields the flag's value, or makes the enclosing function return the parser's error. It can
// therefore be used just in functions whose result can be built from Error. The ({ ... }) form is
// a GCC and Clang extension whose last expression is the value, which lets the macro stand inside
// an initialiser list.
#define KELVO_FLAG(m, id)                         \
  ({                                              \
    auto kelvo_flag_ = (m).flag(id);              \
    if (!kelvo_flag_) return Error(kelvo_flag_.error()); \
    *kelvo_flag_;                                 \
  })

// The message carries the argument id as it is looked up in the matches, such as data_root, not an
// option's spelling.
std::string required_missing(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

// The request or input of run-job and explain: "-" or a file path, which may not hold a NUL
// character (the file opened would be another).
std::optional<std::string> unusable_path_text(std::string_view value_name, const std::string& text) {
  // A refusal reads "invalid value for '<REQUEST>': " followed by the reason from the check; no
  // value means the text can be used.
  auto usable = kelvo_base::outside_path::check("a path", text);
  if (usable) return std::nullopt;
  return "invalid value for '<" + std::string(value_name) + ">': " + usable.error().message;
}

// Reads the options that refresh and repair have in common; read_command then wraps the record in
// the type of the one that was asked for.
std::expected<MaintenanceArgs, std::string> maintenance(const Matches& m) {
  MaintenanceArgs a;
  a.package_root = m.path("package_root");
  a.data_root = m.path("data_root");
  a.standard_hud_layout = KELVO_FLAG(m, "standard_hud_layout");
  a.allow_downgrade = KELVO_FLAG(m, "allow_downgrade");
  return a;
}

}  // namespace

std::expected<Command, std::string> read_command(const Matches& m) {
  const std::string& name = m.command;
  if (name.empty()) return Error("a subcommand is required but one was not provided");
  if (name == "capabilities") return Capabilities{};
  if (name == "run-job") {
    auto request = m.text("request");
    if (!request) return Error(required_missing("request"));
    if (auto problem = unusable_path_text("REQUEST", *request)) return Error(*problem);
    return RunJob{std::move(*request)};
  }
  if (name == "explain") {
    auto input = m.text("input");
    if (!input) return Error(required_missing("input"));
    if (auto problem = unusable_path_text("INPUT", *input)) return Error(*problem);
    return Explain{std::move(*input)};
  }
  if (name == "install") {
    // Neither rom nor extracted is checked here: that exactly one is present is left to the
    // grammar, and install in entry.cpp relies on it.
    return InstallArgs{m.path("rom"), m.path("extracted"), m.path("data_root"), m.path("package_root"),
                       m.text("game_language")};
  }
  if (name == "status")
    return StatusArgs{m.path("package_root"), m.path("data_root"), KELVO_FLAG(m, "verify_sources")};
  if (name == "inventory")
    return InventoryArgs{m.path("package_root"), m.path("data_root"), KELVO_FLAG(m, "no_sizes")};
  if (name == "diagnostics") return DiagnosticsArgs{m.path("package_root"), m.path("data_root"), m.path("bundle")};
  if (name == "backup") {
    BackupArgs a;
    a.destination = m.path("destination");
    a.include = m.texts("include");
    a.plan = KELVO_FLAG(m, "plan");
    a.package_root = m.path("package_root");
    a.data_root = m.path("data_root");
    return a;
  }
  if (name == "restore") {
    RestoreArgs a;
    a.backup = m.path("backup");
    a.preview = KELVO_FLAG(m, "preview");
    a.recover = KELVO_FLAG(m, "recover");
    a.only = m.texts("only");
    a.package_root = m.path("package_root");
    a.data_root = m.path("data_root");
    return a;
  }
  if (name == "refresh" || name == "repair") {
    auto a = maintenance(m);
    if (!a) return Error(a.error());
    // allow_downgrade is read for both commands; a repair that carries it is refused later, in run
    // of entry.cpp.
    if (name == "refresh") return Refresh{std::move(*a)};
    return Repair{std::move(*a)};
  }
  if (name == "update") {
    UpdateArgs a;
    a.source = m.path("source");
    a.package_root = m.path("package_root");
    a.data_root = m.path("data_root");
    a.standard_hud_layout = KELVO_FLAG(m, "standard_hud_layout");
    a.allow_downgrade = KELVO_FLAG(m, "allow_downgrade");
    a.allow_unsigned_developer_package = KELVO_FLAG(m, "allow_unsigned_developer_package");
    a.plan = KELVO_FLAG(m, "plan");
    a.relaunch = KELVO_FLAG(m, "relaunch");
    a.recover = KELVO_FLAG(m, "recover");
    a.result = KELVO_FLAG(m, "result");
    return a;
  }
  return Error("the subcommand '" + name + "' wasn't recognized");
}

// The worker cannot do without rom and data_root, so their absence is an error here. The owner's
// process id and the package root stay optional.
std::expected<WorkerArgs, std::string> read_worker(const Matches& m) {
  WorkerArgs a;
  auto rom = m.path("rom");
  if (!rom) return Error(required_missing("rom"));
  auto data_root = m.path("data_root");
  if (!data_root) return Error(required_missing("data_root"));
  a.rom = std::move(*rom);
  a.data_root = std::move(*data_root);
  a.owner_pid = m.integer("owner_pid");
  a.package_root = m.path("package_root");
  return a;
}

}  // namespace ostrelin_kelvo::args
