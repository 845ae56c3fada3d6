/*
 * Sets up a complete synthetic title on disk so that preparation tests start from verified inputs.
 * The constructor writes the source files, derives a recipe from the same bytes and runs
 * verify_sources on them; prepare() then hands that recipe and the verified inputs to
 * prepare_content. The constructor has to succeed first, as prepare() does not verify again by
 * itself.
 */
#include "title_setup.hpp"

#include <gtest/gtest.h>

#include "fixtures/romfs_builder.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_prepare_test {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
using kelvo_base::JsonObject;

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TitleSetup::TitleSetup(const fx::ExheaderFields& fields, std::uint64_t romfs_bytes) {
  data_ = *kelvo_prepare::paths::resolve(tmp_.path() / "data");
  sources_ = data_ / "sources" / "input-1";
  fs::create_directories(sources_);
  const std::string code_bytes = bytes_of(fx::code_for(fields));
  const std::string exheader_bytes = bytes_of(fx::build_exheader(fields));
  const std::string romfs_bytes_text = bytes_of(fx::build_romfs(fx::sample_tree(romfs_bytes, 9)));
  kelvo_test::write_file(code(), code_bytes);
  kelvo_test::write_file(exheader(), exheader_bytes);
  kelvo_test::write_file(romfs(), romfs_bytes_text);
  // Computed from the same bytes that were written, so the files match the recipe exactly and the
  // empty verifier below is enough.
  auto contract = [](const std::string& b) {
    return JsonObject{{"bytes", b.size()}, {"sha256", kelvo_base::hashing::sha256_hex(b)}};
  };
  recipe = JsonObject{{"id", "rev-a"},
                      {"inputs", JsonObject{{"code", contract(code_bytes)},
                                            {"exheader", contract(exheader_bytes)},
                                            {"romfs", contract(romfs_bytes_text)}}},
                      {"process", JsonObject{{"entrypoint", fields.text.address}}}};
  kelvo_prepare::hash_cache::HashCache cache(titles() / ".hash-cache.json", true);
  // Named locals, because the accessors return by value while InputPaths refers to the caller's
  // paths, which have to live through the call.
  const fs::path c = code(), x = exheader(), r = romfs();
  auto verified = kelvo_prepare::content::verify_sources(recipe, kelvo_catalog::family::InputPaths{c, x, r}, cache, {},
                                                         std::nullopt, kelvo_base::CancelToken());
  // The ASSERT macros return from the function and cannot be used in a constructor, so the failure
  // is recorded and inputs stays unfilled.
  if (!verified) {
    ADD_FAILURE() << verified.error().message;
    return;
  }
  inputs = std::move(*verified);
}

kelvo_base::Result<kelvo_prepare::content::PrepareResult> TitleSetup::prepare(
    const kelvo_prepare::content::ManifestBuilder& builder,
    const std::optional<kelvo_prepare::content::VerifiedInput>& optional_input) const {
  return kelvo_prepare::content::prepare_content(recipe, inputs, titles(), optional_input, builder,
                                                 kelvo_base::CancelToken());
}

}  // namespace kelvo_prepare_test
