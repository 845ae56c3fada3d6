// Preparation of the other edition's interface layer. For every other game there is nothing to
// do. For the other edition every member is rebuilt from the user's RomFS and checked against
// the fingerprint manifest before and after its transform; the result is written as a new
// generation folder, verified, and only then named by the pointer file, so that a reader sees
// the old layer or the new one and never a partial one.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_assets/mm3d_layer/mm3d_font.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_layout.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/topscreen.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/title.hpp"

namespace kelvo_assets::mm3d_ui {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using Bytes = std::vector<std::uint8_t>;

// The value is 64 * 1024 * 1024. The comparisons in read() are strict, so a file of exactly
// 67108864 bytes is accepted and one byte more is refused. Files taken from the RomFS through
// native() are not measured against it.
constexpr std::uint64_t kMaxInputBytes = 67108864;
constexpr std::string_view kHdFontPath = "resources/topscreen/rorerureruvi-3.1/ltn16.qbf";
constexpr std::string_view kRestorationRecipe = "recipes/mm3d-ui";

// One language archive of the game. The code is the key in the dialogue specification and in the
// identity, the archive is the file name below "message/eu/", and the mask is the number the
// archive's own header must carry.
struct UiLanguage {
  std::string_view code;
  std::string_view archive;
  std::uint32_t mask;
};
// The archive names must stay in step with kLanguageCodes in mm3d_ui.cpp. An archive added only
// here would be written and then refused by verify_layer as an unexpected member. The order also
// fixes the order of the edits in the message document, and so its digest.
constexpr std::array<UiLanguage, 5> kUiLanguages = {{{"en", "eue.gmsg", 16},
                                                     {"de", "eug.gmsg", 32},
                                                     {"fr", "euf.gmsg", 64},
                                                     {"es", "eus.gmsg", 128},
                                                     {"it", "eui.gmsg", 256}}};

// A missing key and a value that is not a string give the same error. An empty string counts as
// present.
Result<std::string> ui_text(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || !value->is_string())
    return fail(KelvoError::invalid("Missing MM preparation field " + std::string(key)));
  return *value->as_string();
}

