/*
 * Turns a command line into one operation and an exit status. main hands a leading
 * --install-worker to install_worker; other lines are parsed, read into a typed Command and passed
 * by run to the function for that command. Functions that act on an installation first settle the
 * package root, then build a request for the core library and print its answer through the
 * Console. install, refresh and repair share maintenance, which adds the job log and the progress
 * output. Usage errors go to standard error with status 2, before any command has started.
 */
#include "kelvo_cli/entry.hpp"

#include <functional>
#include <mutex>
#include <type_traits>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/grammar.hpp"
#include "kelvo_cli/output.hpp"
#include "kelvo_core/diagnostics/diagnostics.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_cli/update_cli.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/refresh.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/answering.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_core/jobs/log.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/worker_job.hpp"

namespace ostrelin_kelvo {

namespace {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace os = kelvo_base::os;

// The bytes of a request or an explain input: standard input for "-", else the file.
// `what` names it in the standard-input message ("request", "input").
std::expected<std::string, std::string> read_input(Console& console, const std::string& source, std::string_view what) {
  const std::string too_large = "it is larger than 16 MiB";
  if (source == "-") {
    auto read = console.read_stdin(kMaxInputBytes);
    if (!read) return std::unexpected("Cannot read the " + std::string(what) + ": " + read.error().text);
    // Input cut at the limit is refused as a whole; parsing the part that was read could give the
    // request another meaning.
    if (read->truncated) return std::unexpected("Cannot read the " + std::string(what) + ": " + too_large);
    return std::move(read->bytes);
  }
  const std::string prefix = "Cannot read " + source + ": ";
  auto bytes = kelvo_base::fsutil::read_file(os::path_from_utf8(source), kMaxInputBytes);
  if (!bytes) {
    // The over-limit error is singled out so that a file and standard input get the same wording.
    // Other errors keep the text of the failed read.
    if (kelvo_base::fsutil::is_over_limit(bytes.error())) return std::unexpected(prefix + too_large);
    return std::unexpected(prefix + bytes.error().text);
  }
  return std::move(*bytes);
}

// Starts the job from the request bytes, then prints each event as one compact JSON line until a
// final one arrives. The exit status follows that last event: 0 for "succeeded", 1 for "failed"
// and "cancelled". A request that cannot be read or started prints an error and no events.
int run_job(Console& console, const args::RunJob& a) {
  auto bytes = read_input(console, a.request, "request");
  if (!bytes) return print_error(console, bytes.error());
  auto started = kelvo_core::jobs::start(*bytes);
  if (!started) return print_error(console, started.error().message);
  kelvo_core::abi::Job job = std::move(*started);
  std::string final_kind;
  // Created unlocked: the lock is taken around each printed line and not while waiting in poll, so
  // other users of the same lock can write between two events.
  std::unique_lock<std::mutex> out_lock(console.out_lock(), std::defer_lock);
  for (;;) {
    auto event = job.poll(250);
    if (!event) {
      // An empty poll means just that no event came yet; the loop ends on a final event or once
      // the job itself has ended.
      if (!job.ended()) continue;
      // The stream closed without a final event: the worker could not build even the
      // internal failure. Report that failure here rather than wait for an event that never
      // comes.
      event = kelvo_core::abi::error_event(kelvo_core::abi::internal_error());
    }
    // Stays empty when the event is not an object or has no text under "event". Such an event is
    // still printed, and the loop goes on.
    std::string kind;
    if (const auto* object = event->as_object())
      if (const auto* value = object->find("event"))
        if (const std::string* text = value->as_string()) kind = *text;
    const bool final = kind == "succeeded" || kind == "failed" || kind == "cancelled";
    // The explanation comes first, so a reader that stops at the "failed" line has seen it.
    if (kind == "failed") explain_on_stderr(console, *event);
    out_lock.lock();
    console.out(kelvo_base::legacy_json::compact_line_bytes(*event));
    if (final) {
      // The loop is left with the lock still held, past the unlock below.
      final_kind = kind;
      break;
    }
    out_lock.unlock();
  }
  // Joining before the unlock keeps other users of the lock from writing after the final line
  // while the job winds down. Nothing the join waits for may need this lock, or both would wait
  // forever.
  job.join();
  out_lock.unlock();
  return final_kind == "succeeded" ? 0 : 1;
}

// explain_bytes answers with a line of JSON, which is parsed again so that it can go through
// print_result like other results. A line that does not parse becomes null, and null, from either
// cause, is printed and ends with status 1.
int explain(Console& console, const args::Explain& a) {
  auto bytes = read_input(console, a.input, "input");
  if (!bytes) return print_error(console, bytes.error());
  const std::string line = kelvo_core::explain::explain_bytes(*bytes);
  auto parsed = kelvo_base::legacy_json::parse(line);
  JsonValue value = parsed ? std::move(parsed->value) : JsonValue();
  print_result(console, value);
  return value.is_null() ? 1 : 0;
}

// Prints the inspected state even when it is a bad one. Just the state "failed" gives status 1; a
// caller that needs to tell the others apart has to read the document.
int status(Console& console, const args::StatusArgs& a) {
  auto root = package_root(a.package_root);
  if (!root) return print_error(console, root.error());
  kelvo_core::repair::RepairRequest request;
  request.package_root = std::move(*root);
  request.data_root = a.data_root;
  // The inspection reads a standard HUD layout as "rehash the kept game data".
  request.hud_layout = a.verify_sources ? kelvo_core::publish::HudLayout::Standard : kelvo_core::publish::HudLayout::Keep;
  const kelvo_core::state::InstallationState state = kelvo_core::state::inspect(request);
  print_result(console, state.to_value(kelvo_core::state::standard_explainer()));
  return state.status() == "failed" ? 1 : 0;
}

using Operation = std::function<kelvo_base::Result<JsonValue>(const kelvo_native::services::NativeServices& services,
                                                              const Progress& progress,
                                                              const kelvo_base::CancelToken& cancel)>;

// install, refresh and repair: the job log in the data root when that can be resolved (the
// operation resolves it again and reports its own error), a fresh cancel token that nothing
// sets, the progress printer, and the outcome printed and logged.
int maintenance(Console& console, std::string job, const std::optional<std::filesystem::path>& data_root,
                const std::filesystem::path& package_root, const Operation& operation) {
  std::optional<kelvo_core::log::KelvoLog> log;
  // When the data root cannot be resolved there is no log, and the operation still runs. Each
  // later use of the log therefore tests it first.
  if (auto root = kelvo_core::install::data_root(data_root, package_root)) {
    log.emplace(*root, std::move(job));
    log->line("started");
  }
  const kelvo_base::CancelToken cancel;
  const kelvo_native::desktop::DesktopServices services;
  // The progress printer receives a pointer to the log, which is a local of this function. The
  // operation must not keep the printer beyond its own return.
  auto outcome = operation(services, maintenance_progress(console, log ? &*log : nullptr), cancel);
  if (!outcome) {
    if (log) log->error(outcome.error());
    return failed(console, outcome.error());
  }
  // The success is logged before it is printed, so the log has it even if the output fails.
  if (log) log->event(kelvo_core::abi::succeeded_event(*outcome));
  return print_result(console, *outcome);
}

int install(Console& console, const args::InstallArgs& a) {
  // The grammar makes exactly one of the two present; the kind is taken from the option,
  // never guessed from the file system.
  kelvo_core::install::InstallSource source = a.rom ? kelvo_core::install::InstallSource::rom(*a.rom)
                                                    : kelvo_core::install::InstallSource::directory(*a.extracted);
  // From here on the root is fixed: the check, the request and the log all use this one value, so
  // they cannot end up speaking of different folders.
  auto root = package_root(a.package_root);
  if (!root) return print_error(console, root.error());
  // Refused before the log or the install could make the folder.
  if (auto checked = kelvo_core::install::check_package_root(*root, kelvo_core::install::PackageUse::Write); !checked)
    return failed(console, checked.error());
  // The root is copied into the request, not moved, because maintenance below still needs it to
  // find the data root for the log.
  kelvo_core::install::InstallRequest request{std::move(source), *root, a.data_root,
                                              kelvo_core::install::InstallTarget::desktop(), a.game_language};
  return maintenance(console, "install", a.data_root, *root,
                     [&request](const kelvo_native::services::NativeServices& services, const Progress& progress,
                                const kelvo_base::CancelToken& cancel) {
                       // This moves the captured request away, so the operation can be run once
                       // per install; maintenance calls it exactly once. The capture by reference
                       // is sound because maintenance returns before the request goes out of
                       // scope.
                       return kelvo_core::install::install_private_title_with(
                           std::move(request), kelvo_core::publish::HudLayout::Keep, services, progress, cancel);
                     });
}

// refresh and repair: the installation named by the options, the HUD layout reset only on
// request, and a downgrade allowed only to a refresh.
int refresh_or_repair(Console& console, const args::MaintenanceArgs& a, bool repair) {
  // The package root is checked for writing before maintenance is called, so a refused root leaves
  // no log entry behind.
  auto root = package_root(a.package_root);
  if (!root) return print_error(console, root.error());
  if (auto checked = kelvo_core::install::check_package_root(*root, kelvo_core::install::PackageUse::Write); !checked)
    return failed(console, checked.error());
  kelvo_core::repair::RepairRequest request;
  request.package_root = *root;
  request.data_root = a.data_root;
  request.hud_layout =
      a.standard_hud_layout ? kelvo_core::publish::HudLayout::Standard : kelvo_core::publish::HudLayout::Keep;
  // Forced to false for a repair, whatever the record says, so this function keeps the rule even
  // for a caller that did not refuse the option beforehand.
  request.allow_downgrade = !repair && a.allow_downgrade;
  return maintenance(console, repair ? "repair" : "refresh", a.data_root, *root,
                     [&request, repair](const kelvo_native::services::NativeServices& services, const Progress& progress,
                                        const kelvo_base::CancelToken& cancel) {
                       if (repair) return kelvo_core::repair::repair_installation(request, services, progress, cancel);
                       return kelvo_core::refresh::refresh_installation(request, services, progress, cancel);
                     });
}

// Failures print the error document alone: the inventory only reads, so there is nothing to
// explain or log.
int inventory(Console& console, const args::InventoryArgs& a) {
  auto root = package_root(a.package_root);
  if (!root) return print_error(console, root.error());
  kelvo_core::inventory::InventoryRequest request;
  request.package_root = std::move(*root);
  request.data_root = a.data_root;
  // The option is phrased as a refusal and the request as a wish, hence the negation: with
  // --no-sizes given, sizes is false.
  request.sizes = !a.no_sizes;
  auto taken = kelvo_core::inventory::inventory_of(request);
  if (!taken) return print_error(console, taken.error().message);
  return print_result(console, JsonValue(taken->to_value()));
}

// The request goes through the same bytes a front end would send; the answer is printed as it
// came, and only an "ok" answer ends with status 0.
int diagnostics(Console& console, const args::DiagnosticsArgs& a) {
  auto root = package_root(a.package_root);
  if (!root) return print_error(console, root.error());
  kelvo_base::JsonObject request{{"format", std::string(kelvo_core::diagnostics::kRequestFormat)},
                                 {"package_root", kelvo_core::inventory::lossy_text(*root)}};
  // Options that were not given leave their key out of the request; they are not sent as null.
  if (a.data_root) request.insert_or_assign("data_root", kelvo_core::inventory::lossy_text(*a.data_root));
  if (a.bundle) request.insert_or_assign("bundle", kelvo_core::inventory::lossy_text(*a.bundle));
  const std::string line = kelvo_core::diagnostics::diagnostics_bytes(
      kelvo_base::legacy_json::dumps(JsonValue(std::move(request)), {.sort_keys = false}));
  // An answer that does not parse becomes null. It is still printed, and having no "status" it
  // ends with status 1 below.
  auto parsed = kelvo_base::legacy_json::parse(line);
  JsonValue answer = parsed ? std::move(parsed->value) : JsonValue();
  print_result(console, answer);
  // The pointer leads into `answer`, which must stay unchanged until the comparison below is done.
  const JsonValue* status = answer.as_object() ? answer.as_object()->find("status") : nullptr;
  return status && status->as_string() && *status->as_string() == "ok" ? 0 : 1;
}

// An inventory failure prints the error document alone; the backup's own failures are explained.
int backup(Console& console, const args::BackupArgs& a) {
  // The access asked for follows the mode: --plan just looks, so it is checked for reading, while
  // a real backup is checked for writing.
  auto inventory = installation_inventory(a.package_root, a.data_root,
                                          a.plan ? kelvo_core::install::PackageUse::Read
                                                 : kelvo_core::install::PackageUse::Write);
  if (!inventory) return print_error(console, inventory.error());
  if (a.plan) {
    // The plan path returns before a destination is looked at, so --plan needs none.
    auto plan = kelvo_core::backup::backup_plan(*inventory, a.include, std::nullopt);
    if (!plan) return failed(console, plan.error());
    return print_result(console, plan->to_value());
  }
  const kelvo_base::CancelToken cancel;
  kelvo_core::backup::BackupRequest request;
  // A missing destination is passed on as an empty path, which leaves the verdict on it to
  // create_backup.
  request.destination = a.destination.value_or(std::filesystem::path());
  request.optional = a.include;
  // The progress callback does nothing and nothing here sets the token, so a backup prints no
  // progress of its own and runs until it succeeds or fails.
  auto written = kelvo_core::backup::create_backup(
      *inventory, request, [](std::string_view, std::uint64_t, std::optional<std::uint64_t>) {}, cancel);
  if (!written) return failed(console, written.error());
  return print_result(console, *written);
}

// restore: --recover settles every unfinished restore, --preview only plans, otherwise the
// restore itself. As for backup, an inventory failure prints the error document alone.
int restore(Console& console, const args::RestoreArgs& a) {
  // Recovery and preview are checked for reading, and just the restore itself for writing.
  auto inventory = installation_inventory(a.package_root, a.data_root,
                                          a.recover || a.preview ? kelvo_core::install::PackageUse::Read
                                                                 : kelvo_core::install::PackageUse::Write);
  if (!inventory) return print_error(console, inventory.error());
  const kelvo_base::CancelToken cancel;
  // Tested before --preview, so recovery wins if both are set; the backup path and the chosen
  // units play no part in it.
  if (a.recover) {
    const auto bounds = kelvo_core::restore::settle_bounds(*inventory);
    // Recovery works on the activation and data roots the inventory found, within the locations
    // settle_bounds derives from that same inventory.
    auto recovered = kelvo_core::restore::recover_pending(inventory->roots.activation, inventory->roots.data, cancel,
                                                          bounds.locations);
    if (!recovered) return failed(console, recovered.error());
    // Folders the recovery could not prove to be the restore's own stay where they are, under
    // the restore's names beside the user's files: the people reading say where to look.
    const JsonValue* kept = recovered->has_value() ? (*recovered)->as_object()->find("kept") : nullptr;
    if (kept != nullptr && kept->as_array()) {
      for (const JsonValue& path : *kept->as_array())
        if (path.as_string())
          console.err("Kept for you to look at (not proven to be the restore's own): " + *path.as_string() + "\n");
    }
    // When no restore was pending the result is {"recovered": null}, so the key is present in
    // either case.
    return print_result(console,
                        JsonValue(JsonObject{{"recovered", recovered->has_value() ? **recovered : JsonValue(nullptr)}}));
  }
  kelvo_core::restore::RestoreOptions options;
  // Without --only the units keep their default. Passing on an empty list could be read as a
  // choice of nothing.
  if (!a.only.empty()) options.units = a.only;
  const std::filesystem::path backup_path = a.backup.value_or(std::filesystem::path());
  if (a.preview) {
    auto plan = kelvo_core::restore::restore_preview(*inventory, backup_path, options, cancel);
    if (!plan) return failed(console, plan.error());
    return print_result(console, plan->to_value());
  }
  auto restored = kelvo_core::restore::restore(
      *inventory, backup_path, options, [](std::string_view, std::uint64_t, std::optional<std::uint64_t>) {}, cancel);
  if (!restored) return failed(console, restored.error());
  return print_result(console, *restored);
}

int run(Console& console, const args::Command& command) {
  // The visitor is compiled once for each alternative of Command, and `if constexpr` keeps just
  // the branch that fits its type. That is why branches can pass the record to functions that take
  // different types.
  return std::visit(
      [&](const auto& a) -> int {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, args::Capabilities>) {
          return print_result(console, kelvo_core::jobs::capabilities());
        } else if constexpr (std::is_same_v<T, args::RunJob>) {
          return run_job(console, a);
        } else if constexpr (std::is_same_v<T, args::Explain>) {
          return explain(console, a);
        } else if constexpr (std::is_same_v<T, args::InstallArgs>) {
          return install(console, a);
        } else if constexpr (std::is_same_v<T, args::StatusArgs>) {
          return status(console, a);
        } else if constexpr (std::is_same_v<T, args::InventoryArgs>) {
          return inventory(console, a);
        } else if constexpr (std::is_same_v<T, args::DiagnosticsArgs>) {
          return diagnostics(console, a);
        } else if constexpr (std::is_same_v<T, args::BackupArgs>) {
          return backup(console, a);
        } else if constexpr (std::is_same_v<T, args::RestoreArgs>) {
          return restore(console, a);
        } else if constexpr (std::is_same_v<T, args::Refresh>) {
          return refresh_or_repair(console, a.args, false);
        } else if constexpr (std::is_same_v<T, args::Repair>) {
          // Refused before anything else: no log line, no change.
          if (a.args.allow_downgrade) return print_error(console, "--allow-downgrade belongs to refresh");
          return refresh_or_repair(console, a.args, true);
        } else {
          // The last branch accepts UpdateArgs alone, so a new alternative of Command without a
          // branch of its own fails to compile instead of being run as an update.
          static_assert(std::is_same_v<T, args::UpdateArgs>);
          return update_cli::run(console, a);
        }
      },
      command);
}

// Installs on behalf of another process. Its results are not printed like those of the normal
// commands: progress goes through worker_progress, and the end is emitted as "error" with the
// message or "complete" with the result. Help ends with status 0, a usage error with 2, a failed
// install with 1.
int install_worker(Console& console, std::span<const os::ProcessArgument> args) {
  auto outcome = grammar::parse_worker(args);
  if (outcome.kind == grammar::Outcome::Kind::Help) {
    console.out(outcome.text);
    return 0;
  }
  if (outcome.kind == grammar::Outcome::Kind::UsageError) {
    console.err(outcome.text);
    return 2;
  }
  auto worker = args::read_worker(outcome.matches);
  if (!worker) {
    // The first argument of usage_error is the subcommand, as the call in main shows; the worker
    // has none.
    console.err(grammar::usage_error("", worker.error()));
    return 2;
  }
  // The steps run in a lambda so that a failure in one of them leaves early with a Result, and all
  // failures meet in the single "error" report below.
  auto installed = [&]() -> kelvo_base::Result<JsonValue> {
    // The lifetime binding and the watch on the owner come first, so both are in place before the
    // install starts to change files.
    KELVO_TRY(kelvo_native::worker_job::bind_worker_lifetime());
    if (worker->owner_pid) KELVO_TRY(kelvo_native::worker_job::watch_owner(*worker->owner_pid));
    auto root = package_root(worker->package_root);
    if (!root) return kelvo_base::fail(kelvo_base::KelvoError::invalid(root.error()));
    KELVO_TRY(kelvo_core::install::check_package_root(*root, kelvo_core::install::PackageUse::Write));
    // The worker has one argument for the source and no option that tells its kind, so from_path
    // receives the bare path, where install above names the kind itself.
    kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::from_path(worker->rom), *root,
                                                worker->data_root, kelvo_core::install::InstallTarget::desktop(),
                                                std::nullopt};
    const kelvo_native::desktop::DesktopServices services;
    return kelvo_core::install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Keep,
                                                           services, worker_progress(console), kelvo_base::CancelToken());
  }();
  if (!installed) {
    emit(console, "error", JsonValue(installed.error().message));
    return 1;
  }
  emit(console, "complete", *installed);
  return 0;
}

}  // namespace

