/*
 * Turns the pins that recipes hold for an original mod archive into one contract, looks for a
 * stored file that fulfils it, and brings a chosen file into the downloads folder. The contract
 * has to come first, as its name, size and digest steer both the search and the import. An import
 * checks the source, copies it into a marked part file while hashing, checks the copy, and ends in
 * the rename that makes it visible under the contract's name. The part file is handed on by move,
 * so its owner mark lasts until that last step returns.
 */
#include "kelvo_mods/archive.hpp"

#include <array>
#include <cmath>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/util.hpp"

namespace kelvo_mods::archive {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// Gives a text to a name or digest that the recipe wrote as another JSON type: the number 12
// becomes "12". Members keep their order and non-ASCII characters stay unescaped.
std::string contract_compact_text(const JsonValue& value) {
  kelvo_base::legacy_json::DumpOptions options;
  options.sort_keys = false;
  options.ensure_ascii = false;
  options.layout = kelvo_base::legacy_json::DumpLayout::Compact;
  return kelvo_base::legacy_json::dumps(value, options);
}

// Changes ASCII letters only, whatever the locale. Digests are later compared as exact text, so a
// recipe's "AB12" has to become "ab12" here to match.
std::string contract_lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One or more decimal digits with an optional leading "+", white space around them allowed.
std::optional<std::uint64_t> contract_size_text(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  // A character that is not white space was found above, so the search from the end finds one too
  // and the length is at least 1.
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  // Only one sign is taken: "+" alone ends as an empty text, and "++5" or "-5" fails at the digit
  // test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while the digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes a size written as an integer, a text or a whole float: 1024, " +1024 " and 1024.0 all give
// 1024, while 10.5 and "10.5" give none.
std::optional<std::uint64_t> contract_size(const JsonValue& value) {
  if (value.is_uint()) return value.as_u64();
  if (const auto* text = value.as_string()) return contract_size_text(*text);
  if (auto f = value.as_float()) {
    // The upper limit lies a little below 2^64, so the cast stays in range; converting a larger
    // float would be undefined. NaN fails the first comparison.
    if (*f >= 0 && *f < 1.8e19 && std::floor(*f) == *f) return static_cast<std::uint64_t>(*f);
  }
  return std::nullopt;
}

// The name becomes a path below the downloads folder and the package root: only one plain
// component is safe there.
bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Backslash and colon are refused on every platform, since Windows reads them as a separator
    // and as a drive or stream mark. A NUL would end the name early in system calls that take C
    // strings.
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

// Checks name, size and digest in that order and reports the first one that fails, with the
// archive's title in the message.
Result<ArchiveContract> contract_of(const kelvo_base::JsonObject& entry, const catalog::CataloguedArchive& archive) {
  const std::string& title = archive.title();
  ArchiveContract contract;
  contract.archive_kind = archive.archive_kind();
  const JsonValue* name = entry.find("name");
  if (name == nullptr) return kelvo_base::fail(KelvoError::invalid("The " + title + " archive contract has no name"));
  contract.name = name->is_string() ? *name->as_string() : contract_compact_text(*name);
  if (!plain_component(contract.name)) {
    return kelvo_base::fail(KelvoError::invalid("The " + title + " archive contract has an invalid name"));
  }
  const JsonValue* bytes = entry.find("bytes");
  if (bytes == nullptr) return kelvo_base::fail(KelvoError::invalid("The " + title + " archive contract has no bytes"));
  auto size = contract_size(*bytes);
  if (!size) return kelvo_base::fail(KelvoError::invalid("The " + title + " archive size is not an integer"));
  contract.bytes = *size;
  const JsonValue* sha = entry.find("sha256");
  if (sha == nullptr) return kelvo_base::fail(KelvoError::invalid("The " + title + " archive contract has no sha256"));
  contract.sha256 = contract_lowercase(sha->is_string() ? *sha->as_string() : contract_compact_text(*sha));
  return contract;
}

// Resolves links and drops the verbatim prefix so that two spellings of one file compare equal.
// When resolving fails the path is returned as given, and the caller's own status check decides
// about it.
fs::path canonical_or_given(const fs::path& p) {
  auto final = os::final_path(p);
  if (!final) return p;
  return kelvo_catalog::paths::strip_verbatim(std::move(*final));
}

}  // namespace

std::string_view stored_state_code(StoredState state) {
  switch (state) {
    case StoredState::Ready: return "ready";
    case StoredState::Archive: return "archive";
    case StoredState::Missing: return "missing";
  }
  // Reached only by a value outside the enumerators, which then reads as missing.
  return "missing";
}

// Visits the recipes in order, keeps the first contract found and holds each later one against it.
// Recipes that pin 1000 and 1001 bytes for one archive are refused, as no file could satisfy both.
// The kind is not compared, since each contract takes it from the same `archive`.
Result<std::optional<ArchiveContract>> archive_contract(const JsonValue& recipes,
                                                        const catalog::CataloguedArchive& archive) {
  std::vector<const JsonValue*> visit;
  const auto* document = recipes.as_object();
  const JsonValue* list = document != nullptr ? document->find("recipes") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& recipe : *list->as_array()) visit.push_back(&recipe);
  } else {
    // Without a "recipes" array the whole value is taken as one recipe; if it is not an object,
    // the loop skips it and the answer is none.
    visit.push_back(&recipes);
  }
  std::optional<ArchiveContract> found;
  for (const JsonValue* recipe : visit) {
    const auto* object = recipe->as_object();
    if (object == nullptr) continue;
    const JsonValue* inputs = object->find("optional_inputs");
    if (inputs == nullptr || !inputs->is_object()) continue;
    const JsonValue* entry = inputs->as_object()->find(archive.archive_kind());
    if (entry == nullptr || !entry->is_object()) continue;
    auto contract = contract_of(*entry->as_object(), archive);
    // A malformed contract ends the search even when an earlier recipe gave a good one.
    if (!contract) return kelvo_base::fail(std::move(contract).error());
    if (!found) {
      found = std::move(*contract);
    } else if (found->bytes != contract->bytes || found->name != contract->name || found->sha256 != contract->sha256) {
      return kelvo_base::fail(KelvoError::invalid("Recipes disagree about the " + archive.title() + " archive"));
    }
  }
  return found;
}

