/*
 * Gives each subcommand a type of its own, so that the code that runs it works with named fields
 * and not with argument ids. Command holds exactly one of them, and its visitor picks the action
 * by type. Paths that were not given stay empty, which leaves the choice of a default to the code
 * that runs the command. WorkerArgs stands outside Command because the worker has its own reader.
 */
#pragma once
// The typed records of each subcommand, read back from the parser's matches by argument id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_cli/grammar.hpp"

namespace ostrelin_kelvo::args {

using OptPath = std::optional<std::filesystem::path>;

struct Capabilities {};
struct RunJob {
  // Either "-" for standard input or a UTF-8 path, already checked by read_command.
  std::string request;
};
struct Explain {
  std::string input;
};
struct InstallArgs {
  OptPath rom;
  OptPath extracted;
  OptPath data_root;
  OptPath package_root;
  std::optional<std::string> game_language;
};
struct StatusArgs {
  OptPath package_root;
  OptPath data_root;
  bool verify_sources = false;
};
struct InventoryArgs {
  OptPath package_root;
  OptPath data_root;
  bool no_sizes = false;
};
struct DiagnosticsArgs {
  OptPath package_root;
  OptPath data_root;
  OptPath bundle;
};
struct BackupArgs {
  OptPath destination;
  std::vector<std::string> include;
  bool plan = false;
  OptPath package_root;
  OptPath data_root;
};
struct RestoreArgs {
  OptPath backup;
  bool preview = false;
  bool recover = false;
  std::vector<std::string> only;
  OptPath package_root;
  OptPath data_root;
};
struct MaintenanceArgs {
  OptPath package_root;
  OptPath data_root;
  bool standard_hud_layout = false;
  bool allow_downgrade = false;
};
struct UpdateArgs {
  OptPath source;
  OptPath package_root;
  OptPath data_root;
  bool standard_hud_layout = false;
  bool allow_downgrade = false;
  bool allow_unsigned_developer_package = false;
  bool plan = false;
  bool relaunch = false;
  bool recover = false;
  bool result = false;
};
struct WorkerArgs {
  std::filesystem::path rom;
  std::filesystem::path data_root;
  // When absent, the worker watches no owner process.
  std::optional<std::int64_t> owner_pid;
  OptPath package_root;
};

// The subcommand and its record; refresh and repair share MaintenanceArgs.
struct Refresh {
  MaintenanceArgs args;
};
// A separate type although the contents equal those of Refresh: the visitor tells commands apart
// by type, so with a bare MaintenanceArgs for both it could not know which was asked for.
struct Repair {
  MaintenanceArgs args;
};
using Command = std::variant<Capabilities, RunJob, InstallArgs, StatusArgs, Explain, InventoryArgs, DiagnosticsArgs,
                             BackupArgs, RestoreArgs, Refresh, Repair, UpdateArgs>;

// A reader error is a parser error: the caller reports it as a usage error (status 2).
std::expected<Command, std::string> read_command(const grammar::Matches& m);
std::expected<WorkerArgs, std::string> read_worker(const grammar::Matches& m);

}  // namespace ostrelin_kelvo::args
