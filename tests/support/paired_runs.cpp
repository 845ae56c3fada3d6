/*
 * Runs a step in two threads at once and counts how many of them got something to hold. The
 * kill-point hook and the thread bodies share counters under one mutex and wake each other through
 * one condition variable. The hook delays a run at the point, and a run's answer releases whoever
 * waits for it.
 */
#include "support/paired_runs.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "kelvo_base/kill_point.hpp"

namespace kelvo_test {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_ordered = false;
bool g_meet = false;
int g_seen = 0;
int g_answered = 0;

void on_point(std::string_view point) {
  if (point != "own-name.seen") return;
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_ordered) return;
  // Arrivals count from 0 over both runs together: 0 may wait for a meeting, 1 waits for an
  // answer, and later ones pass straight through.
  const int arrival = g_seen++;
  g_changed.notify_all();
  // The answer count is part of the condition because the other run may finish without ever coming
  // to this point; waiting for arrivals alone would then hang.
  if (arrival == 0 && g_meet) g_changed.wait(lock, [] { return g_seen >= 2 || g_answered >= 1; });
  if (arrival != 1) return;
  g_changed.wait(lock, [] { return g_answered >= 1; });
}

}  // namespace

PairedRounds run_paired(int rounds, const std::function<void(int round)>& prepare,
                        const std::function<std::shared_ptr<void>(int run)>& step,
                        const std::function<void(int round)>& check, bool meet) {
  PairedRounds out;
  kelvo_base::kill_point::set_hook(&on_point);
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Rounds 0, 2, 4 and so on are ordered; in the others the hook returns at once and the
      // threads race freely.
      g_ordered = round % 2 == 0;
      g_meet = meet;
      g_seen = 0;
      g_answered = 0;
    }
    std::atomic<int> ready{0};
    std::shared_ptr<void> held[2];
    const auto body = [&](int run) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      held[run] = step(run);
      std::unique_lock<std::mutex> lock(g_mutex);
      ++g_answered;
      g_changed.notify_all();
      // Keeps this run's object alive until both have answered, so an overlap shows up in held.
      g_changed.wait(lock, [] { return g_answered == 2; });
    };
    std::thread first(body, 0);
    std::thread second(body, 1);
    first.join();
    second.join();
    if (held[0] && held[1]) ++out.both_in;
    if (!held[0] && !held[1]) ++out.none_in;
    out.ins += (held[0] ? 1 : 0) + (held[1] ? 1 : 0);
    // Both objects must be released before check runs, since it may look at what they held.
    held[0].reset();
    held[1].reset();
    if (check) check(round);
  }
  kelvo_base::kill_point::set_hook(nullptr);
  return out;
}

}  // namespace kelvo_test
