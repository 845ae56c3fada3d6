// The portable shader seed: the pack header, the seed key's exact text, reuse and every
// rebuild trigger, the transferable import, and the section's refusals, with fake tools.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/d3er.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/shader.hpp"
#include "native_package.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace sh = kelvo_native::shader;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::FakeProgram;
using kelvo_test::NativePackage;
using kelvo_test::TempDir;
using Path = std::filesystem::path;

namespace {

std::string le32(std::uint32_t v) {
  std::string out;
  // Shifting puts the low byte first whatever the byte order of the host: 136, or 0x88, becomes 88
  // 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A pack of `size` bytes whose header has the given fields.
std::string pack_bytes(std::uint32_t schema, std::uint32_t modules, std::size_t size, std::uint32_t version = 1,
                       std::uint32_t reserved = 0, std::string magic = std::string("O3PSAOT\0", 8)) {
  // The header is 24 bytes: 8 of magic and four 32-bit fields. The magic ends in a zero byte, so
  // it has to be built with its explicit length of 8, or the string would stop one byte early and
  // shift the fields.
  std::string out = magic + le32(version) + le32(schema) + le32(modules) + le32(reserved);
  // The rest is filled with zeros, so the packs have no meaningful module table. Checks that
  // accept them can rest on the header and the size alone.
  out.resize(size, '\0');
  return out;
}

// The record's text as the seed identity writes it: keys sorted, ", " and ": ".
std::string record_text(const JsonValue& record) {
  // Expects a complete record with all three members. The path goes in without escaping, which
  // holds for the plain names used in these tests.
  const JsonObject& o = *record.as_object();
  return "{\"bytes\": " + std::to_string(*o.find("bytes")->as_u64()) + ", \"path\": \"" + *o.find("path")->as_string() +
         "\", \"sha256\": \"" + *o.find("sha256")->as_string() + "\"}";
}

// A package with two fake tools and a section that builds from source inventories. Member order
// matters: the temporary folder comes first because the package and both programs are placed in
// it, and the constructor then fills in the records that depend on them.
struct SeedWorld {
  TempDir dir;
  NativePackage package{dir / "pkg"};
  FakeProgram compiler{dir / "pkg" / "tools", "compiler"};
  FakeProgram importer{dir / "pkg" / "tools", "importer"};
  Path data = dir / "data";
  JsonValue inventory, dependency;
  JsonObject section;
  kelvo_native::desktop::DesktopServices services;

  SeedWorld() {
    inventory = package.put("shaders/inventory.json", "inventory");
    dependency = package.put("shaders/dep.bin", "dependency");
    // Makes the fake write a pack of schema 7 with 2 modules in 136 bytes, the same bytes as
    // pack_bytes(7, 2, 136). The schema has to agree with the section's descriptor_schema_version
    // below, or the pack would be refused.
    compiler.scenario("pack --pack 7 2 136\nexit 0\n");
    importer.scenario("write-json --output {\"transferable_import\": {\"complete_import\": true}}\nexit 0\n");
    // The importer is left out because this mode does not use it. Tests for transferable caches
    // add it and switch the mode.
    section = JsonObject{{"format", JsonValue("ostrelin_shader_preparation_v1")},
                         {"descriptor_schema_version", JsonValue(7)},
                         {"mode", JsonValue("source_inventories")},
                         {"compiler", tool_record(compiler)},
                         {"inventories", JsonValue(JsonArray{inventory})},
                         {"dependencies", JsonValue(JsonArray{dependency})}};
  }
  JsonValue tool_record(const FakeProgram& p) const {
    return package.record(kelvo_test::relative_text(p.path(), package.root()));
  }
  // Built anew from the current section on each call, so a test that changes the section gets the
  // new contract in its next run.
  JsonObject entry() const {
    return JsonObject{{"recipe", JsonValue("dir3o")}, {"shader_preparation", JsonValue(section)}};
  }
  kelvo_base::Result<std::optional<Path>> run(kelvo_test::ProgressLog& reports) const {
    return sh::prepare_shader_seed(services, package.root(), data, entry(), reports.fn());
  }
  // Whether the compiler ran since the last call of this.
  bool compiled() const {
    // Reading the record also clears it, so the answer covers the time since the last call. A test
    // that leaves out a call after a run would see that run in its next answer.
    const bool ran = compiler.record().has_value();
    compiler.forget();
    return ran;
  }
};

}  // namespace

TEST(PortablePack, HeaderCases) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t schema;
    // No value means that the pack must be refused with the given error; a value is the module
    // count that must be returned.
    std::optional<std::uint32_t> modules;
    std::string error;
  };
  const std::string size = "Invalid portable shader pack size";
  const std::string header = "Portable shader pack has incompatible header/schema";
  // The sizes follow 24 + 56 per module: 80 bytes for one, 136 for two. At 135 the second entry is
  // cut short, while a longer file is fine. Below 24 bytes the size error comes first. The schema
  // 4294967297 is 2^32 + 1 and would turn into 1, the pack's own schema, if it were cut to 32
  // bits, so it must be compared in full.
  const std::vector<Case> cases = {
      {"23 bytes", pack_bytes(1, 1, 24).substr(0, 23), 1, std::nullopt, size},
      {"24 bytes declaring one module", pack_bytes(1, 1, 24), 1, std::nullopt, header},
      {"80 bytes with one module", pack_bytes(1, 1, 80), 1, 1u, ""},
      {"exactly two modules", pack_bytes(9, 2, 136), 9, 2u, ""},
      {"one byte short of two modules", pack_bytes(9, 2, 135), 9, std::nullopt, header},
      {"longer than its table", pack_bytes(9, 2, 1000), 9, 2u, ""},
      {"other schema", pack_bytes(8, 1, 80), 9, std::nullopt, header},
      {"schema beyond 32 bits", pack_bytes(1, 1, 80), 4294967297ull, std::nullopt, header},
      {"no modules", pack_bytes(1, 0, 80), 1, std::nullopt, header},
      {"version 2", pack_bytes(1, 1, 80, 2), 1, std::nullopt, header},
      {"reserved set", pack_bytes(1, 1, 80, 1, 1), 1, std::nullopt, header},
      {"other magic", pack_bytes(1, 1, 80, 1, 0, std::string("O3PSAOTX", 8)), 1, std::nullopt, header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::write_file(dir / "p.d3er", c.bytes);
    const auto r = kelvo_native::d3er::pack_header(dir / "p.d3er", c.schema);
    if (c.modules) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.modules);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
    }
  }
  const auto missing = kelvo_native::d3er::pack_header(dir / "absent", 1);
  ASSERT_FALSE(missing.has_value());
  // The OS's own wording: "[Errno 2] ..." or "[WinError 2] ...", with the path.
  EXPECT_EQ(missing.error().message.rfind("[", 0), 0u) << missing.error().message;
  // The text "2] " is common to both wordings, since the error number is 2 on either system.
  EXPECT_NE(missing.error().message.find("2] "), std::string::npos) << missing.error().message;
  EXPECT_NE(missing.error().message.find("absent'"), std::string::npos) << missing.error().message;
}

