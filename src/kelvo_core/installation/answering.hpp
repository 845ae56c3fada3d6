#pragma once
// Whether an installation's folders answer, asked before a command that only reads them reads
// anything there. A folder on a drive or network share that stopped responding (a FUSE daemon
// that stopped, a dead network mount) leaves every question to it waiting in the kernel, where
// nothing but the end of the process reaches the thread that asked; the command would wait for
// ever. The questions are asked on a thread of their own (kelvo_base::bounded_call), so that the
// command can answer instead, naming the folder.
#include <chrono>
#include <filesystem>
#include <optional>

#include "kelvo_base/error.hpp"

namespace kelvo_core::answering {

// How long one question to a folder (a stat, an open, a listing) may go unanswered. Each such
// call returns within microseconds where the folder's file system answers, and within a few
// seconds where a drive has to spin up or a share to reconnect; a machine however busy
// schedules a runnable thread within far less than this. The bound is per question, never for
// the whole look: a look that keeps moving runs to its end however long it takes, and only a
// question that does not come back decides the answer.
inline constexpr std::chrono::seconds kAnswerBound{10};

// Asks, in this order and each on the way to the next: the package root (resolved and listed),
// the installation state folder of its layout, the data root (the given one, else the
// layout's; listed), every folder inside the data root (listed, links not followed), and for
// each link met there the place it leads to (looked at, and listed when it is a folder).
// Empty when every question came back, whatever it answered (a missing folder is an answer:
// the command reports it as it always does). Otherwise the error that names the first folder
// or link that did not answer and what to do (kind InvalidInput, reason TimedOut, operation
// Inspect, the folder in its paths); the question is left waiting on its thread, and the
// program must then end without waiting for it (bounded_call::left_waiting).
std::optional<kelvo_base::KelvoError> unanswered(const std::filesystem::path& package_root,
                                                 const std::optional<std::filesystem::path>& data_root,
                                                 std::chrono::milliseconds bound = kAnswerBound);

}  // namespace kelvo_core::answering
