// Work inside a network namespace made by a test (`ip netns add NAME`, so that it is named under
// /run/netns). Linux only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/unique_fd.h"

namespace maro::testing {

// Runs fn on a thread that entered the namespace `name`, and waits for it.
inline void RunInNetns(const std::string& name, const std::function<void()>& fn) {
  std::thread worker([&] {
    const platform::linux_impl::UniqueFd ns(
        ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns.valid()) << "open /run/netns/" << name;
    ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << "setns: " << std::strerror(errno);
    fn();
  });
  worker.join();
}

}  // namespace maro::testing