// Works out the seed folder's name independently, by writing the identity text by hand. A change
// in key order, spacing or escaping would give another digest, and seeds already on disk would no
// longer be found.
TEST(ShaderSeed, BuildsIntoTheFolderOfItsKey) {
  SeedWorld w;
  w.section.insert_or_assign("note", JsonValue("caf\xc3\xa9"));
  kelvo_test::ProgressLog reports{"shaders"};
  const auto r = w.run(reports);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->has_value());

  // The key: the SHA-256 of the identity's one-line text, keys sorted, non-ASCII escaped.
  const std::string contract = "{\"compiler\": " + record_text(w.tool_record(w.compiler)) +
                               ", \"dependencies\": [" + record_text(w.dependency) +
                               "], \"descriptor_schema_version\": 7, \"format\": \"ostrelin_shader_preparation_v1\", "
                               "\"inventories\": [" + record_text(w.inventory) +
                               "], \"mode\": \"source_inventories\", \"note\": \"caf\\u00e9\"}";
  // The hashes stand in a fixed order, with the compiler first, then the inventories, then the
  // dependencies. This is not the alphabetical order of the contract's members, so the list cannot
  // be derived by walking the sorted contract.
  const std::string identity = "{\"artifact_hashes\": [\"" +
                               *w.tool_record(w.compiler).as_object()->find("sha256")->as_string() + "\", \"" +
                               kelvo_test::sha256_text("inventory") + "\", \"" + kelvo_test::sha256_text("dependency") + "\"], \"contract\": " + contract +
                               ", \"recipe\": \"dir3o\"}";
  const Path seed = w.data / "shader-seeds" / kelvo_test::sha256_text(identity);
  EXPECT_EQ(**r, seed / "portable.d3er");
  // The compiler wrote to another file name in a staging folder, as the arguments below show, so
  // this checks that its pack reached the final place unchanged.
  EXPECT_EQ(kelvo_test::read_file(seed / "portable.d3er"), pack_bytes(7, 2, 136));

  const JsonObject receipt = *kelvo_base::fsutil::load_json_object(seed / "preparation.json");
  // Five of the six members are checked below. The sixth is the identity, which the reuse test
  // edits to force a rebuild.
  EXPECT_EQ(receipt.size(), 6u);
  EXPECT_EQ(*receipt.find("format"), JsonValue("ostrelin_shader_preparation_v1"));
  EXPECT_EQ(*receipt.find("pack_sha256"), JsonValue(kelvo_test::sha256_text(pack_bytes(7, 2, 136))));
  EXPECT_EQ(*receipt.find("modules"), JsonValue(2));
  EXPECT_EQ(*receipt.find("device_pipeline_prewarm"), JsonValue("not_performed"));
  EXPECT_EQ(*receipt.find("game_coverage_proven"), JsonValue(false));
  EXPECT_EQ(reports.seen, (std::vector<std::string>{"Preparing portable shaders (no game recompilation)...",
                                                    "Prepared 2 portable shader modules."}));
  EXPECT_TRUE(kelvo_test::staging_folders(seed).empty());

  // The compiler was handed a pack and manifest in the staging folder and the inventory.
  const auto rec = w.compiler.record();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->args.size(), 7u);
  EXPECT_EQ(rec->args[1], "--pack");
  EXPECT_EQ(Path(os::path_from_utf8(rec->args[2])).filename(), "compiled.d3er");
  // Two levels up from the pack lies the seed folder, so the staging folder is its direct child
  // and sits beside the final files.
  EXPECT_EQ(Path(os::path_from_utf8(rec->args[2])).parent_path().parent_path(), seed);
  EXPECT_EQ(rec->args[3], "--manifest");
  EXPECT_EQ(Path(os::path_from_utf8(rec->args[4])).filename(), "compile.json");
  EXPECT_EQ(rec->args[5], "--inventory");
  EXPECT_EQ(os::path_from_utf8(rec->args[6]), w.package.root() / "shaders" / "inventory.json");
}