// Takes the inventory that backup and restore work on. `use` says whether the package root is
// checked for reading or for writing, and the check comes before the inventory is taken. The steps
// can fail for different reasons, but the caller gets just the message text, which it prints as a
// plain error.
std::expected<kelvo_core::inventory::Inventory, std::string> installation_inventory(
    const std::optional<std::filesystem::path>& package_root_option,
    const std::optional<std::filesystem::path>& data_root_option, kelvo_core::install::PackageUse use) {
  auto root = package_root(package_root_option);
  if (!root) return std::unexpected(root.error());
  if (auto checked = kelvo_core::install::check_package_root(*root, use); !checked)
    return std::unexpected(checked.error().message);
  kelvo_core::inventory::InventoryRequest request;
  request.package_root = std::move(*root);
  request.data_root = data_root_option;
  request.target = kelvo_core::install::InstallTarget::desktop();
  // The callers here need to know what is there and not how large it is, so sizes are not asked
  // for.
  request.sizes = false;
  auto taken = kelvo_core::inventory::inventory_of(request);
  if (!taken) return std::unexpected(taken.error().message);
  return std::move(*taken);
}

// A root given by option is returned as it is, without a check; callers that need one run
// check_package_root themselves. Without the option the root is derived from the running
// executable, and just that can fail here.
std::expected<std::filesystem::path, std::string> package_root(const std::optional<std::filesystem::path>& option) {
  if (option) return *option;
  auto root = kelvo_core::layout::executable_package_root();
  if (!root) return std::unexpected(root.error().message);
  return std::move(*root);
}

