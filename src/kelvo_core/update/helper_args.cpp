/*
 * Turns the helper's two start variables into typed values. A value that does not parse leaves its
 * field empty and raises no error.
 */
#include "kelvo_core/update/helper_args.hpp"

#include <charconv>
#include <limits>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/proposal.hpp"

namespace kelvo_core::update_helper {

namespace {

// T sets the range: as uint32_t "4294967295" is accepted, while "4294967296" overflows and gives
// none.
template <class T>
std::optional<T> parent_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // One "+" is already gone here, so "++5", "-5" and " 5" are all refused.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ParentHandle> parse_parent(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Splits at the first colon; in "412:90:31" the second part is "90:31", which is no number, so
  // the whole text is refused.
  if (colon == std::string_view::npos) return std::nullopt;
  const auto handle = parent_number<std::uintptr_t>(text.substr(0, colon));
  const auto pid = parent_number<std::uint32_t>(text.substr(colon + 1));
  if (!handle || !pid) return std::nullopt;
  return ParentHandle{*handle, *pid};
}

HelperArgs HelperArgs::from_environment() { return from_environment(kelvo_base::os::EnvLookup::process()); }

HelperArgs HelperArgs::from_environment(const kelvo_base::os::EnvLookup& env) {
  HelperArgs args;
  if (auto proposal = env(update::kProposalVariable); proposal && !proposal->empty())
    args.proposal = kelvo_base::os::path_from_utf8(*proposal);
  if (auto parent = env(update::kParentVariable)) args.parent = parse_parent(*parent);
  return args;
}

}  // namespace kelvo_core::update_helper