// Runs the same section twice to show reuse, then damages the seed or changes the section step by
// step. After each step one run has to rebuild and the next has to reuse.
TEST(ShaderSeed, ReusedUntilSomethingChanges) {
  SeedWorld w;
  kelvo_test::ProgressLog reports{"shaders"};
  const auto first = w.run(reports);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const Path pack = **first;
  const Path receipt = pack.parent_path() / "preparation.json";
  // Besides checking the first build, this clears the compiler's record. Without it the check
  // after the second run would still see the first.
  ASSERT_TRUE(w.compiled());

  const auto again = w.run(reports);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, pack);
  EXPECT_FALSE(w.compiled());
  EXPECT_EQ(reports.seen.back(), "Reusing prepared portable shaders...");

  struct Trigger {
    std::string name;
    // The changes return void because ASSERT_TRUE inside them returns from the enclosing function
    // without a value. They capture by reference and so act on the world as it is when they are
    // called.
    std::function<void()> change;
    bool new_folder;
  };
  // The order matters. Steps that damage files work on the first seed's folder, so they have to
  // come before the steps that change the key. After a new key the runs use another folder, and
  // damage to the old one would no longer cause a rebuild.
  const std::vector<Trigger> triggers = {
      {"receipt deleted", [&] { std::filesystem::remove(receipt); }, false},
      {"receipt's pack digest edited",
       [&] {
         JsonObject r = *kelvo_base::fsutil::load_json_object(receipt);
         r.insert_or_assign("pack_sha256", JsonValue(std::string(64, 'a')));
         ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(receipt, JsonValue(r)).has_value());
       },
       false},
      {"one byte of the pack changed",
       [&] {
         std::string bytes = kelvo_test::read_file(pack);
         // Flips one bit in the last byte, far behind the header. Size, schema and module count
         // stay valid, so comparing the pack's digest is what has to notice it.
         bytes.back() ^= 1;
         kelvo_test::write_file(pack, bytes);
       },
       false},
      {"pack deleted", [&] { std::filesystem::remove(pack); }, false},
      {"receipt's identity edited",
       [&] {
         JsonObject r = *kelvo_base::fsutil::load_json_object(receipt);
         // The pack and its digest still agree here, so this step shows that the receipt's
         // identity is compared as well, and not just taken from the folder's name.
         r.insert_or_assign("identity", JsonValue(JsonObject{}));
         ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(receipt, JsonValue(r)).has_value());
       },
       false},
      {"receipt not JSON", [&] { kelvo_test::write_file(receipt, "{"); }, false},
      {"a member nothing reads", [&] { w.section.insert_or_assign("comment", JsonValue("v2")); }, true},
      {"an inventory's content",
       [&] {
         // The file is rewritten and its new record put into the section together. With the old
         // record the file would fail its integrity check instead of leading to a new seed.
         w.section.insert_or_assign("inventories",
                                    JsonValue(JsonArray{w.package.put("shaders/inventory.json", "inventory v2")}));
       },
       true},
  };
  Path current = pack;
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    t.change();
    const auto r = w.run(reports);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(w.compiled());
    EXPECT_EQ(reports.seen.back(), "Prepared 2 portable shader modules.");
    // Compares with the folder of the step before, not with the first one, so each change of the
    // key has to lead to a path that differs from the latest.
    EXPECT_EQ(**r != current, t.new_folder);
    current = **r;
    EXPECT_EQ(kelvo_test::read_file(current), pack_bytes(7, 2, 136));
    // And the rebuilt seed is reused.
    ASSERT_TRUE(w.run(reports).has_value());
    EXPECT_FALSE(w.compiled());
  }
  // Old seed folders stay.
  EXPECT_TRUE(std::filesystem::exists(pack.parent_path()));
}

