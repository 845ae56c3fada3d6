/*
 * Checks background jobs through the ABI's Job type: a body is spawned on a worker, its events are
 * polled, and they are compared as serialized lines. Most tests spawn with run, which keeps no
 * log, and read with drain, which polls up to the final event; some then ask what the job answers
 * once it is over. Where a state such as "still running" matters, a promise holds the body there,
 * so that the state is certain and not a matter of timing. The tests that read a log file first
 * let the job go out of scope, since its destructor joins the worker. Long waits are compared with
 * half their time-out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kabi = kelvo_core::abi;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::legacy_json::compact_line_bytes;

namespace {

using Clock = std::chrono::steady_clock;

// A wait long enough that a front that misses a wake-up would be noticed, without a timing
// target of its own: the assertions below only require "well before the time-out".
constexpr std::uint32_t kLongWaitMs = 60'000;
// Half of 60 000 ms is 30 s. A poll that returned only because its time ran out takes twice that,
// so the comparison tells a wake-up from a time-out even on a slow machine.
constexpr auto kWellBefore = std::chrono::milliseconds(kLongWaitMs / 2);

// The serialized form has its members in alphabetical order and ends in a newline, as the expected
// texts below show. It therefore cannot prove the order in which an event holds its members; that
// needs a look at the object itself.
std::string line(const JsonValue& v) { return compact_line_bytes(v); }

// Every event of a job, up to and including the final one.
std::vector<JsonValue> drain(kabi::Job& job) {
  // The loop also stops when poll gives nothing, which happens on a time-out or on a stream closed
  // without a final event. The list can thus be empty or lack a final event, so check its size
  // before indexing it.
  std::vector<JsonValue> events;
  while (auto e = job.poll(kLongWaitMs)) {
    events.push_back(std::move(*e));
    // The pointer leads into the last element of the vector, so it holds only until the next
    // push_back. Neither lookup is checked for null: each event has to be an object with a text
    // member "event".
    const std::string* kind = events.back().as_object()->find("event")->as_string();
    if (*kind == "succeeded" || *kind == "failed" || *kind == "cancelled") break;
  }
  return events;
}

// The empty optional stands where the log would go, so these jobs write none. Tests that look at
// log lines call spawn_logged themselves.
kabi::Job run(kabi::JobBody body) { return kabi::Job::spawn_logged(std::nullopt, std::move(body)); }

// One fixed line for every escaped exception. It holds nothing of the exception's own text, so
// "secret detail" from the first body below would break the comparison if it reached the event.
const std::string kInternalLine =
    R"({"error":{"code":"internal","message":"Kelvo stopped on an internal error","os_code":null,)"
    R"("retryable":false,"stage":null},"event":"failed"})"
    "\n";

// Five ways out of a body other than returning: two standard exceptions thrown by hand, one raised
// by the library, one value that is no exception class, and one throw after an event was already
// sent.
TEST(JobFaults, AnythingThatEscapesTheBodyIsOneInternalFailure) {
  std::vector<kabi::JobBody> bodies;
  bodies.emplace_back([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    throw std::runtime_error("secret detail");
  });
  bodies.emplace_back([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> { throw std::bad_alloc(); });
  bodies.emplace_back([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    std::vector<int> v;
    // Index 3 of an empty vector makes at() throw std::out_of_range, so the exception comes from
    // library code and not from a throw in the body.
    return JsonValue(v.at(3));
  });
  // An int does not derive from std::exception, so a handler for that class alone would miss it
  // and the exception would leave the worker's function, which ends the process.
  bodies.emplace_back([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> { throw 42; });
  bodies.emplace_back([](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    // This stage event is queued before the throw and stays readable, so this body yields two
    // events where the others yield one. That is why the check below takes the last event and not
    // a count.
    sink.stage("verify", "Checking...");
    throw std::logic_error("expectation failed");
  });
  for (auto& body : bodies) {
    kabi::Job job = run(std::move(body));
    auto events = drain(job);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(line(events.back()), kInternalLine);
    EXPECT_EQ(job.poll(0), std::nullopt);
    job.join();
  }
}

// Sets the out-of-memory seam for one scope.
struct FinalEventsFail {
  // The switch takes no job, so it is not tied to the one under test. Resetting it in the
  // destructor covers the early return of a failed ASSERT as well; left on, it would reach the
  // tests that run later.
  FinalEventsFail() { kabi::test_seam::fail_final_events(true); }
  ~FinalEventsFail() { kabi::test_seam::fail_final_events(false); }
};

// When not even the internal failure can be built, the stream still closes: a reader sees the
// interim events, then no further event at once, and the job reports that it has ended.
TEST(JobFaults, AStreamClosedWithoutAFinalEventHasEnded) {
  // Declared before the job and so destroyed after it: the seam stays on until the worker has been
  // joined, however the test ends.
  FinalEventsFail seam;
  kabi::Job job = run([](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    sink.stage("verify", "Checking...");
    return JsonValue(1);
  });
  auto first = job.poll(kLongWaitMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->as_object()->find("event")->as_string(), "stage");
  const auto t0 = Clock::now();
  // The body's return value could not become a final event, so only the closing of the stream can
  // end this wait. A close that failed to wake the reader would take the full 60 s and fail the
  // next check.
  EXPECT_EQ(job.poll(kLongWaitMs), std::nullopt);
  EXPECT_LT(Clock::now() - t0, kWellBefore);
  EXPECT_TRUE(job.ended());
  job.join();
}

// A job has ended only when its worker is through and its queue has been read. The test passes the
// states in turn: body blocked, body done with its event unread, event read.
TEST(JobPoll, ARunningOrUnreadJobHasNotEnded) {
  std::promise<void> go;
  // A plain future can only be moved, while a shared one can be copied into the lambda, so the
  // body holds its own handle on the gate.
  auto gate = go.get_future().share();
  kabi::Job job = run([gate](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    gate.wait();
    return JsonValue(1);
  });
  EXPECT_FALSE(job.ended());
  go.set_value();
  // Joining waits for the worker but takes nothing from the queue, so the succeeded event is still
  // there for the zero-wait poll below.
  job.join();
  EXPECT_FALSE(job.ended()) << "the final event is still unread";
  ASSERT_TRUE(job.poll(0));
  EXPECT_TRUE(job.ended());
}

TEST(JobEvents, InterimEventsThenTheResult) {
  kabi::Job job = run([](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    sink.stage("verify", "Verifying...");
    sink.progress("verify", 5, 10);
    // A total that is not known is written as null; the member is not left out, so a reader finds
    // the same four members in every progress event.
    sink.progress("extract", 0, std::nullopt);
    JsonObject report;
    report.append_new("event", "report");
    report.append_new("stage", "download");
    report.append_new("message", "Downloading...");
    // emit takes a whole object where stage and progress build theirs. The report comes out with
    // just the members given here.
    sink.emit(std::move(report));
    return JsonValue(JsonObject{{"status", "ok"}});
  });
  auto events = drain(job);
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(line(e));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"event\":\"stage\",\"message\":\"Verifying...\",\"stage\":\"verify\"}\n",
                       "{\"done\":5,\"event\":\"progress\",\"stage\":\"verify\",\"total\":10}\n",
                       "{\"done\":0,\"event\":\"progress\",\"stage\":\"extract\",\"total\":null}\n",
                       "{\"event\":\"report\",\"message\":\"Downloading...\",\"stage\":\"download\"}\n",
                       "{\"event\":\"succeeded\",\"result\":{\"status\":\"ok\"}}\n",
                   }));
  // Members in the order the events table gives them.
  std::vector<std::string> keys;
  // Read from the object itself, because the serialized line sorts its members: there "done"
  // stands before "event", here "event" comes first.
  for (const auto& m : *events[1].as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "stage", "done", "total"}));
  EXPECT_EQ(job.poll(0), std::nullopt);
}

// A "language_error" member in the result yields a notice beside it, with the text as its details.
// The result keeps the member too, so it appears twice in the line.
TEST(JobEvents, ResultNoticesGoIntoTheSucceededEvent) {
  kabi::Job job = run([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    JsonObject result;
    result.append_new("language_error", "languages unreadable");
    return JsonValue(std::move(result));
  });
  auto events = drain(job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(line(events[0]),
            "{\"event\":\"succeeded\",\"notices\":[{\"details\":\"languages unreadable\",\"outcome\":"
            "\"languages_unreadable\"}],\"result\":{\"language_error\":\"languages unreadable\"}}\n");
}

struct ErrorCase {
  const char* name;
  KelvoError error;
  const char* expected;
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the raw bytes of the struct in place of the case name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorEvent : public ::testing::TestWithParam<ErrorCase> {};

// Each error takes two routes, straight through error_event and as the failure a body returns, and
// both must give the same bytes. The body gets its own copy of the error because it runs on
// another thread.
TEST_P(ErrorEvent, LineForm) {
  EXPECT_EQ(line(kabi::error_event(GetParam().error)), GetParam().expected);
  // The same from a job body's failure.
  KelvoError error = GetParam().error;
  kabi::Job job = run([error](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    return kelvo_base::fail(error);
  });
  auto events = drain(job);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(line(events[0]), GetParam().expected);
}

// Fills every optional fact of an error, so that one case shows them all. The event log test uses
// it too, and its expected log line changes with any value set here.
KelvoError busy_install() {
  auto e = KelvoError::make(ErrorKind::Busy, "held").with_stage("activate");
  e.os_code = 32;
  e.operation = kelvo_base::ErrorOperation::Install;
  e.subject = kelvo_base::Subject::Package;
  e.reason = kelvo_base::ErrorReason::KelvoRunning;
  // Paths have no member in the event: the expected line holds every other fact but not this text.
  e.paths.push_back("C:/never/written");
  return e;
}

// Stage, reason and os_code are all set, yet the expected event is the bare cancelled one with no
// error member.
KelvoError cancelled_with_facts() {
  auto e = KelvoError::cancelled().with_stage("verify").with_reason(kelvo_base::ErrorReason::UpdateInProgress);
  e.os_code = 5;
  return e;
}

// "os_code" and "stage" are written as null when unset, whereas "operation", "subject" and
// "reason" are left out. The code decides "retryable": true for busy and storage_full, false for
// the other codes here.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorEvent,
    ::testing::Values(
        ErrorCase{"busy_all_facts", busy_install(),
                  "{\"error\":{\"code\":\"busy\",\"message\":\"held\",\"operation\":\"install\",\"os_code\":32,"
                  "\"reason\":\"kelvo_running\",\"retryable\":true,\"stage\":\"activate\",\"subject\":\"package\"},"
                  "\"event\":\"failed\"}\n"},
        ErrorCase{"storage_full", KelvoError::make(ErrorKind::StorageFull, "disk full"),
                  "{\"error\":{\"code\":\"storage_full\",\"message\":\"disk full\",\"os_code\":null,"
                  "\"retryable\":true,\"stage\":null},\"event\":\"failed\"}\n"},
        ErrorCase{"permission_denied", KelvoError::make(ErrorKind::PermissionDenied, "denied"),
                  "{\"error\":{\"code\":\"permission_denied\",\"message\":\"denied\",\"os_code\":null,"
                  "\"retryable\":false,\"stage\":null},\"event\":\"failed\"}\n"},
        ErrorCase{"operation_only",
                  KelvoError::make(ErrorKind::InvalidInput, "bad").with_operation(
                      kelvo_base::ErrorOperation::RequestValidation),
                  "{\"error\":{\"code\":\"invalid_input\",\"message\":\"bad\",\"operation\":\"request_validation\","
                  "\"os_code\":null,\"retryable\":false,\"stage\":null},\"event\":\"failed\"}\n"},
        ErrorCase{"negative_os_code_and_unicode",
                  [] {
                    auto e = KelvoError::make(ErrorKind::Internal, "caf\xC3\xA9 \"q\" \\ \t");
                    // A negative code has to keep its sign in the event and not turn into a large
                    // unsigned number.
                    e.os_code = -2147024891;
                    return e;
                  }(),
                  "{\"error\":{\"code\":\"internal\",\"message\":\"caf\\u00e9 \\\"q\\\" \\\\ \\t\","
                  "\"os_code\":-2147024891,\"retryable\":false,\"stage\":null},\"event\":\"failed\"}\n"},
        ErrorCase{"cancelled_drops_facts", cancelled_with_facts(), "{\"event\":\"cancelled\"}\n"}));

TEST(JobFinish, OnlyTheFirstFinalEventCounts) {
  kabi::Job job = run([](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    // finish settles the outcome from inside the body, so the value returned afterwards would be a
    // second final event and is dropped. The poll after the join confirms that nothing follows.
    sink.finish(JsonObject{{"event", "cancelled"}});
    return JsonValue("ignored");
  });
  auto first = job.poll(kLongWaitMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(line(*first), "{\"event\":\"cancelled\"}\n");
  job.join();
  EXPECT_EQ(job.poll(0), std::nullopt);
}

TEST(JobFinish, AnEventAfterTheFinalOneIsStillQueued) {
  kabi::Job job = run([](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    sink.finish(JsonObject{{"event", "cancelled"}});
    sink.stage("late", "after");
    return JsonValue(nullptr);
  });
  // Joining first means that all the body will ever send is queued, so three polls of zero wait
  // are enough to read it.
  job.join();
  // The three initializers run from left to right, so a, b and c follow the order of the queue. c
  // is empty because the succeeded event for the returned null is dropped after finish.
  auto a = job.poll(0), b = job.poll(0), c = job.poll(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(line(*a), "{\"event\":\"cancelled\"}\n");
  EXPECT_EQ(line(*b), "{\"event\":\"stage\",\"message\":\"after\",\"stage\":\"late\"}\n");
  EXPECT_EQ(c, std::nullopt);
}

TEST(JobPoll, ZeroNeverWaitsOnARunningJob) {
  std::promise<void> release;
  auto released = release.get_future().share();
  kabi::Job job = run([released](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> {
    released.wait();
    return JsonValue(1);
  });
  // The body is blocked until released, so a waiting poll would never return here.
  EXPECT_EQ(job.poll(0), std::nullopt);
  EXPECT_EQ(job.poll(0), std::nullopt);
  // Needed before the drain and before the job is discarded, since both the final event and the
  // join depend on the body getting past its wait.
  release.set_value();
  auto events = drain(job);
  ASSERT_EQ(events.size(), 1u);
}

TEST(JobPoll, AnEventEndsTheWaitEarly) {
  std::promise<void> polling;
  auto started = polling.get_future().share();
  kabi::Job job = run([started](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
    started.wait();
    // Gives the main thread time to get into its poll, so that the event usually arrives during
    // the wait. The assertions hold as well if it comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink.stage("verify", "now");
    // Keeps the worker alive after the event, so the event and not the end of the job is what ends
    // the poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return JsonValue(1);
  });
  polling.set_value();
  auto t0 = Clock::now();
  auto event = job.poll(kLongWaitMs);
  EXPECT_LT(Clock::now() - t0, kWellBefore);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event->as_object()->find("event")->as_string(), "stage");
}

TEST(JobPoll, AFinishedAndDrainedJobAnswersAtOnce) {
  kabi::Job job = run([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> { return JsonValue(1); });
  ASSERT_EQ(drain(job).size(), 1u);
  auto t0 = Clock::now();
  // Two long polls in a row: one that waited would already take 60 s against the 30 s allowed for
  // both.
  EXPECT_EQ(job.poll(kLongWaitMs), std::nullopt);
  EXPECT_EQ(job.poll(kLongWaitMs), std::nullopt);
  EXPECT_LT(Clock::now() - t0, kWellBefore);
}

TEST(JobLifetime, DiscardingARunningJobCancelsItAndWaits) {
  kelvo_test::ScopedEnv env;
  env.set("USERNAME", "tester");
  kelvo_test::TempDir dir;
  // Written by the worker and read by the test thread. The body takes this flag and the promise by
  // reference, so the job must be joined before they are destroyed, which the inner scope sees to.
  std::atomic<bool> body_ended{false};
  std::promise<void> running;
  auto is_running = running.get_future();
  {
    kabi::Job job = kabi::Job::spawn_logged(
        kelvo_core::log::KelvoLog(dir.path(), "t"),
        [&](const kabi::EventSink& sink, const CancelToken& token) -> Result<JsonValue> {
          sink.stage("verify", "working");
          // Set after the stage event, so that event has been sent before the test discards the
          // job, and its log line can be required.
          running.set_value();
          for (;;) {
            // The loop has no other way out. If discarding did not set the token, the join would
            // wait for ever.
            if (auto checked = token.check(); !checked) {
              body_ended = true;
              return kelvo_base::fail(checked.error());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
    // Without this wait the job could be discarded before the body had run at all, and neither the
    // stage line nor the flag would prove anything.
    is_running.wait();
  }  // discarded here: the token is set and the worker joined
  EXPECT_TRUE(body_ended);
  std::string log = kelvo_test::read_file(dir.path() / "logs" / "kelvo.log");
  // Matches from the job's log name to the end of the line, so a longer message does not pass for
  // a shorter one. A missing message gives npos, which is ruled out before positions are compared.
  auto at = [&](const std::string& what) { return log.find("[t] " + what + "\n"); };
  ASSERT_NE(at("started"), std::string::npos) << log;
  ASSERT_NE(at("stage verify: working"), std::string::npos) << log;
  ASSERT_NE(at("cancelled"), std::string::npos) << log;
  EXPECT_LT(at("started"), at("stage verify: working"));
  EXPECT_LT(at("stage verify: working"), at("cancelled"));
}

TEST(JobLifetime, JoinTwiceAndDiscardAfterJoin) {
  kabi::Job job = run([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> { return JsonValue(1); });
  job.join();
  job.join();
  EXPECT_TRUE(job.poll(0));
  CancelToken token = job.cancel_token();
  EXPECT_FALSE(token.is_cancelled());
  {
    // The move takes the queue and the token along. The poll finds nothing because the only event
    // was read above, and the end of this scope is what discards the job.
    kabi::Job moved = std::move(job);
    EXPECT_EQ(moved.poll(0), std::nullopt);
  }
  EXPECT_TRUE(token.is_cancelled());  // discarding sets the token even after the join
}

TEST(JobLifetime, MoveAssignmentDiscardsTheJobItReplaces) {
  std::promise<void> running;
  auto is_running = running.get_future();
  kabi::Job first = run([&](const kabi::EventSink&, const CancelToken& token) -> Result<JsonValue> {
    running.set_value();
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return kelvo_base::fail(KelvoError::cancelled());
  });
  is_running.wait();
  // Taken before the assignment, because afterwards first refers to the new job and its token.
  CancelToken first_token = first.cancel_token();
  first = run([](const kabi::EventSink&, const CancelToken&) -> Result<JsonValue> { return JsonValue(2); });
  EXPECT_TRUE(first_token.is_cancelled());
  auto events = drain(first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(line(events[0]), "{\"event\":\"succeeded\",\"result\":2}\n");
}

TEST(JobEventLog, EventsAreLoggedInOrderWithoutProgress) {
  kelvo_test::ScopedEnv env;
  env.set("USERNAME", "tester");
  kelvo_test::TempDir dir;
  {
    kabi::Job job = kabi::Job::spawn_logged(kelvo_core::log::KelvoLog(dir.path(), "install"),
                                          [](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
                                            sink.stage("extract", "Extracting...");
                                            // Sent between the two logged events on purpose: it
                                            // reaches the reader but must leave no line in the
                                            // log.
                                            sink.progress("extract", 1, 2);
                                            return kelvo_base::fail(busy_install());
                                          });
    drain(job);
  }
  std::string log = kelvo_test::read_file(dir.path() / "logs" / "kelvo.log");
  std::vector<std::string> messages;
  // Cuts the log into lines and keeps what follows the first "] ", so a line ending in "[install]
  // started" gives "started". Each line, the last one included, has to end in a newline for the
  // scan to advance.
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t end = log.find('\n', pos);
    std::string l = log.substr(pos, end - pos);
    messages.push_back(l.substr(l.find("] ") + 2));
    pos = end + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "started",
                          "stage extract: Extracting...",
                          "failed code=busy stage=activate operation=install subject=package reason=kelvo_running "
                          "os_code=32: held",
                      }));
}

// Four jobs run at the same time and are read one after another, so the events of the later ones
// wait in their own queues. Each must give its 100 counts in order and its own number as the
// result, 101 events in all.
TEST(JobConcurrency, SeveralJobsRunApart) {
  std::vector<kabi::Job> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back(run([i](const kabi::EventSink& sink, const CancelToken&) -> Result<JsonValue> {
      for (int k = 0; k < 100; ++k) sink.progress("count", static_cast<std::uint64_t>(k), 100);
      return JsonValue(i);
    }));
  for (int i = 0; i < 4; ++i) {
    auto events = drain(jobs[static_cast<std::size_t>(i)]);
    ASSERT_EQ(events.size(), 101u);
    for (int k = 0; k < 100; ++k)
      EXPECT_EQ(events[static_cast<std::size_t>(k)].as_object()->find("done")->as_u64(), static_cast<std::uint64_t>(k));
    EXPECT_EQ(line(events.back()), "{\"event\":\"succeeded\",\"result\":" + std::to_string(i) + "}\n");
  }
}

}  // namespace
