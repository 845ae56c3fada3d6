/*
 * Starts the update helper as a separate process and confirms that it has taken over the proposal.
 * hand_off writes the proposal file first, since the helper finds it through its environment, then
 * has spawn_helper start the program. A detached thread runs read_acknowledgement on the helper's
 * output and publishes the outcome in a shared AckChannel, while the calling thread watches that
 * channel and the helper's progress. An acknowledged id equal to the proposal's lets the helper
 * run on; a wrong one, none or a stall ends with the helper killed.
 */
#include "kelvo_core/update/handoff.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/bounded_call.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

constexpr std::size_t kHandoffReadBuffer = 8192;
// How often the wait for the acknowledgement looks at the helper's progress.
constexpr std::chrono::milliseconds kAcknowledgementLook{20};

// Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string handoff_ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool handoff_same_name(const os::OsString& name, std::string_view wanted) {
  const std::string text = os::os_string_to_utf8(name);
  if (os::host_family() == os::HostFamily::Windows) return handoff_ascii_upper(text) == handoff_ascii_upper(std::string(wanted));
  return text == wanted;
}

// An operation the error already carries is kept; Update is filled in where there is none.
KelvoError handoff_with_update(KelvoError e) {
  if (!e.operation) e.operation = ErrorOperation::Update;
  return e;
}

// What the reader thread hands the waiting hand-off: at most one text, then closed.
struct AckChannel {
  // Atomic because the reader thread adds to it without taking the mutex, while the waiting thread
  // loads it.
  std::atomic<std::uint64_t> read{0};  // bytes of the helper's output so far
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> text;
  // Tells "nothing received yet" from "reading ended without an acknowledgement"; in both cases
  // text is empty.
  bool closed = false;
};

// "ready " in a line: the trimmed text after its last occurrence.
std::optional<std::string> handoff_ready_id(std::string_view line) {
  // Matches inside a longer word too: "already 5" gives "5", and "ready ready 7" gives "7" because
  // the search runs from the end.
  const auto at = line.rfind(kReadyWord);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kReadyWord.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace

os::EnvironmentPairs helper_environment(const os::EnvironmentPairs& own, const fs::path& proposal,
                                        std::string_view parent) {
  os::EnvironmentPairs env;
  env.reserve(own.size() + 2);
  for (const auto& pair : own) {
    // Values this process itself inherited are dropped before the new ones are appended, so the
    // helper cannot see two entries of one name.
    if (handoff_same_name(pair.first, kJournalVariable) || handoff_same_name(pair.first, kProposalVariable) ||
        handoff_same_name(pair.first, kParentVariable))
      continue;
    env.push_back(pair);
  }
  // The path goes in as its native string, with no trip through UTF-8 that could alter it.
  env.emplace_back(os::os_string_from_utf8(kProposalVariable), proposal.native());
  env.emplace_back(os::os_string_from_utf8(kParentVariable), os::os_string_from_utf8(parent));
  return env;
}

std::optional<std::string> read_acknowledgement(os::PipeReader& output, std::atomic<std::uint64_t>* read) {
  std::string line;
  char buffer[kHandoffReadBuffer];
  // The outer optional says whether this line ends the reading, the inner one what is then
  // answered. A line that is not valid Unicode ends it with none, a ready line ends it with its
  // id, and other lines leave the outer one empty so that reading goes on.
  auto judge = [](std::string& text) -> std::optional<std::optional<std::string>> {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!kelvo_prepare::path_rules::is_valid_unicode(text)) return std::optional<std::string>();  // ends reading
    if (auto id = handoff_ready_id(text)) return std::optional<std::string>(std::move(*id));
    return std::nullopt;  // skipped
  };
  for (;;) {
    auto got = output.read(buffer, sizeof buffer);
    if (!got) {
      // An interrupted read has lost nothing, so it is repeated; other errors end the wait without
      // an id.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return std::nullopt;
    }
    // Counted before the bytes are judged, so output without a ready line still shows the waiter
    // that the helper is alive.
    if (read != nullptr) read->fetch_add(*got);
    // At the end of the output a last line without "\n" is still judged: "ready 7" followed by the
    // end gives "7".
    if (*got == 0) {
      if (line.empty()) return std::nullopt;
      auto decided = judge(line);
      return decided ? *decided : std::nullopt;
    }
    // A line may span several reads, so its bytes collect in `line` until "\n" arrives. Whatever
    // follows the deciding line in the buffer is dropped.
    for (std::size_t i = 0; i < *got; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      if (auto decided = judge(line)) return *decided;
      line.clear();
    }
  }
}

