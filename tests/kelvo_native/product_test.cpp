// Runtime product information: finding and checking the document, the preflight error file
// byte for byte, and the runtime's settings file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/product.hpp"
#include "kelvo_native/pyplatform.hpp"
#include "scripted_services.hpp"
#include "support/fake_program.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace os = kelvo_base::os;
namespace pr = kelvo_native::product;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_test::ScriptedServices;
using kelvo_test::TempDir;
using Path = std::filesystem::path;

namespace {

// The accepted document. with() changes one member of it at a time, so an error can be traced to
// that change. The checks read Graphics.Preset and FrameRate.Mode from default_config; Audio and
// build are extra members that have to survive, the one into the settings file and the other into
// the query result.
const std::string kValid =
    R"({"format": "ostrelin_product_info_v1", "runtime": "dir3o_native_game", "whole_aot_plugin_abi": 2, )"
    R"("capabilities": {"nri": true, "f1": true, "topscreen": true}, "titles": ["dir3o", "mm3d"], )"
    R"("default_config": {"Graphics": {"Preset": "Enhanced", "FrameRate": {"Mode": "Interpolatedx2"}}, )"
    R"("Audio": {"Volume": 0.8}}, "build": "1.2.3"})";

// The text must be a JSON object, as its value is dereferenced. EXPECT is used because ASSERT
// cannot stand in a function that returns a value. The object is returned as a copy and so
// outlives the parse result.
JsonObject object(const std::string& text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed->value.as_object();
}

// The valid document with one member replaced (or removed, with "").
std::string with(const std::string& key, const std::string& value_json) {
  JsonObject o = object(kValid);
  // An empty value_json means removal; an empty JSON string would have to be passed as two quotes.
  if (value_json.empty()) {
    o.erase(key);
  } else {
    auto parsed = kelvo_base::legacy_json::parse(value_json);
    EXPECT_TRUE(parsed.has_value()) << value_json;
    o.insert_or_assign(key, parsed->value);
  }
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(o), {false, false, kelvo_base::legacy_json::DumpLayout::Spaced});
}

// Reads the digest without checking for failure, so the file must exist and be readable.
std::string sha_of(const Path& p) {
  return kelvo_base::hashing::hex(kelvo_base::hashing::sha256_file(p, kelvo_base::CancelToken())->digest);
}

// The members are initialised in the order they stand in, so tmp has to come first: both paths are
// built from it. The folders data and logs are not created here, so a test that finds the error
// file also shows that the query made them.
struct Runtime {
  TempDir tmp;
  Path runtime = tmp / "Ostrelin.exe";
  Path error_file = tmp / "data" / "logs" / "preflight-error.json";
  Runtime() { kelvo_test::write_file(runtime, "not really a program"); }
};

}  // namespace

