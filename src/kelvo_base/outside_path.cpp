/*
 * Refuses path texts that hold a NUL character, with an error that names the field. The text and
 * native checks share one message, and to_path() converts only what has passed the check.
 */
#include "kelvo_base/outside_path.hpp"

#include <string>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::outside_path {

namespace {

KelvoError nul_refusal(std::string_view field) {
  return KelvoError::invalid(std::string(field) + " must not contain a NUL character");
}

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool native_has_nul(const std::filesystem::path& path) {
  // Searches in the path's own character type, which is wchar_t on Windows, so the path needs no
  // conversion first.
  return path.native().find(std::filesystem::path::value_type{0}) != std::filesystem::path::string_type::npos;
}

Status check(std::string_view field, std::string_view text) {
  if (has_nul(text)) return fail(nul_refusal(field));
  return {};
}

Status check_native(std::string_view field, const std::filesystem::path& path) {
  if (native_has_nul(path)) return fail(nul_refusal(field));
  return {};
}

Result<std::filesystem::path> to_path(std::string_view field, std::string_view text) {
  KELVO_TRY(check(field, text));
  return os::path_from_utf8(text);
}

}  // namespace kelvo_base::outside_path
