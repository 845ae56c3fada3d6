#pragma once
// Test-only: start a job request, collect its events to the final one, and read their members.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/jobs.hpp"

namespace kelvo_core_test {

struct JobRun {
  std::vector<kelvo_base::JsonObject> events;
  const kelvo_base::JsonObject& final() const { return events.back(); }
  // "" when no event came.
  std::string final_kind() const { return events.empty() ? std::string() : *final().find("event")->as_string(); }
  // The final event's "result" or "error" member.
  const kelvo_base::JsonObject& result() const { return *final().find("result")->as_object(); }
  std::string error_message() const { return *final().find("error")->as_object()->find("message")->as_string(); }
};

// A stream that ends without a final event is a failed expectation and ends the run, so
// that such a fault shows instead of the test waiting for ever.
inline JobRun run_job(kelvo_core::abi::Job job) {
  JobRun run;
  for (;;) {
    auto event = job.poll(250);
    if (!event) {
      if (!job.ended()) continue;
      ADD_FAILURE() << "the job's events ended without a final event";
      break;
    }
    run.events.push_back(*event->as_object());
    const std::string kind = *run.events.back().find("event")->as_string();
    if (kind == "succeeded" || kind == "failed" || kind == "cancelled") break;
  }
  job.join();
  return run;
}

// Starts the request and runs it to its final event; a failed expectation, and no events, when
// the request is refused.
inline JobRun run_request(const std::string& text) {
  auto job = kelvo_core::jobs::start(text);
  EXPECT_TRUE(job.has_value()) << job.error().message;
  if (!job) return {};
  return run_job(std::move(*job));
}

// A text member of an event (or of any object), or "" when it is missing or not a text.
inline std::string member_text(const kelvo_base::JsonObject& object, std::string_view key) {
  const kelvo_base::JsonValue* v = object.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// The same of a value that is an object; "" for any other value.
inline std::string member_text(const kelvo_base::JsonValue& value, std::string_view key) {
  const kelvo_base::JsonObject* object = value.as_object();
  return object ? member_text(*object, key) : std::string();
}

inline std::string quoted(const std::string& text) {
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(text), {});
}

}  // namespace kelvo_core_test
