// The renderer pass shaders: which section is taken, the compiler's result checked member by
// member, and the record kept after every run, with a scripted compiler and the fake one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/shader.hpp"
#include "native_package.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace sh = kelvo_native::shader;
namespace sv = kelvo_native::services;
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

// A compiler that writes the given text as its result, with "@cache" replaced by the requested
// folder as a JSON string, and exits with the given code.
class ScriptedCompiler final : public sv::NativeServices {
 public:
  using Output = sv::NativeOutput;
  // An empty text means that no file is written at all, which is how a test plays a compiler that
  // exits without leaving a result.
  std::string result;
  // The exit code is set apart from the result text, so a test can pair a good result file with a
  // failing code and see which of the two decides.
  std::int64_t code = 0;
  std::string stderr_text;
  // The interface method is const, so the log has to be mutable. It keeps growing over the
  // compiler's life: a test that reuses one compiler clears it before a run whose calls it counts.
  mutable std::vector<sv::RendererPassRequest> requests;

  // Plays one compiler run: log the request, fill in the folder, write the result where the
  // request's manifest points, and hand back the exit code. A non-zero code still comes back as a
  // value and not as an error, so the caller has to look at returncode itself.
  kelvo_base::Result<Output> prepare_renderer_passes(const sv::RendererPassRequest& request) const override {
    requests.push_back(request);
    std::string text = result;
    std::string quoted = "\"";
    for (char c : os::path_to_utf8(request.cache_directory)) {
      // Backslashes and quotes are escaped because the folder lands inside JSON text. A folder
      // C:\a has to appear as "C:\\a", or the result would fail to parse on Windows for a reason
      // the test did not intend.
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted += "\"";
    // The search starts again from the front after each replacement, and it ends because the
    // folder put in does not itself hold the token. The 6 is the length of "@cache".
    for (auto at = text.find("@cache"); at != std::string::npos; at = text.find("@cache")) {
      text.replace(at, 6, quoted);
    }
    if (!text.empty()) kelvo_test::write_file(request.manifest, text);
    Output out;
    out.returncode = code;
    out.stderr_text = stderr_text;
    return out;
  }
  kelvo_base::Result<Output> product_info(const Path&, const std::optional<Path>&) const override { return no(); }
  kelvo_base::Result<Output> game_language_info(const Path&, const sv::LanguageQuery&) const override { return no(); }
  kelvo_base::Result<Output> prebuild_interior_sun(const sv::InteriorSunRequest&,
                                                   const kelvo_base::CancelToken&) const override {
    return no();
  }
  kelvo_base::Result<Output> import_transferable_shaders(const sv::TransferableImport&) const override { return no(); }
  kelvo_base::Result<Output> compile_portable_shaders(const sv::PortableCompile&) const override { return no(); }
  kelvo_base::Result<std::int64_t> prepare_device_pipelines(const sv::DeviceJob&, const kelvo_base::CancelToken&,
                                                            const sv::ProgressFn&) const override {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("not scripted"));
  }

 private:
  // Shared answer of the queries that the renderer pass tests do not expect. A call that strays
  // into one of them gets an error instead of an empty output that could pass for success.
  static kelvo_base::Result<Output> no() { return kelvo_base::fail(kelvo_base::KelvoError::internal("not scripted")); }
};

// Members are initialised in the order they stand here, and that order matters: the folder comes
// before the package built in it, and the two artifact records come before the section that copies
// them. The folder is declared first, so it is also destroyed last.
struct PassWorld {
  TempDir dir;
  NativePackage package{dir / "pkg"};
  Path data = dir / "data";
  Path cache = dir / "data" / "cache" / "renderer";
  // The text given here is the file's content. The tests hash the same text to get the digest they
  // expect in the record and in the request, so a change here has to be made there too.
  JsonValue compiler = package.put("tools/passes", "renderer pass compiler");
  JsonValue dependency = package.put("tools/passes.dat", "compiler data");
  JsonObject section{{"format", JsonValue("ostrelin_renderer_shader_compiler_v1")},
                     {"compiler", compiler},
                     {"dependencies", JsonValue(JsonArray{dependency})}};
  Path folder() const { return data / "shader-seeds" / "renderer-preparation"; }
  // The section is copied at the time of the call, so a test can alter it first and the next run
  // sees the change.
  JsonObject entry() const { return JsonObject{{"renderer_shader_preparation", JsonValue(section)}}; }
  // The entry is a parameter, and not taken from entry(), so that tests can pass entries with
  // missing, null or foreign sections against the same package and folders.
  kelvo_base::Result<std::optional<JsonObject>> run(const sv::NativeServices& services, kelvo_test::ProgressLog& reports,
                                                    const JsonObject& e) const {
    return sh::prepare_renderer_shader_cache(services, package.root(), data, e, cache, reports.fn());
  }
};

