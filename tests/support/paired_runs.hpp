#pragma once
// Test-only: two runs of one step started together, round after round, each in a thread of its
// own, to show that two runs meeting something planted at one of this system's own names never
// both take what only one may hold.
#include <functional>
#include <memory>

namespace kelvo_test {

struct PairedRounds {
  int both_in = 0;  // rounds in which both runs held what they took at once
  int none_in = 0;  // rounds in which neither run got in
  int ins = 0;      // runs that got in, over all rounds
};

// Runs `rounds` rounds. `prepare(round)` sets the stage (plants the name). Each run then calls
// `step(run)` (run 0 or 1), which answers what it took (a held lock, say) or null when it did
// not get in; a run that got in holds it until the other run's step has answered too, so that
// the other one getting in at the same time is seen. In every other round the run that comes
// second to the point "own-name.seen" (it saw something other than its own at an own name and
// is about to clear it) waits there until the first run's step has answered: the order in
// which a clearing that removed whatever stood at the name took the first run's new object.
// `check(round)` runs after both have let go. With `meet`, the run that comes first to that
// point in those rounds waits there too, until the other has come to it as well (or answered
// without): what was planted still stands while it waits, so the other run sees it too and
// both decide to clear the same object, however fast either run is.
PairedRounds run_paired(int rounds, const std::function<void(int round)>& prepare,
                        const std::function<std::shared_ptr<void>(int run)>& step,
                        const std::function<void(int round)>& check = {}, bool meet = false);

}  // namespace kelvo_test