TEST(ShaderSeed, TransferableCachesAreImportedFirst) {
  SeedWorld w;
  const JsonValue cache_a = w.package.put("caches/a.bin", "cache a");
  const JsonValue cache_b = w.package.put("caches/b.bin", "cache b");
  w.section.insert_or_assign("mode", JsonValue("citra_transferable"));
  w.section.insert_or_assign("dialect", JsonValue("azahar-v1"));
  w.section.insert_or_assign("caches", JsonValue(JsonArray{cache_a, cache_b}));
  w.section.insert_or_assign("importer", w.tool_record(w.importer));
  // Without this the compiler would be handed the package's inventory too, and the check that it
  // gets the import's report alone would not hold.
  w.section.erase("inventories");
  kelvo_test::ProgressLog reports{"shaders"};
  const auto r = w.run(reports);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  const auto imported = w.importer.record();
  ASSERT_TRUE(imported);
  // Nine entries are the program, two for the dialect, two for the output and two for each of the
  // two caches. The cache paths therefore stand at 6 and 8.
  ASSERT_EQ(imported->args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(imported->args.begin() + 1, imported->args.begin() + 4),
            (std::vector<std::string>{"--dialect", "azahar-v1", "--output"}));
  EXPECT_EQ(os::path_from_utf8(imported->args[6]), w.package.root() / "caches" / "a.bin");
  EXPECT_EQ(os::path_from_utf8(imported->args[8]), w.package.root() / "caches" / "b.bin");
  // Without inventories, the compiler gets the import's report alone.
  const auto compiled = w.compiler.record();
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->args.size(), 7u);
  // The importer's output path has to be the very path handed to the compiler as its inventory,
  // which ties the two steps together.
  EXPECT_EQ(compiled->args[6], imported->args[4]);
  EXPECT_EQ(Path(os::path_from_utf8(compiled->args[6])).filename(), "transferable.json");

  // An import that does not say it completed, with anything but true.
  for (const std::string report : {"{\"transferable_import\": {\"complete_import\": 1}}",
                                   "{\"transferable_import\": {}}", "{\"complete_import\": true}"}) {
    SCOPED_TRACE(report);
    // With an unchanged key the seed built above would be reused, and the importer would not run
    // at all.
    w.section.insert_or_assign("comment", JsonValue(report));  // a fresh seed key each time
    // The three reports hold a 1 in place of true, no completion member, and the member at the top
    // level instead of inside transferable_import. The tool exits with 0 each time, so the
    // report's content has to cause the refusal.
    w.importer.scenario("write-json --output " + report + "\nexit 0\n");
    const auto failed = w.run(reports);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Transferable shader import was incomplete");
    EXPECT_EQ(failed.error().kind, ErrorKind::PreparationFailed);
  }
  for (const auto& folder : std::filesystem::directory_iterator(w.data / "shader-seeds")) {
    EXPECT_TRUE(kelvo_test::staging_folders(folder.path()).empty());
  }
}

