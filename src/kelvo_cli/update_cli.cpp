/*
 * Carries out one update command from parsed arguments and prints one document at the end of each
 * branch. It first finds the installation and its activation root, and then takes the first mode
 * asked for: recover, result, plan, or else the update itself. Recover and result return before a
 * source is looked for; the other two share one request built from the options, so a plan judges
 * the same input that the update would use.
 */
#include "kelvo_cli/update_cli.hpp"

#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_cli/output.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/apply.hpp"
#include "kelvo_core/update/recovery.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"

namespace ostrelin_kelvo::update_cli {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

JsonValue update_cli_single(std::string_view key, JsonValue value) {
  JsonObject o;
  o.append_new(std::string(key), std::move(value));
  return JsonValue(std::move(o));
}

}  // namespace

int run(Console& console, const args::UpdateArgs& a) {
  auto installation = package_root(a.package_root);
  if (!installation) return print_error(console, installation.error());
  auto found = kelvo_core::layout::for_package(*installation, kelvo_base::os::EnvLookup::process(),
                                               kelvo_core::layout::current_host());
  if (!found) return print_error(console, found.error().message);
  const std::filesystem::path root = found->activation_root;

  if (a.recover) {
    // The data root is this tool's own answer (the option, or the installation's), never the
    // journal's.
    auto data_root = kelvo_core::install::data_root(a.data_root, *installation);
    if (!data_root) return print_error(console, data_root.error().message);
    auto recovered = kelvo_core::update_journal::recover(root, *data_root);
    if (!recovered) return print_error(console, recovered.error().message);
    // Reached only after recover succeeded; an error above returns first, so the cleanup does not
    // run on a state that recovery could not settle.
    kelvo_core::update::cleanup_stale(root);
    // An empty answer is still a result: it prints {"recovered": null} with status 0.
    return print_result(console, update_cli_single("recovered", *recovered ? std::move(**recovered) : JsonValue(nullptr)));
  }
  if (a.result) {
    auto stored = kelvo_core::update::read_result(kelvo_core::update_journal::result_path(root));
    if (stored) return print_result(console, JsonValue(std::move(*stored)));
    // Having no stored result is not an error: the document is {"result": null} and the status 0.
    return print_result(console, update_cli_single("result", JsonValue(nullptr)));
  }

  std::filesystem::path source;
  // An explicit source wins, even when package_root is given as well; package_root then only names
  // the installation.
  if (a.source) {
    source = *a.source;
  } else if (a.package_root) {
    // Run from the new package: it is the source, the option names the installation.
    auto own = package_root(std::nullopt);
    if (!own) return print_error(console, own.error());
    source = std::move(*own);
  } else {
    return print_error(console, "Choose the downloaded Ostrelin ZIP (or use --update-target from a new package)");
  }

  kelvo_core::update::UpdateRequest request;
  // Asked before source is moved into the request. If the status cannot be read, the source counts
  // as not a folder and the request still goes on.
  auto status = kelvo_base::os::status_follow(source);
  request.source_is_folder = status && status->type == kelvo_base::os::FileType::Directory;
  request.source = std::move(source);
  request.package_root = *installation;
  request.data_root = a.data_root;
  request.standard_hud_layout = a.standard_hud_layout;
  request.allow_downgrade = a.allow_downgrade;
  request.allow_unsigned = a.allow_unsigned_developer_package;
  request.relaunch = a.relaunch;

  if (a.plan) {
    auto planned = kelvo_core::update::plan_only(request);
    if (!planned) return print_error(console, explained(console, planned.error()));
    return print_result(console, JsonValue(std::move(*planned)));
  }
  const kelvo_base::CancelToken cancel;
  // Progress goes to standard error, so that this function's standard output stays a single
  // document.
  auto progress = [&console](std::string_view stage, std::string_view message) {
    console.err("[" + std::string(stage) + "] " + std::string(message) + "\n");
  };
  auto updated = kelvo_core::update::update(request, progress, cancel);
  if (!updated) return print_error(console, explained(console, updated.error()));
  return print_result(console, JsonValue(std::move(*updated)));
}

}  // namespace ostrelin_kelvo::update_cli
