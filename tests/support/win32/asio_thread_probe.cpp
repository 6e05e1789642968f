// Asio's internal thread type as a unit sees it that includes Asio before any header of the
// standard library (so before anything that brings <pthread.h>). asio_threads_test.cpp compares
// it with what a unit sees that includes the standard library first.
#include <asio/detail/thread.hpp>

#include <string>
#include <typeinfo>

namespace maro::testing {

std::string AsioThreadTypeWhenAsioComesFirst() { return typeid(asio::detail::thread).name(); }

}  // namespace maro::testing