TEST(ShaderSeed, ShippedPackIsCopied) {
  SeedWorld w;
  // One module in 24 + 56 = 80 bytes, with the schema that the section asks for. The compiler's
  // scenario would give two modules, so the count reported at the end tells the two packs apart.
  const JsonValue pack = w.package.put("shaders/title.d3er", pack_bytes(7, 1, 80));
  w.section = JsonObject{{"format", JsonValue("ostrelin_shader_preparation_v1")},
                         {"descriptor_schema_version", JsonValue(7)},
                         {"mode", JsonValue("portable_pack")},
                         {"pack", pack},
                         // Not read in this mode, and not checked.
                         {"compiler", JsonValue(1)}};
  kelvo_test::ProgressLog reports{"shaders"};
  const auto r = w.run(reports);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(kelvo_test::read_file(**r), pack_bytes(7, 1, 80));
  EXPECT_FALSE(w.compiled());
  EXPECT_EQ(reports.seen.back(), "Prepared 1 portable shader modules.");
}

TEST(ShaderSeed, ToolFailuresLeaveNoStagingFolder) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string error;
    ErrorKind kind;
  };
  // Standard output is quoted in the message when standard error is empty, with its last line
  // break kept; otherwise standard error is used and the output is dropped. The last two tools
  // exit with 0 but leave a bad pack, which is reported as an integrity error and not as a failed
  // preparation.
  const std::vector<Case> cases = {
      {"exit 3 with output only", "out first line\\nlast line\\n\nexit 3\n",
       "Shader preparation failed: first line\nlast line\n", ErrorKind::PreparationFailed},
      {"exit 1 with standard error", "out ignored\nerr broken\nexit 1\n", "Shader preparation failed: broken",
       ErrorKind::PreparationFailed},
      {"pack of 23 bytes", "pack --pack 7 1 23\nexit 0\n", "Invalid portable shader pack size",
       ErrorKind::ArtifactIntegrity},
      {"pack of another schema", "pack --pack 6 1 80\nexit 0\n", "Portable shader pack has incompatible header/schema",
       ErrorKind::ArtifactIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A world of its own for each case, so the folders listed below come from this failure alone.
    SeedWorld w;
    w.compiler.scenario(c.scenario);
    kelvo_test::ProgressLog reports{"shaders"};
    const auto r = w.run(reports);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, c.kind);
    for (const auto& folder : std::filesystem::directory_iterator(w.data / "shader-seeds")) {
      EXPECT_TRUE(kelvo_test::staging_folders(folder.path()).empty());
      // The seed folder itself may stay behind. Without a receipt a later run does not take it for
      // a finished seed.
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "preparation.json"));
    }
  }
  // Standard error's last 4000 characters.
  SeedWorld w;
  // Standard error gets 4100 characters. The message must hold the 4000 of the letter b and none
  // of the leading 100, which shows that the text is cut at the front.
  w.compiler.scenario("err " + std::string(100, 'a') + std::string(4000, 'b') + "\nexit 2\n");
  kelvo_test::ProgressLog reports{"shaders"};
  const auto r = w.run(reports);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Shader preparation failed: " + std::string(4000, 'b'));
}

