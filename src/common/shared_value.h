// A value that one task replaces while others read it. Readers get an immutable snapshot (or a
// copy) without ever seeing a half-written value; writers build the new value aside and swap it
// in under a short lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace maro {

template <class T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<const T>()) {}
  explicit SharedValue(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  // The current snapshot; stays valid and unchanged however often the value is replaced.
  std::shared_ptr<const T> Snapshot() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }
  // A copy of the current value.
  T Get() const { return *Snapshot(); }

  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    const std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// A text that one task replaces while others read it.
using SharedText = SharedValue<std::string>;

}  // namespace maro
