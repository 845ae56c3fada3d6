/*
 * Checks the JSON side of explanations: reading error facts from an object, deciding what a value
 * explains, and writing the result as a document or as one line of text. Input passes from parse
 * to explain_value, while explain_bytes covers the whole way from raw text to the finished line.
 * result_notices and notice produce the small outcome objects that explain_value can read in turn.
 * The tests share a fixture that fixes the user name in the environment, because redacted details
 * depend on it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "support/scoped_env.hpp"

namespace ex = kelvo_core::explain;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// A row with broken JSON is reported with its text and the test goes on with a default value.
// ASSERT is not possible here, as it needs a function that returns void.
JsonValue parse(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? parsed->value : JsonValue();
}

// Redaction reads the environment; keep the user name fixed for these tests.
class ExplainJson : public ::testing::Test {
 protected:
  // Runs before each test. USER and LOGNAME are cleared so that the name of the account running
  // the tests cannot alter the expected details.
  void SetUp() override { env_.set("USERNAME", "tester").unset("USER").unset("LOGNAME"); }
  // A member and not a local of SetUp, so it lives for the whole test body.
  kelvo_test::ScopedEnv env_;
};

// Members are read independently: a bad one falls back to its own default and does not spoil the
// others. Names it does not know, such as "extra", are ignored.
TEST_F(ExplainJson, FactsFromAnErrorObjectMemberByMember) {
  // The parsed value is a temporary that ends with this statement, while the facts are read
  // afterwards, so they must hold their own text.
  auto f = ex::ErrorFacts::from_object(*parse(R"({"code":"busy","stage":"verify","message":"m","os_code":-5,
      "operation":"install","subject":"package","reason":"kelvo_running","retryable":true,"extra":1})")
                                           .as_object());
  EXPECT_EQ(f.code, ErrorKind::Busy);
  EXPECT_EQ(f.stage, "verify");
  EXPECT_EQ(f.message, "m");
  EXPECT_EQ(f.os_code, -5);
  EXPECT_EQ(f.operation, kelvo_base::ErrorOperation::Install);
  EXPECT_EQ(f.subject, kelvo_base::Subject::Package);
  EXPECT_EQ(f.reason, kelvo_base::ErrorReason::KelvoRunning);

  // Nearly right values are refused too. "Busy" has the wrong case and becomes Internal,
  // "installing" is no operation code, and 1.0 is not taken as an integer.
  auto g = ex::ErrorFacts::from_object(*parse(R"({"code":"Busy","stage":5,"message":null,"os_code":1.0,
      "operation":"installing","subject":[],"reason":{}})")
                                           .as_object());
  EXPECT_EQ(g.code, ErrorKind::Internal);
  EXPECT_EQ(g.stage, std::nullopt);
  EXPECT_EQ(g.message, "");
  EXPECT_EQ(g.os_code, std::nullopt);
  EXPECT_EQ(g.operation, std::nullopt);
  EXPECT_EQ(g.subject, std::nullopt);
  EXPECT_EQ(g.reason, std::nullopt);

  EXPECT_EQ(ex::ErrorFacts::from_object(*parse(R"({"code":11,"os_code":18446744073709551615})").as_object()).code,
            ErrorKind::Internal);
  // This number is 2^64 - 1, beyond a signed 64-bit integer. It has to be dropped, not wrapped
  // round to -1.
  EXPECT_EQ(ex::ErrorFacts::from_object(*parse(R"({"os_code":18446744073709551615})").as_object()).os_code,
            std::nullopt);
  // The smallest signed 64-bit value still fits and must be kept exactly.
  EXPECT_EQ(ex::ErrorFacts::from_object(*parse(R"({"os_code":-9223372036854775808})").as_object()).os_code,
            INT64_MIN);
}

// A text event is looked at first, then "code", then "outcome". The value is explained by the
// first of these that applies; values that are not objects explain nothing.
TEST_F(ExplainJson, WhatAValueExplains) {
  struct Case {
    const char* input;
    // Unset means that explain_value must return nothing for this input.
    std::optional<std::string_view> id;
  };
  // A "succeeded" event hides the code beside it, but the event 5 is not text, so the code "busy"
  // is used. For "code" it is presence that counts: null still gives internal and keeps the valid
  // outcome next to it from being used. A "failed" event without a proper error object is internal
  // as well.
  const Case cases[] = {
      {R"({"event":"failed","error":{"code":"busy","reason":"game_running"}})", "session.game_running"},
      {R"({"event":"failed"})", "internal"},
      {R"({"event":"failed","error":"busy"})", "internal"},
      {R"({"event":"cancelled","error":{"code":"busy"}})", "cancelled"},
      {R"({"event":"succeeded","code":"busy"})", std::nullopt},  // a text event decides
      {R"({"event":"stage","stage":"verify"})", std::nullopt},
      {R"({"event":5,"code":"busy"})", "busy"},                   // a non-text event is passed over
      {R"({"code":"no_such_kind"})", "internal"},
      {R"({"code":42})", "internal"},
      {R"({"code":null,"outcome":"languages_unreadable"})", "internal"},
      {R"({"outcome":"languages_unreadable","details":"x"})", "outcome.languages_unreadable"},
      {R"({"outcome":"game_exited_with_error"})", "outcome.game_exited_with_error"},
      {R"({"outcome":"unknown_outcome"})", std::nullopt},
      {R"({"outcome":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"code":"busy"}])", std::nullopt},
      {R"("busy")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = ex::explain_value(parse(c.input));
    if (!c.id) {
      EXPECT_FALSE(e.has_value()) << c.input;
    } else {
      // An ASSERT, because the id is read through the optional on the next line.
      ASSERT_TRUE(e.has_value()) << c.input;
      EXPECT_EQ(e->id, *c.id) << c.input;
    }
  }
}

// The outcome alone fixes severity and action; the notice supplies nothing but its details.
TEST_F(ExplainJson, NoticesCarryTheirFixedSeverityActionAndRedactedDetails) {
  struct Case {
    const char* outcome;
    const char* severity;
    const char* action;
  };
  const Case cases[] = {
      {"graphics_preparation_incomplete", "warning", "play"},
      {"languages_unreadable", "warning", "retry_language_detection"},
      {"display_settings_reset", "warning", "review_display_settings"},
      {"game_exited_with_error", "error", "copy_diagnostics"},
  };
  for (const auto& c : cases) {
    // Two forms of home path in one text. "Eve" is not the user name set by the fixture, so that
    // part can only be replaced because of the folder it stands in.
    JsonObject notice{{"outcome", c.outcome}, {"details", "log at /home/tester/x and C:\\Users\\Eve\\y"}};
    auto e = ex::explain_value(notice);
    ASSERT_TRUE(e);
    EXPECT_EQ(ex::code(e->severity), c.severity);
    EXPECT_EQ(ex::code(e->primary_action), c.action);
    EXPECT_EQ(e->details, "log at /home/<user>/x and C:\\Users\\<user>\\y");
    EXPECT_FALSE(e->error.has_value());
    // For a notice the "error" member is left out altogether, not written as null.
    EXPECT_EQ(e->to_value().as_object()->find("error"), nullptr);
  }
  // A details value of the wrong type does not cancel the notice; the number is simply not shown.
  auto numeric = ex::explain_value(parse(R"({"outcome":"languages_unreadable","details":7})"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->details, "");
}

// Fixes the order in which to_value adds its members, which the sorted text of explain_bytes
// cannot show.
TEST_F(ExplainJson, DocumentMembersInInsertionOrder) {
  auto e = ex::explain(kelvo_base::KelvoError::make(ErrorKind::Busy, "held").with_stage("verify"));
  std::vector<std::string> keys;
  // Kept in a variable because as_object gives a pointer into it; looping over a temporary would
  // leave that pointer dangling.
  const JsonValue doc = e.to_value();
  for (const auto& m : *doc.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "id", "severity", "title", "cause", "next_action",
                                            "primary_action", "details", "error"}));
  keys.clear();
  for (const auto& m : *doc.as_object()->find("error")->as_object()) keys.push_back(m.first);
  // All six keys are present although just the code and stage were set. Unset facts are written as
  // null, as the expected lines further down show.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "stage", "operation", "subject", "reason", "os_code"}));
  // The raw message stays out of the document, since it would carry the text that redaction
  // removes from the details.
  EXPECT_EQ(doc.as_object()->find("error")->as_object()->find("message"), nullptr);
}

// Expected lines produced with Python 3:
// json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n"
TEST_F(ExplainJson, ExplainBytesLinesMatchPython) {
  struct Case {
    const char* input;
    // Written without the final newline, which the comparison adds.
    const char* expected;
  };
  // Keys are sorted and characters beyond ASCII appear as escapes, whatever order the document was
  // built in. The second row repeats the first with "fr_FR.UTF-8", which selects French: labels
  // and texts change, while the message and the codes stay. The "cancelled" row has no error, so
  // its details come from a built-in message.
  const Case cases[] = {
      {R"({"code":"busy","message":"Cannot replace C:\\Users\\bob\\x.exe: held","stage":"verify","operation":"package_replace","reason":"verified_file_holder","os_code":32})",
       R"oracle({"cause":"A running program named in the details holds a file Kelvo must replace.","details":"Cannot replace C:\\Users\\<user>\\x.exe: held\nStage: Verifying the game revision (verify)\nOperation: package_replace\nSystem error code: 32","error":{"code":"busy","operation":"package_replace","os_code":32,"reason":"verified_file_holder","stage":"verify","subject":null},"format":"ostrelin_explanation_v1","id":"package_replace.file_holder","next_action":"Close that program, then retry; nothing was lost.","primary_action":"close_and_retry","severity":"error","title":"Close Ostrelin before updating"})oracle"},
      {R"({"code":"busy","message":"Cannot replace C:\\Users\\bob\\x.exe: held","stage":"verify","operation":"package_replace","reason":"verified_file_holder","os_code":32,"language":"fr_FR.UTF-8"})",
       R"oracle({"cause":"Un programme en cours d'ex\u00e9cution, indiqu\u00e9 dans les d\u00e9tails, utilise un fichier que Kelvo doit remplacer.","details":"Cannot replace C:\\Users\\<user>\\x.exe: held\n\u00c9tape: V\u00e9rification de la r\u00e9vision du jeu (verify)\nOp\u00e9ration: package_replace\nCode d'erreur syst\u00e8me: 32","error":{"code":"busy","operation":"package_replace","os_code":32,"reason":"verified_file_holder","stage":"verify","subject":null},"format":"ostrelin_explanation_v1","id":"package_replace.file_holder","next_action":"Fermez ce programme, puis r\u00e9essayez ; rien n'a \u00e9t\u00e9 perdu.","primary_action":"close_and_retry","severity":"error","title":"Fermez Ostrelin avant la mise \u00e0 jour"})oracle"},
      {R"({"event":"cancelled"})",
       R"oracle({"cause":"The work stopped at a safe point.","details":"The operation was cancelled","error":{"code":"cancelled","operation":null,"os_code":null,"reason":null,"stage":null,"subject":null},"format":"ostrelin_explanation_v1","id":"cancelled","next_action":"Return to the installation, or start the operation again.","primary_action":"return_to_installation","severity":"info","title":"Operation cancelled"})oracle"},
      {R"({"outcome":"graphics_preparation_incomplete","details":"Renderer shader preparation: failed: caf\u00e9","language":"de"})",
       R"oracle({"cause":"Das Spiel ist installiert. Ein optionaler Schritt der Grafikvorbereitung wurde nicht abgeschlossen; die Details nennen ihn.","details":"Renderer shader preparation: failed: caf\u00e9","format":"ostrelin_explanation_v1","id":"outcome.graphics_preparation_incomplete","next_action":"Spielen Sie jetzt oder wiederholen Sie die Grafikvorbereitung.","primary_action":"play","severity":"warning","title":"Bereit: Grafikvorbereitung unvollst\u00e4ndig"})oracle"},
      {R"({"code":"invalid_input","message":"x","language":"es"})",
       R"oracle({"cause":"Falta el archivo seleccionado o una entrada necesaria de la instalaci\u00f3n, o est\u00e1 incompleto o no se puede leer. Los detalles indican cu\u00e1l.","details":"x","error":{"code":"invalid_input","operation":null,"os_code":null,"reason":null,"stage":null,"subject":null},"format":"ostrelin_explanation_v1","id":"invalid_input","next_action":"Compruebe la entrada: vuelva a seleccionar el origen o compruebe la instalaci\u00f3n si los detalles mencionan datos instalados.","primary_action":"check_input","severity":"error","title":"No se pudo leer una entrada necesaria"})oracle"},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::explain_bytes(c.input), std::string(c.expected) + "\n") << c.input;
}

// The language travels inside the input. A region suffix is dropped, so "de_DE" gives German; an
// unsupported "pt" and a number both fall back to English without an error.
TEST_F(ExplainJson, ExplainBytesLanguageAndNull) {
  // Returns by value, because a reference into the parsed line would dangle once the lambda ends.
  auto title_of = [](const std::string& line) {
    return *parse(line).as_object()->find("title")->as_string();
  };
  EXPECT_EQ(title_of(ex::explain_bytes(R"({"code":"busy","language":"de_DE"})")), "Ostrelin-Dateien werden verwendet");
  EXPECT_EQ(title_of(ex::explain_bytes(R"({"code":"busy","language":"pt"})")), "Ostrelin files are in use");
  EXPECT_EQ(title_of(ex::explain_bytes(R"({"code":"busy","language":5})")), "Ostrelin files are in use");
  // The three leading bytes are a UTF-8 byte order mark, which must be skipped before parsing. A
  // raw string could not express them.
  EXPECT_EQ(title_of(ex::explain_bytes("\xEF\xBB\xBF{\"code\":\"busy\",\"language\":\"it\"}")),
            "I file di Ostrelin sono in uso");
  // Input that cannot be parsed or explains nothing still yields one valid JSON line, so a reader
  // that expects a line per input stays in step.
  EXPECT_EQ(ex::explain_bytes("not json"), "null\n");
  EXPECT_EQ(ex::explain_bytes(""), "null\n");
  EXPECT_EQ(ex::explain_bytes("[1]"), "null\n");
  EXPECT_EQ(ex::explain_bytes(R"({"outcome":"other"})"), "null\n");
}

// Looks for unfinished graphics steps under "build" and for a text in "language_error". Both
// graphics steps share one notice, and the language notice follows as a second.
TEST_F(ExplainJson, ResultNotices) {
  struct Case {
    const char* result;
    const char* expected;  // the notices as a line
  };
  // The status sits in a member inside the step's object. "complete" gives no notice; a missing or
  // non-text status reads as "unknown" and does. With "failed" and the error "no tool" the line
  // becomes "Renderer shader preparation: failed: no tool", whereas the error 5 is not text and is
  // left off. A step that is not an object is passed over.
  const Case cases[] = {
      {R"({"build":{"renderer_shader_preparation":{"renderer_shader_preparation":"complete"}}})", "[]"},
      {R"({"build":{"renderer_shader_preparation":{}}})",
       R"([{"details":"Renderer shader preparation: unknown","outcome":"graphics_preparation_incomplete"}])"},
      {R"({"build":{"renderer_shader_preparation":{"renderer_shader_preparation":"failed","error":"no tool"},
           "device_pipeline_preparation":{"device_pipeline_prewarm":"skipped","error":5}}})",
       R"([{"details":"Renderer shader preparation: failed: no tool\nGPU pipeline preparation: skipped","outcome":"graphics_preparation_incomplete"}])"},
      {R"({"build":{"device_pipeline_preparation":{"device_pipeline_prewarm":3,"error":"at /home/alice/x"}},
           "language_error":"runtime timed out"})",
       R"([{"details":"GPU pipeline preparation: unknown: at /home/<user>/x","outcome":"graphics_preparation_incomplete"},{"details":"runtime timed out","outcome":"languages_unreadable"}])"},
      {R"({"build":{"renderer_shader_preparation":"failed","device_pipeline_preparation":[]}})", "[]"},
      {R"({"build":[{"renderer_shader_preparation":{}}]})", "[]"},
      {R"({"language_error":7})", "[]"},
      {R"({"language_error":""})", R"([{"details":"","outcome":"languages_unreadable"}])"},
      {R"("complete")", "[]"},
  };
  // dumps sorts the keys, so "details" comes before "outcome" here although notice inserts them
  // the other way round.
  for (const auto& c : cases)
    EXPECT_EQ(kelvo_base::legacy_json::dumps(ex::result_notices(parse(c.result)), {}), c.expected) << c.result;
}

// The details are redacted when the notice is built, so the object can be stored or passed on
// without the user name from the path.
TEST_F(ExplainJson, NoticeObjectRedactsItsDetails) {
  auto n = ex::notice(ex::NoticeOutcome::GameExitedWithError, "crash in C:\\Users\\tester\\AppData");
  std::vector<std::string> keys;
  for (const auto& m : *n.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "details"}));
  EXPECT_EQ(*n.as_object()->find("details")->as_string(), "crash in C:\\Users\\<user>\\AppData");
  EXPECT_EQ(*n.as_object()->find("outcome")->as_string(), "game_exited_with_error");
}

}  // namespace