// A good result with one member replaced, added ("name": value) or removed ("-name").
std::string result_with(const std::string& change) {
  // The counts agree with one another: 1 hit and 2 compiled make 3 modules, and the 2 writes match
  // the 2 compiled. Changing one number therefore breaks a relation, which several cases of the
  // table rely on.
  std::vector<std::pair<std::string, std::string>> members = {
      {"format", "\"ostrelin_renderer_shader_preparation_v1\""},
      {"modules", "3"},
      {"hits", "1"},
      {"compiled", "2"},
      {"writes", "2"},
      {"compile_failed", "0"},
      {"write_failed", "0"},
      {"game_booted", "false"},
      {"cache_directory", "@cache"},
  };
  if (!change.empty() && change[0] == '-') {
    std::erase_if(members, [&](const auto& m) { return m.first == change.substr(1); });
  } else if (!change.empty()) {
    // For the change "hits": 2 the separator is found at index 6. The name is the 4 characters
    // after the opening quote, since 6 - 2 = 4, and the value starts at index 8. The space after
    // the colon is part of the separator and must be there.
    const auto colon = change.find(": ");
    const std::string key = change.substr(1, colon - 2);
    const std::string value = change.substr(colon + 2);
    bool replaced = false;
    for (auto& m : members) {
      if (m.first == key) {
        m.second = value;
        replaced = true;
      }
    }
    // A name outside the good result is appended. The "good" case uses this for a member of its
    // own, which shows that unknown members do not spoil a result.
    if (!replaced) members.emplace_back(key, value);
  }
  std::string out = "{";
  // The text holds just the opening brace before the first member, so a size above 1 tells that a
  // comma is due. Values go in unquoted, which lets a case write a number, a boolean or a list,
  // and makes texts bring their own quotes.
  for (const auto& [k, v] : members) out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
  return out + "}";
}

}  // namespace

