#include "common/run_on.h"

namespace maro {

asio::thread_pool& ProcessWorkers() {
  // Never destroyed: destroying a pool waits for its calls, which is what it is there to avoid.
  // A call may block for seconds (a silent controller holds every flow of its application for a
  // knock and a token request), so there are enough workers for the flows of the other
  // applications to go on meanwhile; idle workers cost only their stacks' address space.
  static auto* const workers = new asio::thread_pool(kProcessWorkerCount);
  return *workers;
}

std::uint64_t CallsInFlight::State::Current() {
  const std::lock_guard lock(mutex);
  return run;
}

bool CallsInFlight::State::Enter(std::uint64_t of) {
  const std::lock_guard lock(mutex);
  if (of != run) return false;
  ++running;
  return true;
}

void CallsInFlight::State::Leave() {
  {
    const std::lock_guard lock(mutex);
    --running;
  }
  idle.notify_all();
}

bool CallsInFlight::Close(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  ++state_->run;
  return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
}

namespace detail {

std::uint64_t PendingCalls::Add(Waiter waiter) {
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
      const std::uint64_t id = ++last_id_;
      waiters_.emplace(id, std::move(waiter));
      return id;
    }
  }
  return 0;  // the waiter goes here, outside the lock
}

void PendingCalls::Complete(std::uint64_t id, std::exception_ptr error, void* result) {
  Waiter waiter;
  {
    // Posting under the lock: Close cannot finish, and the context cannot go, meanwhile.
    const std::lock_guard lock(mutex_);
    const auto found = waiters_.find(id);
    if (found == waiters_.end()) return;
    waiter = std::move(found->second);
    waiters_.erase(found);
    waiter.resume(error, result);
    waiter.work = asio::any_io_executor();
  }
}

void PendingCalls::Reopen() {
  const std::lock_guard lock(mutex_);
  closed_ = false;
}

void PendingCalls::Close() {
  std::unordered_map<std::uint64_t, Waiter> dropped;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiters_);
  }
  // Destroying a waiting coroutine's handler unwinds the coroutine through its executor, which
  // is still whole while the context shuts down.
  dropped.clear();
}

}  // namespace detail
}  // namespace maro
