/*
 * Turns request records into the argument lists of helper programs. Each arguments method builds a
 * new list from the record's fields, with fixed options first and optional or repeated ones after
 * them, and leaves the record unchanged. Paths go in as native strings, while option names, texts
 * and numbers are converted from UTF-8.
 */
#include "kelvo_native/services.hpp"

namespace kelvo_native::services {

namespace {

using kelvo_base::os::os_string_from_utf8;

OsString word(std::string_view text) { return os_string_from_utf8(text); }
OsString number(std::uint64_t n) { return os_string_from_utf8(std::to_string(n)); }

}  // namespace

// Works on a copy, so a named query can be reused with different digests.
LanguageQuery LanguageQuery::with_code_sha256(std::string digest) const& {
  LanguageQuery copy = *this;
  copy.code_sha256 = std::move(digest);
  return copy;
}

// Chosen for a temporary or a moved query: the fields are moved on instead of copied, and the
// source should not be used afterwards.
LanguageQuery LanguageQuery::with_code_sha256(std::string digest) && {
  code_sha256 = std::move(digest);
  return std::move(*this);
}

Args LanguageQuery::arguments() const {
  Args a{word("--game-language-info"), path.native()};
  // The digest is a bare value right after the path, never behind an option name.
  if (code_sha256) a.push_back(word(*code_sha256));
  // Offset and size travel as one pair, so neither option appears without the other. A window of
  // 4096 and 8192 gives "--romfs-offset 4096 --romfs-size 8192", in decimal.
  if (romfs_window) {
    a.push_back(word("--romfs-offset"));
    a.push_back(number(romfs_window->first));
    a.push_back(word("--romfs-size"));
    a.push_back(number(romfs_window->second));
  }
  return a;
}

Args InteriorSunRequest::arguments() const {
  Args a{word("--prebuild-interior-sun"),
         word("--romfs"),
         romfs.native(),
         word("--renderer-cache-directory"),
         renderer_cache_directory.native(),
         word("--manifest"),
         manifest.native()};
  if (mask_table) {
    a.push_back(word("--mask-table"));
    a.push_back(mask_table->native());
  }
  return a;
}

Args TransferableImport::arguments() const {
  Args a{word("--dialect"), word(dialect), word("--output"), output.native()};
  // The option name is repeated before each input, in the order of the list; an empty list adds
  // nothing.
  for (const auto& input : inputs) {
    a.push_back(word("--input"));
    a.push_back(input.native());
  }
  return a;
}

Args PortableCompile::arguments() const {
  Args a{word("--pack"), pack.native(), word("--manifest"), manifest.native()};
  for (const auto& inventory : inventories) {
    a.push_back(word("--inventory"));
    a.push_back(inventory.native());
  }
  return a;
}

Args RendererPassRequest::arguments() const {
  return {word("--prepare-renderer-cache"), cache_directory.native(), word("--manifest"), manifest.native()};
}

// This path and the cancel path are derived from job_dir here alone. The arguments use the same
// two methods, so the helper is given the same paths as a caller that asks for them.
Path DeviceJob::report_path() const { return job_dir / "result.json"; }
Path DeviceJob::cancel_path() const { return job_dir / "cancel"; }

Args DeviceJob::arguments() const {
  Args a{word("--pack"),        pack.native(),          word("--cache-dir"),   cache_dir.native(),
         word("--report"),      report_path().native(), word("--cancel-file"), cancel_path().native(),
         word("--adapter"),     number(adapter)};
  if (title_program_pack) {
    a.push_back(word("--title-program-pack"));
    a.push_back(title_program_pack->native());
  }
  // An empty namespace means that the option is left out altogether, so no empty value is ever
  // passed.
  if (!pipeline_cache_namespace.empty()) {
    a.push_back(word("--pipeline-cache-namespace"));
    a.push_back(word(pipeline_cache_namespace));
  }
  for (const auto& m : manifests) {
    a.push_back(word("--manifest"));
    a.push_back(m.native());
  }
  // A bare switch: its presence is the whole message, and no value follows it.
  if (startup_programs) a.push_back(word("--startup-programs"));
  return a;
}

}  // namespace kelvo_native::services