// The checks stop at the first failure: a default_config with an empty list as Graphics has no
// preset and no frame rate either, but gets the message about missing graphics defaults.
TEST(ProductInfo, DocumentChecksInOrder) {
  struct Case {
    std::string document;
    std::optional<std::string> error;
  };
  const std::string graphics_only = R"({"Graphics": {"Preset": "Enhanced"}})";
  // The types are strict where JSON could be read loosely. The ABI may be 2 or 2.0, but not the
  // string "2" or true; a capability must be true itself, not 1; Enhanced is compared with its
  // capital letter. Titles may be absent, but when present they must be a list that contains
  // dir3o.
  const std::vector<Case> cases = {
      {kValid, std::nullopt},
      {with("whole_aot_plugin_abi", "2.0"), std::nullopt},
      {with("titles", ""), std::nullopt},
      {with("format", "\"ostrelin_product_info_v2\""), "This is not the playable Ostrelin ABI-v2 runtime"},
      {with("runtime", ""), "This is not the playable Ostrelin ABI-v2 runtime"},
      {with("whole_aot_plugin_abi", "\"2\""), "This is not the playable Ostrelin ABI-v2 runtime"},
      {with("whole_aot_plugin_abi", "true"), "This is not the playable Ostrelin ABI-v2 runtime"},
      {with("whole_aot_plugin_abi", ""), "This is not the playable Ostrelin ABI-v2 runtime"},
      {with("capabilities", ""), "Ostrelin is missing NRI, F1 or TopScreen support"},
      {with("capabilities", R"({"nri": 1, "f1": true, "topscreen": true})"),
       "Ostrelin is missing NRI, F1 or TopScreen support"},
      {with("capabilities", R"({"nri": true, "f1": true})"), "Ostrelin is missing NRI, F1 or TopScreen support"},
      {with("capabilities", "[true]"), "Ostrelin is missing NRI, F1 or TopScreen support"},
      {with("titles", "\"dir3o\""), "Runtime product information lists its titles incorrectly"},
      {with("titles", R"(["mm3d"])"),
       "This Ostrelin runtime does not contain The Legend of Zelda: Ocarina of Time 3D (dir3o); Ostrelin Kelvo needs "
       "a runtime built with that title."},
      {with("default_config", ""), "Runtime did not publish its graphics defaults"},
      {with("default_config", R"({"Graphics": []})"), "Runtime did not publish its graphics defaults"},
      {with("default_config", R"({"Graphics": {"FrameRate": {"Mode": "Interpolatedx2"}}})"),
       "Runtime defaults do not select the Enhanced preset"},
      {with("default_config", R"({"Graphics": {"Preset": "enhanced", "FrameRate": {"Mode": "Interpolatedx2"}}})"),
       "Runtime defaults do not select the Enhanced preset"},
      {with("default_config", graphics_only), "Runtime defaults do not enable visual interpolation x2"},
      {with("default_config", R"({"Graphics": {"Preset": "Enhanced", "FrameRate": "Interpolatedx2"}})"),
       "Runtime defaults do not enable visual interpolation x2"},
      {with("default_config", R"({"Graphics": {"Preset": "Enhanced", "FrameRate": {"Mode": "Off"}}})"),
       "Runtime defaults do not enable visual interpolation x2"},
  };
  for (const auto& c : cases) {
    const auto r = pr::validate_product_info_for(object(c.document));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.document << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.document;
    EXPECT_EQ(r.error().message, *c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::NativePreflight);
    EXPECT_FALSE(r.error().operation || r.error().reason || r.error().os_code || r.error().stage);
  }
}

// The text from the first line that begins with a brace to the end is returned, with later line
// breaks kept. What counts as a line break agrees with Python's splitlines, so a vertical tab,
// U+0085 and U+2028 do too. Without such a line the whole text comes back, and the JSON parser
// then reports what is wrong with it.
TEST(ProductInfo, DocumentIsFoundAfterLogLines) {
  EXPECT_EQ(pr::document_text("{\"a\": 1}"), "{\"a\": 1}");
  EXPECT_EQ(pr::document_text("log\n{\"a\":\n 1}\n"), "{\"a\":\n 1}\n");
  EXPECT_EQ(pr::document_text("log\r\n{}"), "{}");
  EXPECT_EQ(pr::document_text("a\x0b{}"), "{}");
  EXPECT_EQ(pr::document_text("a\xE2\x80\xA8{}"), "{}");
  EXPECT_EQ(pr::document_text("a\xC2\x85{}"), "{}");
  // A brace that does not start a line, or one after a blank, does not count.
  EXPECT_EQ(pr::document_text("log {}\n {}"), "log {}\n {}");
  EXPECT_EQ(pr::document_text(""), "");
}

// ScriptedServices hands back the stored answer and records the runtime and plugin paths of each
// call, so the test can see what would have been run.
TEST(ProductQuery, AcceptedAnswers) {
  Runtime rt;
  ScriptedServices services;
  services.answer = ScriptedServices::output("starting Ostrelin\n" + kValid + "\n");
  const auto q = pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file);
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->runtime_sha256, sha_of(rt.runtime));
  EXPECT_EQ(kelvo_base::pyvalue::get(q->product, "build"), kelvo_base::JsonValue("1.2.3"));
  EXPECT_EQ(q->product.begin()->first, "format");  // member order kept
  ASSERT_EQ(services.product_calls.size(), 1u);
  EXPECT_TRUE(services.product_calls[0].first.is_absolute());
  EXPECT_FALSE(services.product_calls[0].second.has_value());
  EXPECT_FALSE(std::filesystem::exists(rt.error_file));

  // The digest of the file that answered wins over the file as it is now.
  auto measured = ScriptedServices::output(kValid);
  // A digest that the file on disk cannot be expected to have, so the result shows which of the
  // two was used.
  measured.program_sha256 = std::string(64, 'c');
  services.answer = measured;
  EXPECT_EQ(pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file)->runtime_sha256,
            std::string(64, 'c'));

  // With a plugin, the runtime must say it loaded it.
  kelvo_test::write_file(rt.tmp / "title.dll", "plugin");
  services.answer = ScriptedServices::output(with("private_title_loaded", "true"));
  const auto plugged = pr::query_product_at(services, rt.runtime, rt.tmp / "title.dll", rt.error_file);
  ASSERT_TRUE(plugged.has_value()) << plugged.error().message;
  EXPECT_TRUE(services.product_calls.back().second->is_absolute());
}

