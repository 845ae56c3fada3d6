// libFuzzer target: any bytes as the update proposal the helper reads, and as the engine's
// standard output and the helper's parent variable. A proposal that passes the helper's checks
// must name only its own installation's paths: a ".update-" staging folder directly inside the
// activation root, its tool for the rebind and validation runs and its front end for the
// relaunch. An answer found in the output must be an object; a parsed parent must print back
// as the numbers it was read from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/update/helper_args.hpp"
#include "kelvo_core/update/helper_engine.hpp"
#include "kelvo_core/update/helper_proposal.hpp"

namespace uh = kelvo_core::update_helper;
namespace os = kelvo_base::os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto answer = uh::find_answer(bytes); answer && !answer->is_object()) std::abort();
  (void)uh::error_tail(bytes);

  if (auto parent = uh::parse_parent(bytes)) {
    const auto colon = bytes.find(':');
    auto digits = [](std::string_view t) {
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
      return std::string(t);
    };
    if (digits(bytes.substr(0, colon)) != std::to_string(parent->handle) ||
        digits(bytes.substr(colon + 1)) != std::to_string(parent->pid))
      std::abort();
  }

  auto proposal = kelvo_base::legacy_json::load_object(bytes);
  if (!proposal) return 0;
  auto checked = uh::check_proposal(*proposal);
  if (!checked) {
    const std::string& m = checked.error().message;
    if (m != uh::kProposalNotValid && m != uh::kProposalNoChanges) std::abort();
    return 0;
  }
  const auto text = [&](std::string_view key) { return *proposal->find(key)->as_string(); };
  const auto root = os::path_from_utf8(text("activation"));
  const auto staging = os::path_from_utf8(text("staging"));
  std::filesystem::path folder = staging;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  std::filesystem::path base = root;
  while (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  if (!os::path_to_utf8(folder.filename()).starts_with(".update-") ||
      !kelvo_catalog::paths::same_path(folder.parent_path(), base))
    std::abort();
  const auto engine = kelvo_catalog::paths::join_posix(base, uh::kEngineRelative);
  if (!engine) std::abort();
  for (std::string_view key : {"rebind", "validate"}) {
    const auto program = uh::parse_program(proposal->find(key));
    if (!program || !kelvo_catalog::paths::same_path(program->program, *engine)) std::abort();
  }
  if (const auto relaunch = uh::parse_program(proposal->find("relaunch")))
    if (!kelvo_catalog::paths::same_path(relaunch->program.parent_path(), base)) std::abort();
  return 0;
}
