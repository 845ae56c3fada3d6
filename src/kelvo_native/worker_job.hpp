#pragma once
// The install worker's lifetime: it ends when its owner ends, and every native helper it
// started ends with it.
#include <cstdint>

#include "kelvo_base/error.hpp"

namespace kelvo_native::worker_job {

// Exit status of a worker whose owner has ended.
inline constexpr int kOwnerGoneExitStatus = 125;

// Binds whatever this process starts from now on to its own life (Windows: a kill-on-close
// job object holding this process; Linux: each child already dies with its starting thread).
// A second call after a success does nothing.
kelvo_base::Status bind_worker_lifetime();

// Starts a detached thread that waits for the owner process and then ends this process at
// once with status 125, after killing the helpers it started and flushing standard output.
// Fails for an id below 1 or this process's own ("Invalid worker owner PID"), an id outside
// the platform's range, or an owner that cannot be opened (ended, or not ours to watch).
kelvo_base::Status watch_owner(std::int64_t owner_pid);

}  // namespace kelvo_native::worker_job