TEST(ShaderSeed, SectionRefusals) {
  SeedWorld w;
  // Returns the good section with some members changed, leaving the world's own untouched. A null
  // value under a name that starts with a minus sign removes that member; other pairs set theirs.
  auto with = [&](std::initializer_list<std::pair<std::string, JsonValue>> changes) {
    JsonObject s = w.section;
    for (const auto& [k, v] : changes) {
      if (v.is_null() && k.front() == '-') {
        s.erase(k.substr(1));
      } else {
        s.insert_or_assign(k, v);
      }
    }
    return JsonValue(s);
  };
  const JsonValue none;
  // A well-formed record of a file that is not there. If a check reached it, the error would be
  // the missing artifact, so the dialect cases that carry it show which check comes first.
  const JsonValue bogus(JsonObject{{"path", JsonValue("tools/none")}, {"bytes", JsonValue(1)}, {"sha256", JsonValue("x")}});
  const std::string schema = "Shader preparation requires a descriptor schema";
  const std::string dialect = "Shader cache requires an explicit Citra/Azahar dialect";
  struct Case {
    std::string name;
    JsonValue section;
    std::string error;
  };
  // The schema has to be a positive integer: 1.0 and true are refused although they compare equal
  // to 1 in some languages. Modes and dialects are matched with regard to case. The "no importer"
  // case borrows the inventory's record as a cache, so its list is valid and the missing importer
  // is what gets reported.
  const std::vector<Case> cases = {
      {"not an object", JsonValue("x"), "Unsupported shader preparation contract"},
      {"other format", with({{"format", JsonValue("ostrelin_shader_preparation_v2")}}),
       "Unsupported shader preparation contract"},
      {"schema 1.0", with({{"descriptor_schema_version", JsonValue(1.0)}}), schema},
      {"schema 0", with({{"descriptor_schema_version", JsonValue(0)}}), schema},
      {"schema -1", with({{"descriptor_schema_version", JsonValue(-1)}}), schema},
      {"schema true", with({{"descriptor_schema_version", JsonValue(true)}}), schema},
      {"no schema", with({{"-descriptor_schema_version", none}}), schema},
      {"no mode", with({{"-mode", none}}), "Unsupported shader preparation mode"},
      {"mode not a text", with({{"mode", JsonValue(1)}}), "Unsupported shader preparation mode"},
      {"other mode", with({{"mode", JsonValue("Portable_pack")}}), "Unsupported shader preparation mode"},
      // The dialect is refused before any artifact is checked.
      {"dialect with another version",
       with({{"mode", JsonValue("citra_transferable")}, {"dialect", JsonValue("azahar-v2")}, {"compiler", bogus}}),
       dialect},
      {"dialect in capitals",
       with({{"mode", JsonValue("citra_transferable")}, {"dialect", JsonValue("Azahar-v1")}, {"compiler", bogus}}),
       dialect},
      {"no caches",
       with({{"mode", JsonValue("citra_transferable")}, {"dialect", JsonValue("citra-legacy-v1")},
             {"caches", JsonValue(JsonArray{})}}),
       "Shader preparation has no transferable inputs"},
      {"caches not a list",
       with({{"mode", JsonValue("citra_transferable")}, {"dialect", JsonValue("citra-legacy-v1")},
             {"caches", JsonValue("a")}}),
       "Malformed catalog data: caches is not a list"},
      {"no importer",
       with({{"mode", JsonValue("citra_transferable")}, {"dialect", JsonValue("citra-legacy-v1")},
             {"caches", JsonValue(JsonArray{w.inventory})}}),
       "Malformed catalog data: missing \"importer\""},
      {"no inventories", with({{"-inventories", none}}), "Shader preparation has no source inventories"},
      {"empty inventories", with({{"inventories", JsonValue(JsonArray{})}}),
       "Shader preparation has no source inventories"},
      {"inventories not a list", with({{"inventories", JsonValue(JsonObject{})}}),
       "Malformed catalog data: inventories is not a list"},
      {"no compiler", with({{"-compiler", none}}), "Malformed catalog data: missing \"compiler\""},
      {"compiler not there", with({{"compiler", bogus}}), "Precompiled artifact is missing: tools/none"},
      {"no pack", with({{"mode", JsonValue("portable_pack")}}), "Malformed catalog data: missing \"pack\""},
  };
  kelvo_test::ProgressLog reports{"shaders"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonObject entry{{"recipe", JsonValue("dir3o")}, {"shader_preparation", c.section}};
    const auto r = sh::prepare_shader_seed(w.services, w.package.root(), w.data, entry, reports.fn());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
  }
  // None of the refusals may report progress or create the data folder, so a section is judged
  // before any visible work starts.
  EXPECT_TRUE(reports.seen.empty());
  EXPECT_FALSE(std::filesystem::exists(w.data));

  // The entry's recipe is part of the key.
  const auto no_recipe = sh::prepare_shader_seed(
      w.services, w.package.root(), w.data, JsonObject{{"shader_preparation", JsonValue(w.section)}}, reports.fn());
  ASSERT_FALSE(no_recipe.has_value());
  EXPECT_EQ(no_recipe.error().message, "Malformed catalog data: missing \"recipe\"");

  // Absent or null: nothing at all.
  for (const JsonObject& entry : {JsonObject{}, JsonObject{{"shader_preparation", JsonValue()}}}) {
    const auto r = sh::prepare_shader_seed(w.services, w.package.root(), w.data, entry, reports.fn());
    ASSERT_TRUE(r.has_value());
    // The call succeeds with an empty optional, which a caller has to tell apart both from an
    // error and from a path to a pack.
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(w.data));

  // Members of other modes are not read: a malformed importer in source_inventories passes.
  const JsonObject tolerant{{"recipe", JsonValue("dir3o")},
                            {"shader_preparation", with({{"dialect", JsonValue(3)}, {"caches", JsonValue(1)},
                                                         {"importer", JsonValue("no")}})}};
  // This run succeeds and creates the data folder, so it has to stay behind the checks that the
  // folder does not exist.
  const auto r = sh::prepare_shader_seed(w.services, w.package.root(), w.data, tolerant, reports.fn());
  EXPECT_TRUE(r.has_value()) << r.error().message;
}
