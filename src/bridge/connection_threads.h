// The control server's connection tasks: one thread per connection, started on demand up to a
// bound. A fixed pool (the library's default of 8 threads) lets a few local connections that
// trickle their requests hold every thread and so block every UI command, "quit" included.
// Here a new connection gets a thread of its own at once while fewer than `max_threads` are
// busy; slow connections are ended by the server's deadline on each request, so the bound is
// only reached by a flood, and even then the queued connections are served as threads free up.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace maro::bridge {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // A thread that found no work for `idle_time` ends; a new one is started when needed.
  explicit ConnectionThreads(std::size_t max_threads,
                             std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~ConnectionThreads() override;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs fn on an idle thread, on a new one while the bound allows, or else as soon as a
  // thread is free. Tasks queued when shutdown begins still run.
  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every thread. Idempotent.
  void shutdown() override;

  // For tests: threads started and not yet ended; the most that ever ran at once.
  std::size_t threads() const;
  std::size_t peak_threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  void Run(Worker& self);
  // Joins the threads that have ended by themselves. Called without the lock held.
  void JoinEnded();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;  // stable addresses: each thread holds its own entry
  std::size_t live_ = 0;       // workers whose thread hasn't ended
  std::size_t idle_ = 0;       // live workers waiting for a task
  std::size_t peak_ = 0;
  bool shutting_down_ = false;
};

}  // namespace maro::bridge
