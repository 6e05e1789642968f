// Every unit of the Windows build agrees on Asio's internal thread type, whichever came first in
// it, Asio or the standard library's <pthread.h>. Where they disagreed, an io_context's timer
// thread was started as one type and waited for as the other, which never waited, and the thread
// wrote into the io_context after it had gone (the relay and knock suites crashed at random).
#include <thread>  // first, so <pthread.h> comes before Asio here

#include <asio.hpp>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace maro::testing {
std::string AsioThreadTypeWhenAsioComesFirst();
}

namespace {

TEST(AsioThreadsTest, EveryUnitUsesTheSameThreadType) {
  EXPECT_EQ(maro::testing::AsioThreadTypeWhenAsioComesFirst(), typeid(asio::detail::thread).name());
}

}  // namespace
