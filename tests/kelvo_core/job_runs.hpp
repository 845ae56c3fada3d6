#pragma once
// Test-only: start a job request and collect its events to the final one.
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/jobs.hpp"

namespace kelvo_core_test {

struct JobRun {
  std::vector<kelvo_base::JsonObject> events;
  const kelvo_base::JsonObject& final() const { return events.back(); }
  std::string final_kind() const { return *final().find("event")->as_string(); }
  // The final event's "result" or "error" member.
  const kelvo_base::JsonObject& result() const { return *final().find("result")->as_object(); }
  std::string error_message() const { return *final().find("error")->as_object()->find("message")->as_string(); }
};

inline JobRun run_job(kelvo_core::abi::Job job) {
  JobRun run;
  for (;;) {
    auto event = job.poll(250);
    if (!event) continue;
    run.events.push_back(*event->as_object());
    const std::string kind = *run.events.back().find("event")->as_string();
    if (kind == "succeeded" || kind == "failed" || kind == "cancelled") break;
  }
  job.join();
  return run;
}

inline std::string quoted(const std::string& text) {
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(text), {});
}

}  // namespace kelvo_core_test
