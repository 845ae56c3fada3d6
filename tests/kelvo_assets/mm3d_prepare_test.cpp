/*
 * Runs the whole MM3D interface preparation on synthetic inputs in a temporary folder. The fixture
 * writes a RomFS and a packaged font, and computes a fingerprint manifest that matches them;
 * prepare() then builds a generation folder, and current.json points to it. The tests change one
 * input, setting or finished file at a time and look at the result, the reports, the set of
 * generation folders and the pointer. A refused or cancelled run has to leave the last two as they
 * were. The fixture's members are shared state, so a test that changes the RomFS tree must write
 * the file again before it calls prepare().
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/gmsg.hpp"
#include "fixtures/gzfx_font.hpp"
#include "fixtures/mm3d_layout_files.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_layout.hpp"
#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mm3d_ui = kelvo_assets::mm3d_ui;
namespace lx = kelvo_fixtures::mm3d_layout;
using assets_test::fails_plainly;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
using Bytes = std::vector<std::uint8_t>;

// Sixty-four characters give these stand-alone values the length of a SHA-256 in hex; no data is
// hashed to get them.
const std::string kCode(64, 'a');
const std::string kUiRomfsSha(64, 'c');
const char* kQuillmark = "This Kelvo does not prepare Quillmark; use the Quillmark Kelvo.";

// Each byte is i * 13 + seed, cut to eight bits: seed 1 gives 1, 14, 27 and so on. Another seed
// shifts every byte, so buffers made with different seeds differ throughout.
Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return out;
}

std::string hex_sha(const Bytes& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }

// The English text goes into the JSON unescaped, so a caller has to pass characters that need
// escaping as JSON escapes. The other four languages get the same short text each time.
std::string specs_text(const std::string& english) {
  std::string out = "{";
  const std::pair<const char*, int> languages[] = {{"en", 16}, {"de", 32}, {"fr", 64}, {"es", 128}, {"it", 256}};
  for (const auto& [code, mask] : languages) {
    // The opening brace is already in the string, so a length above 1 means that a language has
    // been written before this one.
    if (out.size() > 1) out += ",";
    // Each language brings its own (empty) price rules, so no price plan is needed.
    out += "\"" + std::string(code) + "\":{\"language_masks\":[" + std::to_string(mask) + "],\"language_mask\":" +
           std::to_string(mask) + ",\"prices\":[],\"edits\":[{\"id\":\"0010\",\"section\":0,\"text\":\"" + (std::string(code) == "en" ? english : "Ja") +
           "\"}]}";
  }
  return out + "}";
}

// A user's RomFS, the package's HD font, the restoration members and the fingerprint manifest
// that matches them, all synthetic.
class LayerPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.path() / "package";
    data_ = dir_.path() / "data";
    romfs_ = dir_.path() / "romfs.bin";

    lx::Mfl own_button;
    own_button.widgets = {"btn", "txt_action"};
    own_button.animations = {{"action_text_display", {{1, 0, {1.0f}}}}, {"action_text_vanish", {{1, 0, {2.0f}}}}};
    // The restoration's button has the same animation names but the opposite widget order and no
    // tracks, so the two archives differ in exactly what the transform may have to carry across.
    lx::Mfl new_button = own_button;
    new_button.widgets = {"txt_action", "btn"};
    new_button.animations[0].tracks.clear();
    new_button.animations[1].tracks.clear();
    const Bytes own_mfl = lx::build_mfl(own_button);
    const Bytes new_mfl = lx::build_mfl(new_button);
    own_action_ = lx::build_gar({{"AActionIcon.mfl", own_mfl}, {"BActionIcon.mfl", own_mfl}});
    lx::Mfl map;
    map.widgets = {"btn_return_l"};
    map.animations = {{"in_menu_map_anim", {{0, 1, {5.0f}}}}};
    // The zero-filled member makes the archive longer than 0xA000 bytes, so that the two offsets
    // set below exist.
    Bytes sub_menu = lx::build_gar({{"MenuMapDungeon.mfl", lx::build_mfl(map)}, {"Pad.bin", Bytes(0xA000, 0)}});
    // BuildsAGenerationThenReusesIt expects the 14 at this offset to come out as 15.
    sub_menu[0x9eec] = 14;
    sub_menu[0x9f74] = 14;

    restoration_ = {{"layout/Joker.Main.New.gar", patterned(0x7000, 1)},
                    {"layout/Joker.Main.Play.gar", lx::build_gar({{"AActionIcon.mfl", new_mfl}, {"BActionIcon.mfl", new_mfl}})},
                    {"layout/Joker.mfpj", patterned(300, 2)},
                    {"code.bps", patterned(10, 3)}};
    kelvo_fixtures::Level3Tree tree;
    // The action archive has to stay the first file, because a later test removes it by erasing
    // the first element.
    tree.files = {{"layout/Joker.Main.Play.gar", own_action_},
                  {"layout/Joker.Main.Play.SubMenu.gar", sub_menu},
                  {"layout/Joker.Main.gar", patterned(0xc500, 4)},
                  {"layout/Joker.gar", patterned(0x600, 5)},
                  {"message/ltn16.gzf", kelvo_fixtures::gzfx::build(kelvo_fixtures::gzfx::latin())}};
    // These masks are the same five that specs_text() names, so each language's specs find an
    // archive written for them.
    const std::pair<const char*, std::uint32_t> archives[] = {
        {"eue", 16}, {"eug", 32}, {"euf", 64}, {"eus", 128}, {"eui", 256}};
    for (const auto& [name, mask] : archives) {
      kelvo_fixtures::gmsg::Archive archive;
      archive.mask = mask;
      for (const auto& [id, text] : {std::pair<std::uint16_t, const char*>{0x10, "Hello there"}, {0x11, "Bye"}}) {
        kelvo_fixtures::gmsg::Entry entry;
        // Id 0x10 is the message that the specs edit as "0010"; 0x11 stays without an edit.
        entry.id = id;
        entry.metadata = id * 3u;
        entry.allocation = kelvo_fixtures::gmsg::text_message(text);
        archive.entries.push_back(std::move(entry));
      }
      tree.files.push_back({"message/eu/" + std::string(name) + ".gmsg", kelvo_fixtures::gmsg::build(archive)});
    }
    // The tree is kept so that a test can change it and call write_romfs() again, and so that
    // manifest() can read the original files.
    romfs_tree_ = tree;
    write_romfs();

    hd_font_ = kelvo_fixtures::hd_latin_font();
    fs::create_directories(package_ / "resources" / "topscreen" / "rorerureruvi-3.1");
    assets_test::write_bytes(package_ / "resources" / "topscreen" / "rorerureruvi-3.1" / "ltn16.qbf", hd_font_);

    // The accepted code is second in the list, so a check that looked only at the first identity
    // would fail these tests.
    settings_.code_identities = {std::string(64, '0'), kCode};
    settings_.hd_font_sha256 = hex_sha(hd_font_);
    settings_.message_specs = specs_text("Hi");
    settings_.generator = "layer rules 1";
    // The replacement step ignores its paths and returns restoration_ as it is at the time of the
    // call. A test can therefore change that member between two runs without touching the
    // settings.
    settings_.restoration = [this](const fs::path&, const fs::path&) -> kelvo_base::Result<mm3d_ui::Members> {
      ++restorations_;
      return restoration_;
    };
    // The manifest comes last because it reads the RomFS tree, the restoration members and the
    // action archive. It is not computed again when a test changes one of them, and the refusal
    // tests depend on that mismatch.
    settings_.fingerprints = manifest();
  }

  void write_romfs() { assets_test::write_bytes(romfs_, kelvo_fixtures::build_level3(romfs_tree_).bytes); }

  // The reference points into the tree and is good only until its files change. An unknown path is
  // a mistake in the fixture, so it throws instead of returning empty data.
  const Bytes& romfs_file(const std::string& path) const {
    for (const auto& file : romfs_tree_.files)
      if (file.path == path) return file.data;
    throw std::logic_error(path);
  }

  // The manifest the layer is checked against: every entry with the digests of its input and of
  // its transformed output.
  std::string manifest() const {
    struct Item {
      const char* output;
      const char* root;
    };
    const Item items[] = {{"code.bps", "restoration"},
                          {"romfs/layout/Joker.Main.New.gar", "restoration"},
                          {"romfs/layout/Joker.Main.New.gar.mm3d-hud-source", "restoration"},
                          {"romfs/layout/Joker.Main.Play.SubMenu.gar", "original"},
                          {"romfs/layout/Joker.Main.Play.gar", "restoration"},
                          {"romfs/layout/Joker.Main.gar", "original"},
                          {"romfs/layout/Joker.gar", "original"},
                          {"romfs/layout/Joker.mfpj", "restoration"}};
    kelvo_base::JsonArray files;
    for (const Item& item : items) {
      std::string input = item.output;
      // An output with a ".mm3d-" suffix shares the input of the plain one:
      // "romfs/layout/Joker.Main.New.gar.mm3d-hud-source" is cut to
      // "romfs/layout/Joker.Main.New.gar", then to the member "layout/Joker.Main.New.gar".
      if (const auto at = input.find(".mm3d-"); at != std::string::npos) input.resize(at);
      const std::string member = input.starts_with("romfs/") ? input.substr(6) : input;
      const Bytes& bytes = std::string(item.root) == "original" ? romfs_file(member) : restoration_.at(member);
      // For "code.bps" there is no slash, so rfind gives npos, adding 1 wraps to 0 and the whole
      // name is kept.
      const std::string name = member.substr(member.rfind('/') + 1);
      // The expected digests come from the library's own transform, so they follow any change to
      // it. What a transform does to particular bytes needs a check of its own, as the SubMenu
      // test has.
      const Bytes out = *kelvo_assets::mm3d_layout::transform(name, bytes, own_action_);
      kelvo_base::JsonObject entry;
      entry.append_new("output", JsonValue(item.output));
      entry.append_new("input_root", JsonValue(item.root));
      entry.append_new("input", JsonValue(input));
      entry.append_new("input_sha256", JsonValue(hex_sha(bytes)));
      entry.append_new("output_sha256", JsonValue(hex_sha(out)));
      entry.append_new("size", JsonValue(out.size()));
      files.push_back(JsonValue(std::move(entry)));
    }
    kelvo_base::JsonObject manifest;
    manifest.append_new("version", JsonValue(1));
    manifest.append_new("original_action_sha256", JsonValue(hex_sha(own_action_)));
    manifest.append_new("files", JsonValue(std::move(files)));
    return kelvo_base::legacy_json::dumps(JsonValue(std::move(manifest)), {});
  }

  // Three outcomes are possible: an error, success without a value when the gate does not apply,
  // and success with the prepared paths. The reports are cleared first, so they belong to the
  // latest call alone.
  kelvo_base::Result<std::optional<mm3d_ui::PreparedUi>> prepare(const CancelToken& cancel = CancelToken()) {
    reports_.clear();
    return mm3d_ui::prepare(package_, data_, romfs_, kCode, kUiRomfsSha,
                            [this](std::string_view stage, std::string_view message) {
                              reports_.push_back(std::string(stage) + ": " + std::string(message));
                            },
                            cancel, settings_);
  }

  fs::path root() const { return data_ / "prepared" / "mm3d-ui"; }
  // A missing root counts as no generations. Every folder below the root is listed whatever its
  // name, so a half-written one left behind would show up as well.
  std::set<std::string> generations() const {
    std::set<std::string> out;
    if (!fs::exists(root())) return out;
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.is_directory()) out.insert(entry.path().filename().string());
    return out;
  }
  // Needs an earlier successful run, since the read result is used without a check.
  std::string current_bytes() const { return *kelvo_base::fsutil::read_file(root() / "current.json"); }

  kelvo_test::TempDir dir_;
  fs::path package_, data_, romfs_;
  Bytes own_action_, hd_font_;
  mm3d_ui::Members restoration_;
  kelvo_fixtures::Level3Tree romfs_tree_;
  mm3d_ui::PrepareSettings settings_;
  std::vector<std::string> reports_;
  int restorations_ = 0;
};

TEST_F(LayerPrepareTest, TheGateTouchesNothingForAnyOtherCode) {
  // The upper-case code shows that no hex digest is matched by its letters' shape alone, and the
  // empty one that a missing code is simply not accepted.
  for (const std::string& code : {std::string(64, 'b'), std::string(64, 'A'), std::string()}) {
    // None of these paths exists, so an attempt to read the package or the RomFS would surface as
    // an error instead of an empty success.
    const auto r = mm3d_ui::prepare(dir_.path() / "none", dir_.path() / "nodata", dir_.path() / "none.bin", code, kUiRomfsSha,
                                    [&](std::string_view, std::string_view) { ADD_FAILURE(); }, CancelToken(), settings_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "nodata"));
  EXPECT_EQ(restorations_, 0);
  // This build's settings: no code identity, so even the other edition's code gets no result.
  const auto built = mm3d_ui::prepare(package_, data_, romfs_, kCode, kUiRomfsSha, {}, CancelToken());
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->has_value());
  // SetUp() only names the data folder and never creates it, so its existence would prove that
  // prepare() had written something.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(LayerPrepareTest, ThisBuildsRestorationStepRefusesAndNothingIsCreated) {
  // The library's own step replaces the fixture's lambda here.
  settings_.restoration = mm3d_ui::restoration_layout;
  EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, kQuillmark));
  EXPECT_FALSE(fs::exists(data_));
  // The refusal has to come before the first report, so a user is not told that a preparation has
  // begun.
  EXPECT_TRUE(reports_.empty());
  // Without the action archive in the RomFS the preparation stops before.
  romfs_tree_.files.erase(romfs_tree_.files.begin());
  write_romfs();
  // The error now names the resource although the refusing step is still set, which shows that the
  // action archive is looked up before that step runs.
  EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, "Missing MM UI resource: layout/Joker.Main.Play.gar"));
  // And an action archive of another digest is refused as such.
  romfs_tree_.files.push_back({"layout/Joker.Main.Play.gar", patterned(64, 9)});
  write_romfs();
  EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, "Unsupported MM original action archive"));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(LayerPrepareTest, BuildsAGenerationThenReusesIt) {
  const auto first = prepare();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(reports_, std::vector<std::string>{"assets: Preparing MM3D native language and interface assets"});
  // The layer is the "romfs" folder inside the generation, so its parent is the generation itself,
  // where the message edits and the font pack lie too.
  const fs::path generation = (*first)->layer.parent_path();
  EXPECT_EQ((*first)->layer.filename(), "romfs");
  EXPECT_EQ((*first)->messages, generation / "message_edits.json");
  EXPECT_TRUE(generation.filename().string().starts_with("generation-"));
  // "generation-" has 11 characters, which leaves 6 for the part that tells generations apart.
  EXPECT_EQ(generation.filename().string().size(), 17u);
  EXPECT_TRUE(mm3d_ui::verify_layer((*first)->layer, settings_.fingerprints, CancelToken()));
  EXPECT_TRUE(fs::exists(generation / "font_coverage.zip"));
  // The members are the transformed ones.
  const auto subm = kelvo_base::fsutil::read_file((*first)->layer / "layout" / "Joker.Main.Play.SubMenu.gar");
  ASSERT_TRUE(subm);
  EXPECT_EQ(static_cast<std::uint8_t>((*subm)[0x9eec]), 15);
  // The document: compact, "format" first, one row per edit at least.
  const std::string messages = *kelvo_base::fsutil::read_file((*first)->messages);
  EXPECT_TRUE(messages.starts_with(R"({"format":"ostrelin_mm3d_message_edits_v1","edits":[{)")) << messages;
  // No space may appear at all; this works as a test of compact output only because the edited
  // texts, "Hi" and "Ja", contain none.
  EXPECT_EQ(messages.find(' '), std::string::npos);
  const auto pointer = *kelvo_base::fsutil::load_json_object(root() / "current.json");
  EXPECT_EQ(*pointer.find("generation"), JsonValue(generation.filename().string()));
  const JsonValue& identity = *pointer.find("identity");
  // The identity stores digests and not the values: the generator's name is hashed, and so is the
  // finished message document.
  EXPECT_EQ(*identity.as_object()->find("generator"), JsonValue(kelvo_base::hashing::sha256_hex(std::string("layer rules 1"))));
  EXPECT_EQ(*identity.as_object()->find("messages"), JsonValue(kelvo_base::hashing::sha256_hex(messages)));

  // Nothing has changed, so the second run must return the same paths and report only the cache
  // hit, without a new folder.
  const auto second = prepare();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->layer, (*first)->layer);
  EXPECT_EQ(reports_, std::vector<std::string>{"assets: MM3D UI preparation cache hit"});
  EXPECT_EQ(generations().size(), 1u);

  // A changed reviewed text changes the identity: a new generation, the old one kept.
  fs::create_directories(data_ / "imports");
  // An imported specs file takes the place of the specs in the settings, which still say "Hi".
  assets_test::write_bytes(data_ / "imports" / "mm3d-message-specs.json", assets_test::to_bytes(specs_text("Hey")));
  const auto third = prepare();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE((*third)->layer, (*first)->layer);
  EXPECT_TRUE(fs::exists((*first)->layer));
  EXPECT_EQ(generations().size(), 2u);
}

TEST_F(LayerPrepareTest, TamperingMakesANewGeneration) {
  const auto first = prepare();
  ASSERT_TRUE(first && first->has_value());
  struct Tamper {
    const char* what;
    std::function<void(const fs::path& generation)> apply;
  };
  const std::vector<Tamper> tampers = {
      {"font pack overwritten", [](const fs::path& g) { assets_test::write_bytes(g / "font_coverage.zip", Bytes{1}); }},
      {"extra file in the layer", [](const fs::path& g) { assets_test::write_bytes(g / "romfs" / "extra.bin", Bytes{1}); }},
      {"message edits changed", [](const fs::path& g) { assets_test::write_bytes(g / "message_edits.json", Bytes{'{', '}'}); }},
  };
  // Follows the newest generation, because each round rebuilds and moves the pointer; damage to an
  // older folder would no longer be noticed.
  fs::path current = (*first)->layer.parent_path();
  for (const Tamper& tamper : tampers) {
    SCOPED_TRACE(tamper.what);
    tamper.apply(current);
    const auto next = prepare();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(reports_, std::vector<std::string>{"assets: Preparing MM3D native language and interface assets"});
    EXPECT_NE((*next)->layer.parent_path(), current);
    // The damaged folder is left in place; only the pointer moves on.
    EXPECT_TRUE(fs::exists(current));
    current = (*next)->layer.parent_path();
  }
  // A pointer that names a folder outside the generations is never followed.
  for (const std::string& name : {std::string("generation-../x"), std::string("generation-a\\b"), std::string("generation-c:d"),
                                  std::string("other-abcdef")}) {
    // Read anew in each round, since the run before has written a fresh pointer. Only the name is
    // replaced and the identity stays, so the rebuild can be put down to the name. The first three
    // names have the right prefix but contain a separator or a colon; the last lacks the prefix.
    auto pointer = *kelvo_base::fsutil::load_json_object(root() / "current.json");
    pointer.insert_or_assign("generation", JsonValue(name));
    ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(root() / "current.json", JsonValue(pointer)));
    const auto next = prepare();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(reports_, std::vector<std::string>{"assets: Preparing MM3D native language and interface assets"}) << name;
  }
}

TEST_F(LayerPrepareTest, RefusalsLeaveThePointerAlone) {
  // A finished generation is needed first, so that there is a pointer and a folder count to
  // compare with after each refusal.
  ASSERT_TRUE(prepare());
  const std::string pointer = current_bytes();
  const std::size_t count = generations().size();
  struct Case {
    const char* what;
    std::string specs;
    const char* message;
  };
  // Ends in the closing brace of the whole object; the extra-key case cuts that off, adds a sixth
  // language and closes it again.
  const std::string five = specs_text("Hi");
  const std::vector<Case> cases = {
      {"empty object", "{}", "MM preparation requires reviewed specs for all five EUR languages"},
      {"an extra key", five.substr(0, five.size() - 1) + R"(,"jp":{"edits":[]}})",
       "MM preparation requires reviewed specs for all five EUR languages"},
      {"four languages", R"({"en":{"edits":[]},"de":{"edits":[]},"fr":{"edits":[]},"es":{"edits":[]}})",
       "MM preparation requires reviewed specs for all five EUR languages"},
      {"a character the font lacks", specs_text("caf\\u00e9"), "Native MM font lacks reviewed character U+00E9"},
  };
  fs::create_directories(data_ / "imports");
  for (const Case& c : cases) {
    assets_test::write_bytes(data_ / "imports" / "mm3d-message-specs.json", assets_test::to_bytes(c.specs));
    EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, c.message)) << c.what;
    EXPECT_EQ(current_bytes(), pointer);
    EXPECT_EQ(generations().size(), count);
  }
  // With the import gone the specs from the settings apply again, so the cases below fail for
  // their own reasons and not because of the last specs.
  fs::remove(data_ / "imports" / "mm3d-message-specs.json");
  // Inputs and outputs that do not match the manifest, and the packaged font.
  restoration_["layout/Joker.mfpj"].push_back(0);
  // One added byte is enough to break the input digest. A finished generation for these same specs
  // is on disk, yet the run is refused and not served from it.
  EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, "Unsupported MM preparation input romfs/layout/Joker.mfpj"));
  restoration_["layout/Joker.mfpj"].pop_back();
  restoration_.erase("layout/Joker.Main.New.gar");
  const auto missing = prepare();
  ASSERT_FALSE(missing);
  // Only the path is looked for, which leaves the rest of the wording free.
  EXPECT_NE(missing.error().message.find("romfs/layout/Joker.Main.New.gar"), std::string::npos);
  // Same size and seed as in SetUp(), so the digest matches the manifest again and the font is the
  // only thing wrong in the next run.
  restoration_["layout/Joker.Main.New.gar"] = patterned(0x7000, 1);
  settings_.hd_font_sha256 = std::string(64, '0');
  EXPECT_TRUE(fails_plainly(prepare(), ErrorKind::InvalidInput, "Bundled HD font identity mismatch"));
  EXPECT_EQ(current_bytes(), pointer);
  EXPECT_EQ(generations().size(), count);
}

TEST_F(LayerPrepareTest, CancelDuringTheWritesLeavesNothing) {
  ASSERT_TRUE(prepare());
  const std::string pointer = current_bytes();
  const auto before = generations();
  // A new identity, cancelled once the preparation announces its writes: the generation folder
  // it has made by the first member write goes again.
  settings_.generator = "layer rules 2";
  CancelToken cancel;
  // Called directly because the fixture's prepare() has a callback that only records, while this
  // one cancels from inside the first report.
  const auto r = mm3d_ui::prepare(package_, data_, romfs_, kCode, kUiRomfsSha,
                                  [&](std::string_view, std::string_view) { cancel.cancel(); }, cancel, settings_);
  EXPECT_TRUE(fails_plainly(r, ErrorKind::Cancelled, "The operation was cancelled"));
  // The sets of names are compared, not just their sizes, so an old generation replaced by a new
  // one would be noticed too.
  EXPECT_EQ(generations(), before);
  EXPECT_EQ(current_bytes(), pointer);
  // Cancelled before anything: nothing at all.
  CancelToken early;
  early.cancel();
  EXPECT_TRUE(fails_plainly(prepare(early), ErrorKind::Cancelled, "The operation was cancelled"));
  EXPECT_EQ(generations(), before);
}

}  // namespace
