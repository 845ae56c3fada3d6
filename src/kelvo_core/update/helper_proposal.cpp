/*
 * Checks an update proposal's text fields first and its paths second, stopping at the first one
 * that fails. The activation text becomes the root, and the staging folder, the engine named by
 * both runs and the front end are then each measured against that root. Success is a promise to
 * the caller: run dereferences the proposal's id and activation without testing them again.
 */
#include "kelvo_core/update/helper_proposal.hpp"

#include <optional>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/helper_engine.hpp"
#include "kelvo_core/update/proposal.hpp"

namespace kelvo_core::update_helper {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

namespace {

KelvoError proposal_refusal(std::string_view message) {
  return KelvoError::make(ErrorKind::InvalidInput, std::string(message)).with_operation(ErrorOperation::Update);
}

const std::string* proposal_text(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : nullptr;
}

// A path text the helper may trust: no NUL, no "." or ".." component (after a link ".."
// leads elsewhere), no trailing separator games.
std::optional<fs::path> proposal_path(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path p = os::path_from_utf8(text);
  // Whole components are compared, so a name such as "a..b" passes while "a/../b" is refused.
  for (const fs::path& part : p)
    if (part == "." || part == "..") return std::nullopt;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // The loop above has turned "C:/Kelvo/" into "C:/Kelvo", so that filename() and parent_path()
  // give real names; a bare "C:/" has no relative part and stays as it is.
  return p;
}

// False for a missing or unparsable program as well as for another path, which is what makes both
// engine runs mandatory in check_proposal. The program's text goes back through proposal_path so
// that a ".." in it is refused before same_path compares.
bool names_program(const JsonValue* value, const fs::path& expected) {
  const auto program = parse_program(value);
  if (!program) return false;
  const auto named = proposal_path(os::path_to_utf8(program->program));
  return named && named->is_absolute() == expected.is_absolute() && kelvo_catalog::paths::same_path(*named, expected);
}

}  // namespace

std::string front_end_name() {
  auto row = layout::for_target("x86_64-w64-windows-gnu");
  return row ? std::string(row->front_end) : std::string(kDefaultFrontEnd);
}

kelvo_base::Status check_proposal(const JsonObject& proposal) {
  const std::string* format = proposal_text(proposal, "format");
  const std::string* id = proposal_text(proposal, "id");
  const std::string* activation = proposal_text(proposal, "activation");
  if (format == nullptr || *format != update::kProposalFormat || id == nullptr || id->empty() || activation == nullptr ||
      activation->empty())
    return kelvo_base::fail(proposal_refusal(kProposalNotValid));
  const JsonValue* changes = proposal.find("changes");
  if (changes == nullptr || !changes->is_array()) return kelvo_base::fail(proposal_refusal(kProposalNoChanges));

  // The paths the helper acts on: it removes the staging folder's package, runs the engine and
  // starts the front end. Each must be the installation's own.
  const auto root = proposal_path(*activation);
  if (!root) return kelvo_base::fail(proposal_refusal(kProposalNotValid));
  const std::string* staging_text = proposal_text(proposal, "staging");
  const auto staging = staging_text ? proposal_path(*staging_text) : std::nullopt;
  // With the root "C:/Kelvo", "C:/Kelvo/.update-7" passes, "C:/Kelvo/old/.update-7" fails on its
  // parent and "C:/Kelvo/data" on its prefix.
  const bool staging_inside = staging && staging->is_absolute() == root->is_absolute() &&
                              os::path_to_utf8(staging->filename()).starts_with(update::kStagingPrefix) &&
                              kelvo_catalog::paths::same_path(staging->parent_path(), *root);
  if (!staging_inside) return kelvo_base::fail(proposal_refusal(kProposalNotValid));

  auto engine = kelvo_catalog::paths::join_posix(*root, kEngineRelative);
  if (!engine || !names_program(proposal.find("rebind"), *engine) || !names_program(proposal.find("validate"), *engine))
    return kelvo_base::fail(proposal_refusal(kProposalNotValid));

  // A relaunch that does not parse means no relaunch; one that parses must be the front end.
  const JsonValue* relaunch = proposal.find("relaunch");
  // parse_program is asked first because names_program answers false both for no program and for
  // the wrong one, and only the wrong one is refused.
  if (parse_program(relaunch) && !names_program(relaunch, *root / os::path_from_utf8(front_end_name())))
    return kelvo_base::fail(proposal_refusal(kProposalNotValid));
  return {};
}

}  // namespace kelvo_core::update_helper