// Runs the table in one world, so the cases share a data folder and each run has to replace the
// latest.json of the one before. A refused result is not an error of the call: it returns a record
// whose outcome is "failed".
TEST(RendererPasses, CompilerResultTable) {
  PassWorld w;
  const std::string not_persisted = "Renderer shader preparation did not persist the requested cache";
  struct Case {
    std::string name;
    std::string result;
    std::string error{};  // empty: complete
  };
  // A path as the body of a JSON string: a Windows path's backslashes escaped.
  auto json_body = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  std::string upper_cache;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and bytes of a non-ASCII path can be negative as plain char.
  for (char c : os::path_to_utf8(w.cache)) upper_cache.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const std::string upper_quoted = json_body(upper_cache);
  // Near misses around the accepted result. 256 modules pass and 257 do not, though 200 + 57 adds
  // up, so the limit alone refuses it. Failure counts may be 0, 0.0 or false, but not 1, true or
  // absent. The module count is stricter and rejects 3.0, and game_booted has to be false itself,
  // not 0. With 2 hits the sum is 2 + 2 = 4 against 3 modules.
  const std::vector<Case> cases = {
      {"good", result_with("\"own\": [1, 2]")},
      {"256 modules", "{\"format\": \"ostrelin_renderer_shader_preparation_v1\", \"modules\": 256, \"hits\": 200, "
                      "\"compiled\": 56, \"writes\": 56, \"compile_failed\": false, \"write_failed\": 0.0, "
                      "\"game_booted\": false, \"cache_directory\": @cache}"},
      // The same folder on Windows, which compares names without regard to case; another one
      // elsewhere.
      {"cache folder in other letters", result_with("\"cache_directory\": \"" + upper_quoted + "\""),
       os::host_family() == os::HostFamily::Windows ? std::string() : not_persisted},
      {"compile_failed false", result_with("\"compile_failed\": false")},
      {"no modules", result_with("\"modules\": 0"), not_persisted},
      {"257 modules", "{\"format\": \"ostrelin_renderer_shader_preparation_v1\", \"modules\": 257, \"hits\": 200, "
                      "\"compiled\": 57, \"writes\": 57, \"compile_failed\": 0, \"write_failed\": 0, "
                      "\"game_booted\": false, \"cache_directory\": @cache}",
       not_persisted},
      {"modules 3.0", result_with("\"modules\": 3.0"), not_persisted},
      {"hits negative", result_with("\"hits\": -1"), not_persisted},
      {"compiled missing", result_with("-compiled"), not_persisted},
      {"counts do not add up", result_with("\"hits\": 2"), not_persisted},
      {"another folder", result_with("\"cache_directory\": \"" + json_body(os::path_to_utf8(w.dir.path())) + "\""),
       not_persisted},
      {"folder not a text", result_with("\"cache_directory\": 1"), not_persisted},
      {"other format", result_with("\"format\": \"ostrelin_renderer_shader_preparation_v2\""), not_persisted},
      {"game booted 0", result_with("\"game_booted\": 0"), not_persisted},
      {"game booted missing", result_with("-game_booted"), not_persisted},
      {"compile_failed 1", result_with("\"compile_failed\": 1"), not_persisted},
      {"compile_failed missing", result_with("-compile_failed"), not_persisted},
      {"write_failed true", result_with("\"write_failed\": true"), not_persisted},
      {"writes short of compiled", result_with("\"writes\": 1"), not_persisted},
      {"writes missing", result_with("-writes"), not_persisted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new compiler for each case keeps its request log at one entry, which the count at the end
    // of the loop checks.
    ScriptedCompiler compiler;
    compiler.result = c.result;
    kelvo_test::ProgressLog reports{"shaders"};
    const auto r = w.run(compiler, reports, w.entry());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    const JsonObject& record = **r;
    const std::string outcome = c.error.empty() ? "complete" : "failed";
    EXPECT_EQ(*record.find("renderer_shader_preparation"), JsonValue(outcome));
    EXPECT_EQ(*record.find("format"), JsonValue("ostrelin_renderer_shader_preparation_v1"));
    // Both digests are expected whatever the outcome, so a failed record still tells which
    // compiler and dependencies were used.
    EXPECT_EQ(*record.find("compiler_sha256"), JsonValue(kelvo_test::sha256_text("renderer pass compiler")));
    EXPECT_EQ(*record.find("dependency_sha256"), JsonValue(JsonArray{JsonValue(kelvo_test::sha256_text("compiler data"))}));
    if (c.error.empty()) {
      EXPECT_FALSE(record.contains("error"));
      EXPECT_TRUE(record.contains("modules"));
    } else {
      EXPECT_EQ(*record.find("error"), JsonValue(c.error));
      // The five are the outcome, the format, the two digests and the error. The size check proves
      // that nothing from the refused result, such as its counts, slipped into the record.
      EXPECT_EQ(record.size(), 5u);
    }
    // The returned record is compared with the one read back from disk, so the caller and a later
    // reader of latest.json see the same outcome.
    EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(*kelvo_base::fsutil::load_json_object(w.folder() / "latest.json"), record));
    EXPECT_EQ(reports.seen, (std::vector<std::string>{"Preparing renderer pass shaders (no game boot)...",
                                                      "Renderer shader preparation: " + outcome}));
    EXPECT_TRUE(kelvo_test::staging_folders(w.folder()).empty());
    ASSERT_EQ(compiler.requests.size(), 1u);
    EXPECT_EQ(compiler.requests[0].cache_directory, w.cache);
    EXPECT_EQ(compiler.requests[0].manifest.filename(), "result.json");
    EXPECT_EQ(compiler.requests[0].program_sha256, kelvo_test::sha256_text("renderer pass compiler"));
  }
}