fs::path stored_path(const fs::path& data_root, const ArchiveContract& contract) {
  return data_root / "downloads" / os::path_from_utf8(contract.name);
}

// Tries the places in order and returns the first match. The size from the file status is compared
// first, so a file of another length is never hashed. Links are followed, so a link to a matching
// file counts.
std::optional<fs::path> stored_archive(const fs::path& package_root, const fs::path& data_root,
                                       const ArchiveContract& contract, const kelvo_base::CancelToken& cancel) {
  const fs::path name = os::path_from_utf8(contract.name);
  const std::array<fs::path, 3> candidates = {package_root / name, package_root / "mods" / name,
                                              stored_path(data_root, contract)};
  for (const auto& candidate : candidates) {
    auto status = os::status_follow(candidate);
    if (!status || status->type == os::FileType::Directory || status->size != contract.bytes) continue;
    auto identity = kelvo_base::hashing::sha256_file(candidate, cancel);
    if (!identity) {
      // Cancelling stops the whole search, whereas another read error only moves on to the next
      // candidate.
      if (identity.error().kind == ErrorKind::Cancelled) return std::nullopt;
      continue;
    }
    // The size is compared again with what was really hashed, as the file may have changed since
    // its status was read.
    if (identity->size == contract.bytes && kelvo_base::hashing::hex(identity->digest) == contract.sha256) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Creates the folder, clears abandoned part files, then makes the mark and the file together. The
// sweep comes first, so it runs before this call has a part file of its own there.
Result<PartFile> part_file(const fs::path& data_root) {
  const fs::path folder = data_root / "downloads";
  if (auto made = os::create_directories(folder); !made) {
    return kelvo_base::fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  }
  kelvo_base::leftovers::remove_abandoned_named(folder, ".", ".part");
  // Filled from inside the callback, which is given the path to create; it must hold the file by
  // the time a mark comes back, because it is dereferenced below.
  std::optional<kelvo_base::fsutil::TempSibling> temp;
  auto marked = kelvo_base::leftovers::make_marked(folder, ".", ".part", [&temp](const fs::path& path) -> os::OsResult<void> {
    auto made = kelvo_base::fsutil::TempSibling::create_at(path);
    if (!made) return std::unexpected(std::move(made).error());
    temp.emplace(std::move(*made));
    return {};
  });
  if (!marked) return kelvo_base::fail(KelvoError::io("Cannot write in " + os::path_to_utf8(folder), std::move(marked).error()));
  return PartFile(std::move(marked->mark), std::move(*temp));
}

// Takes the part file over by value, so its mark is given up on return whether the rename worked
// or not. The caller must have checked the content already; nothing here compares it with the
// contract.
Result<fs::path> keep_archive(PartFile part, const fs::path& data_root, const ArchiveContract& contract) {
  kelvo_base::fsutil::TempSibling& temp = part.temp();
  const fs::path destination = stored_path(data_root, contract);
  // Closed before the rename, which Windows can refuse while a handle is open.
  temp.close();
  // The stored archive's name is the tool's own: a folder there, which no rename replaces,
  // would refuse every later download and import of this archive, so it is removed as itself
  // with what it holds (never through a link inside); a link or file there is replaced by the
  // rename as itself.
  if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(destination); !cleared) {
    temp.discard();
    return kelvo_base::fail(
        KelvoError::io("Cannot store " + os::path_to_utf8(destination), std::move(cleared).error()));
  }
  if (auto moved = kelvo_base::fsutil::replace_file(temp.path(), destination); !moved) {
    temp.discard();
    return kelvo_base::fail(
        KelvoError::io("Cannot store " + os::path_to_utf8(destination), std::move(moved).error()));
  }
  // The file now lives under its final name, so the guard must no longer treat it as a temporary
  // file to delete.
  temp.release();
  (void)os::sync_folder(destination.parent_path());
  return destination;
}

// Checks the source before anything is written, so a wrong choice leaves the downloads folder
// untouched. The price is that the source is read twice, once to check it and once to copy it.
Result<fs::path> import_archive(const fs::path& selected, const fs::path& data_root,
                                const catalog::CataloguedArchive& archive, const ArchiveContract& contract,
                                const kelvo_base::CancelToken& cancel, const WriteCheck& may_write) {
  const fs::path source = canonical_or_given(selected);
  auto status = os::status_follow(source);
  if (!status || status->type != os::FileType::Regular) {
    return kelvo_base::fail(KelvoError::invalid("Not a file: " + os::path_to_utf8(source)));
  }
  const bool matches = KELVO_TRY(util::file_matches(source, contract.bytes, contract.sha256, cancel));
  if (!matches) {
    return kelvo_base::fail(KelvoError::make(
        ErrorKind::ArtifactIntegrity, "This is not the original " + archive.title() + " " + archive.version() +
                                          " archive (" + contract.name +
                                          "): " + os::path_to_utf8(selected.filename())));
  }
  // An empty `may_write` means there is nobody to ask, and the import goes ahead.
  if (may_write) KELVO_TRY(may_write());
  const fs::path folder = data_root / "downloads";
  if (auto made = os::create_directories(folder); !made) {
    return kelvo_base::fail(KelvoError::io("Cannot create the downloads folder", std::move(made).error()));
  }
  const fs::path destination = stored_path(data_root, contract);
  // The user may have picked the stored copy itself. It has just matched the contract, so it is
  // returned without copying. When the destination cannot be resolved, for instance because
  // nothing is stored yet, the copy goes on.
  if (auto final = os::final_path(destination);
      final && kelvo_catalog::paths::strip_verbatim(std::move(*final)) == source) {
    return destination;
  }
  auto temp = KELVO_TRY(part_file(data_root));
  auto file = os::File::open_read(source);
  if (!file) return kelvo_base::fail(KelvoError::io("Cannot read " + os::path_to_utf8(source), std::move(file).error()));
  kelvo_base::hashing::FileReader reader(*file);
  kelvo_base::hashing::FileWriter writer(temp.file());
  // Every failure from here on discards the temporary file with `temp`.
  const auto copied = KELVO_TRY(kelvo_base::hashing::copy_hashing(reader, &writer, kelvo_base::hashing::kNoLimit, cancel));
  if (auto flushed = temp.flush(); !flushed) {
    return kelvo_base::fail(KelvoError::io("Cannot write the copied archive", std::move(flushed).error()));
  }
  kelvo_base::kill_point::reach("archive.copied");
  temp.temp().close();
  auto written = os::status_follow(temp.path());
  if (!written) {
    return kelvo_base::fail(KelvoError::io("Cannot stat the copied archive", std::move(written).error()));
  }
  // The source could change after its first check, so that result says nothing about these bytes.
  // The size on disk, the number of bytes copied and their digest must each agree: with 1000 bytes
  // pinned, a source that grew to 1010 meanwhile is refused here.
  if (written->size != contract.bytes || copied.size != contract.bytes ||
      kelvo_base::hashing::hex(copied.digest) != contract.sha256) {
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::ArtifactIntegrity, "The copied archive changed while it was being copied"));
  }
  // Asked while the part file is still owned here, so a refusal drops it and leaves the stored
  // archive as it was.
  if (may_write) KELVO_TRY(may_write());
  return keep_archive(std::move(temp), data_root, contract);
}

}  // namespace kelvo_mods::archive
