// Cancellable contexts, a tree as in Go: cancelling a context cancels every context derived from
// it, never its parent. A child keeps its parent alive (so a cancel anywhere above still reaches
// it); a parent holds only weak links to its children, and a child that is destroyed removes its
// link from the parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/result.h"
#include "common/signal.h"

namespace maro {

inline constexpr const char* kContextCanceled = "context canceled";

class Context;

using CancelFunc = std::function<void()>;

struct CancellableContext {
  std::shared_ptr<Context> context;
  // Cancels context and all its descendants; safe to call many times and from any thread.
  CancelFunc cancel;
};

class Context {
 public:
  // The root: never cancelled.
  static std::shared_ptr<Context> Background();
  // A new child of parent (Background when parent is null). A child of an already cancelled
  // parent is born cancelled.
  static CancellableContext WithCancel(const std::shared_ptr<Context>& parent);

  bool Done() const { return done_.Fired(); }
  void Wait() const { done_.Wait(); }
  // True when cancelled within timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const { return done_.WaitFor(timeout); }
  // Runs callback once on cancellation (on the cancelling thread), or right now if already
  // cancelled. Keep the handle as long as the callback should stay registered.
  [[nodiscard]] CallbackRegistration OnCancel(std::function<void()> callback) const {
    return done_.OnFire(std::move(callback));
  }
  // None while live; the error "context canceled" once cancelled.
  Status Err() const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Key {};

 public:
  // Only through Background and WithCancel.
  Context(Key, std::shared_ptr<Context> parent, bool cancellable)
      : parent_(std::move(parent)), cancellable_(cancellable) {}

 private:
  void Cancel() { done_.Fire(); }

  std::shared_ptr<Context> parent_;
  bool cancellable_;
  OneShotSignal done_;
  // Declared last so it is removed from the parent first when this context is destroyed.
  CallbackRegistration parent_link_;
};

inline CancellableContext WithCancel(const std::shared_ptr<Context>& parent) {
  return Context::WithCancel(parent);
}

}  // namespace maro
