#include "kelvo_rom/publish.hpp"

#include <array>
#include <string_view>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_rom/paths.hpp"

namespace kelvo_rom::publish {
namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

std::string text(const fs::path& p) { return os::path_to_utf8(p); }

struct Named {
  std::string_view name;
  const ExtractedFile* file;
};

std::array<Named, 3> named(const ExtractedTitleInputs& inputs) {
  return {{{"code", &inputs.code}, {"exheader", &inputs.exheader}, {"romfs", &inputs.romfs}}};
}

// Whether the published file is exactly the staged one. A link, a folder, another size or
// other content all fail; a read error is passed on.
Result<bool> matches(const fs::path& p, const ExtractedFile& expected, const kelvo_base::CancelToken& cancel) {
  auto status = os::status_follow(p);
  if (!status || status->type != os::FileType::Regular || publish::is_symlink(p)) return false;
  if (status->size != expected.bytes) return false;  // refused without reading it
  // Hashed through a handle that cannot follow a link swapped in since the test above.
  auto file = os::File::open_read_nofollow(p);
  if (!file) return fail(KelvoError::io("Cannot read " + text(p), std::move(file).error()));
  const auto id = KELVO_TRY(kelvo_base::hashing::sha256_open_file(*file, cancel));
  return id.size == expected.bytes && id.digest == expected.sha256;
}

}  // namespace

std::string input_identity(const ExtractedTitleInputs& inputs) {
  kelvo_base::hashing::Sha256 sha;
  sha.update(std::string_view("ostrelin-extracted-title-inputs-v1\0", 35));
  for (const auto& [name, file] : named(inputs)) {
    sha.update(name.data(), name.size());
    sha.update("\0", 1);
    sha.update(file->sha256.data(), file->sha256.size());
  }
  return kelvo_base::hashing::hex(sha.finish());
}

bool is_symlink(const fs::path& p) {
  auto a = os::attributes_nofollow(p);
  return a && a->is_link;
}

Result<ExtractedTitleInputs> publish_extracted_inputs(const ExtractedTitleInputs& inputs, const fs::path& root,
                                                      const kelvo_base::CancelToken& cancel,
                                                      const Progress& progress) {
  const fs::path resolved_root = paths::resolve(paths::expand_user(root));
  if (auto made = os::create_directories(resolved_root); !made) {
    return fail(KelvoError::io("Cannot create " + text(resolved_root), std::move(made).error()));
  }
  const fs::path staging = inputs.code.path.parent_path();
  for (const auto& [name, file] : named(inputs)) {
    if (!file->path.has_parent_path() || file->path.parent_path() != staging) {
      return fail(KelvoError::make(ErrorKind::Internal, "extracted title inputs do not share one staging directory"));
    }
  }
  const fs::path target = resolved_root / input_identity(inputs);

  if (!os::status_follow(target)) {
    // One step that never replaces: a folder of this name that appears meanwhile, or a
    // dangling link of this name, makes the rename fail rather than be overwritten.
    if (auto moved = os::rename_noreplace(staging, target); !moved) {
      return fail(KelvoError::io("Cannot move " + text(staging) + " to " + text(target), std::move(moved).error()));
    }
    (void)os::sync_folder(resolved_root);  // the move has happened; making it durable is best effort
  } else {
    auto status = os::status_follow(target);
    if (!status || status->type != os::FileType::Directory || publish::is_symlink(target)) {
      return fail(KelvoError::invalid("private title source path is invalid: " + text(target)));
    }
    if (progress) progress("publish", "Checking the copy published before...");
    for (const auto& [name, file] : named(inputs)) {
      if (!KELVO_TRY(matches(target / file->path.filename(), *file, cancel))) {
        return fail(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                     "existing private " + std::string(name) + " input does not match its content identity"));
      }
    }
    if (auto removed = os::remove_tree(staging); !removed) {
      return fail(KelvoError::io("Cannot remove " + text(staging), std::move(removed).error()));
    }
  }

  ExtractedTitleInputs out = inputs;
  for (ExtractedFile* file : {&out.code, &out.exheader, &out.romfs}) {
    file->path = paths::resolve(target / file->path.filename());
  }
  return out;
}

}  // namespace kelvo_rom::publish
