#include "bridge/connection_threads.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace maro::bridge {
namespace {

void RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    // The task closes its own connection on every way out; a thread must not end the process.
    logging::Error("control server: connection task failed: ", e.what());
  } catch (...) {
    logging::Error("control server: connection task failed");
  }
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

ConnectionThreads::~ConnectionThreads() {
  shutdown();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  JoinEnded();
  std::unique_lock lock(mutex_);
  if (shutting_down_) {
    // Nothing will take it any more; the task still has to close its connection.
    lock.unlock();
    RunTask(fn);
    return;
  }
  tasks_.push_back(std::move(fn));
  // Each idle thread takes one queued task; only tasks beyond those need a new thread.
  if (tasks_.size() <= idle_) {
    lock.unlock();
    work_.notify_one();
    return;
  }
  if (live_ >= max_threads_) return;  // served as soon as a thread is free
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, &worker] { Run(worker); });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    logging::Error("control server: no thread for a connection: ", e.what());
    if (live_ > 0) return;  // a running thread takes it later
    // No thread at all: serve it here rather than leave the connection hanging.
    std::function<void()> task = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    RunTask(task);
    return;
  }
  ++live_;
  if (live_ > peak_) peak_ = live_;
}

void ConnectionThreads::Run(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (shutting_down_) break;
      ++idle_;
      const bool woken =
          work_.wait_for(lock, idle_time_, [this] { return !tasks_.empty() || shutting_down_; });
      --idle_;
      if (!woken) break;  // idle for long enough: give the thread back
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    RunTask(task);
    task = nullptr;  // whatever the task holds goes before the lock is taken again
    lock.lock();
  }
  self.ended = true;
  --live_;
}

void ConnectionThreads::JoinEnded() {
  std::list<Worker> ended;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& worker : ended) worker.thread.join();
}

void ConnectionThreads::shutdown() {
  std::list<Worker> all;
  {
    const std::lock_guard lock(mutex_);
    shutting_down_ = true;
    all.splice(all.end(), workers_);
  }
  work_.notify_all();
  // The threads run what is still queued before they end.
  for (Worker& worker : all) worker.thread.join();
  // Left over only when no thread could be started at all.
  std::deque<std::function<void()>> left;
  {
    const std::lock_guard lock(mutex_);
    left.swap(tasks_);
  }
  for (const auto& task : left) RunTask(task);
}

std::size_t ConnectionThreads::threads() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

std::size_t ConnectionThreads::peak_threads() const {
  const std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace maro::bridge
