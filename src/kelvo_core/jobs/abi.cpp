#include "kelvo_core/jobs/abi.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "kelvo_core/jobs/explain.hpp"

namespace kelvo_core::abi {

using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::KelvoError;

namespace detail {

// Shared by the Job (reader) and the EventSink (writer); freed when both have let go. The
// mutex is held only to add or take one event or to set `finished`.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<JsonValue> events;
  bool finished = false;
};

}  // namespace detail

namespace {

// Set by tests only: building any final event runs out of memory.
std::atomic<bool> g_final_events_fail{false};

void check_final_event_memory() {
  if (g_final_events_fail.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

void worker(EventSink sink, CancelToken token, JobBody body) {
  std::optional<JsonValue> final_event;
  try {
    auto outcome = body(sink, token);
    check_final_event_memory();
    final_event = outcome ? succeeded_event(std::move(*outcome)) : error_event(outcome.error());
  } catch (...) {
    // The fault's own text reaches no event.
    final_event.reset();
  }
  try {
    if (!final_event) {
      check_final_event_memory();
      final_event = error_event(internal_error());
    }
    sink.finish(std::move(*final_event));
  } catch (...) {
    // Out of memory even for the internal failure: close the stream without a final event
    // rather than leave the front waiting; the front reads a stream closed that way as the
    // internal failure (Job::ended).
    sink.close();
  }
  // The body, with whatever it captured, is released here on the worker thread.
}

}  // namespace

namespace test_seam {
void fail_final_events(bool fail) { g_final_events_fail.store(fail, std::memory_order_relaxed); }
}  // namespace test_seam

EventSink::EventSink(std::shared_ptr<detail::EventQueue> queue, std::shared_ptr<const log::KelvoLog> log)
    : queue_(std::move(queue)), log_(std::move(log)) {}

void EventSink::emit(JsonValue event) const {
  // Logged before the queue lock is taken, so the line is in the file before the front can
  // read the event, and the log's lock is never held together with the queue's.
  if (log_) log_->event(event);
  {
    std::scoped_lock lock(queue_->mutex);
    queue_->events.push_back(std::move(event));
  }
  queue_->changed.notify_all();
}

void EventSink::stage(std::string_view stage, std::string_view message) const {
  JsonObject event;
  event.reserve(3);
  event.append_new("event", "stage");
  event.append_new("stage", stage);
  event.append_new("message", message);
  emit(std::move(event));
}

void EventSink::progress(std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) const {
  JsonObject event;
  event.reserve(4);  // one allocation per event: progress may come in a tight loop
  event.append_new("event", "progress");
  event.append_new("stage", stage);
  event.append_new("done", done);
  event.append_new("total", total ? JsonValue(*total) : JsonValue());
  emit(std::move(event));
}

void EventSink::finish(JsonValue event) const {
  if (log_) log_->event(event);
  {
    std::scoped_lock lock(queue_->mutex);
    if (!queue_->finished) queue_->events.push_back(std::move(event));
    queue_->finished = true;
  }
  queue_->changed.notify_all();
}

void EventSink::close() const noexcept {
  {
    std::scoped_lock lock(queue_->mutex);
    queue_->finished = true;
  }
  queue_->changed.notify_all();
}

Job Job::spawn_logged(std::optional<log::KelvoLog> log, JobBody body) noexcept {
  Job job;
  job.queue_ = std::make_shared<detail::EventQueue>();
  std::shared_ptr<const log::KelvoLog> shared_log;
  if (log) {
    shared_log = std::make_shared<const log::KelvoLog>(std::move(*log));
    shared_log->line("started");
  }
  EventSink sink(job.queue_, std::move(shared_log));
  try {
    job.thread_.emplace(worker, std::move(sink), job.cancel_, std::move(body));
  } catch (...) {
    std::fputs("Kelvo cannot start a worker thread\n", stderr);
    std::abort();
  }
  return job;
}

std::optional<JsonValue> Job::poll(std::uint32_t timeout_ms) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  if (queue_->events.empty() && timeout_ms != 0 && !queue_->finished) {
    queue_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return !queue_->events.empty() || queue_->finished; });
  }
  if (queue_->events.empty()) return std::nullopt;
  JsonValue event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

bool Job::ended() {
  if (!queue_) return true;
  std::scoped_lock lock(queue_->mutex);
  return queue_->finished && queue_->events.empty();
}

void Job::join() {
  if (!thread_) return;
  std::thread t = std::move(*thread_);
  thread_.reset();
  if (t.joinable()) t.join();
}

void Job::discard() noexcept {
  if (!queue_) return;  // moved from
  cancel_.cancel();
  join();
  queue_.reset();
}

// The token is copied, not moved: copies share one flag, and a moved-from token would have none.
Job::Job(Job&& other) noexcept
    : queue_(std::move(other.queue_)), cancel_(other.cancel_), thread_(std::move(other.thread_)) {
  other.thread_.reset();
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    discard();
    queue_ = std::move(other.queue_);
    cancel_ = other.cancel_;
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

Job::~Job() { discard(); }

KelvoError internal_error() { return KelvoError::make(ErrorKind::Internal, std::string(kInternalErrorMessage)); }

JsonValue error_event(const KelvoError& error) {
  JsonObject event;
  if (error.kind == ErrorKind::Cancelled) {
    event.append_new("event", "cancelled");
    return event;
  }
  JsonObject object;
  object.append_new("code", kelvo_base::code(error.kind));
  object.append_new("stage", error.stage ? JsonValue(*error.stage) : JsonValue());
  object.append_new("message", error.message);
  object.append_new("os_code", error.os_code ? JsonValue(static_cast<long long>(*error.os_code)) : JsonValue());
  object.append_new("retryable", error.kind == ErrorKind::StorageFull || error.kind == ErrorKind::Busy);
  if (error.operation) object.append_new("operation", kelvo_base::code(*error.operation));
  if (error.subject) object.append_new("subject", kelvo_base::code(*error.subject));
  if (error.reason) object.append_new("reason", kelvo_base::code(*error.reason));
  event.append_new("event", "failed");
  event.append_new("error", std::move(object));
  return event;
}

JsonValue succeeded_event(JsonValue result) {
  JsonArray notices = explain::result_notices(result);
  JsonObject event;
  event.append_new("event", "succeeded");
  event.append_new("result", std::move(result));
  if (!notices.empty()) event.append_new("notices", std::move(notices));
  return event;
}

}  // namespace kelvo_core::abi
