#pragma once
// The spool_copy job: copies a file the front end selected into a place of its choosing,
// hashing it on the way, and publishes the copy with one rename so that a reader sees the
// old destination or the whole new one.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/jobs/request.hpp"

namespace kelvo_core::abi {
class EventSink;
}

namespace kelvo_core::jobs {

struct SpoolCopy {
  Source source;
  std::filesystem::path destination;
  std::uint64_t max_bytes = 0;
  std::optional<std::uint64_t> declared_bytes;  // only the "total" of progress events

  static Result<SpoolCopy> parse(const JsonObject& request);
  // {"bytes", "sha256", "path"}
  static Result<JsonValue> run(SpoolCopy job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);
};

// Progress is reported once more than this many bytes were read since the last report.
inline constexpr std::uint64_t kSpoolReportBytes = 0xFFFFFF;

}  // namespace kelvo_core::jobs