TEST(ProductQuery, RefusedAnswersWithoutAnErrorFile) {
  Runtime rt;
  kelvo_test::write_file(rt.tmp / "title.dll", "plugin");
  struct Case {
    std::string out;
    bool plugin;
    std::string message;
  };
  // Here the JSON can be read but its content is refused, which leaves no diagnostic file; that
  // file is for runs that failed or printed no readable document. [1, 2] has no line that begins
  // with a brace, so the whole text is parsed and turns out to be a list. The plugin rows need
  // private_title_loaded to be true itself: absent or 1 is refused.
  const std::vector<Case> cases = {
      {"[1, 2]", false, "Runtime product information is not an object"},
      {with("capabilities", ""), false, "Ostrelin is missing NRI, F1 or TopScreen support"},
      {kValid, true, "The selected private title failed its native ABI preflight"},
      {with("private_title_loaded", "1"), true, "The selected private title failed its native ABI preflight"},
  };
  for (const auto& c : cases) {
    ScriptedServices services;
    services.answer = ScriptedServices::output(c.out);
    const auto q = pr::query_product_at(services, rt.runtime, c.plugin ? std::optional<Path>(rt.tmp / "title.dll")
                                                                       : std::nullopt,
                                        rt.error_file);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message, c.message);
    EXPECT_EQ(q.error().kind, ErrorKind::NativePreflight);
    EXPECT_EQ(q.error().operation, ErrorOperation::RuntimeQuery);
    EXPECT_FALSE(q.error().reason.has_value());
    EXPECT_FALSE(std::filesystem::exists(rt.error_file));
  }
}

TEST(ProductQuery, FailedRunsWriteThePreflightErrorFile) {
  const std::string advice =
      ". This failed before ROM processing. Use a freshly extracted complete release, without mixing DLLs from "
      "other builds. If it persists, report your Windows version and this code";
  // status is the exit code as eight hexadecimal digits and goes into the file; description goes
  // into both the file and the message; tail is the output quoted in the message.
  struct Case {
    std::string out, err;
    std::int64_t code;
    std::string status, description, tail;
    std::optional<ErrorReason> reason;
  };
  const std::vector<Case> cases = {
      {"boot\n", "fatal: no DLL\n", 3221225781LL, "0xC0000135", "0xC0000135: a required DLL is missing" + advice,
       "fatal: no DLL\n", ErrorReason::MissingLoaderDependency},
      {"", "", 3221225501LL, "0xC000001D", "0xC000001D: the CPU encountered an unsupported instruction" + advice, "",
       ErrorReason::UnsupportedCpu},
      {"", "x", 3221225595LL, "0xC000007B",
       "0xC000007B: a dependency has the wrong executable format or architecture" + advice, "x",
       ErrorReason::MissingLoaderDependency},
      {"out only", "", 1, "0x00000001", "1", "out only", std::nullopt},
      {"", "", 0, "0x00000000", "exited normally without product information (Expecting value: line 1 column 1 (char 0))",
       "", std::nullopt},
      {kValid + "\ntrailing log line\n", "", 0, "0x00000000",
       "exited normally without product information (Extra data: line 2 column 1 (char " +
           std::to_string(kValid.size() + 1) + "))",
       kValid + "\ntrailing log line\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Runtime rt;
    ScriptedServices services;
    services.answer = ScriptedServices::output(c.out, c.err, c.code);
    const auto q = pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file);
    ASSERT_FALSE(q.has_value());
    const std::string error_path = os::path_to_utf8(rt.error_file);
    EXPECT_EQ(q.error().message, "Runtime preflight failed (" + c.description + "): " + c.tail + "\nDiagnostic log: " +
                                     error_path + ". Review personal paths before sharing.");
    EXPECT_EQ(q.error().kind, ErrorKind::NativePreflight);
    EXPECT_EQ(q.error().operation, ErrorOperation::RuntimeQuery);
    EXPECT_EQ(q.error().reason, c.reason);
    EXPECT_TRUE(q.error().paths.empty());
    const auto doc = kelvo_base::legacy_json::parse(kelvo_test::read_file(rt.error_file));
    ASSERT_TRUE(doc.has_value());
    const JsonObject& o = *doc->value.as_object();
    EXPECT_EQ(kelvo_base::pyvalue::get(o, "exit_status"), kelvo_base::JsonValue(c.status));
    EXPECT_EQ(kelvo_base::pyvalue::get(o, "description"), kelvo_base::JsonValue(c.description));
  }
}