int main(std::span<const os::ProcessArgument> args, Console& console) {
  // The worker mode is recognised in the first position alone; anywhere else the word goes to the
  // main grammar. The size is tested first because args[1] may not exist.
  if (args.size() >= 2 && args[1].text == "--install-worker") {
    std::vector<os::ProcessArgument> worker_args;
    // The program name is kept and the mode word dropped, so parse_worker sees an ordinary command
    // line: [prog, --install-worker, x] becomes [prog, x].
    worker_args.push_back(args[0]);
    worker_args.insert(worker_args.end(), args.begin() + 2, args.end());
    return install_worker(console, worker_args);
  }
  auto outcome = grammar::parse_main(args);
  switch (outcome.kind) {
    case grammar::Outcome::Kind::Help:
      console.out(outcome.text);
      return 0;
    case grammar::Outcome::Kind::UsageError:
      console.err(outcome.text);
      return 2;
    case grammar::Outcome::Kind::Run:
      break;
  }
  auto command = args::read_command(outcome.matches);
  // The line fitted the grammar but its values did not make a valid record, for example a request
  // path that cannot be used. It is reported with the subcommand's name and counts as a usage
  // error too.
  if (!command) {
    console.err(grammar::usage_error(outcome.matches.command, command.error()));
    return 2;
  }
  // A command that only reads first asks whether the installation's folders answer: one on a
  // drive or share that stopped responding is named, instead of the command waiting for an
  // answer that may never come. Its failure takes the command's own form.
  if (grammar::reads_only(outcome.matches)) {
    // A root that cannot be determined is passed over in silence here: the command resolves it
    // again and reports the error in its own way.
    if (auto root = package_root(outcome.matches.path("package_root"))) {
      if (auto stuck = kelvo_core::answering::unanswered(*root, outcome.matches.path("data_root"))) {
        // status answers with a state document even here, so the failure is wrapped in a Failed
        // state and printed as the state would be. Other reading commands report it through
        // failed.
        if (!std::holds_alternative<args::StatusArgs>(*command)) return failed(console, *stuck);
        const kelvo_core::state::InstallationState state =
            kelvo_core::state::Failed{kelvo_core::state::standard_explainer().explain(*stuck)};
        print_result(console, state.to_value(kelvo_core::state::standard_explainer()));
        return 1;
      }
    }
  }
  return run(console, *command);
}

}  // namespace ostrelin_kelvo