// Covers runs that break down before the result's members can be judged. They too come back as a
// value with a "failed" record, so the caller does not get an error from a broken compiler.
TEST(RendererPasses, FailedRunsAreRecorded) {
  PassWorld w;
  struct Case {
    std::string name;
    std::string result;
    std::int64_t code;
    std::string stderr_text;
    std::string error_prefix;
  };
  // The first case leaves a good result file but exits with 1, so the exit code has to win. The
  // cut-off JSON is 12 characters long, which puts the missing value at offset 12, or column 13
  // counted from 1. The last case has an empty prefix and so leaves the wording open.
  const std::vector<Case> cases = {
      {"exit 1", result_with(""), 1, "compiler broke", "Shader preparation failed: compiler broke"},
      {"no result file", "", 0, "", "[Errno 2] No such file or directory: "},
      {"result not JSON", "{\"modules\": ", 0, "", "Expecting value: line 1 column 13 (char 12)"},
      {"result not an object", "[1]", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCompiler compiler;
    compiler.result = c.result;
    compiler.code = c.code;
    compiler.stderr_text = c.stderr_text;
    kelvo_test::ProgressLog reports{"shaders"};
    const auto r = w.run(compiler, reports, w.entry());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const JsonObject& record = **r;
    EXPECT_EQ(*record.find("renderer_shader_preparation"), JsonValue("failed"));
    const std::string* error = record.find("error")->as_string();
    ASSERT_NE(error, nullptr);
    // The prefix check passes for any text when the prefix is empty, so this line is what makes
    // the last case demand a message.
    EXPECT_FALSE(error->empty());
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a starts-with test. The missing file's message goes on after the prefix, and that tail is
    // not compared.
    EXPECT_EQ(error->rfind(c.error_prefix, 0), 0u) << *error;
    EXPECT_EQ(reports.seen.back(), "Renderer shader preparation: failed");
    EXPECT_TRUE(kelvo_test::staging_folders(w.folder()).empty());
  }
}

TEST(RendererPasses, WhichSectionIsTaken) {
  PassWorld w;
  ScriptedCompiler compiler;
  compiler.result = result_with("");
  kelvo_test::ProgressLog reports{"shaders"};
  // The seed's own section format with the compiler of the renderer section. It has no
  // dependencies, so the case that runs with it also shows that they may be left out.
  const JsonObject shader_section{{"format", JsonValue("ostrelin_shader_preparation_v1")}, {"compiler", w.compiler}};
  struct Case {
    std::string name;
    JsonObject entry;
    bool runs;
  };
  // A renderer section that is present but null stops the search: the full seed section beside it
  // is not used instead. The seed section's compiler runs when the renderer member is absent, as
  // the last case shows. A section without a compiler means nothing to do, which is an empty
  // optional and not an error.
  const std::vector<Case> nothing = {
      {"neither section", JsonObject{}, false},
      {"renderer section null beside a full seed section",
       JsonObject{{"renderer_shader_preparation", JsonValue()}, {"shader_preparation", JsonValue(shader_section)}},
       false},
      {"seed section without a compiler",
       JsonObject{{"shader_preparation",
                   JsonValue(JsonObject{{"format", JsonValue("ostrelin_shader_preparation_v1")},
                                        {"mode", JsonValue("portable_pack")}})}},
       false},
      {"renderer section without a compiler",
       JsonObject{{"renderer_shader_preparation",
                   JsonValue(JsonObject{{"format", JsonValue("ostrelin_renderer_shader_compiler_v1")}})}},
       false},
      {"seed section with a compiler", JsonObject{{"shader_preparation", JsonValue(shader_section)}}, true},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    compiler.requests.clear();
    const auto r = w.run(compiler, reports, c.entry);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->has_value(), c.runs);
    EXPECT_EQ(compiler.requests.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      // The outcome is stored under the renderer's name even when the compiler came from the seed
      // section.
      EXPECT_EQ(*(*r)->find("renderer_shader_preparation"), JsonValue("complete"));
    }
  }

  JsonValue other_digest = w.compiler;
  // The change is made on a copy, so the good record stays usable. The digest has the right length
  // but belongs to other content, so it is the comparison with the file that has to refuse it.
  other_digest.as_object()->insert_or_assign("sha256", JsonValue(std::string(64, 'f')));
  struct Refusal {
    std::string name;
    JsonObject entry;
    std::string error;
  };
  // Unlike a failing compiler, a malformed section or a wrong digest is an error of the call
  // itself, and no record is made of it.
  const std::vector<Refusal> refusals = {
      {"renderer section not an object", JsonObject{{"renderer_shader_preparation", JsonValue(1)}},
       "Unsupported shader preparation contract"},
      {"renderer section with the seed's format",
       JsonObject{{"renderer_shader_preparation", JsonValue(shader_section)}}, "Unsupported shader preparation contract"},
      {"seed section with the renderer's format",
       JsonObject{{"shader_preparation", JsonValue(JsonObject{{"format", JsonValue("ostrelin_renderer_shader_compiler_v1")},
                                                              {"compiler", w.compiler}})}},
       "Unsupported shader preparation contract"},
      {"dependencies not a list",
       JsonObject{{"renderer_shader_preparation",
                   JsonValue(JsonObject{{"format", JsonValue("ostrelin_renderer_shader_compiler_v1")},
                                        {"compiler", w.compiler},
                                        {"dependencies", JsonValue("x")}})}},
       "Malformed catalog data: dependencies is not a list"},
      {"compiler of another digest",
       JsonObject{{"renderer_shader_preparation",
                   JsonValue(JsonObject{{"format", JsonValue("ostrelin_renderer_shader_compiler_v1")},
                                        {"compiler", other_digest}})}},
       "Precompiled artifact failed integrity validation: tools/passes"},
  };
  // The runs above have already written to the world's data folder. An untouched one is needed to
  // show at the end that a refusal comes before the first folder is created.
  const TempDir fresh;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    compiler.requests.clear();
    const auto r = sh::prepare_renderer_shader_cache(compiler, w.package.root(), fresh / "data", c.entry, w.cache,
                                                     reports.fn());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_TRUE(compiler.requests.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(fresh / "data"));
}