TEST(ProductQuery, PreflightErrorFileByteForByte) {
  Runtime rt;
  ScriptedServices services;
  // 8100 letters and the six characters of "end" with its quotes and newline make 8106, of which
  // the last 8000 are kept: 7994 letters and those six. The cut comes before the JSON escaping,
  // which turns the six into nine.
  services.answer = ScriptedServices::output("boot \xC3\xA9t\xC3\xA9\n", std::string(8100, 'e') + "\"end\"\n", 1);
  ASSERT_FALSE(pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file).has_value());
  const std::string expected = "{\n"
                               "  \"description\": \"1\",\n"
                               "  \"exit_status\": \"0x00000001\",\n"
                               "  \"format\": \"ostrelin_preflight_error_v1\",\n"
                               "  \"operation\": \"product-info\",\n"
                               "  \"platform\": \"" + kelvo_native::pyplatform::platform() + "\",\n"
                               "  \"runtime_sha256\": \"" + sha_of(rt.runtime) + "\",\n"
                               "  \"stderr\": \"" + std::string(7994, 'e') + "\\\"end\\\"\\n\",\n"
                               "  \"stdout\": \"boot \\u00e9t\\u00e9\\n\"\n"
                               "}\n";
  EXPECT_EQ(kelvo_test::read_file(rt.error_file), expected);
}

TEST(ProductQuery, AnUnwritableErrorFileIsNotedInTheMessage) {
  Runtime rt;
  // A regular file in the place of a folder makes the write fail even for a user whom permissions
  // would not stop.
  kelvo_test::write_file(rt.tmp / "data", "a file where the folder should be");
  ScriptedServices services;
  services.answer = ScriptedServices::output("", "crash", 5);
  const auto q = pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file);
  ASSERT_FALSE(q.has_value());
  // The reason for the failed save follows this prefix and is only required to be there. The
  // failed run stays the error that is reported, with the failed save as a remark.
  const std::string prefix = "Runtime preflight failed (5): crash\nCould not save diagnostic log at " +
                             os::path_to_utf8(rt.error_file) + ": ";
  EXPECT_EQ(q.error().message.rfind(prefix, 0), 0u) << q.error().message;
  EXPECT_GT(q.error().message.size(), prefix.size());
  EXPECT_EQ(q.error().kind, ErrorKind::NativePreflight);
}

TEST(ProductQuery, RuntimeAndPluginThatDoNotResolve) {
  TempDir tmp;
  ScriptedServices services;
  const Path missing = tmp / "runtime" / "Ostrelin.exe";
  const auto q = pr::query_product_at(services, missing, std::nullopt, tmp / "e.json");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().operation, ErrorOperation::PackageVerify);
  EXPECT_EQ(q.error().reason, ErrorReason::NotFound);
  EXPECT_EQ(q.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(q.error().os_code.has_value());
  // The path appears as Python's repr would write it, with quotes and with Windows backslashes
  // doubled, so a search for the plain path would fail there.
  EXPECT_NE(q.error().message.find(kelvo_base::pyvalue::repr_str(os::path_to_utf8(*os::absolute(missing)))),
            std::string::npos);
  EXPECT_TRUE(services.product_calls.empty());

  Runtime rt;
  // A missing plugin counts as a failed query and not as a failed package check, so operation,
  // kind and prefix differ from those of the missing runtime, though the reason is the same.
  const auto p = pr::query_product_at(services, rt.runtime, rt.tmp / "absent.dll", rt.error_file);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message.rfind("Cannot query the playable runtime: ", 0), 0u);
  EXPECT_EQ(p.error().kind, ErrorKind::NativePreflight);
  EXPECT_EQ(p.error().operation, ErrorOperation::RuntimeQuery);
  EXPECT_EQ(p.error().reason, ErrorReason::NotFound);

  // A runtime that cannot be run at all.
  services.answer = kelvo_base::fail(
      kelvo_base::KelvoError::make(ErrorKind::PreparationFailed, "Command '[...]' timed out after 15 seconds"));
  const auto t = pr::query_product_at(services, rt.runtime, std::nullopt, rt.error_file);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "Cannot query the playable runtime: Command '[...]' timed out after 15 seconds");
  EXPECT_EQ(t.error().kind, ErrorKind::NativePreflight);
  EXPECT_EQ(t.error().operation, ErrorOperation::RuntimeQuery);
  EXPECT_FALSE(std::filesystem::exists(rt.error_file));
}

