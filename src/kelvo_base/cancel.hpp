#pragma once
// The cancellation flag that an operation's owner sets and the operation polls.
#include <atomic>
#include <memory>

#include "kelvo_base/error.hpp"

namespace kelvo_base::cancel {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  static CancelToken make() { return CancelToken(); }

  // Copies share one flag; setting it through any copy is seen by all.
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }
  Status check() const {
    if (is_cancelled()) return fail(KelvoError::cancelled());
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kelvo_base::cancel

namespace kelvo_base {
using cancel::CancelToken;
}