Result<HelperChild> spawn_helper(const Program& helper, const fs::path& proposal) {
  auto self = os::SelfHandle::open();
  if (!self) return fail(KelvoError::io("Cannot prepare the update helper", std::move(self).error()));
  // Handle and process id in decimal, such as "412:9031", the form that parse_parent in
  // helper_args.cpp takes apart.
  const std::string parent =
      std::to_string(static_cast<std::uintptr_t>(self->value())) + ":" + std::to_string(os::current_pid());

  os::ChildSpec spec;
  spec.args.push_back(helper.program.native());
  for (const std::string& a : helper.arguments) spec.args.push_back(os::os_string_from_utf8(a));
  if (auto cwd = os::current_dir()) spec.cwd = *cwd;
  spec.env = helper_environment(os::environment_pairs(), proposal, parent);
  spec.stdin_null = true;
  spec.stdout_mode = os::ChildOutput::Pipe;
  spec.stderr_mode = os::ChildOutput::Null;
  spec.detached = true;
  // The variable holds just the handle's number, which means something in the helper because the
  // handle itself is inherited.
  spec.inherited.push_back(self->value());

  // Out of the tool's job when the job allows it, so that the helper outlives a front end that
  // kills its job; where it does not, once more without leaving the job.
  spec.creation_flags = kCreateBreakawayFromJob | os::kCreateNoWindow;
  auto started = os::Child::spawn(spec);
  // On Windows the second attempt follows whatever error the first one gave; if both fail, the
  // second error is the one reported.
  if (!started && os::host_family() == os::HostFamily::Windows) {
    spec.creation_flags = os::kCreateNoWindow;
    started = os::Child::spawn(spec);
  }
  // Closed after both attempts, because the retry has to pass on the same handle.
  self->close();  // the helper holds its inherited copy
  if (!started)
    return fail(handoff_with_update(
        KelvoError::io("Cannot start " + os::path_to_utf8(helper.program), std::move(started).error())));
  HelperChild child;
  // The output is taken out first, while `started` still owns the process; the next line moves
  // that away.
  child.output = started->take_stdout();
  child.process = std::move(*started);
  return child;
}

Result<JsonObject> hand_off(const Staged& staged, const Program& helper, std::chrono::milliseconds timeout) {
  const fs::path path = staged.folder / os::path_from_utf8(kProposalFileName);
  {
    auto file = os::File::create_new(path);
    if (!file)
      return fail(handoff_with_update(KelvoError::io("Cannot create " + os::path_to_utf8(path), std::move(file).error())));
    const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(JsonValue(staged.proposal));
    if (auto written = file->write_all(bytes.data(), bytes.size()); !written)
      return fail(KelvoError::io("Cannot write " + os::path_to_utf8(path), std::move(written).error()));
    if (auto flushed = file->flush(); !flushed)
      return fail(KelvoError::io("Cannot write " + os::path_to_utf8(path), std::move(flushed).error()));
  }
  // The id the helper must send back. It proves that the process answering has read this proposal
  // and not another one.
  const JsonValue* id_value = staged.proposal.find(proposal_key::kId);
  const std::string expected = id_value && id_value->is_string() ? *id_value->as_string() : std::string();

  HelperChild child = KELVO_TRY(spawn_helper(helper, path));
  if (!child.output.is_open()) {
    child.process.forget();
    return fail(KelvoError::internal("The update helper has no output"));
  }

  // The reader thread owns the output; it is not joined and ends by itself at the helper's
  // acknowledgement, at the end of its output, or when the helper is killed.
  auto channel = std::make_shared<AckChannel>();
  try {
    // The channel is captured by value, so it lives until both sides are done with it, even if
    // hand_off returns while the thread is still reading.
    std::thread([channel, output = std::move(child.output)]() mutable {
      std::optional<std::string> text = read_acknowledgement(output, &channel->read);
      output.close();
      // Text and closed change under one lock, so the waiter cannot see the channel closed before
      // the text is there.
      std::lock_guard lock(channel->mutex);
      channel->text = std::move(text);
      channel->closed = true;
      channel->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // With no thread to read the output an acknowledgement could not be noticed, so the helper is
    // stopped at once.
    child.process.kill();
    child.process.wait();
    return fail(KelvoError::internal(std::string(kHelperSilent)).with_operation(ErrorOperation::Update));
  }

  std::optional<std::string> received;
  {
    // A helper that is slow to start on a busy machine still uses processor time or writes; only
    // one that does neither for the whole time-out is given up on.
    kelvo_base::bounded_call::ProgressBound progress(timeout);
    std::unique_lock lock(channel->mutex);
    // wait_for gives up the mutex while it sleeps, which lets the reader publish. The waiter wakes
    // on the notification or after 20 ms, then measures progress again from the process and the
    // byte count.
    while (!channel->closed &&
           !progress.exceeded(kelvo_native::process::progress_measure(child.process, channel->read.load())))
      channel->changed.wait_for(lock, kAcknowledgementLook);
    received = channel->text;
  }
  // An id of another proposal counts as failure just like silence. Waiting after the kill makes
  // sure the helper has ended before the error says that nothing was changed.
  if (!received || *received != expected) {
    child.process.kill();
    child.process.wait();
    return fail(KelvoError::internal(std::string(kHelperSilent)).with_operation(ErrorOperation::Update));
  }

  JsonObject result;
  result.append_new("status", JsonValue("handed_off"));
  result.append_new("helper_pid", JsonValue(static_cast<std::uint64_t>(child.process.pid())));
  result.append_new("proposal", JsonValue(kelvo_prepare::path_rules::lossy(kelvo_prepare::path_rules::host_style(),
                                                                           os::path_to_utf8(path))));
  const JsonValue* version = staged.proposal.find(proposal_key::kVersion);
  result.append_new("version", version ? *version : JsonValue(nullptr));
  // Comes last, once the pid has been read: the helper has to go on running after this function
  // and this process are done.
  child.process.forget();
  return result;
}

}  // namespace kelvo_core::update
