#pragma once
// The job runner: one job body on a worker thread of its own, reporting through an
// EventSink; everything it reports, and its outcome, becomes a stream of JSON events that
// the front reads with Job::poll. Every job ends with exactly one final event, whatever its
// body does: a fault that escapes the body becomes the internal failure, never the end of
// the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::abi {

using kelvo_base::CancelToken;
using kelvo_base::JsonValue;

namespace detail {
struct EventQueue;
}

// What a running job reports through. Owned by the worker and lent to the job body.
class EventSink {
 public:
  // Queues an interim event ("stage", "report", "progress"), after logging it.
  void emit(JsonValue event) const;
  void stage(std::string_view stage, std::string_view message) const;
  // `total` none is written as null: the amount of work is unknown.
  void progress(std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) const;
  // Queues the final event, after logging it; only the first final event reaches the queue.
  void finish(JsonValue event) const;
  // Closes the stream without a final event; only for when not even the internal failure can
  // be built. Allocates nothing.
  void close() const noexcept;

 private:
  friend class Job;
  EventSink(std::shared_ptr<detail::EventQueue> queue, std::shared_ptr<const log::KelvoLog> log);

  std::shared_ptr<detail::EventQueue> queue_;
  std::shared_ptr<const log::KelvoLog> log_;
};

// Runs once on the worker thread; returns the job's result or its error.
using JobBody = std::move_only_function<kelvo_base::Result<JsonValue>(const EventSink&, const CancelToken&)>;

// The handle of one started job. Discarding it sets the job's token and waits for the worker.
class Job {
 public:
  // Logs "started" (on the caller's thread, so it is the job's first line) and starts the
  // worker. When the system cannot start a thread the process stops: there is no job to
  // report the failure through.
  static Job spawn_logged(std::optional<log::KelvoLog> log, JobBody body) noexcept;

  // The oldest unread event, waiting at most `timeout_ms` for one; none on time-out, and at
  // once when the job has finished and every event has been read. 0 never waits.
  std::optional<JsonValue> poll(std::uint32_t timeout_ms);

  // Whether the stream is closed and every event has been read: every later poll returns
  // none at once. A stream that ended without a final event (the worker could not even
  // build the internal failure) stands for the internal failure.
  bool ended();

  // Waits for the worker thread; does nothing once joined.
  void join();

  // The job's cancellation flag, shared with the worker.
  const CancelToken& cancel_token() const { return cancel_; }

  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

 private:
  Job() = default;
  void discard() noexcept;

  std::shared_ptr<detail::EventQueue> queue_;
  CancelToken cancel_;
  std::optional<std::thread> thread_;
};

// "failed" with the error object, or {"event": "cancelled"} for a cancellation.
JsonValue error_event(const kelvo_base::KelvoError& error);
// "succeeded" with the result, and the result's notices when there are any.
JsonValue succeeded_event(JsonValue result);
// What a fault caught in a job body stands for.
kelvo_base::KelvoError internal_error();

inline constexpr std::string_view kInternalErrorMessage = "Kelvo stopped on an internal error";

namespace test_seam {
// While set, building a job's final event fails as when memory runs out, the internal
// failure's included. For tests of a stream that ends without a final event.
void fail_final_events(bool fail);
}  // namespace test_seam

}  // namespace kelvo_core::abi
