/*
 * Replaces known folder paths and the user's name in text and in JSON values. The constructor
 * turns each folder into up to two search texts and sorts them by length; text() then runs
 * replace_folder once for each, every pass working on the result of the one before, and json()
 * applies text() to strings at any depth. A Redactor does not change after construction, so one
 * can serve a whole report.
 */
#include "kelvo_core/diagnostics/redactor.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/redact.hpp"

namespace kelvo_core::diagnostics {

namespace {

struct RedactorClassRange {
  char32_t first, last;
  std::uint8_t text_class;
};
// Letters and numbers in the Unicode sense (class 1), shared with the price plan's rules.
constexpr RedactorClassRange kRedactorClassRanges[] = {
#include "kelvo_assets/mm3d_layer/text_classes_table.inc"
};

// upper_bound finds the first range that starts after the character, so only the range just before
// it can hold the character. This needs the table sorted by first and without overlaps.
bool redactor_is_alnum(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kRedactorClassRanges), std::end(kRedactorClassRanges), cp,
                                   [](char32_t value, const RedactorClassRange& r) { return value < r.first; });
  if (it == std::begin(kRedactorClassRanges)) return false;
  const RedactorClassRange& range = *(it - 1);
  return cp <= range.last && range.text_class == 1;
}

// The comparison form: "\" as "/" and ASCII capitals lowered, byte for byte.
std::string comparison_form(std::string_view text) {
  // Each byte is replaced by exactly one byte, so a position found in this form is also valid in
  // the original text; replace_folder depends on that.
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the character starting at `at` continues a name: then the occurrence before it is
// only the start of a longer folder name.
bool continues_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const char c = text[at];
  // These count as parts of a name, so for the folder "C:/data" the paths "C:/data-2" and
  // "C:/data.old" are left as they are.
  if (c == '_' || c == '-' || c == '.') return true;
  std::size_t pos = at;
  return redactor_is_alnum(kelvo_base::legacy_json::next_code_point(text, pos));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) kelvo_base::legacy_json::next_code_point(text, pos);
  return count;
}

}  // namespace

Redactor::Redactor(const std::vector<std::pair<std::filesystem::path, std::string>>& folders,
                   std::optional<std::string> user)
    : user_(std::move(user)) {
  for (const auto& [path, label] : folders) {
    std::string text = inventory::lossy_text(path);
    // Drops the Windows long-path prefix, because texts mostly write the same folder without it
    // and the search would miss them.
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    // Counted after the trailing separators are gone: "C:\" has become "C:" and is skipped, as
    // otherwise every path on that drive would get the label.
    if (scalar_count(text) <= 2) continue;
    // Builds the form found in JSON text: C:\a\b becomes C:\\a\\b. A path without backslashes
    // gives the same text twice, and the check below drops the second.
    std::string doubled;
    for (char c : text) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    for (const std::string& candidate : {text, doubled}) {
      const bool known = std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
        return same_ignoring_ascii_case(f.text, candidate);
      });
      if (!known) folders_.push_back(Folder{candidate, label});
    }
  }
  // A folder inside another must be replaced first: with "C:/k" ahead of "C:/k/data", the inner
  // path would become "<package>/data" and never match its own label. Entries of equal length keep
  // the order given.
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const Folder& a, const Folder& b) { return a.text.size() > b.text.size(); });
}

Redactor Redactor::standard(const Sources& sources) {
  return Redactor({{sources.data_root, std::string(kDataLabel)},
                   {sources.package_root, std::string(kPackageLabel)},
                   {sources.activation_root, std::string(kActivationLabel)}},
                  redact::current_user());
}

std::string replace_folder(std::string_view text, std::string_view folder, std::string_view label) {
  // An empty needle would match everywhere without moving the scan forward, and the loop would
  // never end.
  if (folder.empty()) return std::string(text);
  const std::string haystack = comparison_form(text);
  const std::string needle = comparison_form(folder);
  std::string out;
  out.reserve(text.size());
  std::size_t scan = 0;
  for (;;) {
    const std::size_t found = haystack.find(needle, scan);
    if (found == std::string::npos) {
      out.append(text.substr(scan));
      return out;
    }
    out.append(text.substr(scan, found - scan));
    const std::size_t end = found + needle.size();
    // A longer name is copied from the original text, keeping its case and separators. For the
    // folder "c:/data" and the label "<data>", the text "C:\Data\x C:\Data2" becomes "<data>\x
    // C:\Data2".
    if (continues_name(text, end)) out.append(text.substr(found, needle.size()));
    else out.append(label);
    scan = end;
  }
}

std::string Redactor::text(std::string_view text) const {
  std::string current(text);
  // Folders go before the user's name: a folder path that contains the name would no longer match
  // once the name was hidden.
  for (const Folder& folder : folders_) current = replace_folder(current, folder.text, folder.label);
  return redact::redact_with(current, user_);
}

kelvo_base::JsonValue Redactor::json(const kelvo_base::JsonValue& value) const {
  using kelvo_base::JsonValue;
  if (const std::string* s = value.as_string()) return JsonValue(text(*s));
  if (const kelvo_base::JsonArray* array = value.as_array()) {
    kelvo_base::JsonArray out;
    out.reserve(array->size());
    for (const JsonValue& element : *array) out.push_back(json(element));
    return JsonValue(std::move(out));
  }
  if (const kelvo_base::JsonObject* object = value.as_object()) {
    kelvo_base::JsonObject out;
    // Keys are redacted as well. If two keys become equal that way, the later member replaces the
    // earlier one.
    for (const auto& [key, member] : *object) out.insert_or_assign(text(key), json(member));
    return JsonValue(std::move(out));
  }
  // Numbers, booleans and null carry no text and pass unchanged.
  return value;
}

}  // namespace kelvo_core::diagnostics