// A "/"-separated member below a folder, as a path.
fs::path ui_member_path(const fs::path& folder, std::string_view name) {
  fs::path out = folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    // For "message/ltn16.gzf" the first pass appends "message" and sets start to 8, and the second
    // finds no slash and appends the rest. Appending part by part leaves the separator to the path
    // type.
    out /= os::path_from_utf8(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The sorted form is for comparing identities, where the key order of a loaded file must not
// matter. The unsorted form is for the message document, which keeps the order it was built in.
// Its text is hashed into the identity, so a change to these options also stops existing
// generations from being reused.
std::string ui_dumps(const JsonValue& value, bool sorted) {
  kelvo_base::legacy_json::DumpOptions options;
  options.sort_keys = sorted;
  options.ensure_ascii = sorted;
  options.layout = kelvo_base::legacy_json::DumpLayout::Compact;
  return kelvo_base::legacy_json::dumps(value, options);
}

// The new generation folder, removed with everything in it unless kept. Its owner mark
// ("<name>.lock" beside it) is held from before the folder is made until the pointer names it
// or it is gone, so that a generation that a stopped preparation left half written is told
// from one that another preparation still writes.
class StagedGeneration {
 public:
  StagedGeneration(fs::path folder, kelvo_base::leftovers::OwnerMark mark)
      : mark_(std::move(mark)), folder_(std::move(folder)) {}
  // Marks the source as kept, so that its destructor does not delete the folder the new object now
  // owns. The object is moved at least once on its way out of create_generation, so without this
  // the fresh folder could vanish before anything is written.
  StagedGeneration(StagedGeneration&& other) noexcept
      : mark_(std::move(other.mark_)), folder_(std::move(other.folder_)), kept_(std::exchange(other.kept_, true)) {}
  StagedGeneration(const StagedGeneration&) = delete;
  StagedGeneration& operator=(const StagedGeneration&) = delete;
  StagedGeneration& operator=(StagedGeneration&&) = delete;
  // Covers each early return of prepare between staging and keep(): a failed write, a cancellation
  // or a failed verification takes the half-made folder with it. The outcome of the removal is
  // dropped, as a destructor has no way to report it.
  ~StagedGeneration() {
    if (!kept_) (void)os::remove_tree(folder_);
  }
  const fs::path& folder() const { return folder_; }
  void keep() { kept_ = true; }

 private:
  // Given up after the folder is gone, as members are destroyed in reverse order.
  kelvo_base::leftovers::OwnerMark mark_;
  fs::path folder_;
  bool kept_ = false;
};

// The generation the pointer names, when it names one.
std::optional<std::string> current_generation(const fs::path& root) {
  // A missing pointer, an unreadable one and one without a text "generation" all give no name. The
  // name is not checked for its form here, because the caller only compares it and builds no path
  // from it.
  auto pointer = kelvo_base::fsutil::load_json_object(root / "current.json");
  if (!pointer) return std::nullopt;
  const JsonValue* generation = pointer->find("generation");
  const std::string* name = generation == nullptr ? nullptr : generation->as_string();
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

// Removes the generations that stopped preparations left unnamed with their marks still
// there; the generation the pointer names and generations without a mark (published ones)
// stay.
void remove_unnamed_generations(const fs::path& root) {
  const std::optional<std::string> current = current_generation(root);
  kelvo_base::leftovers::remove_abandoned(
      root,
      [&current](std::string_view name) {
        // The named generation is excluded explicitly, although published ones normally have no
        // mark: a process that stops just after writing the pointer leaves its mark beside a
        // generation that is already current. Without a readable pointer only the marks decide.
        return kelvo_base::leftovers::is_random_name(name, "generation-", "") && (!current || name != *current);
      },
      kelvo_base::leftovers::Unmarked::Kept);
}

// The root must exist and the caller must have entered it for writing. Leftovers are swept before
// the new folder is made, and from the return on the StagedGeneration owns the folder and its
// mark.
Result<StagedGeneration> create_generation(const fs::path& root) {
  remove_unnamed_generations(root);
  auto made = kelvo_base::leftovers::make_marked_folder(root, "generation-", "");
  if (!made) return fail(KelvoError::io("Cannot stage MM UI", made.error()));
  return StagedGeneration(std::move(made->path), std::move(made->mark));
}

// The current generation when it can be reused for this identity and message document.
std::optional<PreparedUi> reusable(const fs::path& root, const JsonValue& identity, const std::string& messages_sha,
                                   const PrepareSettings& settings, const kelvo_base::CancelToken& cancel) {
  // Whatever does not fit gives "not reusable" instead of an error, so a damaged generation leads
  // to a new one. A cancellation during the checks ends the same way and is left to the cancel
  // checks that follow in prepare.
  const auto pointer = kelvo_base::fsutil::load_json_object(root / "current.json");
  if (!pointer) return std::nullopt;
  const JsonValue* recorded = pointer->find("identity");
  // Both sides are written out with sorted keys and compared as text, so spacing and key order in
  // "current.json" have no effect. This comes before the file checks because it needs no hashing
  // of the layer.
  if (recorded == nullptr || ui_dumps(*recorded, true) != ui_dumps(identity, true)) return std::nullopt;
  const JsonValue* generation = pointer->find("generation");
  const std::string* name = generation == nullptr ? nullptr : generation->as_string();
  // The name comes from a file and becomes a path, so it must be a single component directly below
  // the root. "generation-a/../b" is refused for its slash, and the colon is excluded because
  // Windows gives it a meaning in paths.
  if (name == nullptr || !name->starts_with("generation-") || name->find_first_of("/\\:") != std::string::npos)
    return std::nullopt;
  const fs::path folder = root / os::path_from_utf8(*name);
  PreparedUi ui{folder / "romfs", folder / "message_edits.json"};
  // A matching identity only tells what the generation was made from, so the bytes on disk are
  // checked as well. verify_layer covers the members and the font pack but not
  // "message_edits.json", whose digest is therefore compared separately below.
  if (!verify_layer(ui.layer, settings.fingerprints, cancel)) return std::nullopt;
  const auto digest = kelvo_base::hashing::sha256_file(ui.messages, cancel);
  if (!digest || kelvo_base::hashing::hex(digest->digest) != messages_sha) return std::nullopt;
  return ui;
}

}  // namespace

PrepareSettings PrepareSettings::compiled() {
  // The restoration step is not assigned here and keeps its default member initializer, the
  // refusing restoration_layout.
  PrepareSettings settings;
  settings.code_identities = kelvo_catalog::title::builtin_titles().mm3d.code_identities;
  settings.fingerprints = std::string(embedded_fingerprints());
  settings.hd_font_sha256 = topscreen::PackConstants::compiled().hd_font_sha256;
  settings.message_specs = std::string(mm3d_messages::default_message_specs());
  settings.generator = std::string(embedded_generator_text());
  return settings;
}

// Called only when prepare meets the first layout entry whose "input_root" is not "original". A
// manifest made up of "original" entries alone never reaches this refusal.
Result<Members> restoration_layout(const fs::path&, const fs::path&) {
  return fail(KelvoError::invalid("This Kelvo does not prepare Quillmark; use the Quillmark Kelvo."));
}

Result<Bytes> read(const fs::path& path) {
  const std::string where = "Cannot read " + os::path_to_utf8(path);
  const auto status = os::status_follow(path);
  if (!status) return fail(KelvoError::io(where, status.error()));
  // Refuses an oversized file before any of it is loaded. The limit is applied again to the read
  // itself, since the file can grow between the two steps, and both cases give the same message.
  if (status->size > kMaxInputBytes) return fail(KelvoError::invalid("MM UI input exceeds preparation limit"));
  auto content = kelvo_base::fsutil::read_file(path, kMaxInputBytes);
  if (!content && kelvo_base::fsutil::is_over_limit(content.error()))
    return fail(KelvoError::invalid("MM UI input exceeds preparation limit"));
  if (!content) return fail(KelvoError::io(where, content.error()));
  if (content->size() > kMaxInputBytes) return fail(KelvoError::invalid("MM UI input exceeds preparation limit"));
  return Bytes(content->begin(), content->end());
}

Result<Bytes> native(const fs::path& romfs, std::string_view path) {
  // A failure to read the image is passed on as it is, while an image that lacks the path gives an
  // empty optional and becomes the "Missing" error below.
  std::optional<Bytes> bytes = KELVO_TRY(romfs::read_level3_file(romfs, path));
  if (!bytes) return fail(KelvoError::invalid("Missing MM UI resource: " + std::string(path)));
  // The local is an optional and the result is built from its content, so the move has to be
  // spelled out to avoid copying the bytes.
  return std::move(*bytes);
}

std::optional<std::string> restoration_input(std::string_view input) {
  if (!input.starts_with("romfs/")) return std::nullopt;
  const std::string_view rest = input.substr(6);
  if (rest.empty()) return std::nullopt;
  // Each component must be non-empty and neither "." nor "..". "romfs/a/b.bin" gives "a/b.bin".
  // For "romfs/a/" the rest is "a/": after "a" the start is 2, the end of the text, so the last
  // part is empty and the input is refused. "romfs//a" fails in the same way at its first part.
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rest);
}

Result<std::optional<PreparedUi>> prepare(const fs::path& package_root, const fs::path& data_root,
                                          const fs::path& romfs, std::string_view code_sha256,
                                          std::string_view romfs_sha256, const Report& report,
                                          const kelvo_base::CancelToken& cancel) {
  return prepare(package_root, data_root, romfs, code_sha256, romfs_sha256, report, cancel, PrepareSettings::compiled());
}

Result<std::optional<PreparedUi>> prepare(const fs::path& package_root, const fs::path& data_root,
                                          const fs::path& romfs, std::string_view code_sha256,
                                          std::string_view romfs_sha256, const Report& report,
                                          const kelvo_base::CancelToken& cancel,
                                          std::span<const std::string> code_identities) {
  PrepareSettings settings = PrepareSettings::compiled();
  // Replaces the list instead of adding to it, so an empty span closes the gate for every game.
  settings.code_identities.assign(code_identities.begin(), code_identities.end());
  return prepare(package_root, data_root, romfs, code_sha256, romfs_sha256, report, cancel, settings);
}

Result<std::optional<PreparedUi>> prepare(const fs::path& package_root, const fs::path& data_root,
                                          const fs::path& romfs, std::string_view code_sha256,
                                          std::string_view romfs_sha256, const Report& report,
                                          const kelvo_base::CancelToken& cancel, const PrepareSettings& settings) {
  // 1-2. The gate: only the supported code identity has a layer.
  bool supported = false;
  // Empty identities are skipped, so that an unset entry cannot match an empty code digest. The
  // comparison is exact text, so upper and lower case hex digits differ.
  for (const std::string& identity : settings.code_identities)
    if (!identity.empty() && identity == code_sha256) supported = true;
  // Success with an empty optional, which lets the caller tell a game without a layer from a
  // failed preparation. It comes before the first cancel check, so such a game gets this answer
  // even when the token is already cancelled.
  if (!supported) return std::optional<PreparedUi>();
  KELVO_TRY(cancel.check());

  // 3-4. The manifest and the game's own action archive.
  auto manifest = kelvo_base::legacy_json::load_object(settings.fingerprints);
  if (!manifest) return fail(KelvoError::invalid(std::move(manifest.error())));
  // These bytes are also handed to every layout transform below, so their digest is settled before
  // any member is built.
  const Bytes own_action = KELVO_TRY(native(romfs, "layout/Joker.Main.Play.gar"));
  const std::string action_sha = KELVO_TRY(ui_text(*manifest, "original_action_sha256"));
  if (kelvo_base::hashing::sha256_hex(own_action) != action_sha)
    return fail(KelvoError::invalid("Unsupported MM original action archive"));

  // 5. The layout members.
  const JsonValue* files_value = manifest->find("files");
  const JsonArray* files = files_value == nullptr ? nullptr : files_value->as_array();
  if (files == nullptr) return fail(KelvoError::invalid("Invalid embedded MM fingerprints"));
  // Holds the layout members and later the language archives, so one loop writes and records both.
  // Keys are relative to the "romfs" folder, and the sorted order makes the receipt's file list
  // independent of the manifest's order.
  std::map<std::string, Bytes> members;  // layer path -> bytes, in byte order
  JsonObject inputs;
  // Filled at the first entry that needs it and then shared by the rest, so the restoration step
  // succeeds at most once per preparation.
  std::optional<Members> restored;
  for (const JsonValue& entry_value : *files) {
    KELVO_TRY(cancel.check());
    static const JsonObject kNoFields;
    // An entry that is not an object is treated as one without fields, so it ends in the "Missing
    // MM preparation field" error for "output" instead of a null access.
    const JsonObject& entry = entry_value.as_object() ? *entry_value.as_object() : kNoFields;
    const std::string output = KELVO_TRY(ui_text(entry, "output"));
    // Must select the same entries as is_layout_member in mm3d_ui.cpp. Otherwise verify_layer
    // would miss a member it expects or refuse one it does not.
    if (!output.starts_with("romfs/") || output.find(".mm3d-") != std::string::npos) continue;
    const std::string input = KELVO_TRY(ui_text(entry, "input"));
    const std::string root = KELVO_TRY(ui_text(entry, "input_root"));
    Bytes bytes;
    if (root == "original") {
      // Drops the six characters of "romfs/". substr throws when its start lies past the end, so
      // the start is capped at the length: a three-character input gives an empty path.
      bytes = KELVO_TRY(native(romfs, std::string_view(input).substr(std::min<std::size_t>(6, input.size()))));
    } else {
      const std::optional<std::string> member = restoration_input(input);
      if (!member) return fail(KelvoError::invalid("Invalid MM preparation input " + input));
      if (!restored) restored = KELVO_TRY(settings.restoration(package_root / kRestorationRecipe, romfs));
      const auto found = restored->find(*member);
      if (found == restored->end())
        return fail(KelvoError::invalid("The restoration layout lacks " + input + "; reinstall the package"));
      bytes = found->second;
    }
    const std::string input_sha = kelvo_base::hashing::sha256_hex(bytes);
    // The input is checked before the transform, so the transform works only on bytes the manifest
    // knows, and an unsupported game file is told apart from a wrong reconstruction.
    if (input_sha != KELVO_TRY(ui_text(entry, "input_sha256")))
      return fail(KelvoError::invalid("Unsupported MM preparation input " + input));
    // Several outputs may be made from one input, so an existing key is overwritten. These digests
    // become part of the identity.
    inputs.insert_or_assign(input, JsonValue(input_sha));
    // The prefix test above guarantees a slash, so rfind finds one. "romfs/layout/x.gar" gives
    // "x.gar", and an output ending in "/" gives an empty name, which is refused. The transform
    // receives this bare name without its folder.
    const std::size_t slash = output.rfind('/');
    const std::string name = output.substr(slash + 1);
    if (name.empty() || kelvo_base::legacy_json::check_utf8(name))
      return fail(KelvoError::invalid("Invalid MM member"));
    Bytes result = KELVO_TRY(mm3d_layout::transform(name, bytes, own_action));
    const JsonValue* size = entry.find("size");
    const std::string output_sha = KELVO_TRY(ui_text(entry, "output_sha256"));
    // The result must match the manifest in both digest and size, and an entry without a size
    // counts as a mismatch.
    if (kelvo_base::hashing::sha256_hex(result) != output_sha || size == nullptr || size->as_u64() != result.size())
      return fail(KelvoError::invalid("MM reconstruction mismatch: " + output));
    // The layer folder is itself called "romfs", so the prefix is dropped: "romfs/layout/x.gar" is
    // stored as "layout/x.gar".
    members[output.substr(6)] = std::move(result);
  }

  // 6. The reviewed dialogue specification: the user's own file, else the build's.
  const fs::path user_specs = data_root / "imports" / "mm3d-message-specs.json";
  std::string specs_text = settings.message_specs;
  // Without a regular file at this path the build's text stays in use. Once the file is there, a
  // failure to read or parse it ends the preparation instead of falling back.
  if (const auto status = os::status_follow(user_specs); status && status->type == os::FileType::Regular) {
    const Bytes bytes = KELVO_TRY(read(user_specs));
    specs_text.assign(bytes.begin(), bytes.end());
  }
  auto parsed_specs = kelvo_base::legacy_json::parse(specs_text);
  if (!parsed_specs) return fail(KelvoError::invalid(parsed_specs.error().text()));
  const JsonValue specs = std::move(parsed_specs->value);
  {
    const JsonObject* languages = specs.as_object();
    // The equal count together with the presence of each code means exactly these five keys, so a
    // sixth language is refused too. The test of complete inside the loop also keeps a null
    // languages pointer from being used.
    bool complete = languages != nullptr && languages->size() == kUiLanguages.size();
    for (const UiLanguage& language : kUiLanguages)
      if (complete && !languages->contains(language.code)) complete = false;
    if (!complete) return fail(KelvoError::invalid("MM preparation requires reviewed specs for all five EUR languages"));
  }

  // 7-8. The HD font and the static coverage font.
  const Bytes hd_font = KELVO_TRY(read(ui_member_path(package_root, kHdFontPath)));
  if (kelvo_base::hashing::sha256_hex(hd_font) != settings.hd_font_sha256)
    return fail(KelvoError::invalid("Bundled HD font identity mismatch"));
  const Bytes native_font = KELVO_TRY(native(romfs, "message/ltn16.gzf"));
  const mm3d_font::StaticFont font = KELVO_TRY(mm3d_font::prepare(native_font, hd_font, specs));

  // 9. The language archives.
  JsonObject languages;
  JsonArray rows;
  for (const UiLanguage& language : kUiLanguages) {
    const std::string path = "message/eu/" + std::string(language.archive);
    const Bytes archive = KELVO_TRY(native(romfs, path));
    // The length test comes first because the others read up to byte 15. The mask is stored
    // little-endian in bytes 12 to 15: for Italian, 00 01 00 00 gives 1 << 8 = 256. The top byte
    // is widened to unsigned before its shift, since a value of 128 or more would not fit a signed
    // int.
    const bool header = archive.size() >= 16 && std::equal(archive.begin(), archive.begin() + 8, "GMSG\x01\x00\x00\x00") &&
                        (archive[12] | archive[13] << 8 | archive[14] << 16 | static_cast<std::uint32_t>(archive[15]) << 24) ==
                            language.mask;
    if (!header) return fail(KelvoError::invalid("Wrong MM " + std::string(language.code) + " message archive"));
    // The lookup is dereferenced without a test because the completeness check above proved that
    // the key exists.
    auto prepared = mm3d_messages::prepare(archive, language.mask, *specs.as_object()->find(language.code));
    if (!prepared) return fail(KelvoError::invalid(std::string(language.code) + ": " + prepared.error().message));
    JsonObject entry;
    entry.append_new("source_sha256", JsonValue(kelvo_base::hashing::sha256_hex(archive)));
    // The row count and the archive's digest are taken before the rows and the archive are moved
    // away below.
    entry.append_new("edits", JsonValue(prepared->rows.size()));
    entry.append_new("expanded_sha256", JsonValue(kelvo_base::hashing::sha256_hex(prepared->archive)));
    languages.append_new(std::string(language.code), JsonValue(std::move(entry)));
    members[path] = std::move(prepared->archive);
    for (JsonObject& row : prepared->rows) rows.push_back(JsonValue(std::move(row)));
  }

  // 10-11. The message edits document and the identity.
  JsonObject document;
  document.append_new("format", JsonValue("ostrelin_mm3d_message_edits_v1"));
  document.append_new("edits", JsonValue(std::move(rows)));
  // This exact text is both hashed and written to "message_edits.json", which is what lets
  // reusable compare the file's digest with messages_sha.
  const std::string messages = ui_dumps(JsonValue(std::move(document)), false);
  const std::string messages_sha = kelvo_base::hashing::sha256_hex(messages);
  const std::string font_sha = kelvo_base::hashing::sha256_hex(font.pack);
  // Gathers what the layer was made from and the digests of what came out. A difference in any of
  // these fields keeps the current generation from being reused, so anything new that affects the
  // output belongs here too.
  JsonObject identity_object;
  identity_object.append_new("version", JsonValue(1));
  identity_object.append_new("code", JsonValue(std::string(code_sha256)));
  identity_object.append_new("romfs", JsonValue(std::string(romfs_sha256)));
  identity_object.append_new("inputs", JsonValue(std::move(inputs)));
  identity_object.append_new("languages", JsonValue(std::move(languages)));
  identity_object.append_new("messages", JsonValue(messages_sha));
  identity_object.append_new("font", JsonValue(font_sha));
  identity_object.append_new("generator", JsonValue(kelvo_base::hashing::sha256_hex(settings.generator)));
  const JsonValue identity(std::move(identity_object));

  // 12. Reuse.
  const fs::path root = data_root / "prepared" / "mm3d-ui";
  // The test can only come this late, since the identity contains digests of the converted
  // archives, the messages and the font. A hit therefore saves the writing and staging, not the
  // conversion.
  if (auto reused = reusable(root, identity, messages_sha, settings, cancel)) {
    if (report) report("assets", "MM3D UI preparation cache hit");
    return std::optional<PreparedUi>(std::move(*reused));
  }

  // 13-15. A new generation.
  if (report) report("assets", "Preparing MM3D native language and interface assets");
  if (const auto made = os::create_directories(root); !made)
    return fail(KelvoError::io("Cannot create MM preparation folder", made.error()));
  // Installs into one data root may prepare at once; the first that finds no other writing
  // removes the pointer's temporaries that stopped ones left.
  const auto writing = KELVO_TRY(kelvo_base::leftovers::enter_write_folder(root));
  StagedGeneration staged = KELVO_TRY(create_generation(root));
  const PreparedUi ui{staged.folder() / "romfs", staged.folder() / "message_edits.json"};

  // 16-18. The members, the message document, the font pack and the receipt.
  JsonObject digests;
  for (const auto& [path, bytes] : members) {
    KELVO_TRY(cancel.check());
    KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(ui_member_path(ui.layer, path), bytes));
    // The digest is of the bytes in memory. verify_layer later hashes the files on disk against
    // it, so a write that went wrong shows up before the generation is named.
    digests.append_new(path, JsonValue(kelvo_base::hashing::sha256_hex(bytes)));
  }
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(ui.messages, messages));
  // The name and place must match font_pack_path, as the receipt's name below must match
  // receipt_path for a layer called "romfs".
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(staged.folder() / "font_coverage.zip", font.pack));
  JsonObject receipt;
  // Must equal kReceiptFormat in mm3d_ui.cpp, or the verification below refuses the new layer.
  receipt.append_new("format", JsonValue("ostrelin_mm3d_native_ui_v1"));
  receipt.append_new("identity", identity);
  receipt.append_new("files", JsonValue(std::move(digests)));
  receipt.append_new("font_sha256", JsonValue(font_sha));
  receipt.append_new("font", font.manifest);
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(staged.folder() / "romfs.receipt.json", JsonValue(std::move(receipt))));

  // 19-23. Verify, keep, and name it current.
  KELVO_TRY(verify_layer(ui.layer, settings.fingerprints, cancel));
  // The last point at which a cancellation still discards the generation. From here on the
  // publication runs to its end.
  KELVO_TRY(cancel.check());
  // Given up before the pointer is written, so that the destructor cannot delete a generation the
  // pointer already names. The failure branch below therefore has to remove the folder itself.
  staged.keep();
  JsonObject pointer;
  pointer.append_new("identity", identity);
  // Only the folder's name is stored, in the single-component form that reusable demands, and it
  // is resolved against the root when read.
  pointer.append_new("generation", JsonValue(os::path_to_utf8(staged.folder().filename())));
  if (auto written = kelvo_base::fsutil::atomic_write_json(root / "current.json", JsonValue(std::move(pointer))); !written) {
    (void)os::remove_tree(staged.folder());
    return fail(std::move(written.error()));
  }
  return std::optional<PreparedUi>(ui);
}

void remove_stopped_work(const fs::path& data_root) {
  const fs::path root = data_root / "prepared" / "mm3d-ui";
  // Without the folder there is nothing to clean, and the function returns before entering it.
  if (!os::attributes_nofollow(root)) return;
  const auto writing = kelvo_base::leftovers::enter_write_folder(root);
  // Failing to enter the folder skips the sweep silently, as the function has no result to report
  // it with.
  if (writing) remove_unnamed_generations(root);
}

}  // namespace kelvo_assets::mm3d_ui