// Uses the real services, so the fake program is started as a process and its output passes
// through the capture, the search for the document and the checks in one go.
TEST(ProductQuery, EndToEndWithTheFakeRuntime) {
  TempDir tmp;
  kelvo_test::FakeProgram runtime(tmp.path() / "runtime", "Ostrelin");
  std::string escaped;
  // The out step reads backslash escapes, so the document's quotes and backslashes are escaped to
  // arrive as they are.
  for (char c : kValid) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  runtime.scenario("out Ostrelin 1.2.3 starting\\r\\n\nout " + escaped + "\\r\\n\n");
  const kelvo_native::desktop::DesktopServices services;
  const auto q = pr::query_product_at(services, runtime.path(), std::nullopt, tmp / "logs" / "e.json");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->runtime_sha256, sha_of(runtime.path()));

  runtime.scenario("err cannot load\nexit 3221225781\n");
  const auto failed = pr::query_product_at(services, runtime.path(), std::nullopt, tmp / "logs" / "e.json");
  ASSERT_FALSE(failed.has_value());
  // A POSIX exit status keeps 8 bits: 3221225781 is 0xC0000135, of which 0x35, or 53, is left.
  // That still counts as a failed run, but no longer names the loader.
  if (os::host_family() == os::HostFamily::Windows) {
    EXPECT_EQ(failed.error().reason, ErrorReason::MissingLoaderDependency);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "logs" / "e.json"));
}

// The returned bool tells whether the file was created. An existing file is left as it is, even
// when it is refused.
TEST(RuntimeConfig, CreatedOnceFromTheDefaults) {
  TempDir tmp;
  const Path config = tmp / "data" / "config" / "Ostrelin.json";
  const JsonObject product = object(kValid);
  auto created = pr::ensure_runtime_config(config, product);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(kelvo_test::read_file(config),
            kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::pyvalue::get(product, "default_config")));

  kelvo_test::write_file(config, "{\"mine\": true}");
  auto kept = pr::ensure_runtime_config(config, product);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(kelvo_test::read_file(config), "{\"mine\": true}");

  kelvo_test::write_file(config, "[]");
  auto refused = pr::ensure_runtime_config(config, product);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, os::path_to_utf8(config) + " does not contain a JSON object");
  EXPECT_EQ(kelvo_test::read_file(config), "[]");

  // The product is checked before anything is written, so a refused document leaves no settings
  // file.
  const auto invalid = pr::ensure_runtime_config(tmp / "other.json", object(with("capabilities", "")));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "other.json"));
}

// The link itself exists, so a check that did not follow it would accept it; the query must
// resolve the target and report the same operation and reason as for an absent file.
TEST(ProductQuery, ALinkToAMissingRuntimeIsNoRuntime) {
  TempDir tmp;
  const Path link = tmp / "Ostrelin.exe";
  if (const std::string why = kelvo_test::make_symlink(tmp / "gone.exe", link); !why.empty()) {
    GTEST_SKIP() << "no symbolic link here: " << why;
  }
  ScriptedServices services;
  const auto q = pr::query_product_at(services, link, std::nullopt, tmp / "e.json");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().operation, ErrorOperation::PackageVerify);
  EXPECT_EQ(q.error().reason, ErrorReason::NotFound);
  EXPECT_TRUE(services.product_calls.empty());
}