// Goes through DesktopServices and a real process, so it checks what the scripted compiler cannot:
// the argument list as the program receives it and the working directory.
TEST(RendererPasses, TheFakeCompilerRunsWithItsArguments) {
  PassWorld w;
  FakeProgram fake(w.package.root() / "tools", "fake-passes");
  // The fake has to lie inside the package, because the section names its compiler by a path
  // relative to the package root, and the record must match the file that is really there.
  w.section.insert_or_assign("compiler", w.package.record(kelvo_test::relative_text(fake.path(), w.package.root())));
  fake.scenario("write-json --manifest {\"format\": \"ostrelin_renderer_shader_preparation_v1\", \"modules\": 2, "
                "\"hits\": 0, \"compiled\": 2, \"writes\": 2, \"compile_failed\": 0, \"write_failed\": 0, "
                "\"game_booted\": false, \"cache_directory\": \"@{--prepare-renderer-cache}\"}\nexit 0\n");
  kelvo_test::ProgressLog reports{"shaders"};
  const kelvo_native::desktop::DesktopServices services;
  const auto r = w.run(services, reports, w.entry());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*(*r)->find("renderer_shader_preparation"), JsonValue("complete"));
  const auto rec = fake.record();
  ASSERT_TRUE(rec);
  // Five entries are the program, two options and their two values, so the checks start at index
  // 1.
  ASSERT_EQ(rec->args.size(), 5u);
  EXPECT_EQ(rec->args[1], "--prepare-renderer-cache");
  EXPECT_EQ(os::path_from_utf8(rec->args[2]), w.cache);
  EXPECT_EQ(rec->args[3], "--manifest");
  EXPECT_EQ(os::path_from_utf8(rec->cwd), w.package.root());
  EXPECT_TRUE(kelvo_test::staging_folders(w.folder()).empty());

  // A compiler that reports another folder than the one it was given.
  fake.scenario("write-json --manifest {\"format\": \"ostrelin_renderer_shader_preparation_v1\", \"modules\": 2, "
                "\"hits\": 0, \"compiled\": 2, \"writes\": 2, \"compile_failed\": 0, \"write_failed\": 0, "
                "\"game_booted\": false, \"cache_directory\": \"@{--manifest}\"}\nexit 0\n");
  // The counts are still good here (0 + 2 = 2), and the manifest's path reported as the cache
  // folder is the sole thing wrong. The call succeeds and the refusal stands in the record's
  // error.
  const auto other = w.run(services, reports, w.entry());
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(*(*other)->find("error"), JsonValue("Renderer shader preparation did not persist the requested cache"));
}
